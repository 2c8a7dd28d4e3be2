// p7signstring through the whole road (a keep-alive loopback HTTP connection, the web
// server, the command handler, the component loaded from libIVYClient.so) against the bare
// signing inside it: OpenSSL's CMS_sign with the PKCS#12 key, and the SoftHSM2 key through
// its PKCS#11 module alone. Run: ./build/sign_bench (the fixtures are made in /tmp).

#include "http/HttpServer.h"
#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/WebCommand.h"
#include "component/ComponentLoader.h"
#include "platform/ComString.h"
#include "platform/Socket.h"
#include "platform/Utf.h"

#include <benchmark/benchmark.h>
#include <libp11.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string root;
std::unique_ptr<CIVYModuleBase> module;
IIVYClient* client = nullptr;
uint16_t port = 0;
const std::string TEXT = "Pay 100 to Bob, reference 4711";

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string IdOf(const std::string& pemPath)
{
    FILE* file = std::fopen(pemPath.c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    unsigned char digest[32];
    unsigned int size = 0;
    X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// One keep-alive connection to the web server; a request answers its body.
class Connection {
public:
    Connection() : fd(SocketConnectIPv4("127.0.0.1", port)) {}
    std::string Post(const std::string& body)
    {
        std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        if (SocketSend(fd.get(), request.data(), request.size()) != static_cast<int>(request.size()))
            return {};
        std::string received;
        char chunk[8192];
        for (;;) {
            size_t head = received.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t length = received.find("Content-Length:");
                size_t expected = length == std::string::npos ? 0 : std::strtoul(received.c_str() + length + 15, nullptr, 10);
                if (received.size() >= head + 4 + expected)
                    return received.substr(head + 4, expected);
            }
            int got = SocketRecv(fd.get(), chunk, sizeof chunk);
            if (got <= 0)
                return {};
            received.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    ScopedFd fd;
};

void Filter(Connection& connection, const std::string& id)
{
    connection.Post("clearfilter:{}");
    connection.Post("addfilter:{\"ulType\":4,\"strValue\":\"" + id + "\"}");
}

void SignThroughTheHost(benchmark::State& state, const std::string& certName, const std::string& pin)
{
    std::ofstream(root + "/pin-answer") << "pin " << pin << "\n";
    Connection connection;
    Filter(connection, IdOf(root + "/" + certName + ".pem"));
    const std::string body = "p7signstring:{\"strValue\":\"" + TEXT + "\",\"isDetach\":false,\"isIncludeCert\":true}";
    std::string answer = connection.Post(body);  // the PIN dialog, once
    if (answer.size() < 100) {
        state.SkipWithError(("no signature: " + answer + connection.Post("getlasterrormessage:{}")).c_str());
        return;
    }
    for (auto _ : state) {
        answer = connection.Post(body);
        benchmark::DoNotOptimize(answer.data());
    }
    if (answer.size() < 100)
        state.SkipWithError("a signature failed");
}

// The component alone, in process: the same signature without the web server.
void SignInProcess(benchmark::State& state, const std::string& certName, const std::string& pin)
{
    std::ofstream(root + "/pin-answer") << "pin " << pin << "\n";
    int32_t result = 0;
    client->ClearFilter(&result);
    CBstr id(Utf8ToWide(IdOf(root + "/" + certName + ".pem").c_str()));
    client->AddFilter(4, id.Get(), &result);
    CBstr text(Utf8ToWide(TEXT.c_str()));
    for (auto _ : state) {
        CBstr signature;
        client->P7SignString(text.Get(), 0, 1, signature.Out());
        if (SysStringLen(signature.Get()) < 100) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
}

void BM_P7SignStringComponent_Pkcs12(benchmark::State& state)
{
    SignInProcess(state, "alice", "alicepass");
}
BENCHMARK(BM_P7SignStringComponent_Pkcs12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_P7SignStringComponent_SoftHsm(benchmark::State& state)
{
    SignInProcess(state, "tokrsa", "1234");
}
BENCHMARK(BM_P7SignStringComponent_SoftHsm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road alone: a command that signs nothing.
void BM_GetClientVersionHost(benchmark::State& state)
{
    Connection connection;
    for (auto _ : state)
        benchmark::DoNotOptimize(connection.Post("getclientversion:{}"));
}
BENCHMARK(BM_GetClientVersionHost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The component alone, in process: listing.
void BM_GetCertListComponent(benchmark::State& state)
{
    for (auto _ : state) {
        CBstr list;
        client->GetCertList(list.Out());
        benchmark::DoNotOptimize(list.Get());
    }
}
BENCHMARK(BM_GetCertListComponent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_P7SignStringHost_Pkcs12(benchmark::State& state)
{
    SignThroughTheHost(state, "alice", "alicepass");
}
BENCHMARK(BM_P7SignStringHost_Pkcs12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_P7SignStringHost_SoftHsm(benchmark::State& state)
{
    SignThroughTheHost(state, "tokrsa", "1234");
}
BENCHMARK(BM_P7SignStringHost_SoftHsm)->Unit(benchmark::kMillisecond)->UseRealTime();

void CmsSignOnce(EVP_PKEY* key, X509* cert, benchmark::State& state)
{
    BIO* in = BIO_new_mem_buf(TEXT.data(), static_cast<int>(TEXT.size()));
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
    if (!cms)
        state.SkipWithError("CMS_sign failed");
    unsigned char* der = nullptr;
    int size = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    benchmark::DoNotOptimize(size);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
}

// The same key, opened once, signing in this process.
void BM_CmsSignBare_Pkcs12(benchmark::State& state)
{
    const std::string bytes = ReadText(root + "/p12/alice.p12");
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (!p12 || !PKCS12_parse(p12, "alicepass", &key, &cert, nullptr)) {
        state.SkipWithError("cannot open alice.p12");
        return;
    }
    for (auto _ : state)
        CmsSignOnce(key, cert, state);
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
}
BENCHMARK(BM_CmsSignBare_Pkcs12)->Unit(benchmark::kMillisecond)->UseRealTime();

// SoftHSM2 alone: its module, logged in once, the key signing through libp11.
void BM_CmsSignBare_SoftHsm(benchmark::State& state)
{
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    PKCS11_SLOT* slots = nullptr;
    unsigned count = 0;
    // A second handle on the module the component has loaded: libp11 tolerates the repeated
    // initialisation, and it is never finalised while the benchmark runs.
    if (PKCS11_CTX_load(ctx, IVY_BENCH_SOFTHSM2_MODULE) != 0 || PKCS11_enumerate_slots(ctx, &slots, &count) != 0) {
        state.SkipWithError("cannot load SoftHSM2");
        return;
    }
    PKCS11_SLOT* slot = PKCS11_find_token(ctx, slots, count);
    for (unsigned i = 0; i < count; ++i) {
        if (slots[i].token && slots[i].token->label && std::string(slots[i].token->label).rfind("IVY Test", 0) == 0)
            slot = &slots[i];
    }
    PKCS11_CERT* certs = nullptr;
    unsigned certCount = 0;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    if (slot && PKCS11_open_session(slot, 0) == 0 && PKCS11_login(slot, 0, "1234") == 0 &&
        PKCS11_enumerate_certs(slot->token, &certs, &certCount) == 0) {
        for (unsigned i = 0; i < certCount && !key; ++i) {
            if (certs[i].label && std::string(certs[i].label) == "tokrsa") {
                PKCS11_KEY* found = PKCS11_find_key(&certs[i]);
                key = found ? PKCS11_get_private_key(found) : nullptr;
                cert = certs[i].x509;
            }
        }
    }
    if (!key) {
        state.SkipWithError("no key on the token");
        return;
    }
    for (auto _ : state)
        CmsSignOnce(key, cert, state);
    EVP_PKEY_free(key);
    PKCS11_logout(slot);
}
BENCHMARK(BM_CmsSignBare_SoftHsm)->Unit(benchmark::kMillisecond)->UseRealTime();

bool SetUp()
{
    char folder[] = "/tmp/ivy-sign-bench-XXXXXX";
    if (!mkdtemp(folder))
        return false;
    root = folder;
    if (std::system((std::string(IVY_BENCH_FIXTURES_SCRIPT) + " " + root + " >/dev/null 2>&1").c_str()) != 0)
        return false;
    fs::create_directories(root + "/config/IVYClient");
    fs::copy_file(IVY_BENCH_PINENTRY, root + "/pinentry");
    std::ofstream(root + "/config/IVYClient/IVYClient.conf")
        << "pkcs11_module = " IVY_BENCH_SOFTHSM2_MODULE "\npkcs12_dir = " << root << "/p12\npinentry = " << root
        << "/pinentry\n";
    // Files written in the last moments are read afresh on every call (they may still be
    // being written); the user's files are older than that.
    const auto aMinuteAgo = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::last_write_time(entry.path(), aMinuteAgo);
    setenv("SOFTHSM2_CONF", (root + "/softhsm2.conf").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("IVYCLIENTHOST_ROOT", root.c_str(), 1);
    if (CreateIVYClient(&client) != S_OK)
        return false;
    g_IVYClientObj = client;
    module = std::make_unique<CIVYModuleBase>();
    module->m_httpServer->port = 0;
    module->m_httpServer->callback = &HttpRequestCallBackProc;
    module->m_httpServer->userData = &module->m_httpContext;
    module->m_httpServer->Start();
    port = module->m_httpServer->GetPort();
    return port != 0xFFFF;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!SetUp()) {
        std::fprintf(stderr, "sign_bench: the fixtures or the host could not be set up in %s\n", root.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    module.reset();
    g_IVYClientObj = nullptr;
    client->Release();
    fs::remove_all(root);
    return 0;
}

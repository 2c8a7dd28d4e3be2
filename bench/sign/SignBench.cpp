// p7signstring through the whole road (a keep-alive loopback HTTP connection, the web
// server, the command handler, the component loaded from libIVYClient.so) against the bare
// signing inside it: OpenSSL's CMS_sign with the PKCS#12 key, and the SoftHSM2 key through
// its PKCS#11 module alone; each bare signing also behind a bare loopback round trip, which
// shows what handing a request to another thread and back costs on the machine. The
// component is measured in process too. Run: ./build/sign_bench (fixtures are made in /tmp).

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
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

void P7SignStringHost(benchmark::State& state, const std::string& certName, const std::string& pin)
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
void P7SignStringComponent(benchmark::State& state, const std::string& certName, const std::string& pin)
{
    std::ofstream(root + "/pin-answer") << "pin " << pin << "\n";
    int32_t result = 0;
    client->ClearFilter(&result);
    CBstr id(Utf8ToWide(IdOf(root + "/" + certName + ".pem").c_str()));
    client->AddFilter(4, id.Get(), &result);
    CBstr text(Utf8ToWide(TEXT.c_str()));
    CBstr first;  // the PIN dialog or a login again, once
    client->P7SignString(text.Get(), 0, 1, first.Out());
    for (auto _ : state) {
        CBstr signature;
        client->P7SignString(text.Get(), 0, 1, signature.Out());
        if (SysStringLen(signature.Get()) < 100) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
}

BENCHMARK_CAPTURE(P7SignStringComponent, Pkcs12, "alice", "alicepass")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(P7SignStringComponent, SoftHsm, "tokrsa", "1234")->Unit(benchmark::kMillisecond)->UseRealTime();

// The road alone: a command that signs nothing.
void GetClientVersionHost(benchmark::State& state)
{
    Connection connection;
    for (auto _ : state)
        benchmark::DoNotOptimize(connection.Post("getclientversion:{}"));
}
BENCHMARK(GetClientVersionHost)->Unit(benchmark::kMillisecond)->UseRealTime();

// The component alone, in process: listing.
void GetCertListComponent(benchmark::State& state)
{
    for (auto _ : state) {
        CBstr list;
        client->GetCertList(list.Out());
        benchmark::DoNotOptimize(list.Get());
    }
}
BENCHMARK(GetCertListComponent)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(P7SignStringHost, Pkcs12, "alice", "alicepass")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(P7SignStringHost, SoftHsm, "tokrsa", "1234")->Unit(benchmark::kMillisecond)->UseRealTime();

// A key opened once, as the bare signing uses it.
struct BareKey {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string problem;  // why there is no key
};

// alice.p12, opened with its password.
const BareKey& Pkcs12Key()
{
    static const BareKey opened = [] {
        BareKey bare;
        const std::string bytes = ReadText(root + "/p12/alice.p12");
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
        PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
        if (!p12 || !PKCS12_parse(p12, "alicepass", &bare.key, &bare.cert, nullptr))
            bare.problem = "cannot open alice.p12";
        PKCS12_free(p12);
        return bare;
    }();
    return opened;
}

// The token's RSA key through SoftHSM2's module and libp11, logged in for one benchmark run.
// A second handle on the module that the component has loaded: libp11 tolerates the repeated
// initialisation, and the handle is never unloaded (that would finalise the module under the
// component). A token's sessions belong to the process, so the component closing its own
// closes these as well: every run logs in afresh.
class SoftHsmKey {
public:
    SoftHsmKey()
    {
        PKCS11_CTX* ctx = Context();
        if (!ctx || PKCS11_enumerate_slots(ctx, &slots, &count) != 0) {
            slots = nullptr;
            bare.problem = "cannot load SoftHSM2";
            return;
        }
        PKCS11_SLOT* slot = nullptr;
        for (unsigned i = 0; i < count; ++i) {
            if (slots[i].token && slots[i].token->label && std::string(slots[i].token->label).rfind("IVY Test", 0) == 0)
                slot = &slots[i];
        }
        PKCS11_CERT* certs = nullptr;
        unsigned certCount = 0;
        if (slot && PKCS11_open_session(slot, 0) == 0 && PKCS11_login(slot, 0, "1234") == 0 &&
            PKCS11_enumerate_certs(slot->token, &certs, &certCount) == 0) {
            for (unsigned i = 0; i < certCount && !bare.key; ++i) {
                if (certs[i].label && std::string(certs[i].label) == "tokrsa") {
                    PKCS11_KEY* found = PKCS11_find_key(&certs[i]);
                    bare.key = found ? PKCS11_get_private_key(found) : nullptr;
                    bare.cert = certs[i].x509;
                }
            }
        }
        if (!bare.key)
            bare.problem = "no key on the token";
    }
    SoftHsmKey(const SoftHsmKey&) = delete;
    SoftHsmKey& operator=(const SoftHsmKey&) = delete;
    ~SoftHsmKey()
    {
        EVP_PKEY_free(bare.key);
        if (slots)
            PKCS11_release_all_slots(Context(), slots, count);
    }
    const BareKey& Get() const { return bare; }

private:
    static PKCS11_CTX* Context()
    {
        static PKCS11_CTX* ctx = [] {
            PKCS11_CTX* loaded = PKCS11_CTX_new();
            return loaded && PKCS11_CTX_load(loaded, IVY_BENCH_SOFTHSM2_MODULE) == 0 ? loaded : nullptr;
        }();
        return ctx;
    }

    PKCS11_SLOT* slots = nullptr;
    unsigned count = 0;
    BareKey bare;
};

// One CMS signature of TEXT, DER-encoded; empty when it fails.
std::string CmsDer(const BareKey& bare)
{
    BIO* in = BIO_new_mem_buf(TEXT.data(), static_cast<int>(TEXT.size()));
    CMS_ContentInfo* cms = CMS_sign(bare.cert, bare.key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
    unsigned char* der = nullptr;
    int size = cms ? i2d_CMS_ContentInfo(cms, &der) : 0;
    std::string encoded = size > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(size)) : "";
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return encoded;
}

enum class KeyKind { Pkcs12, SoftHsm };

// The key of `kind` for one run (a token key is logged in through `token`); a run without a
// key is skipped with the reason.
const BareKey& OpenBareKey(KeyKind kind, std::optional<SoftHsmKey>& token, benchmark::State& state)
{
    const BareKey& bare = kind == KeyKind::Pkcs12 ? Pkcs12Key() : token.emplace().Get();
    if (!bare.key)
        state.SkipWithError(bare.problem.c_str());
    return bare;
}

void CmsSignBare(benchmark::State& state, KeyKind kind)
{
    std::optional<SoftHsmKey> token;
    const BareKey& bare = OpenBareKey(kind, token, state);
    if (!bare.key)
        return;
    for (auto _ : state) {
        if (CmsDer(bare).empty()) {
            state.SkipWithError("CMS_sign failed");
            break;
        }
    }
}

// The bare signing behind the least a loopback road can be: one TCP connection, a request of
// one byte, CMS_sign in the thread that took it, the DER sent back after its length. It pays
// what the whole road pays for handing a request to another thread and back (the waiting
// client's wake-up among it), and nothing else.
class BareSigningServer {
public:
    explicit BareSigningServer(const BareKey& bare) : bare(bare), listener(SocketCreateTcp())
    {
        uint32_t address = 0;
        if (!listener || !SocketBindIPv4(listener.get(), "127.0.0.1", 0) || !SocketListen(listener.get(), 1) ||
            !SocketGetName(listener.get(), &address, &port))
            port = 0;
        else
            serving = std::thread([this] { Serve(); });
    }
    ~BareSigningServer()
    {
        SocketShutdown(listener.get());
        if (serving.joinable())
            serving.join();
    }
    uint16_t Port() const { return port; }

private:
    void Serve()
    {
        ScopedFd connection;
        if (SocketAccept(listener.get(), &connection) != AcceptStatus::Accepted)
            return;
        char request = 0;
        while (SocketRecv(connection.get(), &request, 1) == 1) {
            const std::string der = CmsDer(bare);
            const uint32_t size = static_cast<uint32_t>(der.size());
            std::string answer(reinterpret_cast<const char*>(&size), sizeof size);
            answer += der;
            if (SocketSend(connection.get(), answer.data(), answer.size()) != static_cast<int>(answer.size()))
                return;
        }
    }

    const BareKey& bare;
    ScopedFd listener;
    uint16_t port = 0;
    std::thread serving;
};

// Reads exactly `size` bytes; false when the connection ends first.
bool ReceiveAll(int fd, char* into, size_t size)
{
    for (size_t got = 0; got < size;) {
        int part = SocketRecv(fd, into + got, size - got);
        if (part <= 0)
            return false;
        got += static_cast<size_t>(part);
    }
    return true;
}

void CmsSignBareBehindLoopback(benchmark::State& state, KeyKind kind)
{
    std::optional<SoftHsmKey> token;
    const BareKey& bare = OpenBareKey(kind, token, state);
    if (!bare.key)
        return;
    BareSigningServer server(bare);
    ScopedFd connection = server.Port() ? SocketConnectIPv4("127.0.0.1", server.Port()) : ScopedFd();
    if (!connection) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::string der;
    for (auto _ : state) {
        uint32_t size = 0;
        if (SocketSend(connection.get(), "s", 1) != 1 ||
            !ReceiveAll(connection.get(), reinterpret_cast<char*>(&size), sizeof size) || size == 0) {
            state.SkipWithError("the signature did not come back");
            break;
        }
        der.resize(size);
        if (!ReceiveAll(connection.get(), der.data(), size)) {
            state.SkipWithError("the signature did not come back whole");
            break;
        }
    }
}

// The bare signing: the same keys opened once, in this process; the PKCS#12 key with OpenSSL
// alone, the SoftHSM2 key through its module and libp11 alone.
BENCHMARK_CAPTURE(CmsSignBare, Pkcs12, KeyKind::Pkcs12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(CmsSignBare, SoftHsm, KeyKind::SoftHsm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(CmsSignBareBehindLoopback, Pkcs12, KeyKind::Pkcs12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(CmsSignBareBehindLoopback, SoftHsm, KeyKind::SoftHsm)->Unit(benchmark::kMillisecond)->UseRealTime();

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

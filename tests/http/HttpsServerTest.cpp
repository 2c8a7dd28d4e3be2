// The TLS endpoint against an OpenSSL client, its embedded certificate and its failure logs.

#include "http/HttpServer.h"
#include "http/TlsBundle.h"
#include "http/TlsStream.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "tests/common/LogCapture.h"
#include "tests/http/HttpTestSupport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace {

// Owns the certificate and key that ParseCert writes out; both OpenSSL free functions accept null,
// so a holder that ParseCert never filled is freed without harm.
struct CertHolder {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~CertHolder()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

std::string CertDer(X509* cert)
{
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer; a negative length yields an empty
    // string.
    int length = i2d_X509(cert, &der);
    std::string bytes(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(der);
    return bytes;
}

// Global because the client-certificate callback gets no user pointer; tests reset it before each
// client.
std::atomic<int> clientCertRequests{0};

int CountClientCertRequest(SSL*, X509**, EVP_PKEY**)
{
    ++clientCertRequests;
    // Returning 0 sends no certificate; the count alone shows whether the server asked for one.
    return 0;
}

// An OpenSSL client that trusts only the embedded certificate and checks the server's name.
class TlsClient {
public:
    // The trust store holds only the embedded certificate, and SSL_VERIFY_PEER fails the handshake
    // when the chain or the expected name does not verify. The store keeps its own reference, so
    // `trusted` may free its copy when the constructor ends.
    TlsClient(uint16_t port, const std::string& expectedName)
    {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        CertHolder trusted;
        std::wstring error;
        EXPECT_EQ(CHttpServer::ParseCert(g_embeddedCertBase64, EMBEDDED_CERT_PASSWORD, &trusted.cert, &trusted.key,
                                         error),
                  0);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), trusted.cert);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_client_cert_cb(ctx.get(), CountClientCertRequest);
        fd = SocketConnectIPv4("127.0.0.1", port);
        ssl.reset(SSL_new(ctx.get()));
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (expectedName.find_first_not_of("0123456789.") == std::string::npos)
            X509_VERIFY_PARAM_set1_ip_asc(param, expectedName.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, expectedName.c_str(), 0);
        SSL_set_fd(ssl.get(), fd.get());
        // Any handshake failure, verification included, leaves `connected` false and its error in
        // the OpenSSL queue.
        connected = SSL_connect(ssl.get()) == 1;
    }

    // Sends the whole request in one write and reads until the response declares itself complete;
    // a short write gives "", and a close or error mid-response gives what arrived.
    std::string Exchange(const std::string& request)
    {
        if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
            return "";
        std::string response;
        char chunk[4096];
        while (!IsWholeResponse(response)) {
            int n = SSL_read(ssl.get(), chunk, sizeof(chunk));
            if (n <= 0)
                break;
            response.append(chunk, static_cast<size_t>(n));
        }
        return response;
    }

    bool connected = false;

private:
    // Members are destroyed in reverse order, so the context outlives the session that refers to
    // it.
    SslCtxPtr ctx;
    ScopedFd fd;  // before the session, so the session is freed first
    SslPtr ssl;
};

// Echoes the body behind a "tls:" prefix, so each answer shows which request it belongs to.
int EchoCallback(void*, uint32_t, HttpRequest, const uint8_t* body, uint32_t bodyLength, CSmartBuffer* response)
{
    response->Append("tls:", 4);
    response->Append(body, bodyLength);
    return 0;
}

class HttpsServerTest : public testing::Test {
protected:
    uint16_t StartServer()
    {
        server.port = 0;
        server.useTls = 1;
        server.callback = EchoCallback;
        server.Start();
        uint16_t port = server.GetPort();
        EXPECT_NE(port, 0xFFFF);
        return port;
    }
    CHttpServer server;
};

TEST_F(HttpsServerTest, HandshakeAndRequestsOnOneConnection)
{
    uint16_t port = StartServer();
    // The certificate verifies for both of its names; the client is never asked for one.
    for (const char* name : {"127.0.0.1", "localhost"}) {
        // Reset for each name because the counter is shared by every client.
        clientCertRequests = 0;
        TlsClient client(port, name);
        ASSERT_TRUE(client.connected) << name << ": " << ERR_error_string(ERR_get_error(), nullptr);
        EXPECT_EQ(client.Exchange("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\none"), ExpectedResponse("tls:one"));
        EXPECT_EQ(client.Exchange("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo"), ExpectedResponse("tls:two"));
        EXPECT_EQ(clientCertRequests.load(), 0);
    }
    // Any other name is refused by a verifying client.
    TlsClient stranger(port, "example.com");
    EXPECT_FALSE(stranger.connected);
    // Clears the errors this refused handshake left, so later error lookups do not report them.
    ERR_clear_error();
}

TEST_F(HttpsServerTest, PlainHttpIsLoggedAndLeavesOtherClientsAlone)
{
    uint16_t port = StartServer();
    LogCapture capture;
    TlsClient client(port, "127.0.0.1");
    ASSERT_TRUE(client.connected);

    ScopedFd plain = SocketConnectIPv4("127.0.0.1", port);
    ASSERT_TRUE(SendText(plain.get(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The plain client waits up to 30 s for the server to end the failed handshake; whatever bytes
    // arrive must not be an HTTP answer.
    ASSERT_EQ(SocketWait(plain.get(), false, 30000), WaitStatus::Ready);
    std::string answer = ReadResponse(plain.get());
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << "no HTTP answer on the TLS port";
    plain.reset();

    // The TLS connection opened before the plain one is still served after that failure.
    EXPECT_EQ(client.Exchange("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"), ExpectedResponse("tls:ok"));
    std::wstring log = capture.Text();
    EXPECT_NE(log.find(L"SSL_accept failed, desc error:"), std::wstring::npos) << WideToUtf8(log);
    EXPECT_NE(log.find(L"SSL_accept success"), std::wstring::npos) << "the parallel client's handshake";
}

// A client that connects and never starts the handshake is dropped after the time limit.
TEST_F(HttpsServerTest, SilentClientIsDroppedAfterTheHandshakeLimit)
{
    uint16_t port = StartServer();
    ScopedFd silent = SocketConnectIPv4("127.0.0.1", port);
    ASSERT_TRUE(silent.valid());
    // The lower bound of 5 s is loose against the ten-second limit; the 30 s wait caps the upper
    // end.
    auto connected = std::chrono::steady_clock::now();
    ASSERT_EQ(SocketWait(silent.get(), false, 30000), WaitStatus::Ready);
    // Dropped by the ten-second handshake limit, not at once.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::seconds(5));
    char byte = 0;
    // 0 means the server closed without sending a byte.
    EXPECT_EQ(SocketRecv(silent.get(), &byte, 1), 0);
}

TEST(HttpsBundle, BadBundleMeansNoListener)
{
    struct Case {
        const char* name;
        std::wstring base64;
        std::wstring password;
        const wchar_t* reason;
    };
    // A wrong password fails when the key pair is extracted; bad or empty base64 already fails at
    // the bundle parse. Each case names the reason it must log.
    const Case cases[] = {
        {"wrong password", g_embeddedCertBase64, L"00000000", L"解析证书获取密钥对失败"},
        {"not a bundle", L"bm05OVTrDjHmGYbb", EMBEDDED_CERT_PASSWORD, L"解析证书pfx失败"},
        {"empty", L"", EMBEDDED_CERT_PASSWORD, L"解析证书pfx失败"},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        {
            CHttpServer server;
            server.port = 0;
            server.useTls = 1;
            server.certBase64 = c.base64;
            server.certPassword = c.password;
            server.Start();
            // A failed certificate leaves no listener: GetPort reports 0xFFFF and `listening`
            // stays 0.
            EXPECT_EQ(server.GetPort(), 0xFFFF) << c.name;
            EXPECT_EQ(server.listening.load(), 0) << c.name;
        }
        std::wstring log = capture.Text();
        size_t reason = log.find(c.reason);
        size_t failed = log.find(L"ParseCert failed");
        ASSERT_NE(reason, std::wstring::npos) << c.name << "\n" << WideToUtf8(log);
        ASSERT_NE(failed, std::wstring::npos) << c.name;
        // The specific reason must be logged before the generic "ParseCert failed" line.
        EXPECT_LT(reason, failed) << c.name;
        EXPECT_NE(log.find(L"[ERROR] "), std::wstring::npos) << "ParseCert failed is an error";
    }
}

TEST(HttpsBundle, EmbeddedCertificateIsALoopbackLeaf)
{
    CertHolder parsed;
    // Seeded non-empty so the test proves that a successful parse clears the error text.
    std::wstring error = L"stale";
    ASSERT_EQ(CHttpServer::ParseCert(g_embeddedCertBase64, EMBEDDED_CERT_PASSWORD, &parsed.cert, &parsed.key, error), 0);
    EXPECT_TRUE(error.empty());
    // 1 means the private key belongs to the certificate.
    EXPECT_EQ(X509_check_private_key(parsed.cert, parsed.key), 1);

    // ECDSA P-256.
    EXPECT_EQ(EVP_PKEY_get_base_id(parsed.key), EVP_PKEY_EC);
    char group[64] = {};
    size_t groupLength = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(parsed.key, "group", group, sizeof(group), &groupLength), 1);
    EXPECT_STREQ(group, "prime256v1");

    // Not a CA; names exactly 127.0.0.1 and localhost.
    EXPECT_EQ(X509_check_ca(parsed.cert), 0);
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(parsed.cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        // Each name is turned into text: a 4-byte address becomes dotted IPv4, any other address
        // becomes "IP:other", and the comparison below also checks the order of the names.
        if (name->type == GEN_DNS) {
            seen.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                                static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            seen.push_back(ASN1_STRING_length(name->d.iPAddress) == 4
                               ? "IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                                     std::to_string(ip[2]) + "." + std::to_string(ip[3])
                               : "IP:other");
        } else {
            seen.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(seen, (std::vector<std::string>{"IP:127.0.0.1", "DNS:localhost"}));
}

TEST(HttpsBundle, LineBrokenBase64OpensTheSameBundle)
{
    const std::wstring oneLine = g_embeddedCertBase64;
    ASSERT_EQ(oneLine.find_first_of(L"\r\n "), std::wstring::npos) << "the embedded text is one line";
    std::wstring broken;
    // 64-character lines ending in CRLF; parsing must ignore the breaks and yield the same DER
    // bytes.
    for (size_t i = 0; i < oneLine.size(); i += 64)
        broken += oneLine.substr(i, 64) + L"\r\n";

    CertHolder fromLine;
    CertHolder fromBroken;
    std::wstring error;
    ASSERT_EQ(CHttpServer::ParseCert(oneLine, EMBEDDED_CERT_PASSWORD, &fromLine.cert, &fromLine.key, error), 0);
    ASSERT_EQ(CHttpServer::ParseCert(broken, EMBEDDED_CERT_PASSWORD, &fromBroken.cert, &fromBroken.key, error), 0);
    EXPECT_EQ(CertDer(fromLine.cert), CertDer(fromBroken.cert));
}

}  // namespace

namespace {

// Runs a program beside the test; its standard output and exit code.
std::string RunBeside(const std::string& commandLine, int* exitCode)
{
    // Standard error is discarded, so only the tool's standard output is compared.
    const std::string command = GetExecutableDir() + "/" + commandLine + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        *exitCode = -1;
        return output;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, n);
    int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(CertExportTool, PrintsTheEmbeddedCertificateOnly)
{
    int exitCode = -1;
    std::string pem = RunBeside("IVYCertExport", &exitCode);
    ASSERT_EQ(exitCode, 0);
    // The PEM block must start at the very beginning of the output, and no private key may be
    // printed.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);

    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The printed certificate is parsed back and compared byte for byte with the embedded one.
    X509Ptr printed(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(printed, nullptr);
    CertHolder embedded;
    std::wstring error;
    ASSERT_EQ(CHttpServer::ParseCert(g_embeddedCertBase64, EMBEDDED_CERT_PASSWORD, &embedded.cert, &embedded.key,
                                     error),
              0);
    EXPECT_EQ(CertDer(printed.get()), CertDer(embedded.cert));
}

TEST(CertExportTool, HelpAndBadArguments)
{
    int exitCode = -1;
    EXPECT_NE(RunBeside("IVYCertExport --help", &exitCode).find("Usage: IVYCertExport"), std::string::npos);
    EXPECT_EQ(exitCode, 0);
    // An unknown option prints nothing on standard output and exits with 2.
    EXPECT_EQ(RunBeside("IVYCertExport --bogus", &exitCode), "");
    EXPECT_EQ(exitCode, 2);
}

}  // namespace

// The real IVYClientHost as root in temporary state roots: the installation's TLS key (made on
// first start, kept, renewed), the fixed ports when another account holds one, and listening
// sockets passed the way systemd passes them. Binds 10086/10087.

#include "tests/host/HostTestSupport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

constexpr uint32_t kNobody = 65534;

int ListenOn(uint16_t port)
{
    // Without SOCK_CLOEXEC the descriptor stays open across exec, which StartActivated relies on
    // to hand these sockets to the service.
    int fd = socket(AF_INET, SOCK_STREAM, 0);  // inheritable on purpose
    const int on = 1;
    // SO_REUSEADDR lets the bind succeed while earlier connections to the same port still linger
    // in TIME_WAIT after a previous run.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel chose when ListenOn was given 0.
uint16_t PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int Connect(uint16_t port)
{
    // The ten-second send and receive limits make a silent server end in a failed recv instead of
    // a hung test.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "QueryService" over plain HTTP; the status line of the answer ("" when none came).
std::string PlainStatusLine(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return "";
    // The Content-Length of 12 is the length of "QueryService", the whole body.
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: 12\r\n\r\nQueryService";
    std::string answer;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[512];
        // A single recv of at most 512 bytes is taken; the status line is expected in that first
        // chunk.
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            answer.assign(chunk, static_cast<size_t>(n));
    }
    close(fd);
    // With no CRLF, find gives npos and substr keeps the whole answer; an empty answer stays "".
    return answer.substr(0, answer.find("\r\n"));
}

struct TlsResult {
    bool verified = false;    // the handshake verified against the trusted certificate, for 127.0.0.1
    std::string serverCertPem;  // what the server presented
};

// A TLS handshake with 127.0.0.1:port that trusts only the certificate in `trustedPem`.
TlsResult Handshake(uint16_t port, const std::string& trustedPem)
{
    TlsResult result;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    BIO* in = BIO_new_mem_buf(trustedPem.data(), static_cast<int>(trustedPem.size()));
    X509* trusted = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (trusted != nullptr)
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), trusted);
    X509_free(trusted);
    // SSL_VERIFY_NONE lets the handshake finish even when verification fails, so the certificate
    // is still captured and the outcome is read afterwards from SSL_get_verify_result.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const int fd = Connect(port);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (fd >= 0 && SSL_connect(ssl) == 1) {
        result.verified = SSL_get_verify_result(ssl) == X509_V_OK;
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
            BIO* out = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(out, peer);
            char* data = nullptr;
            long length = BIO_get_mem_data(out, &data);
            result.serverCertPem.assign(data, static_cast<size_t>(length));
            BIO_free(out);
            X509_free(peer);
        }
    }
    // Empties this thread's OpenSSL error queue so a failed handshake leaves nothing behind for
    // later OpenSSL calls.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0)
        close(fd);
    return result;
}

// A process of uid 65534 that listens on 127.0.0.1:port until it is killed.
ChildProcess ForeignListener(uint16_t port)
{
    // The pipe carries one byte from the child, 'y' once it listens or 'n' when it could not, so
    // the parent returns only after the port is really held.
    int ready[2];
    if (pipe(ready) != 0)
        return ChildProcess{};
    ChildProcess child;
    child.pid = fork();
    if (child.pid == 0) {
        close(ready[0]);
        // The group is dropped before the user, because once the uid is 65534 the process may no
        // longer change its gid.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(1);
        const int fd = ListenOn(port);
        const char state = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1 || fd < 0)
            _exit(1);
        close(ready[1]);
        // The child never exits by itself; it holds the port until KillAndReap signals it.
        for (;;)
            pause();
    }
    close(ready[1]);
    char state = 'n';
    // Anything but 'y', including end of file when the child died early, kills and reaps the child
    // and leaves pid -1 for the caller's ASSERT_GT to catch.
    if (read(ready[0], &state, 1) != 1 || state != 'y') {
        KillAndReap(child);
        child.pid = -1;
    }
    close(ready[0]);
    return child;
}

class InstallServiceTest : public HostBinaryTest {
protected:
    void SetUp() override
    {
        // The test needs root, so as anyone else it is skipped instead of failing.
        if (geteuid() != 0)
            GTEST_SKIP() << "the service's key is root's, and the foreign listener needs uid 65534";
        // A copy of the host binary is installed under the temporary root; that copy is the
        // program each test starts.
        binary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("bin"));
        // Allows up to a minute for another run to release the fixed ports before failing.
        ASSERT_TRUE(WaitUntil([] { return PortIsFree(10086) && PortIsFree(10087); }, 60000))
            << "10086 or 10087 is held by another process";
        // Registration must finish with exit status 0 before any test starts the service.
        ASSERT_EQ(Run({"-RegServer"}), std::optional<int>(0));
    }

    static bool Serves(const ChildProcess& host)
    {
        // Both fixed ports must be held by this very process; a port that is merely busy does not
        // count.
        return ProcessListensOn(host.pid, 10086) && ProcessListensOn(host.pid, 10087);
    }

    // Starts the foreground service and waits until it serves both ports.
    ChildProcess& StartServing(const std::map<std::string, std::string>& extraEnv = {})
    {
        ChildProcess& host = Start(binary, {}, extraEnv);
        // On a timeout the message names who holds each port and adds the service's debug log.
        EXPECT_TRUE(WaitUntil([&] { return Serves(host); }, 20000))
            << "10086: " << PortHolders(10086) << "; 10087: " << PortHolders(10087) << "\n" << ReadDebugLog(binary);
        return host;
    }

    void Stop(ChildProcess& host)
    {
        // SIGTERM is expected to bring a clean exit, status 0, within 20 seconds.
        kill(host.pid, SIGTERM);
        EXPECT_EQ(WaitForExit(host, 20000), std::optional<int>(0));
    }

    std::string KeyPath() const { return root.Join("var/lib/IVYClientHost/tls/key.pem"); }
    std::string CertPath() const { return root.Join("var/lib/IVYClientHost/tls/cert.pem"); }
};

TEST_F(InstallServiceTest, TheServiceMakesItsKeyOnFirstStartKeepsItAndRenewsANearlyExpiredOne)
{
    EXPECT_FALSE(FileExists(KeyPath()));
    ChildProcess& first = StartServing();
    struct stat key {};
    ASSERT_EQ(stat(KeyPath().c_str(), &key), 0);
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, so 0600 means
    // owner read and write only.
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    EXPECT_EQ(key.st_uid, 0u);
    struct stat cert {};
    ASSERT_EQ(stat(CertPath().c_str(), &cert), 0);
    EXPECT_EQ(cert.st_mode & 07777, 0644u);
    const std::string firstKey = ReadTextFile(KeyPath());
    const std::string firstCert = ReadTextFile(CertPath());
    // The handshake trusts only the stored certificate, and the server must present exactly the
    // bytes that were stored.
    TlsResult tls = Handshake(10087, firstCert);
    EXPECT_TRUE(tls.verified);
    EXPECT_EQ(tls.serverCertPem, firstCert);
    Stop(first);

    // A restart keeps the key and serves the same certificate.
    ChildProcess& second = StartServing();
    EXPECT_EQ(ReadTextFile(KeyPath()), firstKey);
    EXPECT_EQ(Handshake(10087, firstCert).serverCertPem, firstCert);
    Stop(second);

    // A certificate with 10 days left is replaced at the next start.
    const std::string made = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
                             " -addext subjectAltName=IP:127.0.0.1 -days 10 -keyout " +
                             KeyPath() + " -out " + CertPath() + " 2>/dev/null";
    ASSERT_EQ(std::system(made.c_str()), 0);
    // Sets the key to 0600, the mode the service requires, so that expiry alone is why it gets
    // replaced.
    chmod(KeyPath().c_str(), 0600);
    const std::string oldKey = ReadTextFile(KeyPath());
    ChildProcess& third = StartServing();
    const std::string renewedCert = ReadTextFile(CertPath());
    EXPECT_NE(ReadTextFile(KeyPath()), oldKey);
    EXPECT_NE(ReadTextFile(KeyPath()), firstKey);
    tls = Handshake(10087, renewedCert);
    EXPECT_TRUE(tls.verified);
    EXPECT_EQ(tls.serverCertPem, renewedCert);
    // The wait is 700 × 86400 = 60,480,000 seconds, and -checkend exits 0 only if the certificate
    // is still valid after that long.
    const std::string check = "openssl x509 -checkend " + std::to_string(700 * 86400) + " -noout -in " + CertPath();
    EXPECT_EQ(std::system(check.c_str()), 0) << "the new certificate is good for about two years";
    Stop(third);
}

TEST_F(InstallServiceTest, AForeignListenerOnTheHttpPortDelaysTheServiceUntilItIsGone)
{
    ChildProcess squatter = ForeignListener(10086);
    ASSERT_GT(squatter.pid, 0) << "uid 65534 could not listen on 10086";
    ChildProcess& host = Start(binary, {});
    // Three seconds are enough for several bind attempts, all of which must fail while the process
    // keeps running.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(IsRunning(host));
    EXPECT_FALSE(ProcessListensOn(host.pid, 10086));
    const auto freed = std::chrono::steady_clock::now();
    KillAndReap(squatter);
    ASSERT_TRUE(WaitUntil([&] { return Serves(host); }, 10000)) << ReadDebugLog(binary);
    // With one retry a second, the service must take 10086 well within 1.8 seconds after the
    // squatter dies.
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(1800)) << "retried every second";
    EXPECT_EQ(PlainStatusLine(10086), "HTTP/1.1 200 OK");
    const std::string log = ReadDebugLog(binary);
    // The busy-port message must be logged once, not once for each retry.
    EXPECT_EQ(CountOccurrences(log, "被占用或无法绑定"), 1u) << log;
    Stop(host);
}

TEST_F(InstallServiceTest, WhileThePortStaysTakenTheServiceExitsNonZeroAfterItsWait)
{
    ChildProcess squatter = ForeignListener(10087);
    ASSERT_GT(squatter.pid, 0) << "uid 65534 could not listen on 10087";
    const auto started = std::chrono::steady_clock::now();
    // The variable shortens the service's bind wait to three seconds, so the test sees it give up
    // instead of waiting out the full time.
    ChildProcess& host = Start(binary, {}, {{"IVYCLIENTHOST_BIND_WAIT_SECONDS", "3"}});
    const std::optional<int> status = WaitForExit(host, 20000);
    const auto waited = std::chrono::steady_clock::now() - started;
    KillAndReap(squatter);
    ASSERT_TRUE(status.has_value()) << "still running with its port taken";
    EXPECT_NE(*status, 0);
    // The exit must come no sooner than the configured wait.
    EXPECT_GE(waited, std::chrono::seconds(3));
    const std::string log = ReadDebugLog(binary);
    EXPECT_NE(log.find("无法取得端口 10086 和 10087"), std::string::npos) << log;
    // find and rfind agree only when the start marker appears at most once, so the service did not
    // restart itself.
    EXPECT_EQ(log.find("[IVYClientHost(249)]"), log.rfind("[IVYClientHost(249)]")) << "one start";
}

// Starts the service with `sockets` as descriptors 3, 4, ... and the three variables set the
// way systemd sets them (LISTEN_PID is the service's own pid: the shell execs it).
ChildProcess StartActivated(const std::string& binary, std::map<std::string, std::string> environment,
                            const std::vector<int>& sockets, const std::string& names, const std::string& output)
{
    // LISTEN_FDS is the number of passed sockets, and LISTEN_FDNAMES their names separated by
    // colons.
    environment["LISTEN_FDS"] = std::to_string(sockets.size());
    environment["LISTEN_FDNAMES"] = names;
    // The binary path becomes the script's $0, and exec keeps the shell's pid, so $$ equals the
    // service's own pid.
    return StartProcess("/bin/sh", {"-c", "LISTEN_PID=$$ exec \"$0\"", binary}, environment, output, sockets);
}

TEST_F(InstallServiceTest, SocketsPassedTheWaySystemdDoesAreServed)
{
    struct Case {
        const char* name;
        // For 0 the system picks the port, and PortOf reads it back after ListenOn.
        std::vector<uint16_t> ports;  // 0: a port the system picks
        std::string names;
        size_t httpIndex;
        size_t httpsIndex;
        bool fixedPortsFree;  // the service binds nothing itself
    };
    const Case cases[] = {
        // Named: the order does not matter, the ports need not be the fixed ones.
        {"named http and https", {0, 0}, "https:http", 1, 0, true},
        // One socket unit names both alike: the ports decide.
        {"alike names", {10087, 10086}, "IVYClientHost.socket:IVYClientHost.socket", 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> sockets;
        std::vector<uint16_t> ports;
        for (uint16_t port : c.ports) {
            sockets.push_back(ListenOn(port));
            ASSERT_GE(sockets.back(), 0);
            ports.push_back(PortOf(sockets.back()));
        }
        children.push_back(
            StartActivated(binary, root.ChildEnvironment(), sockets, c.names, root.Join("activated-output")));
        ChildProcess& host = children.back();
        // Closing the test's copies leaves the service as the only listener, so a served answer
        // can only come from it.
        for (int fd : sockets)
            close(fd);  // only the service holds them now
        const uint16_t httpPort = ports[c.httpIndex];
        const uint16_t httpsPort = ports[c.httpsIndex];
        // Plain HTTP on the HTTP port is polled until it answers 200 OK; this also shows the
        // service started.
        ASSERT_TRUE(WaitUntil([&] { return PlainStatusLine(httpPort) == "HTTP/1.1 200 OK"; }, 20000))
            << ReadDebugLog(binary) << ReadTextFile(root.Join("activated-output"));
        // The certificate is read only after the service answers, because the service makes it on
        // its first start.
        const TlsResult tls = Handshake(httpsPort, ReadTextFile(CertPath()));
        EXPECT_TRUE(tls.verified);
        EXPECT_EQ(tls.serverCertPem, ReadTextFile(CertPath()));
        EXPECT_TRUE(ProcessListensOn(host.pid, httpPort));
        EXPECT_TRUE(ProcessListensOn(host.pid, httpsPort));
        // Checked only where the passed ports are not 10086 and 10087, to show that the service
        // bound nothing of its own.
        if (c.fixedPortsFree) {
            EXPECT_TRUE(PortIsFree(10086));
            EXPECT_TRUE(PortIsFree(10087));
        }
        EXPECT_NE(ReadDebugLog(binary).find("使用systemd传来的监听套接字"), std::string::npos);
        Stop(host);
        // Dropping the stopped child makes children.back() refer to the next case's service.
        children.pop_back();
    }
}

}  // namespace

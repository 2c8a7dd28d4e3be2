/*
 * Runs the listening side of the loopback HTTP server. Start spawns a listener thread, which
 * builds a TLS context from the PKCS#12 bundle when useTls is set, then binds, listens and hands
 * each accepted connection to a detached worker thread. Each worker wraps its socket in a plain or
 * TLS byte stream and passes it to ServeConnection, together with a lookup of the calling process.
 * All threads coordinate through one shared HttpServerWorkers block, guarded by its mutex and
 * condition variable. The listener publishes its socket there, workers register and unregister
 * their descriptors and count, and Stop sets the stopping flag, shuts the sockets down and waits
 * for the count to reach zero.
 */
#include "http/HttpServer.h"

#include "http/HttpServerStream.h"
#include "http/TlsBundle.h"
#include "http/TlsStream.h"
#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"
#include "platform/Socket.h"
#include "platform/TcpTable.h"
#include "platform/Time.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

constexpr const wchar_t* LOG_SOURCE = L"Common\\HttpServer";
constexpr int LISTEN_BACKLOG = 100;
// Once this many workers are live, each newly accepted connection is closed at once instead of
// being served.
constexpr size_t MAX_CONNECTIONS = 512;
// GetPort waits at most this long in 10 ms slices. For example, a listener that publishes its
// socket after 35 ms wakes the waiter early, during its fourth slice.
constexpr uint32_t GET_PORT_WAIT_MS = 10000;
constexpr uint32_t GET_PORT_POLL_MS = 10;

struct Pkcs12Deleter {
    void operator()(PKCS12* bundle) const { PKCS12_free(bundle); }
};

// Byte stream over a socket descriptor it does not own; the worker's ScopedFd keeps ownership and
// closes it.
class CSocketStream : public IByteStream {
public:
    explicit CSocketStream(int fd) : fd(fd) {}
    int Read(void* buffer, size_t capacity) override { return SocketRecv(fd, buffer, capacity); }
    int Write(const void* bytes, size_t count) override { return SocketSend(fd, bytes, count); }

private:
    int fd;
};

class CSocketCallerLookup : public ICallerLookup {
public:
    explicit CSocketCallerLookup(int fd) : fd(fd) {}
    // Both ends' addresses and ports are needed to find the loopback row. If either name query
    // fails, the caller counts as unknown, false is returned and *callerPid is left untouched.
    bool Lookup(uint32_t* callerPid) override
    {
        uint32_t peerAddress = 0;
        uint32_t localAddress = 0;
        uint16_t peerPort = 0;
        uint16_t localPort = 0;
        if (!SocketGetPeerName(fd, &peerAddress, &peerPort) || !SocketGetName(fd, &localAddress, &localPort))
            return false;
        *callerPid = GetLoopbackClientPid(peerAddress, peerPort, localAddress, localPort);
        return true;
    }

private:
    int fd;
};

}  // namespace

// The server's bookkeeping of its threads, shared with every worker: the last worker still
// signals through it while the server object is being destroyed.
struct HttpServerWorkers {
    std::mutex lock;
    std::condition_variable changed;
    // Set by Stop under the lock. The listener checks it before publishing its socket, and the
    // accept loop checks it before starting each worker, so nothing new begins once it is true.
    bool stopping = false;
    // Set when the listener thread ends, or when it could not be created, so that GetPort stops
    // waiting early.
    bool listenerEnded = false;
    // The listening socket, owned here from `listen` until the accept loop ends, so that
    // Stop can shut it down.
    ScopedFd listenSocket;
    // The descriptors of the open connections (each owned by its worker, which closes it
    // under the lock after taking it out of this set).
    std::unordered_set<int> connections;
    // AcceptLoop counts a worker in before its thread exists, and WorkerThread counts it out as
    // its last act. Stop waits for 0, and AcceptLoop caps the count at MAX_CONNECTIONS.
    size_t liveWorkers = 0;
};

// Crosses thread creation as a raw pointer; the worker takes ownership and frees it. Its workers
// reference keeps the shared block alive even if the server is already going away.
struct ConnectionParam {
    ScopedFd socket;
    CHttpServer* server = nullptr;
    std::shared_ptr<HttpServerWorkers> workers;
    SslCtxPtr sslCtx;
};

CHttpServer::CHttpServer()
    : certBase64(g_embeddedCertBase64),
      certPassword(EMBEDDED_CERT_PASSWORD),
      workers(std::make_shared<HttpServerWorkers>())
{
}

CHttpServer::~CHttpServer()
{
    Stop();
}

void CHttpServer::Start()
{
    // started.exchange lets only the first call start a thread; a server that is already listening
    // also returns here.
    if (listening.load() != 0 || started.exchange(true))
        return;
    try {
        listener = std::thread(listenThread, this);
    } catch (const std::exception&) {
        WriteLog(LogSite{LOG_ERROR, LOG_SOURCE, L"CHttpServer::Start", __LINE__}, L"创建监听线程失败");
        // Marking the listener as ended keeps GetPort from waiting the full 10 s for a thread that
        // never started.
        std::lock_guard<std::mutex> guard(workers->lock);
        workers->listenerEnded = true;
    }
}

uint16_t CHttpServer::GetPort()
{
    const uint32_t start = GetTickCount();
    // Each pass waits at most 10 ms, and is woken early when the listener publishes its socket or
    // ends. It gives up when the listener has ended, when Start was never called, or after 10000
    // ms have passed since entry.
    while (listening.load() == 0) {
        {
            std::unique_lock<std::mutex> guard(workers->lock);
            if (workers->listenerEnded || !started.load())
                break;
            workers->changed.wait_for(guard, std::chrono::milliseconds(GET_PORT_POLL_MS));
        }
        if (GetTickCount() - start > GET_PORT_WAIT_MS)
            break;
    }
    uint32_t address = 0;
    uint16_t boundPort = 0;
    std::lock_guard<std::mutex> guard(workers->lock);
    // The port is read from the socket itself, so a port of 0 in the settings yields the one the
    // system picked. After the listener ends the socket is empty and 0xFFFF is returned.
    if (!workers->listenSocket || !SocketGetName(workers->listenSocket.get(), &address, &boundPort))
        return 0xFFFF;
    return boundPort;
}

void CHttpServer::Stop()
{
    {
        std::lock_guard<std::mutex> guard(workers->lock);
        // Setting stopping under the same lock used to publish the socket means the listener
        // either sees the flag and never publishes, or has published and is shut down here.
        workers->stopping = true;
        SocketShutdown(workers->listenSocket.get());
    }
    // The listener is joined before the sweep below, so no connection can be added after the
    // sweep.
    if (listener.joinable())
        listener.join();
    std::unique_lock<std::mutex> guard(workers->lock);
    // Shutting a connection down wakes its worker from a blocked read. Its descriptor is still
    // valid here, because workers close theirs only under this lock.
    for (int fd : workers->connections)
        SocketShutdown(fd);
    // wait releases the lock so that workers can count themselves out. A later call finds the
    // listener already joined and the count at 0, and returns at once.
    workers->changed.wait(guard, [this] { return workers->liveWorkers == 0; });
}

SslCtxPtr CHttpServer::CreateTlsContext()
{
    const LogSite site{LOG_INFO, LOG_SOURCE, L"CHttpServer::listenThread", 0};
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        WriteLog(LogSite{LOG_INFO, site.sourceFile, site.function, __LINE__}, L"SSL_CTX_new failed");
        return nullptr;
    }
    const unsigned char sessionIdContext[4] = {1, 0, 0, 0};
    SSL_CTX_set_session_id_context(ctx.get(), sessionIdContext, sizeof(sessionIdContext));

    X509* rawCert = nullptr;
    EVP_PKEY* rawKey = nullptr;
    std::wstring errorText;
    // cert and key are wrapped before the result is checked, so whatever ParseCert left behind is
    // freed on every path.
    const int parsed = ParseCert(certBase64, certPassword, &rawCert, &rawKey, errorText);
    X509Ptr cert(rawCert);
    PkeyPtr key(rawKey);
    if (parsed != 0) {
        WriteLog(LogSite{LOG_ERROR, site.sourceFile, site.function, __LINE__}, L"ParseCert failed");
        return nullptr;
    }
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
        WriteLog(LogSite{LOG_INFO, site.sourceFile, site.function, __LINE__}, L"SSL_CTX_use_certificate failed");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        WriteLog(LogSite{LOG_INFO, site.sourceFile, site.function, __LINE__}, L"SSL_CTX_use_PrivateKey failed");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) <= 0) {
        WriteLog(LogSite{LOG_INFO, site.sourceFile, site.function, __LINE__}, L"SSL_CTX_check_private_key failed");
        return nullptr;
    }
    // No client certificate is requested or checked.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

void CHttpServer::listenThread(CHttpServer* server)
{
    if (server == nullptr)
        return;
    // A copy of the shared block, used by endListener, so the signal does not depend on reaching
    // it through the server.
    const std::shared_ptr<HttpServerWorkers> workers = server->workers;
    auto endListener = [&workers] {
        std::lock_guard<std::mutex> guard(workers->lock);
        workers->listenerEnded = true;
        workers->changed.notify_all();
    };
    // On any failure from here to listening, endListener sets listenerEnded and wakes GetPort, and
    // the context is released.
    if (server->useTls != 0) {
        server->sslCtx = server->CreateTlsContext();
        if (!server->sslCtx) {
            endListener();
            return;
        }
    }

    ScopedFd fd = SocketCreateTcp();
    if (!fd) {
        WriteLog(LogSite{LOG_ERROR, LOG_SOURCE, L"CHttpServer::listenThread", __LINE__}, L"创建套接字失败");
        server->sslCtx.reset();
        endListener();
        return;
    }
    const bool bound = SocketBindIPv4(fd.get(), server->bindAddress, server->port);
    if (!bound || !SocketListen(fd.get(), LISTEN_BACKLOG)) {
        WriteLog(LogSite{LOG_ERROR, LOG_SOURCE, L"CHttpServer::listenThread", __LINE__},
                 bound ? L"监听端口 %s:%u 失败" : L"绑定端口 %s:%u 失败", server->bindAddress.c_str(),
                 static_cast<unsigned>(server->port));
        server->sslCtx.reset();
        endListener();
        return;
    }
    // The number is kept because fd moves into the shared block below.
    const int listenFd = fd.get();
    {
        std::lock_guard<std::mutex> guard(workers->lock);
        // If Stop came first, the socket is not published and listening stays 0. The accept loop
        // is then skipped and fd closes further down.
        if (!workers->stopping) {
            workers->listenSocket = std::move(fd);
            server->listening.store(1);
            workers->changed.notify_all();
        }
    }
    if (server->listening.load() != 0)
        server->AcceptLoop(listenFd);

    {
        std::lock_guard<std::mutex> guard(workers->lock);
        // Reset under the lock, so that Stop and GetPort never use a descriptor that is being
        // closed.
        workers->listenSocket.reset();
    }
    fd.reset();  // still ours when Stop came before listening began
    server->sslCtx.reset();
    endListener();
}

void CHttpServer::AcceptLoop(int fd)
{
    const LogSite site{LOG_WARNING, LOG_SOURCE, L"CHttpServer::listenThread", 0};
    for (;;) {
        ScopedFd accepted;
        AcceptStatus status = SocketAccept(fd, &accepted);
        if (status == AcceptStatus::Retry)
            continue;
        if (status == AcceptStatus::OutOfResources) {
            // Out of descriptors: give the workers a moment to close theirs.
            std::unique_lock<std::mutex> guard(workers->lock);
            // Returns early only if Stop was called; otherwise it retries accept after at most 10
            // ms.
            if (workers->changed.wait_for(guard, std::chrono::milliseconds(10), [this] { return workers->stopping; }))
                return;
            continue;
        }
        if (status == AcceptStatus::Closed)
            return;

        // Kept before the ScopedFd moves into param, because connections is keyed by the
        // descriptor number.
        const int acceptedFd = accepted.get();
        auto param = std::make_unique<ConnectionParam>();
        param->socket = std::move(accepted);
        param->server = this;
        param->workers = workers;
        {
            std::lock_guard<std::mutex> guard(workers->lock);
            // Returning drops param, whose ScopedFd closes the new connection.
            if (workers->stopping)
                return;  // the connection closes with its owner
            if (workers->liveWorkers >= MAX_CONNECTIONS) {
                param->socket.reset();
                WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__},
                         L"连接数已达上限 %u，关闭新连接", static_cast<unsigned>(MAX_CONNECTIONS));
                continue;
            }
            // Counted in before the thread starts, so that Stop cannot finish while this worker is
            // still starting.
            ++workers->liveWorkers;
            workers->connections.insert(acceptedFd);
        }
        if (useTls != 0)
            param->sslCtx = ShareSslCtx(sslCtx.get());
        try {
            std::thread(WorkerThread, param.get()).detach();
            // Ownership is released only once the thread exists. If creating it throws, param
            // still owns the socket and closes it in the handler.
            param.release();  // the worker frees it
        } catch (const std::exception&) {
            WriteLog(LogSite{LOG_ERROR, site.sourceFile, site.function, __LINE__}, L"创建工作线程失败，关闭连接");
            std::lock_guard<std::mutex> guard(workers->lock);
            workers->connections.erase(acceptedFd);
            param->socket.reset();
            --workers->liveWorkers;
            workers->changed.notify_all();
        }
    }
}

void CHttpServer::WorkerThread(ConnectionParam* rawParam)
{
    if (rawParam == nullptr)
        return;
    std::unique_ptr<ConnectionParam> param(rawParam);
    // All of the connection's resources are moved out and param is freed at once, so an early
    // return below leaks nothing.
    ScopedFd socket = std::move(param->socket);
    const int fd = socket.get();
    CHttpServer* server = param->server;
    const std::shared_ptr<HttpServerWorkers> workers = std::move(param->workers);
    SslCtxPtr ctx = std::move(param->sslCtx);
    param.reset();
    if (server == nullptr || !workers)
        return;

    // Everything the connection owns (its TLS objects, the reference to the context, the
    // thread's TLS library state) is released before the worker counts itself out: Stop
    // returns as soon as the count reaches 0, and the process may end right after.
    {
        IgnoreBrokenPipeOnThisThread();
        const LogSite site{LOG_INFO, LOG_SOURCE, L"CHttpServer::WorkerThread", 0};
        CSocketCallerLookup callerLookup(fd);
        if (server->useTls != 0) {
            // A null ctx is handled like a failed SSL_new: the connection is closed without
            // serving.
            SslPtr ssl(ctx ? SSL_new(ctx.get()) : nullptr);
            if (!ssl) {
                WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__}, L"SSL_new failed");
            } else {
                SSL_set_fd(ssl.get(), fd);
                // The error queue is cleared first, so LogSSLError reports an error from this
                // handshake.
                ERR_clear_error();
                // The handshake is bounded by TLS_HANDSHAKE_LIMIT_MS, so a client that connects
                // and stays silent cannot hold a worker forever.
                TlsAcceptStatus status = TlsAcceptWithin(ssl.get(), fd, TLS_HANDSHAKE_LIMIT_MS);
                if (status == TlsAcceptStatus::Accepted) {
                    WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__}, L"SSL_accept success");
                    CTlsStream stream(ssl.get());
                    ServeConnection(stream, server->callback, server->userData, callerLookup);
                } else if (status == TlsAcceptStatus::TimedOut) {
                    WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__},
                             L"SSL_accept 超时（%u 毫秒），关闭连接", static_cast<unsigned>(TLS_HANDSHAKE_LIMIT_MS));
                } else {
                    LogSSLError(L"SSL_accept");
                }
            }
        } else {
            CSocketStream stream(fd);
            ServeConnection(stream, server->callback, server->userData, callerLookup);
        }
    }
    // The context reference and the thread's OpenSSL state go before counting out, for the reason
    // given above.
    ctx.reset();
    if (server->useTls != 0)
        OPENSSL_thread_stop();

    std::lock_guard<std::mutex> guard(workers->lock);
    workers->connections.erase(fd);
    socket.reset();  // under the lock: Stop never shuts down a number reused after this
    --workers->liveWorkers;
    // Notified under the lock: once it is released this thread touches nothing of the server.
    workers->changed.notify_all();
}

int CHttpServer::ParseCert(const std::wstring& base64, const std::wstring& password, X509** cert,
                           EVP_PKEY** key, std::wstring& errorText)
{
    errorText.clear();
    const LogSite site{LOG_INFO, LOG_SOURCE, L"CHttpServer::ParseCert", 0};
    std::vector<uint8_t> der;
    // A Base64 failure leaves der empty, so the memory BIO stays empty and d2i fails: bad Base64
    // is logged as an unreadable bundle.
    if (std::optional<std::vector<uint8_t>> decoded = Base64Decode(base64))
        der = std::move(*decoded);

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__}, L"内存分配失败");
        return -1;
    }
    if (!der.empty())
        BIO_write(bio.get(), der.data(), static_cast<int>(der.size()));
    std::unique_ptr<PKCS12, Pkcs12Deleter> bundle(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!bundle) {
        WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__}, L"解析证书pfx失败");
        return -1;
    }
    const std::string utf8Password = WideToUtf8(password);
    // On success, new objects are stored in *key and *cert for the caller to free; no extra CA
    // chain is requested.
    if (PKCS12_parse(bundle.get(), utf8Password.c_str(), key, cert, nullptr) != 1) {
        WriteLog(LogSite{site.levelTag, site.sourceFile, site.function, __LINE__}, L"解析证书获取密钥对失败");
        return -1;
    }
    return 0;
}

void CHttpServer::LogSSLError(const std::wstring& callName)
{
    unsigned long error = ERR_get_error();
    char text[1024] = {};
    // ERR_error_string_n truncates to the buffer and terminates it, so strlen stays within the
    // 1024 bytes.
    ERR_error_string_n(error, text, sizeof(text));
    std::wstring description = AnsiToWide(text, std::strlen(text));
    WriteLog(LogSite{LOG_INFO, LOG_SOURCE, L"CHttpServer::LogSSLError", __LINE__}, L"%ls failed, desc %ls",
             callName.c_str(), description.c_str());
}

uint32_t GetPidFromPort(uint16_t peerPort)
{
    // The whole IPv4 TCP table is read on every call; the matching row's inode and uid are then
    // used to find the owning process.
    std::optional<std::vector<TcpTableRow>> rows = ReadIPv4TcpRows();
    if (!rows)
        return 0;
    const TcpTableRow* row = FindLoopbackClientRow(*rows, peerPort);
    return row != nullptr ? FindSocketOwnerPid(row->inode, row->uid) : 0;
}

#pragma once
// Minimal HTTP/1.1 server on the loopback address, plain or TLS. It reads one request at a
// time, hands the head and the body to a single callback and answers "HTTP/1.1 200 OK" with
// whatever body the callback produced. Connections stay open until the peer closes them.

#include "http/HttpRequest.h"
#include "http/TlsStream.h"

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

struct ConnectionParam;
struct HttpServerWorkers;

class CHttpServer {
public:
    CHttpServer();
    // Stops the server (see Stop) before the fields go away.
    ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // Starts the listener thread once; returns without waiting for it to bind.
    // Set callback, userData, port and useTls before calling it.
    void Start();
    // The bound port, host order. Waits (polling every 10 ms, at most 10 s) for the listener;
    // 0xFFFF when the socket has no name (the listener never bound).
    uint16_t GetPort();
    // Closes the listener, shuts every open connection down and waits until the listener and
    // all workers have ended (a callback in progress finishes first, so never call it from a
    // callback). Idempotent; the server cannot be started again afterwards.
    void Stop();

    // Decodes the Base64 PKCS#12 bundle and opens it with the password. 0 on success (the
    // caller owns *cert and *key), -1 on failure (logged). errorText is emptied on entry.
    static int ParseCert(const std::wstring& base64, const std::wstring& password, X509** cert,
                         EVP_PKEY** key, std::wstring& errorText);
    // Logs the oldest error of this thread's OpenSSL error queue for the named call.
    static void LogSSLError(const std::wstring& callName);

    HttpRequestCallback callback = nullptr;
    void* userData = nullptr;
    uint16_t port = 10086;
    std::atomic<int32_t> listening{0};
    std::wstring certBase64;
    std::wstring certPassword;
    int32_t useTls = 0;
    std::string bindAddress = "127.0.0.1";

private:
    static void listenThread(CHttpServer* server);
    static void WorkerThread(ConnectionParam* param);
    // The context with the certificate and key; null on failure (logged).
    SslCtxPtr CreateTlsContext();
    void AcceptLoop(int socket);

    // The TLS context (useTls only): made, used and released by the listener thread alone;
    // every worker holds a reference of its own.
    SslCtxPtr sslCtx;

    std::thread listener;
    std::atomic<bool> started{false};
    // Open connections and the count of live workers; shared with the workers so that the
    // last one can still signal after the server has begun to go away.
    std::shared_ptr<HttpServerWorkers> workers;
};

// The process owning the client end of a loopback connection whose client port is
// `peerPort` (host order): the first IPv4 TCP row with that local port whose local address
// equals its remote address. 0 when none is found or any step fails. Thread-safe.
uint32_t GetPidFromPort(uint16_t peerPort);

#pragma once
// The TLS side of the web server's transport: the server context and one session per
// connection, read and written through IByteStream.

#include "http/HttpServerStream.h"

#include <openssl/types.h>

#include <cstdint>
#include <memory>

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const;
};
struct SslDeleter {
    void operator()(SSL* ssl) const;
};
struct X509Deleter {
    void operator()(X509* cert) const;
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct BioDeleter {
    void operator()(BIO* bio) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

inline constexpr uint32_t TLS_HANDSHAKE_LIMIT_MS = 10000;

// Takes one more reference to the context (the worker's own, released with the pointer).
SslCtxPtr ShareSslCtx(SSL_CTX* ctx);

enum class TlsAcceptStatus { Accepted, Failed, TimedOut };
// Runs the server handshake on a connected socket within `limitMs`; the socket is blocking
// again afterwards. On failure the thread's OpenSSL error queue holds the reason.
TlsAcceptStatus TlsAcceptWithin(SSL* ssl, int fd, uint32_t limitMs);

class CTlsStream : public IByteStream {
public:
    explicit CTlsStream(SSL* ssl) : ssl(ssl) {}
    int Read(void* buffer, size_t capacity) override;
    int Write(const void* bytes, size_t count) override;

private:
    SSL* ssl;
};

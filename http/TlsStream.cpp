/*
 * Frees OpenSSL objects through the owning-pointer deleters, shares a server context by taking one
 * more reference, drives a non-blocking server handshake against one overall deadline, and maps
 * SSL_read and SSL_write onto the byte-stream calls.
 */
#include "http/TlsStream.h"

#include "platform/Socket.h"
#include "platform/Time.h"

#include <openssl/ssl.h>

#include <climits>

void SslCtxDeleter::operator()(SSL_CTX* ctx) const
{
    SSL_CTX_free(ctx);
}

void SslDeleter::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

void X509Deleter::operator()(X509* cert) const
{
    X509_free(cert);
}

void PkeyDeleter::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

void BioDeleter::operator()(BIO* bio) const
{
    BIO_free(bio);
}

SslCtxPtr ShareSslCtx(SSL_CTX* ctx)
{
    // A null context or a failed reference bump gives null, so the returned pointer never releases
    // a reference that was not added.
    if (ctx == nullptr || SSL_CTX_up_ref(ctx) != 1)
        return nullptr;
    return SslCtxPtr(ctx);
}

TlsAcceptStatus TlsAcceptWithin(SSL* ssl, int fd, uint32_t limitMs)
{
    if (!SocketSetNonBlocking(fd, true))
        return TlsAcceptStatus::Failed;
    const uint32_t start = GetTickCount();
    TlsAcceptStatus status = TlsAcceptStatus::Failed;
    for (;;) {
        int result = SSL_accept(ssl);
        if (result == 1) {
            status = TlsAcceptStatus::Accepted;
            break;
        }
        int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            break;
        // Unsigned subtraction keeps the elapsed time right across a tick-count wraparound, and
        // the wait below gets only what is left of the limit.
        uint32_t elapsed = GetTickCount() - start;
        if (elapsed >= limitMs) {
            status = TlsAcceptStatus::TimedOut;
            break;
        }
        // The wait direction follows OpenSSL's request: writable for WANT_WRITE, readable for
        // WANT_READ.
        WaitStatus wait = SocketWait(fd, error == SSL_ERROR_WANT_WRITE, limitMs - elapsed);
        if (wait == WaitStatus::TimedOut) {
            status = TlsAcceptStatus::TimedOut;
            break;
        }
        if (wait == WaitStatus::Failed)
            break;
    }
    if (!SocketSetNonBlocking(fd, false))
        return TlsAcceptStatus::Failed;
    return status;
}

int CTlsStream::Read(void* buffer, size_t capacity)
{
    // SSL_read takes an int, so capacities above INT_MAX are cut to INT_MAX.
    int n = SSL_read(ssl, buffer, static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity));
    if (n > 0)
        return n;
    // The socket's receive time-out passed: the session keeps what it has and can read on.
    if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ)
        return STREAM_READ_TIMED_OUT;
    return n == 0 ? 0 : -1;
}

int CTlsStream::Write(const void* bytes, size_t count)
{
    // Returns SSL_write's own result, after cutting the count to INT_MAX.
    return SSL_write(ssl, bytes, static_cast<int>(count > INT_MAX ? INT_MAX : count));
}

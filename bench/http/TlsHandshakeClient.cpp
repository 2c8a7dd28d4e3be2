// Full TLS handshakes per second against a server on 127.0.0.1: every connection makes a new
// session (no resumption), completes the handshake, and closes.
//   tls_handshake_client <port> <seconds> <threads>   prints "handshakes/s <rate> failures <n>"

#include "platform/Socket.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int seconds = std::atoi(argv[2]);
    const int threads = std::atoi(argv[3]);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    std::atomic<long> handshakes{0};
    std::atomic<long> failures{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
                if (!fd) {
                    ++failures;
                    continue;
                }
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd.get());
                // One byte of application data makes the server finish its side too.
                if (SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1)
                    ++handshakes;
                else
                    ++failures;
                SSL_free(ssl);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    SSL_CTX_free(ctx);
    std::printf("handshakes/s %.0f failures %ld\n", static_cast<double>(handshakes.load()) / seconds,
                failures.load());
    return 0;
}

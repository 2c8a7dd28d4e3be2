// Times the first and the second request on new keep-alive connections to a web server: the
// first includes the server's caller lookup, the second reuses it.
//   http_first_request <port> <connections>   prints "first_us second_us" per connection

#include "platform/Socket.h"
#include "tests/http/HttpTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool RoundTrip(int fd)
{
    static const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!SendText(fd, request))
        return false;
    // Read in chunks (ReadResponse reads byte by byte, which would weigh on the timing).
    std::string response;
    char chunk[4096];
    while (!IsWholeResponse(response)) {
        int n = SocketRecv(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        response.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    const int connections = std::atoi(argv[2]);
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < connections; ++i) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        if (!fd)
            return 1;
        Clock::time_point t0 = Clock::now();
        bool ok = RoundTrip(fd.get());
        Clock::time_point t1 = Clock::now();
        ok = ok && RoundTrip(fd.get());
        Clock::time_point t2 = Clock::now();
        fd.reset();
        if (!ok)
            return 1;
        std::printf("%lld %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1).count()));
    }
    return 0;
}

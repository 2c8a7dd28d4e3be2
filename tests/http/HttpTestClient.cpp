// A client in a process of its own: connects to the web server on 127.0.0.1:<port>, sends
// one request and waits for the whole response, then prints its own process id. Exit code 0
// when the response was "HTTP/1.1 200 OK".

#include "platform/Socket.h"
#include "platform/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int fd = SocketConnectIPv4("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])));
    if (fd == INVALID_SOCKET_FD)
        return 3;
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nping";
    if (SocketSend(fd, request.data(), request.size()) != static_cast<int>(request.size()))
        return 4;
    std::string response;
    char chunk[4096];
    for (;;) {
        size_t headEnd = response.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            size_t at = response.find("Content-Length: ");
            size_t length = at == std::string::npos ? 0 : std::strtoul(response.c_str() + at + 16, nullptr, 10);
            if (response.size() >= headEnd + 4 + length)
                break;
        }
        int n = SocketRecv(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return 5;
        response.append(chunk, static_cast<size_t>(n));
    }
    SocketClose(fd);
    std::printf("%u\n", GetCurrentProcessId());
    return response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 ? 0 : 1;
}

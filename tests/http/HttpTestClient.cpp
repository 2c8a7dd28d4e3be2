// A client in a process of its own: connects to the web server on 127.0.0.1:<port>, sends
// one request and waits for the whole response, then prints its own process id. Exit code 0
// when the response was "HTTP/1.1 200 OK".

#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tests/http/HttpTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])));
    if (!fd)
        return 3;
    if (!SendText(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nping"))
        return 4;
    std::string response = ReadResponse(fd.get());
    fd.reset();
    std::printf("%u\n", GetCurrentProcessId());
    return response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && IsWholeResponse(response) ? 0 : 1;
}

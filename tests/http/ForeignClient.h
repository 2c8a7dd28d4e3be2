#pragma once
// Clients of another account: a forked child drops to the account (as a login of that user
// would run) and talks to a loopback port. The child uses system calls and fixed buffers
// only, since the parent has threads running.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

inline constexpr uint32_t NOBODY_UID = 65534;

namespace foreign_client_detail {

inline bool DropTo(uint32_t uid)
{
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

inline int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one response (head and its Content-Length) into buffer; its size, or what came
// before the peer closed or went silent.
inline size_t ReadOneResponse(int fd, char* buffer, size_t capacity)
{
    size_t size = 0;
    while (size < capacity) {
        ssize_t n = recv(fd, buffer + size, capacity - size, 0);
        if (n <= 0)
            break;
        size += static_cast<size_t>(n);
        const char* end = static_cast<const char*>(memmem(buffer, size, "\r\n\r\n", 4));
        if (end == nullptr)
            continue;
        size_t bodyLength = 0;
        if (const char* at = static_cast<const char*>(memmem(buffer, size, "Content-Length: ", 16)))
            bodyLength = std::strtoul(at + 16, nullptr, 10);
        if (size >= static_cast<size_t>(end + 4 - buffer) + bodyLength)
            break;
    }
    return size;
}

inline bool WriteAllTo(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace foreign_client_detail

// Sends `request` to 127.0.0.1:port from a child running as `uid` and returns the one
// response it read ("" when the server closed without one); "<child failed>" when the
// child could not drop to the account or connect.
inline std::string RequestAsAccount(uint32_t uid, uint16_t port, const std::string& request)
{
    using namespace foreign_client_detail;
    int channel[2];
    if (pipe(channel) != 0)
        return "<child failed>";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        static char buffer[64 * 1024];
        if (!DropTo(uid))
            _exit(2);
        int fd = Connect(port);
        if (fd < 0)
            _exit(3);
        if (!WriteAllTo(fd, request.data(), request.size()))
            _exit(4);
        size_t size = ReadOneResponse(fd, buffer, sizeof(buffer));
        WriteAllTo(channel[1], buffer, size);
        _exit(0);
    }
    close(channel[1]);
    std::string response;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(channel[0], chunk, sizeof(chunk))) > 0)
        response.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? response : "<child failed>";
}

// A child of another account holding connections open until it is released.
class ForeignConnections {
public:
    // Opens `count` connections as `uid`, sends `request` on each and reads its answer;
    // Answered() tells how many got one. The connections stay open until Release.
    ForeignConnections(uint32_t uid, uint16_t port, int count, const std::string& request)
    {
        using namespace foreign_client_detail;
        int report[2];
        int release[2];
        if (pipe(report) != 0 || pipe(release) != 0)
            return;
        child = fork();
        if (child == 0) {
            close(report[0]);
            close(release[1]);
            static char buffer[4096];
            if (!DropTo(uid))
                _exit(2);
            int answered = 0;
            for (int i = 0; i < count; ++i) {
                int fd = Connect(port);
                if (fd < 0)
                    continue;
                if (WriteAllTo(fd, request.data(), request.size()) && ReadOneResponse(fd, buffer, sizeof(buffer)) > 0)
                    ++answered;
            }
            WriteAllTo(report[1], reinterpret_cast<const char*>(&answered), sizeof(answered));
            char byte = 0;
            (void)!read(release[0], &byte, 1);  // until released (or the parent is gone)
            _exit(0);
        }
        close(report[1]);
        close(release[0]);
        releaseFd = release[1];
        if (read(report[0], &answered, sizeof(answered)) != sizeof(answered))
            answered = -1;
        close(report[0]);
    }
    ~ForeignConnections() { Release(); }
    ForeignConnections(const ForeignConnections&) = delete;
    ForeignConnections& operator=(const ForeignConnections&) = delete;

    int Answered() const { return answered; }
    void Release()
    {
        if (releaseFd >= 0) {
            close(releaseFd);
            releaseFd = -1;
        }
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            child = -1;
        }
    }

private:
    pid_t child = -1;
    int releaseFd = -1;
    int answered = -1;
};

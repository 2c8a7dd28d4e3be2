/*
 * Reads the systemd socket-activation variables and turns the passed descriptors into owned
 * listening sockets; it also opens a listening socket directly. ParseListenEnvironment only
 * interprets the three strings and a pid. TakeActivatedSockets feeds it the environment and the
 * own pid, removes the variables, then keeps only descriptors that ListeningIPv4Port accepts.
 */
#include "platform/SocketActivation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kMaxPassed = 64;

// Only a whole non-negative decimal passes: "", "12x", "-1" and values that set ERANGE are
// refused, though strtol still allows leading spaces and a plus sign.
bool ParseNumber(const char* text, long* out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0)
        return false;
    *out = value;
    return true;
}

// The local port of a listening TCP/IPv4 socket; nullopt for anything else.
std::optional<uint16_t> ListeningIPv4Port(int fd)
{
    int listening = 0;
    int type = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN is nonzero only for a socket on which listen was called.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0)
        return std::nullopt;
    length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    sockaddr_in address{};
    length = sizeof address;
    // An IPv6 socket reports AF_INET6 here and is refused.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return std::nullopt;
    return ntohs(address.sin_port);
}

}  // namespace

std::vector<ActivationEntry> ParseListenEnvironment(const char* listenPid, const char* listenFds,
                                                    const char* listenFdNames, uint32_t ownPid)
{
    std::vector<ActivationEntry> entries;
    long pid = 0;
    long count = 0;
    // A count of 0 passes and yields no entries; the pid is checked before the count is parsed.
    if (!ParseNumber(listenPid, &pid) || static_cast<uint32_t>(pid) != ownPid || !ParseNumber(listenFds, &count) ||
        count > kMaxPassed)
        return entries;
    std::vector<std::string> names;
    if (listenFdNames != nullptr) {
        // Splitting keeps empty pieces: "a::b" gives "a", "", "b", and an empty variable gives one
        // "".
        std::string all = listenFdNames;
        size_t start = 0;
        for (;;) {
            const size_t colon = all.find(':', start);
            names.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    for (long i = 0; i < count; ++i) {
        // With LISTEN_FDS=2 and LISTEN_FDNAMES="web", the entries are fd 3 "web" and fd 4 "".
        entries.push_back(ActivationEntry{LISTEN_FDS_START + static_cast<int>(i),
                                          static_cast<size_t>(i) < names.size() ? names[i] : std::string()});
    }
    return entries;
}

std::vector<ActivatedSocket> TakeActivatedSockets()
{
    const std::vector<ActivationEntry> entries =
        ParseListenEnvironment(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), std::getenv("LISTEN_FDNAMES"),
                               static_cast<uint32_t>(getpid()));
    // The variables are removed even when they named another process or held no count, so no child
    // inherits them.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    std::vector<ActivatedSocket> sockets;
    for (const ActivationEntry& entry : entries) {
        // F_GETFD fails for a descriptor that is not open; it is skipped before any owner could
        // close a number the process may reuse.
        const int flags = fcntl(entry.fd, F_GETFD);
        if (flags < 0)
            continue;  // not open
        fcntl(entry.fd, F_SETFD, flags | FD_CLOEXEC);
        // From here the ScopedFd owns the descriptor; a continue destroys it and closes the
        // socket.
        ScopedFd owner(entry.fd);
        const std::optional<uint16_t> port = ListeningIPv4Port(entry.fd);
        if (!port)
            continue;  // closed by its owner
        sockets.push_back(ActivatedSocket{std::move(owner), entry.name, *port});
    }
    return sockets;
}

ScopedFd ListenTcpIPv4(const std::string& address, uint16_t port, int backlog, int* error)
{
    *error = 0;
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = errno;
        return fd;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restarted process bind the port while old connections on it still
    // linger.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The text must be a dotted IPv4 address; returning an empty owner destroys fd and closes the
    // new socket.
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        *error = EINVAL;
        return ScopedFd();
    }
    // errno is copied before returning, while it still holds the value from the failed call.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd.get(), backlog) != 0) {
        *error = errno;
        return ScopedFd();
    }
    return fd;
}

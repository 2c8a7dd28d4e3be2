/*
 * Implements the IPv4 TCP socket calls over the POSIX socket API. Each call wraps one system call,
 * retries EINTR where it loops, and turns errno into a bool, a byte count or a status enum. Two
 * helpers convert a dotted address and port into a sockaddr_in, and a sockaddr_storage back into
 * an address and port, so the other functions never handle raw address structures.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// The copy into the specific type avoids reading the storage through a different type; the address
// stays in network order, and only the port is converted.
bool ToIPv4(const sockaddr_storage& storage, uint32_t* address, uint16_t* port)
{
    if (storage.ss_family == AF_INET) {
        sockaddr_in in4;
        std::memcpy(&in4, &storage, sizeof(in4));
        *address = in4.sin_addr.s_addr;
        *port = ntohs(in4.sin_port);
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &storage, sizeof(in6));
        if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
            return false;
        std::memcpy(address, &in6.sin6_addr.s6_addr[12], 4);
        *port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

bool MakeIPv4(const std::string& address, uint16_t port, sockaddr_in* out)
{
    // Zeroing clears the sin_zero padding before bind or connect sees the structure.
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // No name lookup is done: "localhost" fails, and only a dotted address converts.
    return inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

}  // namespace

ScopedFd SocketCreateTcp()
{
    return ScopedFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

bool SocketBindIPv4(int fd, const std::string& address, uint16_t port)
{
    sockaddr_in in4;
    if (!MakeIPv4(address, port, &in4))
        return false;
    int one = 1;
    // The option only matters when it is set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    return bind(fd, reinterpret_cast<const sockaddr*>(&in4), sizeof(in4)) == 0;
}

bool SocketListen(int fd, int backlog)
{
    return listen(fd, backlog) == 0;
}

AcceptStatus SocketAccept(int listenFd, ScopedFd* accepted)
{
    // Resetting first leaves *accepted empty on every failure path.
    accepted->reset();
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        // Every answer goes out in one write: send it at once rather than wait for the
        // peer's delayed acknowledgement of the previous one (pipelined requests).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        accepted->reset(fd);
        return AcceptStatus::Accepted;
    }
    // errno is read straight after accept4, since nothing else has run on this path.
    switch (errno) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    // EAGAIN comes from a non-blocking listener with nothing queued.
    case EAGAIN:
        return AcceptStatus::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptStatus::OutOfResources;
    // For example EBADF or EINVAL, which a shut-down or non-listening descriptor gives.
    default:
        return AcceptStatus::Closed;
    }
}

int SocketRecv(int fd, void* buffer, size_t capacity)
{
    for (;;) {
        ssize_t n = recv(fd, buffer, capacity, 0);
        // Zero passes through unchanged as the peer-closed result.
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EINTR)
            return -1;
    }
}

int SocketSend(int fd, const void* bytes, size_t count)
{
    for (;;) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE.
        ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

void SocketShutdown(int fd)
{
    // INVALID_SOCKET_FD is a no-op; shutdown wakes blocked recv or accept calls but leaves the
    // descriptor for its owner to close.
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

bool SocketGetName(int fd, uint32_t* addressNetworkOrder, uint16_t* port)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return false;
    return ToIPv4(storage, addressNetworkOrder, port);
}

bool SocketGetPeerName(int fd, uint32_t* addressNetworkOrder, uint16_t* port)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return false;
    return ToIPv4(storage, addressNetworkOrder, port);
}

bool SocketSetNonBlocking(int fd, bool nonBlocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // Reading the flags first preserves every other status flag; only O_NONBLOCK changes.
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

WaitStatus SocketWait(int fd, bool forWrite, uint32_t timeoutMs)
{
    pollfd entry{};
    entry.fd = fd;
    entry.events = forWrite ? POLLOUT : POLLIN;
    for (;;) {
        // poll takes an int, so a timeout above 0x7FFFFFFF is clamped; 0 returns at once.
        int n = poll(&entry, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs));
        if (n > 0)
            return WaitStatus::Ready;  // readiness, hang-up or error: the next call reports it
        if (n == 0)
            return WaitStatus::TimedOut;
        if (errno != EINTR)
            return WaitStatus::Failed;
    }
}

ScopedFd SocketConnectIPv4(const std::string& address, uint16_t port, const std::string& fromAddress)
{
    sockaddr_in in4;
    if (!MakeIPv4(address, port, &in4))
        return ScopedFd();
    ScopedFd fd = SocketCreateTcp();
    if (!fd)
        return ScopedFd();
    sockaddr_in from;
    // Binding to port 0 fixes only the source address and lets the kernel choose the port.
    if (!fromAddress.empty() &&
        (!MakeIPv4(fromAddress, 0, &from) || bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0))
        return ScopedFd();
    // The socket is blocking, so connect returns only once the connection is established or
    // refused.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&in4), sizeof(in4)) != 0)
        return ScopedFd();
    return fd;
}

void IgnoreBrokenPipeOnThisThread()
{
    // A SIGPIPE raised by a write is directed at the writing thread; blocked there, it stays
    // pending and harmless, and the write fails with EPIPE instead.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

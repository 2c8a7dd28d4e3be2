#pragma once
// TCP sockets over IPv4, as the local web server and its tests need them. A new socket comes
// as its owner (ScopedFd); the calls on an open socket take its descriptor (-1 = none). Every
// call keeps errno to itself and reports through its result.

#include "platform/ScopedFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int INVALID_SOCKET_FD = -1;

// A TCP socket (close-on-exec); an empty owner on failure.
ScopedFd SocketCreateTcp();
// Binds to a dotted IPv4 address and a port (host order); false when the text is not an
// address or bind fails. SO_REUSEADDR is set first, so a fixed port is free again at once.
bool SocketBindIPv4(int fd, const std::string& address, uint16_t port);
bool SocketListen(int fd, int backlog);

enum class AcceptStatus { Accepted, Retry, OutOfResources, Closed };
// Accepts one connection (close-on-exec). Retry: an interrupted call or a connection that
// was aborted before it was taken; OutOfResources: descriptor or memory limits, try again
// later; Closed: the listener was shut down or is not listening.
AcceptStatus SocketAccept(int listenFd, ScopedFd* accepted);

// Bytes received (> 0), 0 when the peer closed, -1 on failure. Interrupted calls are retried.
int SocketRecv(int fd, void* buffer, size_t capacity);
// Bytes sent (> 0) or -1; never raises SIGPIPE.
int SocketSend(int fd, const void* bytes, size_t count);
// Shuts both directions down: wakes any thread blocked on the socket. The descriptor stays.
void SocketShutdown(int fd);

// Local or peer address of a connected socket: IPv4 address in network order, port in host
// order. False on failure (for an IPv6 socket too, unless its address is IPv4-mapped).
bool SocketGetName(int fd, uint32_t* addressNetworkOrder, uint16_t* port);
bool SocketGetPeerName(int fd, uint32_t* addressNetworkOrder, uint16_t* port);

bool SocketSetNonBlocking(int fd, bool nonBlocking);
enum class WaitStatus { Ready, TimedOut, Failed };
// Waits until the socket can be read (or written) or timeoutMs passes.
WaitStatus SocketWait(int fd, bool forWrite, uint32_t timeoutMs);

// Connects a blocking socket to address:port, from `fromAddress` when it is not empty;
// an empty owner on failure.
ScopedFd SocketConnectIPv4(const std::string& address, uint16_t port, const std::string& fromAddress = "");

// Writes that hit a closed connection on this thread do not raise SIGPIPE (for writes that
// do not go through SocketSend, such as a TLS library's own).
void IgnoreBrokenPipeOnThisThread();

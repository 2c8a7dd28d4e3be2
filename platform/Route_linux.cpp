/*
 * Finds the source address the kernel would pick for a destination: it connects a UDP socket,
 * which binds a local address without sending anything, then reads that address back with
 * getsockname. Any failure along the way gives an empty string.
 */
#include "platform/Route.h"

#include "platform/ScopedFd_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

std::string LocalAddressTowards(const std::string& destination)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    if (inet_pton(AF_INET, destination.c_str(), &target.sin_addr) != 1)
        return {};
    ScopedFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0)
        return {};
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return {};
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        return {};
    return text;
}

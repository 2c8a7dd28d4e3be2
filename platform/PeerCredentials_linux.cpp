/*
 * Linux side of the peer credentials: reads SO_PEERCRED from the connection's socket, the login
 * uid from /proc, and trims malloc's free memory.
 */
#include "platform/PeerCredentials.h"
#include "platform/LocalPipe.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <fstream>
#include <string>

std::optional<PeerCredentials> LocalPipeConnection::Peer() const
{
    if (fd < 0)
        return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A size other than a full ucred means the kernel filled less than expected, so nothing is
    // returned.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return PeerCredentials{static_cast<uint32_t>(credentials.pid), static_cast<uint32_t>(credentials.uid),
                           static_cast<uint32_t>(credentials.gid)};
}

std::optional<uint32_t> ProcessLoginUid(uint32_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/loginuid");
    unsigned long long value = 0;
    if (!(file >> value) || value >= 4294967295ull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

void ReleaseFreeMemory()
{
    malloc_trim(0);
}

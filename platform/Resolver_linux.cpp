/*
 * Resolves host names to IPv4 addresses with getaddrinfo, limited to TCP stream entries, and
 * reports failures as Winsock-style codes. Names in the reserved ".invalid" domain are refused
 * before any query is made. The literal-address parser is a thin wrapper over inet_addr.
 */
#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// ".invalid" names never resolve; resolvers answer them locally (reserved top-level domain).
bool IsReservedInvalidName(std::string host)
{
    // Trailing dots are stripped first, so "host.invalid." matches the same way "host.invalid"
    // does.
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    static const char suffix[] = ".invalid";
    const size_t suffixLength = sizeof(suffix) - 1;
    if (strcasecmp(host.c_str(), "invalid") == 0)
        return true;
    // Needs at least one character before ".invalid", so a name like "xinvalid" does not match.
    return host.size() > suffixLength && strcasecmp(host.c_str() + host.size() - suffixLength, suffix) == 0;
}

uint32_t MapAddrInfoError(int error)
{
    switch (error) {
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return WSANO_DATA;
#endif
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return WSA_NOT_ENOUGH_MEMORY;
    case EAI_SERVICE:
    case EAI_SOCKTYPE:
        return WSATYPE_NOT_FOUND;
    case EAI_SYSTEM:
        // EAI_SYSTEM puts the real cause in errno; only ENOMEM is reported separately.
        return errno == ENOMEM ? WSA_NOT_ENOUGH_MEMORY : WSANO_RECOVERY;
    default:
        return WSAEINVAL;
    }
}

}  // namespace

uint32_t InetAddr(const std::string& text)
{
    return static_cast<uint32_t>(inet_addr(text.c_str()));
}

uint32_t LookupIPv4(const std::string& host, uint32_t* addressNetworkOrder)
{
    if (host.empty() || IsReservedInvalidName(host))
        return WSAHOST_NOT_FOUND;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
        return MapAddrInfoError(rc);
    // Each matching entry overwrites the output, so the last match in the list is the one that is
    // kept.
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_socktype == SOCK_STREAM && entry->ai_protocol == IPPROTO_TCP &&
            entry->ai_addr && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address;
            std::memcpy(&address, entry->ai_addr, sizeof(address));
            if (addressNetworkOrder)
                *addressNetworkOrder = address.sin_addr.s_addr;
        }
    }
    freeaddrinfo(list);
    return 0;
}

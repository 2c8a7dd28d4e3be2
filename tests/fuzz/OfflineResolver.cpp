// Name resolution for fuzz targets: numeric IPv4 addresses only, never a query to a name
// server. Fuzz inputs are full of made-up host names; the program's resolver hands them
// to getaddrinfo, and a fuzzer must not send them to the network (nor wait for it).
// Linked into the targets that reach the resolver; it replaces the C library's functions
// for the whole executable.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* /*service*/, const struct addrinfo* hints,
                           struct addrinfo** result) {
    if (result == nullptr || node == nullptr) return EAI_NONAME;
    *result = nullptr;
    if (hints != nullptr && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return EAI_FAMILY;
    in_addr address{};
    if (inet_pton(AF_INET, node, &address) != 1) return EAI_NONAME;
    // One block, as the C library lays it out: the record, then its address.
    auto* block = static_cast<unsigned char*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    if (block == nullptr) return EAI_MEMORY;
    auto* info = reinterpret_cast<addrinfo*>(block);
    auto* socketAddress = reinterpret_cast<sockaddr_in*>(block + sizeof(addrinfo));
    socketAddress->sin_family = AF_INET;
    socketAddress->sin_addr = address;
    info->ai_family = AF_INET;
    info->ai_socktype = hints != nullptr ? hints->ai_socktype : SOCK_STREAM;
    info->ai_protocol = hints != nullptr ? hints->ai_protocol : IPPROTO_TCP;
    info->ai_addrlen = sizeof(sockaddr_in);
    info->ai_addr = reinterpret_cast<sockaddr*>(socketAddress);
    *result = info;
    return 0;
}

extern "C" void freeaddrinfo(struct addrinfo* list) {
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        std::free(list->ai_canonname);
        std::free(list);
        list = next;
    }
}

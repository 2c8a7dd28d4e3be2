#pragma once
// IPv4 name resolution.

#include <cstdint>
#include <string>

inline constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr uint32_t WSATRY_AGAIN = 11002;
inline constexpr uint32_t WSANO_RECOVERY = 11003;
inline constexpr uint32_t WSANO_DATA = 11004;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEAFNOSUPPORT = 10047;
inline constexpr uint32_t WSATYPE_NOT_FOUND = 10109;
inline constexpr uint32_t WSA_NOT_ENOUGH_MEMORY = 8;

// inet_addr: the address of a numbers-and-dots literal in network byte order, or
// 0xFFFFFFFF (INADDR_NONE) when the text is not one.
uint32_t InetAddr(const std::string& text);

// getaddrinfo for AF_INET / SOCK_STREAM / IPPROTO_TCP. On success returns 0 and stores
// the address of the last matching entry (network byte order); otherwise a Winsock-style
// code (11001 not found, 11002 temporary failure, ...). Names under the reserved
// ".invalid" domain fail with 11001 at once, without a query.
uint32_t LookupIPv4(const std::string& host, uint32_t* addressNetworkOrder);

#pragma once
// The system's TCP table and the owners of its sockets: pure parsers for the text of
// /proc/net/tcp and /proc/net/tcp6, and the lookups the web server uses to name its callers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TcpTableRow {
    bool ipv6 = false;
    // Addresses in network order; an IPv4 address fills the first 4 bytes.
    std::array<uint8_t, 16> localAddress{};
    std::array<uint8_t, 16> remoteAddress{};
    uint16_t localPort = 0;   // host order
    uint16_t remotePort = 0;  // host order
    uint8_t state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
};

// One data row of /proc/net/tcp or /proc/net/tcp6; nullopt for the header or a malformed row.
std::optional<TcpTableRow> ParseTcpTableRow(std::string_view line);
// Every well-formed row of a whole table text, in table order.
std::vector<TcpTableRow> ParseTcpTable(std::string_view text);
// The client end of a loopback connection: the first IPv4 row whose local port is `port` and
// whose local address equals its remote address (a listening row, with no remote port, never
// matches). Null when there is none.
const TcpTableRow* FindLoopbackClientRow(const std::vector<TcpTableRow>& rows, uint16_t port);
// The IPv4 row of exactly this connection end (addresses in network order, ports in host
// order). Null when there is none.
const TcpTableRow* FindConnectionRow(const std::vector<TcpTableRow>& rows, uint32_t localAddress,
                                     uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort);
// The inode of a descriptor link text "socket:[12345]"; nullopt for anything else.
std::optional<uint64_t> ParseSocketInodeLink(std::string_view link);

// The rows of /proc/net/tcp in table order; nullopt when it cannot be read.
std::optional<std::vector<TcpTableRow>> ReadIPv4TcpRows();
// The process that holds a descriptor of the socket with this inode. Recent owners are
// searched first, then processes of `uid` (sockets belong to their creator), newest first,
// then the rest.
// 0 when no process holds it.
uint32_t FindSocketOwnerPid(uint64_t inode, uint32_t uid);

enum class TcpQueryStatus { Found, NotFound, Failed };
// Asks the kernel (netlink sock_diag) for exactly one IPv4 TCP socket, by its local and
// remote ends (addresses in network order, ports in host order): its inode and owner uid.
TcpQueryStatus QueryTcpSocket(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                              uint16_t remotePort, uint64_t* inode, uint32_t* uid);
// The same question answered from /proc/net/tcp, for when netlink is unavailable.
TcpQueryStatus QueryTcpSocketFromTable(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress,
                                       uint16_t remotePort, uint64_t* inode, uint32_t* uid);

// The process owning the client end of a loopback connection that the server sees from
// serverAddress:serverPort with the peer clientAddress:clientPort. Only a connection between
// equal addresses (loopback to loopback) is looked up; any other gives 0. Falls back to the
// table when netlink is unavailable. 0 when not found or on failure.
uint32_t GetLoopbackClientPid(uint32_t clientAddress, uint16_t clientPort, uint32_t serverAddress,
                              uint16_t serverPort);

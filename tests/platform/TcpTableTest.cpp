// Caller identification: the table parsers on captured rows, and the lookups on real sockets.

#include "platform/TcpTable.h"
#include "platform/Thread.h"
#include "tests/platform/LoopbackConnection.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// Builds the 16-byte address the parsed rows carry for IPv4: the four octets in text order, then
// twelve zero bytes, so captured /proc/net/tcp rows compare equal to it.
std::array<uint8_t, 16> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Captured from /proc/net/tcp and /proc/net/tcp6 (little-endian host).
const char* const TCP_TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode        "
    "                                             \n"
    "   0: 0100007F:DE13 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 34608 1 "
    "00000000f6e08fc6 100 0 0 10 0                     \n"
    "   1: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1176 1 "
    "0000000064ae2dd6 100 0 0 10 0                      \n"
    "   2: 0100007F:DE13 0100007F:9CDC 08 00000000:00000001 00:00000000 00000000     0        0 34610 2 "
    "00000000c9f04910 20 0 1 10 -1                     \n"
    "   3: 0100007F:9CDC 0100007F:DE13 05 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000068252d42                                      \n"
    "  12: 0100007F:9CDC 0100007F:DE13 01 00000000:00000000 00:00000000 00000000  1000        0 99123 2 "
    "0000000068252d42 20 4 30 10 -1\n"
    "  13: 0200007F:C001 0100007F:2766 01 00000000:00000000 00:00000000 00000000  1000        0 99124 2 "
    "0000000068252d42 20 4 30 10 -1\n"
    "  14: 0100007F:C001 0100007F:2766 01 00000000:00000000 00:00000000 00000000  1000        0 99125 2 "
    "0000000068252d42 20 4 30 10 -1\n";

const char* const TCP6_ROWS[] = {
    "   1: 00000000000000000000000001000000:C314 00000000000000000000000001000000:B855 01 00000000:00000000 "
    "00:00000000 00000000     0        0 34606 2 000000008c757e2e 20 0 0 10 -1",
    "   0: 0000000000000000FFFF00000100007F:2766 0000000000000000FFFF00000100007F:C002 01 00000000:00000000 "
    "00:00000000 00000000  1000        0 77 1 0 20 0 0 10 -1",
};

TEST(TcpTableParse, CapturedIPv4Rows)
{
    // Indexes below count data rows from zero, so rows[4] is the row whose slot column reads 12,
    // not 4.
    std::vector<TcpTableRow> rows = ParseTcpTable(TCP_TABLE);
    ASSERT_EQ(rows.size(), 7u) << "the header is skipped, every data row is kept";

    // The field 0100007F is a 32-bit word printed as hex on a little-endian host, so its bytes in
    // memory are 7F 00 00 01, which is 127.0.0.1.
    EXPECT_EQ(rows[0].localAddress, V4(127, 0, 0, 1));
    // Ports are printed as plain hex numbers and are taken as is, with no byte swap: 0xDE13 stays
    // 0xDE13.
    EXPECT_EQ(rows[0].localPort, 0xDE13);
    EXPECT_EQ(rows[0].remoteAddress, V4(0, 0, 0, 0));
    EXPECT_EQ(rows[0].remotePort, 0);
    EXPECT_EQ(rows[0].state, 0x0A);
    EXPECT_EQ(rows[0].inode, 34608u);
    EXPECT_FALSE(rows[0].ipv6);

    EXPECT_EQ(rows[1].localPort, 2024) << "hex port 07E8";
    // A closing connection's row ends early and has no inode.
    EXPECT_EQ(rows[3].state, 0x05);
    // This row still has its refcount and pointer columns after the zero inode, so it is kept
    // rather than rejected like the short row in MalformedRowsAreRejected.
    EXPECT_EQ(rows[3].inode, 0u);
    EXPECT_EQ(rows[4].uid, 1000u);
    EXPECT_EQ(rows[4].inode, 99123u);
    // Row 5 reads 0200007F, which gives 127.0.0.2. The matching tests below rely on it sharing
    // local port 0xC001 with row 6.
    EXPECT_EQ(rows[5].localAddress, V4(127, 0, 0, 2));
}

TEST(TcpTableParse, CapturedIPv6Rows)
{
    // An IPv6 address is four such 32-bit words. The ::1 row's last word 01000000 puts its 1 in
    // byte 15.
    std::optional<TcpTableRow> loopback = ParseTcpTableRow(TCP6_ROWS[0]);
    ASSERT_TRUE(loopback.has_value());
    EXPECT_TRUE(loopback->ipv6);
    std::array<uint8_t, 16> one{};
    one[15] = 1;  // ::1
    EXPECT_EQ(loopback->localAddress, one);
    EXPECT_EQ(loopback->localPort, 0xC314);
    EXPECT_EQ(loopback->remotePort, 0xB855);
    EXPECT_EQ(loopback->inode, 34606u);

    std::optional<TcpTableRow> mapped = ParseTcpTableRow(TCP6_ROWS[1]);
    ASSERT_TRUE(mapped.has_value());
    // The third word FFFF0000 becomes bytes 00 00 FF FF, and 0100007F becomes 127 0 0 1, giving
    // the IPv4-mapped form.
    const std::array<uint8_t, 16> mappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    EXPECT_EQ(mapped->localAddress, mappedLoopback);
    EXPECT_EQ(mapped->uid, 1000u);

    // IPv6 rows never answer the IPv4 lookup, even with a matching port.
    std::vector<TcpTableRow> rows = {*mapped};
    EXPECT_EQ(FindLoopbackClientRow(rows, 0x2766), nullptr);
}

TEST(TcpTableParse, MalformedRowsAreRejected)
{
    const char* const bad[] = {
        "",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
        "   0: 0100007F:DE13 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0",  // no inode
        "   0: 0100007:DE13 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1",  // 7 digits
        "   0: 0100007F:DE1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1",  // 3-digit port
        "   0: 0100007G:DE13 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1",  // not hex
        "   x: 0100007F:DE13 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1",
        "   0: 0100007F:DE13 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
        "   0: 0100007F:DE13 00000000:0000 0A 00000000:00000000 00:00000000 00000000    -1        0 1 1",
    };
    for (const char* line : bad)
        EXPECT_FALSE(ParseTcpTableRow(line).has_value()) << line;
}

TEST(TcpTableParse, LoopbackClientRowMatch)
{
    std::vector<TcpTableRow> rows = ParseTcpTable(TCP_TABLE);
    struct Case {
        uint16_t port;
        uint64_t inode;  // 0: no row
    };
    const Case cases[] = {
        {0x9CDC, 0},       // first matching row (table order) is the closing one, inode 0
        {0xDE13, 34610},   // the server end; the listener on the same port has no remote port
        {0xC001, 99125},   // 127.0.0.2 -> 127.0.0.1 is skipped, the loopback-to-loopback row found
        {0x07E8, 0},       // only a listener on 0.0.0.0
        {0x1234, 0},
    };
    // From these cases a row matches when its local port equals the port and both its addresses
    // are 127.0.0.1. The first such row in table order wins.
    for (const Case& c : cases) {
        const TcpTableRow* row = FindLoopbackClientRow(rows, c.port);
        // The missing-row cases are picked by port, not by inode, because the 0x9CDC case expects
        // a real row whose inode is 0.
        if (c.port == 0x07E8 || c.port == 0x1234) {
            EXPECT_EQ(row, nullptr) << c.port;
        } else {
            ASSERT_NE(row, nullptr) << c.port;
            EXPECT_EQ(row->inode, c.inode) << c.port;
        }
    }
}

TEST(TcpTableParse, ConnectionRowMatchesAllFourParts)
{
    std::vector<TcpTableRow> rows = ParseTcpTable(TCP_TABLE);
    const uint32_t local1 = 0x0100007F;  // 127.0.0.1 in network order on this little-endian host
    const uint32_t local2 = 0x0200007F;  // 127.0.0.2
    struct Case {
        uint32_t localAddress;
        uint16_t localPort;
        uint32_t remoteAddress;
        uint16_t remotePort;
        uint64_t inode;  // 0: no row
    };
    const Case cases[] = {
        {local1, 0xC001, local1, 0x2766, 99125},  // the same local port from another address comes first
        {local2, 0xC001, local1, 0x2766, 99124},
        {local1, 0xDE13, local1, 0x9CDC, 34610},  // the server end, not the listener on its port
        {local1, 0xC001, local1, 0x2767, 0},      // another server port
        {local1, 0xDE13, local2, 0x9CDC, 0},      // another client address
        {local1, 0xDE13, 0, 0, 34608},            // the listener itself
        {local1, 0x07E8, 0, 0, 0},                // listening on 0.0.0.0, not on 127.0.0.1
    };
    for (const Case& c : cases) {
        const TcpTableRow* row = FindConnectionRow(rows, c.localAddress, c.localPort, c.remoteAddress, c.remotePort);
        // Here an inode of 0 can mark a missing row, since no case in this table expects a row
        // with inode 0.
        if (c.inode == 0) {
            EXPECT_EQ(row, nullptr) << std::hex << c.localPort << " -> " << c.remotePort;
        } else {
            ASSERT_NE(row, nullptr) << std::hex << c.localPort << " -> " << c.remotePort;
            EXPECT_EQ(row->inode, c.inode) << std::hex << c.localPort << " -> " << c.remotePort;
        }
    }
}

TEST(TcpTableParse, SocketInodeLinks)
{
    EXPECT_EQ(ParseSocketInodeLink("socket:[12345]"), std::optional<uint64_t>(12345));
    // The number inside the brackets is read as a full unsigned 64-bit decimal, so UINT64_MAX
    // still parses.
    EXPECT_EQ(ParseSocketInodeLink("socket:[18446744073709551615]"), std::optional<uint64_t>(UINT64_MAX));
    // Rejected forms: empty brackets, a non-digit, another prefix, no brackets, and a missing
    // closing bracket.
    for (const char* bad : {"socket:[]", "socket:[12a]", "pipe:[12345]", "socket:12345", "/dev/null", "socket:[1"})
        EXPECT_FALSE(ParseSocketInodeLink(bad).has_value()) << bad;
}

TEST(TcpTableLookup, OwnConnectionFoundByBothPaths)
{
    // Both ends of this connection belong to this process, so the client end must map back to our
    // own process id.
    LoopbackConnection connection;
    const uint32_t self = GetCurrentProcessId();
    EXPECT_EQ(GetLoopbackClientPid(connection.clientAddress, connection.clientPort, connection.serverAddress,
                                   connection.serverPort),
              self);

    // Netlink and the table name the same socket for each end; the two ends are different
    // sockets, so an end looked up with its sides swapped would show here.
    struct End {
        uint32_t localAddress;
        uint16_t localPort;
        uint32_t remoteAddress;
        uint16_t remotePort;
    };
    const End ends[] = {
        {connection.clientAddress, connection.clientPort, connection.serverAddress, connection.serverPort},
        {connection.serverAddress, connection.serverPort, connection.clientAddress, connection.clientPort},
    };
    uint64_t inodes[2] = {};
    for (int i = 0; i < 2; ++i) {
        const End& end = ends[i];
        uint32_t uid = 0xFFFFFFFF;
        // QueryTcpSocket is the netlink path and QueryTcpSocketFromTable reads the table. For each
        // end the two must agree on both the inode and the uid.
        ASSERT_EQ(QueryTcpSocket(end.localAddress, end.localPort, end.remoteAddress, end.remotePort, &inodes[i], &uid),
                  TcpQueryStatus::Found);
        EXPECT_NE(inodes[i], 0u);
        uint64_t tableInode = 0;
        uint32_t tableUid = 0xFFFFFFFF;
        ASSERT_EQ(QueryTcpSocketFromTable(end.localAddress, end.localPort, end.remoteAddress, end.remotePort,
                                          &tableInode, &tableUid),
                  TcpQueryStatus::Found);
        EXPECT_EQ(tableInode, inodes[i]);
        EXPECT_EQ(tableUid, uid);
        // FindSocketOwnerPid turns the socket inode into the id of the process holding it. Here
        // that process is this test.
        EXPECT_EQ(FindSocketOwnerPid(inodes[i], uid), self);
        // The wrong uid only changes the search order, not the answer.
        EXPECT_EQ(FindSocketOwnerPid(inodes[i], uid + 12345), self);
    }
    EXPECT_NE(inodes[0], inodes[1]);
}

TEST(TcpTableLookup, UnknownOrForeignConnectionsGiveZero)
{
    // These copies outlive the block. The connection object and both of its sockets are gone after
    // the closing brace.
    uint16_t closedPort = 0;
    uint32_t clientAddress = 0;
    uint32_t serverAddress = 0;
    uint16_t serverPort = 0;
    {
        LoopbackConnection gone;
        closedPort = gone.clientPort;
        clientAddress = gone.clientAddress;
        serverAddress = gone.serverAddress;
        serverPort = gone.serverPort;
        // Both ends are closed before the lookups, so the recorded ports now name a finished
        // connection.
        gone.client.reset();
        gone.server.reset();
    }
    // The closed client end may linger in TIME_WAIT, which no process owns.
    EXPECT_EQ(GetLoopbackClientPid(clientAddress, closedPort, serverAddress, serverPort), 0u);
    uint64_t inode = 0;
    uint32_t uid = 0;
    // serverPort + 1 names a connection that never existed. The cast is needed because the
    // addition is done in int.
    EXPECT_EQ(QueryTcpSocketFromTable(clientAddress, closedPort, serverAddress, static_cast<uint16_t>(serverPort + 1),
                                      &inode, &uid),
              TcpQueryStatus::NotFound);

    // Two different loopback addresses: not loopback to loopback, so no match.
    LoopbackConnection across("127.0.0.2");
    EXPECT_EQ(GetLoopbackClientPid(across.clientAddress, across.clientPort, across.serverAddress,
                                   across.serverPort),
              0u);
    // A zero inode with uid 0 yields pid 0, the same "no owner" answer the lookups above give.
    EXPECT_EQ(FindSocketOwnerPid(0, 0), 0u);
}

}  // namespace

/*
 * Parses the text of the kernel's TCP tables into TcpTableRow values and searches those rows.
 * ParseTcpTable cuts the text into lines, and ParseTcpTableRow splits each line into
 * whitespace-separated fields. It decodes the slot, both endpoints, the state, the uid and the
 * inode, and drops the header and any malformed line. The Find functions then scan the rows for an
 * IPv4 connection, comparing addresses as network-order bytes.
 */
#include "platform/TcpTable.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace {

// Leading blanks are skipped, and a field ends at a blank or line end: "  0: 0100007F:2766" gives
// "0:" and "0100007F:2766". Scanning stops at the first CR or LF.
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n' && line[i] != '\r')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
        if (i < line.size() && (line[i] == '\n' || line[i] == '\r'))
            break;
    }
    return fields;
}

template <typename T>
bool ParseNumber(std::string_view text, int base, T* value)
{
    if (text.empty())
        return false;
    // from_chars refuses signs, spaces and a "0x" prefix, and reports an out-of-range value as an
    // error; the end check then demands that every character was used.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the hex of its in-memory value, so the
// bytes come back in the host's order.
void StoreWord(uint32_t word, uint8_t* bytes)
{
    if constexpr (std::endian::native == std::endian::little) {
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    } else {
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(word >> (8 * (3 - i)));
    }
}

// "0100007F:2766" or the 32-digit IPv6 form.
bool ParseEndpoint(std::string_view text, bool* ipv6, std::array<uint8_t, 16>* address, uint16_t* port)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view hex = text.substr(0, colon);
    // Eight hex digits hold one IPv4 word; thirty-two hold the four words of an IPv6 address.
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    *ipv6 = hex.size() == 32;
    // Zero-filling leaves bytes 4 to 15 zero for IPv4, so whole-array comparisons of two IPv4 rows
    // depend only on the first four bytes.
    address->fill(0);
    for (size_t word = 0; word < hex.size() / 8; ++word) {
        uint32_t value = 0;
        if (!ParseNumber(hex.substr(word * 8, 8), 16, &value))
            return false;
        StoreWord(value, address->data() + word * 4);
    }
    std::string_view portText = text.substr(colon + 1);
    // The port must be exactly four hex digits: "2766" is 0x2766, or 10086.
    return portText.size() == 4 && ParseNumber(portText, 16, port);
}

}  // namespace

std::optional<TcpTableRow> ParseTcpTableRow(std::string_view line)
{
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::vector<std::string_view> fields = SplitFields(line);
    // Fields 7 and 9 are the uid and the inode, so fewer than ten fields cannot hold them.
    if (fields.size() < 10)
        return std::nullopt;
    std::string_view slot = fields[0];
    unsigned slotNumber = 0;
    // A slot looks like "12:"; the header's "sl" has no colon and is refused here.
    if (slot.size() < 2 || slot.back() != ':' || !ParseNumber(slot.substr(0, slot.size() - 1), 10, &slotNumber))
        return std::nullopt;
    TcpTableRow row;
    bool remoteIpv6 = false;
    // Both ends must be of the same family.
    if (!ParseEndpoint(fields[1], &row.ipv6, &row.localAddress, &row.localPort) ||
        !ParseEndpoint(fields[2], &remoteIpv6, &row.remoteAddress, &row.remotePort) || remoteIpv6 != row.ipv6)
        return std::nullopt;
    // The state is two hex digits, such as "0A".
    if (fields[3].size() != 2 || !ParseNumber(fields[3], 16, &row.state))
        return std::nullopt;
    if (!ParseNumber(fields[7], 10, &row.uid) || !ParseNumber(fields[9], 10, &row.inode))
        return std::nullopt;
    return row;
}

std::vector<TcpTableRow> ParseTcpTable(std::string_view text)
{
    std::vector<TcpTableRow> rows;
    size_t start = 0;
    // A final newline ends the loop without producing an extra empty line; a trailing CR is
    // dropped by SplitFields.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (std::optional<TcpTableRow> row = ParseTcpTableRow(text.substr(start, end - start)))
            rows.push_back(*row);
        start = end + 1;
    }
    return rows;
}

const TcpTableRow* FindLoopbackClientRow(const std::vector<TcpTableRow>& rows, uint16_t port)
{
    for (const TcpTableRow& row : rows) {
        // A listening row has remote port 0, so the nonzero test excludes it.
        if (!row.ipv6 && row.localPort == port && row.remotePort != 0 && row.localAddress == row.remoteAddress)
            return &row;
    }
    return nullptr;
}

const TcpTableRow* FindConnectionRow(const std::vector<TcpTableRow>& rows, uint32_t localAddress,
                                     uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort)
{
    for (const TcpTableRow& row : rows) {
        // The uint32_t values are compared by their in-memory bytes, which in network order match
        // the stored address bytes.
        if (!row.ipv6 && row.localPort == localPort && row.remotePort == remotePort &&
            std::memcmp(row.localAddress.data(), &localAddress, 4) == 0 &&
            std::memcmp(row.remoteAddress.data(), &remoteAddress, 4) == 0)
            return &row;
    }
    return nullptr;
}

std::optional<uint64_t> ParseSocketInodeLink(std::string_view link)
{
    constexpr std::string_view prefix = "socket:[";
    // The length test demands at least one character between the brackets, so "socket:[]" is
    // refused.
    if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
        return std::nullopt;
    uint64_t inode = 0;
    // Only the text between the brackets is parsed: "socket:[12345]" gives 12345.
    if (!ParseNumber(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10, &inode))
        return std::nullopt;
    return inode;
}

/*
 * Reads numbers and IPv4 addresses from policy text the way the C runtime does, and provides small
 * text helpers. Decimal serves both the wide and the narrow overload. The address functions move
 * bytes with memcpy in text order, so a result is in network byte order whatever the host's
 * endianness.
 */
#include "policy/PolicyText.h"

#include "platform/Resolver.h"

#include <array>
#include <cstring>
#include <limits>

namespace {

// These are the six characters that isspace accepts in the C locale.
template <typename Char>
bool IsCSpace(Char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Accumulates an unsigned magnitude, then clamps it to the int64_t range by sign: "  +42x" gives
// 42, any 20-digit number gives INT64_MAX, and "-9223372036854775808" gives exactly INT64_MIN.
template <typename Char>
int64_t Decimal(const Char* p, const Char* end)
{
    while (p != end && IsCSpace(*p))
        ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    uint64_t magnitude = 0;
    bool saturated = false;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Checked before multiplying so the magnitude never wraps; once saturated, the remaining
        // digits are still consumed but ignored.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            saturated = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (saturated || magnitude > maxPositive + 1)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(0 - magnitude);
    }
    if (saturated || magnitude > maxPositive)
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(magnitude);
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

}  // namespace

int64_t PolicyDecimal(std::wstring_view text)
{
    return Decimal(text.data(), text.data() + text.size());
}

int64_t PolicyDecimal(std::string_view text)
{
    return Decimal(text.data(), text.data() + text.size());
}

uint32_t PolicyHex32(std::wstring_view text)
{
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    // The prefix is skipped only when a hex digit follows it: "0x" alone or "0xg" reads the 0,
    // stops at the x and gives 0.
    if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X') &&
        i + 2 < text.size() && HexDigit(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        int digit = HexDigit(text[i]);
        if (digit < 0)
            break;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    // Overflow wins over the sign, so "-100000000" gives 0xFFFFFFFF. Without overflow the negation
    // below applies: "-1" gives 0xFFFFFFFF and "-0x10" gives 0xFFFFFFF0.
    if (overflow)
        return 0xFFFFFFFFu;
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

namespace {

// The plain dotted form "a.b.c.d" (decimal parts 0-255 without leading zeros) read
// directly; false for any other text, which inet_addr rules then decide.
bool PlainDottedQuad(std::wstring_view text, uint32_t* addressNetworkOrder)
{
    std::array<uint8_t, 4> bytes{};
    size_t i = 0;
    for (size_t part = 0; part < bytes.size(); ++part) {
        if (part != 0) {
            if (i == text.size() || text[i] != L'.')
                return false;
            ++i;
        }
        size_t first = i;
        unsigned value = 0;
        // At most three digits are read per part, so for "1234.0.0.0" the scan stops before the 4,
        // finds no dot and returns false.
        while (i < text.size() && i - first < 3 && text[i] >= L'0' && text[i] <= L'9')
            value = value * 10 + static_cast<unsigned>(text[i++] - L'0');
        size_t digits = i - first;
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == L'0'))
            return false;
        bytes[part] = static_cast<uint8_t>(value);
    }
    if (i != text.size())
        return false;
    std::memcpy(addressNetworkOrder, bytes.data(), sizeof *addressNetworkOrder);
    return true;
}

}  // namespace

uint32_t PolicyInetAddr(std::wstring_view text)
{
    uint32_t plain = 0;
    if (PlainDottedQuad(text, &plain))
        return plain;
    // Only ASCII digits, dots and letters of hex prefixes can make an address.
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        // A NUL, a negative value or any character past ASCII rejects the text before InetAddr
        // sees it.
        if (c <= 0 || c >= 0x80)
            return POLICY_INADDR_NONE;
        narrow += static_cast<char>(c);
    }
    return InetAddr(narrow);
}

std::wstring PolicyInetNtoa(uint32_t addressNetworkOrder)
{
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &addressNetworkOrder, sizeof addressNetworkOrder);
    std::wstring text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            text += L'.';
        text += std::to_wstring(bytes[i]);
    }
    return text;
}

uint16_t PolicyHtons(uint16_t hostOrder)
{
    // Writes the high byte first, so 443 (0x01BB) is stored as bytes 01 BB on any host. Because
    // this is either a swap or the identity, the same function also serves as PolicyNtohs.
    std::array<uint8_t, 2> bytes{static_cast<uint8_t>(hostOrder >> 8), static_cast<uint8_t>(hostOrder)};
    uint16_t result;
    std::memcpy(&result, bytes.data(), sizeof result);
    return result;
}

bool PolicyEqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z')
            x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z')
            y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y)
            return false;
    }
    return true;
}

void PolicyReplaceAll(std::wstring& text, std::wstring_view from, std::wstring_view to)
{
    // An empty pattern matches at every position, and with an empty replacement the loop would
    // never advance.
    if (from.empty())
        return;
    size_t position = 0;
    while ((position = text.find(from, position)) != std::wstring::npos) {
        text.replace(position, from.size(), to);
        // Scanning resumes after the inserted text, so replacing "a" by "aa" in "aa" ends with
        // "aaaa" instead of looping.
        position += to.size();
    }
}

std::wstring PolicyReplaceUrlEntities(std::wstring text)
{
    if (text.find(L'&') == std::wstring::npos)
        return text;  // no entity without an '&'
    PolicyReplaceAll(text, L"&amp;", L"&");
    PolicyReplaceAll(text, L"&apos;", L"'");
    PolicyReplaceAll(text, L"&quot;", L"\"");
    PolicyReplaceAll(text, L"&gt;", L">");
    PolicyReplaceAll(text, L"&lt;", L"<");
    return text;
}

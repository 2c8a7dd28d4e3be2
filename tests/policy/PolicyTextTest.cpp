// Number and address conversions of the parser.
#include "policy/PolicyText.h"
#include "platform/Resolver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Leading white space is skipped and reading stops at the first non-digit, so "37.5" gives 37 and
// "0x10" gives 0. A sign must touch the digits, and an overflow saturates at INT64_MAX instead of
// wrapping.
TEST(PolicyText, DecimalConversion)
{
    struct Case {
        const wchar_t* text;
        int64_t value;
    } cases[] = {
        {L"42", 42},     {L"  \t42abc", 42}, {L"-7", -7},         {L"+8", 8},
        {L"", 0},        {L"abc", 0},        {L"- 5", 0},         {L"37.5", 37},
        {L"0x10", 0},    {L"65616", 65616},  {L"99999999999999999999999", INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text);
        EXPECT_EQ(PolicyDecimal(std::wstring_view(c.text)), c.value);
    }
    // Stored into the member's width.
    EXPECT_EQ(static_cast<uint16_t>(PolicyDecimal(L"70000")), 4464);
    // Narrowing keeps only the low bits: 70000 − 65536 = 4464 and 259 − 256 = 3, rather than
    // clamping to the type's maximum.
    EXPECT_EQ(static_cast<uint8_t>(PolicyDecimal(L"259")), 3);
}

// An optional 0x prefix and leading spaces are accepted, and reading stops at the first non-hex
// character, so "12 34" gives 0x12. Both "-1" and a value wider than 32 bits come out as
// 0xFFFFFFFF.
TEST(PolicyText, Hex32Conversion)
{
    struct Case {
        const wchar_t* text;
        uint32_t value;
    } cases[] = {
        {L"1A", 0x1A},       {L"0x1a", 0x1A},           {L" ff", 0xFF},   {L"0", 0},
        {L"g", 0},           {L"DA00000D", 0xDA00000D}, {L"-1", 0xFFFFFFFF},
        {L"100000000", 0xFFFFFFFF},                      {L"0x", 0},       {L"12 34", 0x12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text);
        EXPECT_EQ(PolicyHex32(c.text), c.value);
    }
}

TEST(PolicyText, AddressesInNetworkOrder)
{
    uint32_t address = PolicyInetAddr(L"192.168.1.20");
    unsigned char bytes[4];
    // Copying the bytes shows the stored order whatever the host's byte order: the first octet
    // sits in the lowest byte.
    std::memcpy(bytes, &address, 4);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 20);
    EXPECT_EQ(PolicyInetNtoa(address), L"192.168.1.20");
    EXPECT_EQ(PolicyInetAddr(L"host.example"), POLICY_INADDR_NONE);
    EXPECT_EQ(PolicyInetAddr(L"1.2.3.\u0664"), POLICY_INADDR_NONE);
    EXPECT_EQ(PolicyInetAddr(L""), POLICY_INADDR_NONE);
    EXPECT_EQ(PolicyInetNtoa(POLICY_INADDR_NONE), L"255.255.255.255");
    uint16_t port = PolicyHtons(0x1234);
    std::memcpy(bytes, &port, 2);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
    EXPECT_EQ(PolicyNtohs(port), 0x1234);
}

// Scanning resumes after each inserted replacement, so a replacement that contains the pattern is
// not rewritten again and the loop ends.
TEST(PolicyText, ReplaceAllDoesNotRescanItsOwnOutput)
{
    std::wstring text = L"aaa";
    PolicyReplaceAll(text, L"a", L"aa");
    EXPECT_EQ(text, L"aaaaaa");
    text = L"x127.0.0.1y127.0.0.1";
    PolicyReplaceAll(text, L"127.0.0.1", L"gw");
    EXPECT_EQ(text, L"xgwygw");
}

// Plain dotted addresses are read without the C library; every text must still come out
// as inet_addr makes it (octal and hex parts, short forms, trailing white space).
TEST(PolicyText, InetAddrAgreesWithTheCLibrary)
{
    const char* texts[] = {
        "1.2.3.4", "0.0.0.0", "255.255.255.255", "10.1.0.1", "192.168.100.200", "256.1.1.1", "1.2.3.256",
        "999.1.1.1", "01.2.3.4", "1.2.3.04", "1.2.3.0", "0x1.2.3.4", "1.2.3.0x10", "1.2.3", "1.2", "16909060",
        "1.2.3.4.", ".1.2.3", "1..2.3", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4x", "1.2.3.4\t", "1234.1.1.1", "1.2.3.-4",
        "+1.2.3.4", "00.0.0.0", "1.2.3.0255", "1.2.3.010", "1.08.1.1",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Each character is widened byte by byte, which keeps its value because every text here is
        // ASCII.
        std::wstring wide(text, text + std::strlen(text));
        EXPECT_EQ(PolicyInetAddr(wide), InetAddr(text));
    }
}

}  // namespace

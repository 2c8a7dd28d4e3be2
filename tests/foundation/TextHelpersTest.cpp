/*
 * Checks the text helpers against fixed vectors: UTF-8, UTF-16LE and locale conversions to and
 * from wide strings, Base64 with its padding and line-break options, upper-case MD5 of a string's
 * UTF-8 bytes, and IPv4 resolution. Resolution is tested twice: once through the textdetail entry
 * point with a fake lookup and a recording sleeper, so retries and their delays can be counted
 * without waiting, and once against the real resolver. The cases pin down what each helper gives
 * on null, empty, truncated or invalid input.
 */
#include "foundation/TextHelpers.h"
#include "foundation/TextHelpersDetail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns a byte string into the vector type Base64Decode yields, for direct comparison.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

TEST(Utf8, RoundTripsEveryEncodingLength)
{
    // One character for each UTF-8 length from one to four bytes, with a final ASCII character
    // after the four-byte one.
    const std::wstring text = L"A\u00E9\u4E2D\u6587\U0001F600~";
    const std::string utf8 = "A\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80~";
    EXPECT_EQ(WideToUtf8(text), utf8);
    EXPECT_EQ(Utf8ToWide(utf8.c_str()), text);
    // The length-taking form must give the same text as the NUL-terminated form for the same
    // bytes.
    EXPECT_EQ(Utf8BytesToWide(utf8.data(), utf8.size()), text);
}

TEST(Utf8, InvalidInputGivesTheEmptyString)
{
    // Each string breaks a different UTF-8 rule; one bad sequence empties the whole result, so
    // even the valid ok prefix of the first is not returned.
    const char* invalid[] = {
        "ok\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",        // overlong, three bytes
        "\xED\xA0\x80",        // surrogate
        "\xF4\x90\x80\x80",    // above U+10FFFF
        "\xE4\xB8",            // truncated
        "\x80",                // lone continuation byte
        "\xFF",                // never valid
        "\xC3\x28",            // bad continuation
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(Utf8ToWide(text), L"");
    }
    EXPECT_EQ(Utf8ToWide(nullptr), L"");
    // The wide-to-UTF-8 direction refuses a lone surrogate and a value above the Unicode range the
    // same way, with an empty string.
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "");
    EXPECT_EQ(WideToUtf8(std::wstring(L"a") + static_cast<wchar_t>(0x110000)), "");
}

TEST(Utf8, BytesEndAtTheFirstNul)
{
    const char bytes[] = {'a', 'b', '\0', 'c'};
    // The NUL ends the text before the length does: 4 bytes give ab, while a length of 1 stops
    // after a.
    EXPECT_EQ(Utf8BytesToWide(bytes, sizeof(bytes)), L"ab");
    EXPECT_EQ(Utf8BytesToWide(bytes, 1), L"a");
    EXPECT_EQ(Utf8BytesToWide(nullptr, 3), L"");
}

TEST(Utf16LE, EncodesSurrogatePairsAndDecodesBack)
{
    const std::wstring text = L"A\u20AC\U0001F600";
    const std::string bytes("A\0\xAC\x20\x3D\xD8\x00\xDE", 8);
    EXPECT_EQ(WideToUtf16LE(text), bytes);
    // Decoding the same 8 bytes must give back exactly the original wide text.
    EXPECT_EQ(Utf16LEToWide(bytes.data(), bytes.size()), text);
    // A terminating zero the sender includes stays part of the text.
    EXPECT_EQ(Utf16LEToWide("a\0\0\0", 4), std::wstring(L"a\0", 2));
}

TEST(Utf16LE, DecodingRepairsWhatItCannotRead)
{
    struct Case {
        std::string bytes;
        std::wstring expected;
    };
    // Broken UTF-16LE is repaired, not rejected: each unreadable unit becomes U+FFFD and decoding
    // goes on, unlike the UTF-8 helpers, which give an empty string. A trailing odd byte is
    // dropped, so 3 bytes decode as one character.
    const std::vector<Case> cases = {
        {std::string("\x3D\xD8" "a\0", 4), L"\uFFFDa"},  // high surrogate without its low half
        {std::string("\x00\xDE", 2), L"\uFFFD"},          // low surrogate alone
        {std::string("\x3D\xD8", 2), L"\uFFFD"},          // high surrogate at the end
        {std::string("a\0b", 3), L"a"},                   // odd trailing byte ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(Utf16LEToWide(c.bytes.data(), c.bytes.size()), c.expected);
    }
}

TEST(AnsiCodePage, ConvertsThroughTheLocaleCodeset)
{
    // The test environment's codeset is UTF-8 (C.UTF-8 where the environment names none).
    const std::string narrow = "\xE4\xB8\xAD\xE6\x96\x87 ok";
    EXPECT_EQ(AnsiToWide(narrow.c_str(), narrow.size()), L"\u4E2D\u6587 ok");
    EXPECT_EQ(WideToAnsi(L"\u4E2D\u6587 ok"), narrow);
    // AnsiToWide stops at the length or the first NUL, whichever comes first, and bytes the
    // codeset cannot read give an empty string.
    EXPECT_EQ(AnsiToWide("abc\0def", 7), L"abc");
    EXPECT_EQ(AnsiToWide("abc", 2), L"ab");
    EXPECT_EQ(AnsiToWide("\xFF\xFE", 2), L"");
    EXPECT_EQ(AnsiToWide(nullptr, 3), L"");
}

TEST(Base64, Rfc4648VectorsWithAndWithoutPadding)
{
    struct Case {
        const char* input;
        const wchar_t* padded;
        const wchar_t* unpadded;
    };
    const Case cases[] = {
        {"f", L"Zg==", L"Zg"},         {"fo", L"Zm8=", L"Zm8"},         {"foo", L"Zm9v", L"Zm9v"},
        {"foob", L"Zm9vYg==", L"Zm9vYg"}, {"fooba", L"Zm9vYmE=", L"Zm9vYmE"}, {"foobar", L"Zm9vYmFy", L"Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string input = c.input;
        // The NOPAD flag only drops the trailing = signs; decoding accepts both forms, since the
        // padded and unpadded texts both yield the input.
        EXPECT_EQ(Base64Encode(input.data(), input.size()), c.padded);
        EXPECT_EQ(Base64Encode(input.data(), input.size(), BASE64_FLAG_NOPAD), c.unpadded);
        EXPECT_EQ(Base64Decode(c.padded), Bytes(input));
        EXPECT_EQ(Base64Decode(c.unpadded), Bytes(input));
    }
    // A null pointer and a zero length both encode to the empty string.
    EXPECT_EQ(Base64Encode(nullptr, 3), L"");
    EXPECT_EQ(Base64Encode("x", 0), L"");
    const uint8_t high[] = {0xFB, 0xFF, 0xBF};
    // These three bytes make the encoding use the two non-letter characters of the standard
    // alphabet, + and /.
    EXPECT_EQ(Base64Encode(high, 3), L"+/+/");
    EXPECT_EQ(Base64Decode(L"+/+/"), std::vector<uint8_t>(high, high + 3));
}

TEST(Base64, LineBreaksFollowEveryLineAndNeverEndTheText)
{
    std::vector<uint8_t> data(48);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 37);
    // 48 bytes are 16 groups of 3, so the unbroken text is 16 × 4 = 64 characters.
    const std::wstring unbroken = Base64Encode(data.data(), data.size());
    ASSERT_EQ(unbroken.size(), 64u);

    // Exactly one line of 64: the CR LF that would end it is removed.
    EXPECT_EQ(Base64Encode(data.data(), data.size(), BASE64_FLAG_CRLF, 64), unbroken);
    // Lines of 16: three breaks inside, none at the end.
    std::wstring expected = unbroken.substr(0, 16) + L"\r\n" + unbroken.substr(16, 16) + L"\r\n" +
                            unbroken.substr(32, 16) + L"\r\n" + unbroken.substr(48, 16);
    // With lines of 16, the 64 characters make four lines with three CR LF pairs between them;
    // with lines of 64, the one break that would follow the only line is dropped.
    EXPECT_EQ(Base64Encode(data.data(), data.size(), BASE64_FLAG_CRLF, 16), expected);
    // Without the flag the line length changes nothing.
    EXPECT_EQ(Base64Encode(data.data(), data.size(), 0, 16), unbroken);
    // Broken text decodes to the same bytes.
    EXPECT_EQ(Base64Decode(expected), data);
    // A short last line.
    EXPECT_EQ(Base64Encode("foobarx", 7, BASE64_FLAG_CRLF, 8), L"Zm9vYmFy\r\neA==");
}

TEST(Base64, DecodingSkipsForeignCharactersAndStopsAtNul)
{
    EXPECT_EQ(Base64Decode(L"Zm 9v\r\n"), Bytes("foo"));
    // Characters outside the alphabet are skipped wherever they stand, = in the middle included,
    // so these all decode to foo.
    EXPECT_EQ(Base64Decode(L"\tZ-m*9=v="), Bytes("foo"));
    EXPECT_EQ(Base64Decode(std::wstring(L"Zm9v\0Zm9v", 9)), Bytes("foo"));
    EXPECT_EQ(Base64Decode(L"Z"), std::vector<uint8_t>());  // six bits make no byte
    EXPECT_EQ(Base64Decode(L"===="), std::vector<uint8_t>());
    // Empty input is the one case here with no value at all; Z and ==== each give an empty vector
    // instead.
    EXPECT_FALSE(Base64Decode(L"").has_value());
}

TEST(Base64, RoundTripsEveryByteValue)
{
    // Lengths 0, 37, ..., 259. The longest counts 255 - i down past zero, where the cast to
    // uint8_t wraps to 255 again, so every byte value appears.
    for (size_t length = 0; length < 260; length += 37) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(255 - i);
        std::wstring text = Base64Encode(data.data(), data.size());
        // Zero length encodes to empty text and is not decoded, since Base64Decode gives no value
        // for empty input.
        if (length == 0) {
            EXPECT_EQ(text, L"");
            continue;
        }
        auto decoded = Base64Decode(text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, data);
    }
}

TEST(Md5, Rfc1321VectorsInUpperCaseHex)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* digest;
    };
    const Case cases[] = {
        {L"a", L"0CC175B9C0F1B6A831C399E269772661"},
        {L"abc", L"900150983CD24FB0D6963F7D28E17F72"},
        {L"message digest", L"F96B697D7CB7938D525A2F31AAF161D0"},
        {L"abcdefghijklmnopqrstuvwxyz", L"C3FCD3D76192E4007DFB496CCA67E13B"},
        {L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         L"D174AB98D277D9F5A5611C2C9F419D9F"},
        {L"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         L"57EDF4A22BE3C955AC49DA2E2107B67A"},
        // The UTF-8 bytes are hashed: C3 A9, E4 B8 AD, and F0 9F 98 80 for a surrogate pair.
        {L"\u00E9", L"66DDCD97CFDEABB2F6FB8A999B4BC76F"},
        {L"\u4E2D", L"AED1DFBC31703955E64806B799B67645"},
        {L"\U0001F600", L"2A02EAC39D716A70ECF37579185927B6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        EXPECT_EQ(Md5HexOfString(c.text), c.digest);
    }
}

TEST(Md5, EmptyTextHasNoDigest)
{
    // Empty text gives an empty string, not the digest of zero bytes, and so does text holding a
    // lone surrogate that has no UTF-8 form.
    EXPECT_EQ(Md5HexOfString(L""), L"");
    EXPECT_EQ(Md5HexOfString(std::wstring(1, static_cast<wchar_t>(0xDC00))), L"");  // not convertible
}

namespace {

struct FakeResolver {
    FakeResolver(std::vector<uint32_t> results, uint32_t address = 0) : results(std::move(results)), address(address) {}

    std::vector<uint32_t> results;  // returned in turn; the last one repeats
    uint32_t address;
    int calls = 0;
    std::vector<uint32_t> sleeps;

    // The returned function captures this, so the fake must outlive every call made through it;
    // each call counts itself and picks its answer by the call count.
    textdetail::LookupFunction Lookup()
    {
        return [this](const std::string&, uint32_t* out) {
            // The index is clamped to the last entry: with results {11002, 11002, 0}, calls 0 and
            // 1 fail and every later call succeeds.
            uint32_t rc = results[std::min<size_t>(static_cast<size_t>(calls), results.size() - 1)];
            ++calls;
            if (rc == 0)
                *out = address;
            return rc;
        };
    }
    // Records each requested delay instead of sleeping, so retry tests run at once and can check
    // the delays.
    textdetail::SleepFunction Sleeper()
    {
        return [this](uint32_t ms) { sleeps.push_back(ms); };
    }
};

}  // namespace

TEST(ResolveIPv4, LiteralsAnswerWithoutALookup)
{
    FakeResolver fake {{0}, 0x01020304};
    uint32_t address = 0;
    EXPECT_EQ(textdetail::ResolveIPv4With(L"192.168.1.20", &address, fake.Lookup(), fake.Sleeper()), 0u);
    EXPECT_EQ(address, 0x1401A8C0u);  // network byte order in memory
    EXPECT_EQ(fake.calls, 0);

    // inet_addr's answers all-ones and 0 do not count as literals: they go to the lookup.
    for (const wchar_t* host : {L"0.0.0.0", L"255.255.255.255", L"not-a-literal"}) {
        SCOPED_TRACE(WideToUtf8(host));
        FakeResolver named {{0}, 0x0A0B0C0D};
        EXPECT_EQ(textdetail::ResolveIPv4With(host, &address, named.Lookup(), named.Sleeper()), 0u);
        EXPECT_EQ(named.calls, 1);
        EXPECT_EQ(address, 0x0A0B0C0Du);
    }
}

TEST(ResolveIPv4, TemporaryFailuresAreRetriedHalfASecondApart)
{
    uint32_t address = 0;
    FakeResolver recovering {{11002, 11002, 0}, 0x7F000001};
    EXPECT_EQ(textdetail::ResolveIPv4With(L"host", &address, recovering.Lookup(), recovering.Sleeper()), 0u);
    EXPECT_EQ(recovering.calls, 3);
    // Two failures with 11002 mean two 500 ms sleeps before the third call succeeds.
    EXPECT_EQ(recovering.sleeps, (std::vector<uint32_t> {500, 500}));

    FakeResolver failing {{11002}};
    EXPECT_EQ(textdetail::ResolveIPv4With(L"host", &address, failing.Lookup(), failing.Sleeper()), 11002u);
    // A lookup that keeps returning 11002 is tried 61 times with 60 sleeps between, 60 × 500 ms =
    // 30 s in all, and its last code is returned.
    EXPECT_EQ(failing.calls, 61);
    EXPECT_EQ(failing.sleeps.size(), 60u);

    FakeResolver notFound {{11001}};
    EXPECT_EQ(textdetail::ResolveIPv4With(L"host", &address, notFound.Lookup(), notFound.Sleeper()), 11001u);
    // 11001 is returned after one call with no sleep; of the codes shown, only 11002 is retried.
    EXPECT_EQ(notFound.calls, 1);
    EXPECT_TRUE(notFound.sleeps.empty());
}

TEST(ResolveIPv4, RealLookups)
{
    uint32_t address = 0;
    EXPECT_EQ(ResolveIPv4(L"127.0.0.1", &address), 0u);
    EXPECT_EQ(address, 0x0100007Fu);

    address = 0;
    EXPECT_EQ(ResolveIPv4(L"localhost", &address), 0u);
    EXPECT_EQ(address & 0xFF, 127u);  // 127.x.y.z in network order

    // The reserved .invalid domain never resolves and is answered without a query.
    EXPECT_EQ(ResolveIPv4(L"no-such-host.invalid", &address), 11001u);
    // A trailing dot and upper case are still treated as the .invalid domain, and an empty host
    // gives the same 11001.
    EXPECT_EQ(ResolveIPv4(L"NO-SUCH-HOST.INVALID.", &address), 11001u);
    EXPECT_EQ(ResolveIPv4(L"", &address), 11001u);
}

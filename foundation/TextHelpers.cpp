/*
 * Implements the shared text helpers: code-page conversion through the platform layer, Base64 over
 * wide strings, an MD5 hex digest of UTF-8 bytes, and IPv4 resolution with retries. ResolveIPv4
 * passes the platform lookup and sleep functions into textdetail::ResolveIPv4With, so its retry
 * loop can also run with other functions.
 */
#include "foundation/TextHelpers.h"

#include "foundation/TextHelpersDetail.h"
#include "platform/CodePage.h"
#include "platform/Resolver.h"
#include "platform/Time.h"

// MD5() is marked deprecated in OpenSSL 3 in favour of EVP, but stays part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <cstring>
#include <memory>

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return c - L'A';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 26;
    if (c >= L'0' && c <= L'9')
        return c - L'0' + 52;
    if (c == L'+')
        return 62;
    if (c == L'/')
        return 63;
    return -1;
}

}  // namespace

std::wstring AnsiToWide(const char* text, size_t length)
{
    if (!text)
        return {};
    std::wstring out;
    // strnlen stops at the first NUL within length, so only the text before the terminator is
    // converted.
    if (!AnsiBytesToWide(text, strnlen(text, length), out))
        return {};
    return out;
}

std::string WideToAnsi(const std::wstring& text)
{
    std::string out;
    if (!WideToAnsiBytes(text, out))
        return {};
    return out;
}

std::wstring Base64Encode(const void* bytes, size_t count, uint32_t flags, uint32_t lineLength)
{
    if (!bytes || count == 0)
        return {};
    const auto* p = static_cast<const unsigned char*>(bytes);
    const bool pad = (flags & BASE64_FLAG_NOPAD) == 0;
    const bool breakLines = (flags & BASE64_FLAG_CRLF) != 0 && lineLength > 0;
    std::wstring out;
    // Reserves four characters per started group of three bytes, plus an estimate of two per line
    // break.
    out.reserve((count + 2) / 3 * 4 + (breakLines ? (count / lineLength + 1) * 2 : 0));
    size_t onLine = 0;
    auto put = [&](wchar_t c) {
        out.push_back(c);
        if (breakLines && ++onLine == lineLength) {
            out.append(L"\r\n");
            onLine = 0;
        }
    };
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t group = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        put(kBase64Alphabet[(group >> 18) & 0x3F]);
        put(kBase64Alphabet[(group >> 12) & 0x3F]);
        put(kBase64Alphabet[(group >> 6) & 0x3F]);
        put(kBase64Alphabet[group & 0x3F]);
    }
    // One leftover byte gives two characters plus "==", and two leftover bytes give three
    // characters plus "=". With BASE64_FLAG_NOPAD the '=' are left off.
    size_t rest = count - i;
    if (rest > 0) {
        uint32_t group = uint32_t(p[i]) << 16;
        if (rest == 2)
            group |= uint32_t(p[i + 1]) << 8;
        put(kBase64Alphabet[(group >> 18) & 0x3F]);
        put(kBase64Alphabet[(group >> 12) & 0x3F]);
        if (rest == 2)
            put(kBase64Alphabet[(group >> 6) & 0x3F]);
        if (pad) {
            put(L'=');
            if (rest == 1)
                put(L'=');
        }
    }
    // Drops a break that falls right after the last character. For example, 48 bytes at lineLength
    // 64 give exactly 64 characters with no trailing CR LF.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, L"\r\n") == 0)
        out.resize(out.size() - 2);
    return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(const std::wstring& text)
{
    if (text.empty())
        return std::nullopt;
    const size_t limit = text.size();  // the output block is sized to the text's length
    std::vector<uint8_t> out;
    out.reserve(limit / 4 * 3 + 3);
    uint32_t group = 0;
    int filled = 0;
    auto emit = [&](int bytesOut) {
        for (int k = 0; k < bytesOut; ++k)
            out.push_back(static_cast<uint8_t>((group >> (16 - 8 * k)) & 0xFF));
    };
    for (wchar_t c : text) {
        if (c == L'\0')
            break;
        int value = Base64Value(c);
        if (value < 0)
            continue;
        // Each value fills the next 6 bits of a 24-bit group, starting from the top. After four
        // values, three bytes are emitted.
        group |= static_cast<uint32_t>(value) << (18 - 6 * filled);
        if (++filled == 4) {
            if (out.size() + 3 > limit)
                return std::nullopt;
            emit(3);
            group = 0;
            filled = 0;
        }
    }
    // A final group of 2 or 3 characters yields 1 or 2 bytes (12/8 = 1, 18/8 = 2). A single
    // leftover character carries fewer than 8 bits and is dropped. '=' never reaches here, because
    // it is outside the alphabet.
    if (filled > 1) {
        int bytesOut = filled * 6 / 8;
        if (out.size() + static_cast<size_t>(bytesOut) > limit)
            return std::nullopt;
        emit(bytesOut);
    }
    return out;
}

std::wstring Md5HexOfString(const std::wstring& text)
{
    std::string bytes = WideToUtf8(text);
    // Covers both an empty text and a failed conversion.
    if (bytes.empty())
        return {};
    // The one-shot digest works on a context on the stack. The EVP interface allocates and
    // frees its context state on every init, which cost more than hashing a key (the policy
    // parser hashes one per application).
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out(2 * MD5_DIGEST_LENGTH, L'0');
    for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return out;
}

namespace textdetail {

uint32_t ResolveIPv4With(const std::wstring& host, uint32_t* addressNetworkOrder, const LookupFunction& lookup,
                         const SleepFunction& sleep)
{
    uint32_t ignored = 0;
    // A null output pointer is allowed. The address then goes to a local, and only the return code
    // is seen.
    uint32_t* out = addressNetworkOrder ? addressNetworkOrder : &ignored;
    std::string narrow = WideToAnsi(host);
    // If the locale conversion fails for a non-empty host, its UTF-8 bytes are used instead.
    if (narrow.empty() && !host.empty())
        narrow = WideToUtf8(host);
    uint32_t literal = InetAddr(narrow);
    // A result of 0 or 0xFFFFFFFF is not taken as a literal, so the name goes on to lookup.
    if (literal != 0xFFFFFFFFu && literal != 0) {
        *out = literal;
        return 0;
    }
    uint32_t rc = 0;
    for (int attempt = 1; attempt <= kResolveAttempts; ++attempt) {
        rc = lookup(narrow, out);
        // Only WSATRY_AGAIN is retried; success or any other code returns at once. There is no
        // sleep after the last attempt, whose code is returned.
        if (rc != WSATRY_AGAIN)
            return rc;
        if (attempt < kResolveAttempts)
            sleep(kResolveRetryDelayMs);
    }
    return rc;
}

}  // namespace textdetail

uint32_t ResolveIPv4(const std::wstring& host, uint32_t* addressNetworkOrder)
{
    return textdetail::ResolveIPv4With(host, addressNetworkOrder, LookupIPv4, Sleep);
}

/*
 * Converts between UTF-8, UTF-16LE and wide strings that hold one code point per wchar_t. One
 * strict decoder, DecodeUtf8Sequence, serves both the all-or-nothing Utf8ToWide and the replacing
 * Utf8ToWideReplacingErrors, while AppendUtf8 does the encoding for WideToUtf8. The strict paths
 * return an empty string at the first bad value, and the UTF-16 paths put U+FFFD in its place.
 */
#include "platform/Utf.h"

#include "platform/LittleEndian.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Expects a scalar value. For example, U+00E9 gives 0xC0|3 and 0x80|0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes the sequence at bytes[0..count): its length (1 to 4) with *value set, or 0 when
// it is not one well-formed UTF-8 sequence (bad lead or continuation byte, truncated,
// overlong, a surrogate or above U+10FFFF).
size_t DecodeUtf8Sequence(const unsigned char* bytes, size_t count, char32_t* value)
{
    const unsigned char lead = bytes[0];
    if (lead < 0x80) {
        *value = lead;
        return 1;
    }
    size_t extra;
    char32_t c;
    char32_t minimum;
    // The lead byte sets how many continuation bytes follow and the smallest value that length may
    // encode; bytes 80..BF and F8..FF are rejected as leads.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // count <= extra means the sequence runs past the end, such as a lone E2 with count 1.
    if (count <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char next = bytes[k];
        if ((next & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is rejected as overlong; ED A0
    // 80 decodes to the surrogate 0xD800 and is also rejected.
    if (c < minimum || !IsScalarValue(c))
        return 0;
    *value = c;
    return extra + 1;
}

}  // namespace

std::string WideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        // A single non-scalar value, such as a lone surrogate, empties the whole result.
        if (!IsScalarValue(c))
            return {};
        AppendUtf8(out, c);
    }
    return out;
}

std::wstring Utf8ToWide(const char* text)
{
    if (!text)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // strlen ends the text at its first NUL.
    const size_t count = std::strlen(text);
    std::wstring out;
    out.reserve(count);
    for (size_t i = 0; i < count;) {
        char32_t c = 0;
        const size_t length = DecodeUtf8Sequence(bytes + i, count - i, &c);
        if (length == 0)
            return {};
        out.push_back(static_cast<wchar_t>(c));
        i += length;
    }
    return out;
}

std::wstring Utf8BytesToWide(const void* bytes, size_t count)
{
    if (!bytes || count == 0)
        return {};
    // The copy adds the terminator that Utf8ToWide needs; an allocation failure gives an empty
    // result instead of an exception.
    try {
        std::string copy(static_cast<const char*>(bytes), count);
        return Utf8ToWide(copy.c_str());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::wstring Utf8ToWideReplacingErrors(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t length = DecodeUtf8Sequence(bytes + i, text.size() - i, &c);
        out.push_back(static_cast<wchar_t>(length == 0 ? kReplacement : c));
        // Skipping one byte after an error lets decoding resume; E2 28 A1 gives U+FFFD, '(' and
        // then U+FFFD.
        i += length == 0 ? 1 : length;
    }
    return out;
}

std::string WideToUtf16LE(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (!IsScalarValue(c))
            c = kReplacement;
        // For example, U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives the units
        // D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

std::wstring Utf16LEToWide(const void* bytes, size_t byteCount)
{
    std::wstring out;
    if (!bytes)
        return out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t units = byteCount / 2;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        char32_t u = ReadU16LE(p + 2 * i);
        // A high surrogate pairs only with a low one that follows inside the buffer; otherwise it,
        // like any lone low surrogate, becomes U+FFFD below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char32_t low = ReadU16LE(p + 2 * i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            u = kReplacement;
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

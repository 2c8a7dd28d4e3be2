/*
 * Converts text between the locale's narrow codeset and wchar_t through iconv, and tells whether
 * the user's language settings are Chinese. GetAnsiCodeset first calls EnsureSystemLocale, so
 * every conversion sees the locale after it has been settled, once per process. AnsiBytesToWide
 * and WideToAnsiBytes both go through Convert. Convert opens and closes its own iconv descriptor
 * on each call.
 */
#include "platform/CodePage.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>

namespace {

bool IsPlainAscii(const char* codeset)
{
    return std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0 ||
           std::strcmp(codeset, "US-ASCII") == 0;
}

// Converts `count` bytes from one encoding to another; false on invalid or truncated input.
bool Convert(const char* from, const char* to, const char* bytes, size_t count, std::string& out)
{
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Starts at four bytes per input byte plus slack, for example 56 bytes for 10 input bytes. The
    // E2BIG branch below doubles the buffer as often as needed.
    std::string result(count * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes);
    size_t inLeft = count;
    size_t produced = 0;
    bool ok = true;
    while (inLeft > 0) {
        char* outCursor = result.data() + produced;
        size_t outLeft = result.size() - produced;
        size_t rc = iconv(cd, &in, &inLeft, &outCursor, &outLeft);
        // iconv has moved the cursors past what it converted. The output size is measured before
        // any resize can move the buffer, and the cursor is rebuilt from data() on the next pass.
        produced = result.size() - outLeft;
        if (rc != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG) {
            result.resize(result.size() * 2);
            continue;
        }
        ok = false;  // EILSEQ or EINVAL: invalid or incomplete sequence
        break;
    }
    if (ok) {
        // Flush any shift state.
        char* outCursor = result.data() + produced;
        size_t outLeft = result.size() - produced;
        if (outLeft < 16) {
            result.resize(result.size() + 16);
            outCursor = result.data() + produced;
            outLeft = result.size() - produced;
        }
        // A null input makes iconv write whatever returns a stateful encoding to its initial
        // state. The 16 spare bytes ensured above leave room for it.
        if (iconv(cd, nullptr, nullptr, &outCursor, &outLeft) == static_cast<size_t>(-1))
            ok = false;
        produced = result.size() - outLeft;
    }
    iconv_close(cd);
    if (!ok)
        return false;
    result.resize(produced);
    out = std::move(result);
    return true;
}

}  // namespace

void EnsureSystemLocale()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The empty name takes the locale from the environment. When that locale is plain ASCII,
        // only the character type moves to UTF-8, so non-ASCII text still converts.
        std::setlocale(LC_ALL, "");
        if (IsPlainAscii(nl_langinfo(CODESET)))
            std::setlocale(LC_CTYPE, "C.UTF-8");
    });
}

std::string GetAnsiCodeset()
{
    EnsureSystemLocale();
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || !*codeset || IsPlainAscii(codeset))
        return "UTF-8";
    return codeset;
}

bool AnsiBytesToWide(const char* bytes, size_t count, std::wstring& out)
{
    out.clear();
    if (count == 0)
        return true;
    std::string raw;
    if (!Convert(GetAnsiCodeset().c_str(), "WCHAR_T", bytes, count, raw))
        return false;
    out.resize(raw.size() / sizeof(wchar_t));
    std::memcpy(out.data(), raw.data(), out.size() * sizeof(wchar_t));
    return true;
}

bool WideToAnsiBytes(const std::wstring& text, std::string& out)
{
    out.clear();
    if (text.empty())
        return true;
    return Convert("WCHAR_T", GetAnsiCodeset().c_str(), reinterpret_cast<const char*>(text.data()),
                   text.size() * sizeof(wchar_t), out);
}

bool UserLanguageIsChinese()
{
    // The first variable that is set and non-empty decides. For example, LC_MESSAGES=en_US with
    // LANG=zh_CN gives false, because LC_MESSAGES is checked first.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return std::strncmp(value, "zh", 2) == 0;
    }
    return false;
}

/*
 * Stores each BSTR as one calloc'd block: an eight-byte header holding the length, followed by the
 * text. The caller gets the address just past the header, and freeing or reading the length steps
 * back to it.
 */
#include "platform/ComString.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// The character count sits in front of the text, in the string's own header.
struct BstrHeader {
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(BstrHeader) % alignof(wchar_t) == 0);

BstrHeader* HeaderOf(BSTR text)
{
    return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

}  // namespace

BSTR SysAllocString(const wchar_t* text)
{
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, static_cast<uint32_t>(wcslen(text)));
}

BSTR SysAllocStringLen(const wchar_t* text, uint32_t length)
{
    // With a 4-byte wchar_t, length 3 needs 8 + 4 × 4 = 24 bytes. calloc's zero fill supplies the
    // terminating NUL, and also the text when the source is null.
    size_t bytes = sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(wchar_t);
    auto* header = static_cast<BstrHeader*>(calloc(1, bytes));
    if (!header)
        return nullptr;
    header->length = length;
    BSTR result = reinterpret_cast<BSTR>(header + 1);
    if (text && length)
        memcpy(result, text, static_cast<size_t>(length) * sizeof(wchar_t));
    return result;
}

void SysFreeString(BSTR text)
{
    if (text)
        free(HeaderOf(text));
}

uint32_t SysStringLen(BSTR text)
{
    return text ? HeaderOf(text)->length : 0;
}

#pragma once
// BSTR: the length-prefixed wide string of COM interfaces. Kept apart from the rest of
// the COM layer so that a component library can carry these few functions alone.
// Memory comes from the C heap, so a string allocated by one module may be freed by another.

#include <cstdint>
#include <string>

// Length-prefixed wide string: the character count is stored in front of the first
// character and the text is NUL-terminated. Null is a valid, empty BSTR.
using BSTR = wchar_t*;

// A copy of the NUL-terminated text; null for a null source or when memory runs out.
BSTR SysAllocString(const wchar_t* text);
// `length` characters copied from `text` (zero-filled when `text` is null) plus a NUL.
BSTR SysAllocStringLen(const wchar_t* text, uint32_t length);
void SysFreeString(BSTR text);
// Characters in the string (embedded NULs included); 0 for null.
uint32_t SysStringLen(BSTR text);

// Owns one BSTR and frees it at scope end.
class CBstr {
public:
    CBstr() = default;
    explicit CBstr(const std::wstring& text) : value(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    CBstr(CBstr&& other) noexcept : value(other.value) { other.value = nullptr; }
    CBstr& operator=(CBstr&& other) noexcept
    {
        if (this != &other) {
            SysFreeString(value);
            value = other.value;
            other.value = nullptr;
        }
        return *this;
    }
    ~CBstr() { SysFreeString(value); }

    BSTR Get() const { return value; }
    // For an out-parameter: frees the current string first.
    BSTR* Out()
    {
        SysFreeString(value);
        value = nullptr;
        return &value;
    }
    // The text up to its length (empty for null).
    std::wstring Text() const { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); }

private:
    BSTR value = nullptr;
};

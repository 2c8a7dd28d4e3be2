#pragma once
// UTF-8 and UTF-16LE <-> wide text (UTF-32 on Linux). Pure functions; none throws.

#include <cstddef>
#include <string>

// Wide -> UTF-8; empty when the text holds a value that is not a Unicode scalar value.
std::string WideToUtf8(const std::wstring& text);
// Strict UTF-8 -> wide: overlong forms, surrogates, values above U+10FFFF and truncated
// sequences give an empty result. Null gives an empty result.
std::wstring Utf8ToWide(const char* text);
// Copies `count` bytes into a NUL-terminated string first, so the text ends at the first NUL.
std::wstring Utf8BytesToWide(const void* bytes, size_t count);
// Lenient UTF-8 -> wide for text from files: each byte that does not start a valid
// sequence becomes U+FFFD and decoding goes on after it.
std::wstring Utf8ToWideReplacingErrors(const std::string& text);

// Characters outside the BMP become surrogate pairs; a value that is not a scalar value
// becomes U+FFFD.
std::string WideToUtf16LE(const std::wstring& text);
// An odd trailing byte is ignored; an unpaired surrogate decodes to U+FFFD.
std::wstring Utf16LEToWide(const void* bytes, size_t byteCount);

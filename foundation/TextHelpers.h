#pragma once
// Text helpers shared by every subsystem. Failed conversions give an empty string;
// none of them throws to its caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// UTF-8 <-> wide (UTF-32 on Linux).
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const char* text);
// Copies `count` bytes into a NUL-terminated string first, so the text ends at the first NUL.
std::wstring Utf8BytesToWide(const void* bytes, size_t count);

// The locale's codeset (the "ANSI" code page) <-> wide.
std::wstring AnsiToWide(const char* text, size_t length);
std::string WideToAnsi(const std::wstring& text);

// UTF-16LE at byte boundaries (IPC bodies, the authentication envelope, the log file).
// Characters outside the BMP become surrogate pairs; an unpaired surrogate decodes to U+FFFD.
std::string WideToUtf16LE(const std::wstring& text);
// An odd trailing byte is ignored.
std::wstring Utf16LEToWide(const void* bytes, size_t byteCount);

// Base64 (RFC 4648 alphabet). Flags: bit 0 = no padding, bit 1 = CR LF after every
// `lineLength` characters. Null bytes or count 0 give an empty result.
inline constexpr uint32_t BASE64_FLAG_NOPAD = 0x1;
inline constexpr uint32_t BASE64_FLAG_CRLF = 0x2;
std::wstring Base64Encode(const void* bytes, size_t count, uint32_t flags = 0, uint32_t lineLength = 64);
// Characters outside the alphabet are skipped; decoding stops at a NUL.
// std::nullopt for empty text or when the output would exceed the text's length.
std::optional<std::vector<uint8_t>> Base64Decode(const std::wstring& text);

// MD5 of the text's UTF-8 bytes as 32 upper-case hex digits; the empty text gives "".
std::wstring Md5HexOfString(const std::wstring& text);

// Resolves a host name or dotted IPv4 literal. On success returns 0 and stores the
// address in network byte order; otherwise a Winsock-style code (11001 host not found,
// 11002 temporary failure after 61 attempts 500 ms apart, ...).
uint32_t ResolveIPv4(const std::wstring& host, uint32_t* addressNetworkOrder);

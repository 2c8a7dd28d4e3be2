#pragma once
// Text helpers shared by every subsystem. Failed conversions give an empty string;
// none of them throws to its caller.

// UTF-8 and UTF-16LE <-> wide (UTF-32 on Linux) come from the OS layer's pure functions.
#include "platform/Utf.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The locale's codeset (the "ANSI" code page) <-> wide.
std::wstring AnsiToWide(const char* text, size_t length);
std::string WideToAnsi(const std::wstring& text);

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

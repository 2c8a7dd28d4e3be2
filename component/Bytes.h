/*
 * Header-only helpers that turn raw bytes into text: hex by looking up each nibble in a table,
 * Base64 through OpenSSL's EVP_EncodeBlock.
 */
#pragma once
// Bytes as text: lower-case hex and Base64 (no line breaks).

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

inline std::string HexLower(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

inline std::string Base64Text(const std::vector<unsigned char>& bytes)
{
    // Four characters per started group of three bytes, plus one for the NUL the encoder writes;
    // for example, 5 bytes give 4*((5+2)/3)+1 = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    // Cuts the NUL off, keeping only the length the encoder returns.
    out.resize(static_cast<size_t>(size));
    return out;
}

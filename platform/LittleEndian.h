/*
 * Reads and writes unsigned 16- and 32-bit numbers as little-endian bytes; callers supply 2 or 4
 * valid bytes at the pointer.
 */
#pragma once
// Little-endian numbers in byte buffers (IPC headers and bodies, the authentication envelope).

#include <cstdint>

inline uint16_t ReadU16LE(const uint8_t* in)
{
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

inline uint32_t ReadU32LE(const uint8_t* in)
{
    // Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more never shifts
    // into an int's sign bit.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

inline void WriteU16LE(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

inline void WriteU32LE(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

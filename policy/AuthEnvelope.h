#pragma once
// The authentication envelope an authentication program hands over with its policy.
//
// Little-endian, texts UTF-16LE without terminator:
//   u32 word 1 (the sender's process id) | u32 word 2 | u16 L1 | gateway address (L1 bytes) |
//   u16 L2 | local IPv4 address (L2 bytes) | policy document (the rest)
// A text of an odd byte length loses its last byte. This is the only reader of the layout.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The envelope's head: the two words and the gateway address.
struct AuthEnvelopeHead {
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    std::wstring gatewayAddr;
};

struct AuthEnvelope {
    AuthEnvelopeHead head;
    std::wstring localIp;
    std::wstring document;
};

enum class AuthEnvelopeFault {
    None,
    Empty,             // no bytes at all
    Damaged,           // a field reaches past the end
    NoGatewayAddress,  // L1 is 0
};

// The head alone, which names the sender and its gateway even when the rest is damaged.
// nullopt when the bytes end before the gateway address does. L1 may be 0.
std::optional<AuthEnvelopeHead> ReadAuthEnvelopeHead(const uint8_t* bytes, uint32_t length);

// The whole envelope. The fault names the first check that failed, in the order: empty,
// head numbers, L1 = 0, gateway address and L2, local address.
AuthEnvelopeFault DecodeAuthEnvelope(const uint8_t* bytes, uint32_t length, AuthEnvelope& envelope);

// The bytes of an envelope (senders and tests).
std::vector<uint8_t> EncodeAuthEnvelope(const AuthEnvelope& envelope);

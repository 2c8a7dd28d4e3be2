/*
 * Reads and writes the envelope layout with little-endian number helpers and the UTF-16LE text
 * converters. DecodeAuthEnvelope checks every length before taking any text, then reuses
 * ReadAuthEnvelopeHead for the head; EncodeAuthEnvelope writes the same fields in the same order.
 */
#include "policy/AuthEnvelope.h"

#include "foundation/LittleEndian.h"
#include "foundation/TextHelpers.h"

namespace {

constexpr uint32_t kHeadNumbersSize = 10;  // two words and L1

std::wstring TextAt(const uint8_t* bytes, uint32_t size)
{
    // Clearing the low bit drops an odd trailing byte, so 5 bytes give two UTF-16 units.
    return Utf16LEToWide(bytes, size & ~1u);
}

void PutU16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

void PutText(std::vector<uint8_t>& out, const std::string& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::optional<AuthEnvelopeHead> ReadAuthEnvelopeHead(const uint8_t* bytes, uint32_t length)
{
    if (!bytes || length < kHeadNumbersSize)
        return std::nullopt;
    const uint32_t gatewaySize = ReadU16LE(bytes + 8);
    // length is at least 10 here, so the subtraction cannot wrap.
    if (gatewaySize > length - kHeadNumbersSize)
        return std::nullopt;
    return AuthEnvelopeHead{ReadU32LE(bytes), ReadU32LE(bytes + 4), TextAt(bytes + kHeadNumbersSize, gatewaySize)};
}

AuthEnvelopeFault DecodeAuthEnvelope(const uint8_t* bytes, uint32_t length, AuthEnvelope& envelope)
{
    if (!bytes || length == 0)
        return AuthEnvelopeFault::Empty;
    if (length < kHeadNumbersSize)
        return AuthEnvelopeFault::Damaged;
    const uint32_t gatewaySize = ReadU16LE(bytes + 8);
    if (gatewaySize == 0)
        return AuthEnvelopeFault::NoGatewayAddress;
    // The gateway address and L2.
    if (length < kHeadNumbersSize + gatewaySize + 2)
        return AuthEnvelopeFault::Damaged;
    // For example, L1 = 4 puts L2 at bytes 14..15 and the local address at offset 16.
    const uint32_t localOffset = kHeadNumbersSize + gatewaySize + 2;
    const uint32_t localSize = ReadU16LE(bytes + localOffset - 2);
    // The check above guarantees length >= localOffset, so this subtraction cannot wrap either.
    if (length - localOffset < localSize)
        return AuthEnvelopeFault::Damaged;

    const std::optional<AuthEnvelopeHead> head = ReadAuthEnvelopeHead(bytes, length);
    envelope.head = *head;  // present: its bounds were checked above
    envelope.localIp = TextAt(bytes + localOffset, localSize);
    const uint32_t documentOffset = localOffset + localSize;
    // The policy document is whatever bytes remain, possibly none.
    envelope.document = TextAt(bytes + documentOffset, length - documentOffset);
    return AuthEnvelopeFault::None;
}

std::vector<uint8_t> EncodeAuthEnvelope(const AuthEnvelope& envelope)
{
    const std::string gateway = WideToUtf16LE(envelope.head.gatewayAddr);
    const std::string local = WideToUtf16LE(envelope.localIp);
    std::vector<uint8_t> out;
    PutU32(out, envelope.head.word1);
    PutU32(out, envelope.head.word2);
    // Each length is the byte count of the UTF-16LE text, written as 16 bits.
    PutU16(out, static_cast<uint32_t>(gateway.size()));
    PutText(out, gateway);
    PutU16(out, static_cast<uint32_t>(local.size()));
    PutText(out, local);
    PutText(out, WideToUtf16LE(envelope.document));
    return out;
}

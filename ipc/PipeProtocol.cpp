/*
 * Converts frame headers between the struct and the 28-byte little-endian wire layout, reads whole
 * frames from a byte source, and builds acknowledgements and printable endpoint names. ReadFrame
 * reads the header through ReadExactly and parses it even when it came short, so a failed frame
 * can still be acknowledged. Only then does it check the announced length against both limits,
 * allocate, and read the payload the same way.
 */
#include "ipc/PipeProtocol.h"

#include "foundation/LittleEndian.h"
#include "foundation/SmartBuffer.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Reads until `size` bytes arrived or the stream ends; *got says how many did.
uint32_t ReadExactly(IPipeByteSource& source, uint8_t* buffer, size_t size, size_t* got)
{
    *got = 0;
    // One Read may return fewer bytes than asked, hence the loop. A zero-byte read ends it with
    // *got short and result 0, so the caller judges the shortfall.
    while (*got < size) {
        size_t received = 0;
        uint32_t error = source.Read(buffer + *got, size - *got, &received);
        if (error != 0)
            return error;
        if (received == 0)
            break;
        *got += received;
    }
    return 0;
}

}  // namespace

void SerializeFrameHeader(const stPipeFrameHeader& header, uint8_t out[PIPE_FRAME_HEADER_SIZE])
{
    // senderSession and senderObject share bytes 8..11, so the fields end with sequence at 24..27,
    // 28 bytes in all.
    WriteU32LE(out + 0, header.kind);
    WriteU32LE(out + 4, header.isRequest);
    WriteU16LE(out + 8, header.senderSession);
    WriteU16LE(out + 10, header.senderObject);
    WriteU32LE(out + 12, header.senderListens);
    WriteU32LE(out + 16, static_cast<uint32_t>(header.result));
    WriteU32LE(out + 20, header.payloadLength);
    WriteU32LE(out + 24, header.sequence);
}

stPipeFrameHeader ParseFrameHeader(const uint8_t bytes[PIPE_FRAME_HEADER_SIZE])
{
    stPipeFrameHeader header;
    header.kind = ReadU32LE(bytes + 0);
    header.isRequest = ReadU32LE(bytes + 4);
    header.senderSession = ReadU16LE(bytes + 8);
    header.senderObject = ReadU16LE(bytes + 10);
    header.senderListens = ReadU32LE(bytes + 12);
    // The result travels as its unsigned bit pattern, so a negative result such as -1 comes back
    // as -1.
    header.result = static_cast<int32_t>(ReadU32LE(bytes + 16));
    header.payloadLength = ReadU32LE(bytes + 20);
    header.sequence = ReadU32LE(bytes + 24);
    return header;
}

stPipeFrameHeader MakeAcknowledgement(const stPipeFrameHeader& received, uint32_t result)
{
    // The copy keeps kind, sequence and the sender fields, so the sender can match the
    // acknowledgement to its frame.
    stPipeFrameHeader ack = received;
    ack.isRequest = 0;
    ack.result = static_cast<int32_t>(result);
    ack.payloadLength = 0;
    return ack;
}

std::wstring MakePipeName(uint16_t session, uint16_t object)
{
    wchar_t name[96];
    std::swprintf(name, sizeof(name) / sizeof(name[0]), L"\\\\.\\Pipe\\OAKPipeIPC\\SessionID_%u_ObjectID_%u",
                  static_cast<unsigned>(session), static_cast<unsigned>(object));
    return name;
}

uint32_t ReadFrame(IPipeByteSource& source, stPipeFrameHeader* header, IBuffer* payload, size_t* headerBytes,
                   uint32_t maxPayload)
{
    uint8_t bytes[PIPE_FRAME_HEADER_SIZE] = {};
    size_t got = 0;
    // The header is parsed even after an error or a short read; the zero-filled buffer supplies
    // the missing bytes.
    uint32_t error = ReadExactly(source, bytes, sizeof(bytes), &got);
    *header = ParseFrameHeader(bytes);
    if (headerBytes)
        *headerBytes = got;
    if (error != 0)
        return error;
    if (got < sizeof(bytes))
        return PIPE_E_SHORT_HEADER;

    // Freed before any check, so an empty or failed frame never leaves an earlier payload in the
    // buffer.
    payload->Free();
    if (header->payloadLength == 0)
        return 0;
    // Checked before allocating, so a header announcing more than either limit fails without
    // allocation or further reads.
    if (header->payloadLength > PIPE_MAX_PAYLOAD_LENGTH || header->payloadLength > maxPayload)
        return PIPE_E_SHORT_PAYLOAD;
    uint8_t* block = nullptr;
    // An allocation failure is reported as a short payload instead of leaving through an
    // exception.
    try {
        block = payload->Alloc(header->payloadLength);
    } catch (const std::bad_alloc&) {
        block = nullptr;
    }
    if (!block)
        return PIPE_E_SHORT_PAYLOAD;
    error = ReadExactly(source, block, header->payloadLength, &got);
    if (error != 0)
        return error;
    return got < header->payloadLength ? PIPE_E_SHORT_PAYLOAD : 0;
}

/*
 * Lays out the pipe object's messages as little-endian bytes. The body encoders return only the
 * body; EncodeIpcMessage or AppendIpcReplyHeader supplies the 12-byte header. URL reports and
 * token requests share one layout: a number, a byte size and UTF-16LE text. That layout is decoded
 * with bounds checks, so a size that overruns the body yields nullopt instead of a read past it.
 */
#include "IVYClientHost/IpcCommand.h"

#include "foundation/LittleEndian.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"

#include <algorithm>

namespace {

std::wstring TextOf(const uint8_t* bytes, size_t size)
{
    // A trailing odd byte is dropped: 5 bytes give two UTF-16 units.
    return Utf16LEToWide(bytes, size & ~static_cast<size_t>(1));
}

// Two numbers, the second the size of the text that follows them.
std::vector<uint8_t> EncodeNumberAndSizedText(uint32_t number, const std::wstring& text)
{
    const std::string bytes = WideToUtf16LE(text);
    // L"ab" gives 4 text bytes, so out is 12 bytes: the number, then 4, then the text.
    std::vector<uint8_t> out(8 + bytes.size());
    WriteU32LE(out.data(), number);
    WriteU32LE(out.data() + 4, static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out.begin() + 8);
    return out;
}

// A body {number, text} of that layout; nullopt when it ends before its text does.
template <typename Body>
std::optional<Body> DecodeNumberAndSizedText(const uint8_t* body, size_t length)
{
    if (!body || length < 8)
        return std::nullopt;
    const uint32_t size = ReadU32LE(body + 4);
    // Compared with length - 8, which the previous check keeps from wrapping; for example, length
    // 10 with size 4 gives nullopt.
    if (size > length - 8)
        return std::nullopt;
    // Bytes after the announced text are ignored.
    return Body{ReadU32LE(body), TextOf(body + 8, size)};
}

void EncodeHeader(const IpcCommandHeader& header, uint8_t out[IPC_COMMAND_HEADER_SIZE])
{
    // Fields at offsets 0, 4 and 8, matching DecodeIpcCommandHeader.
    WriteU32LE(out, header.command);
    WriteU32LE(out + 4, header.result);
    WriteU32LE(out + 8, header.bodyLength);
}

}  // namespace

std::optional<IpcCommandHeader> DecodeIpcCommandHeader(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < IPC_COMMAND_HEADER_SIZE)
        return std::nullopt;
    // Only the first 12 bytes are read; bodyLength is not checked against length here.
    return IpcCommandHeader{ReadU32LE(bytes), ReadU32LE(bytes + 4), ReadU32LE(bytes + 8)};
}

std::vector<uint8_t> EncodeIpcMessage(uint32_t command, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> message(IPC_COMMAND_HEADER_SIZE + body.size());
    // Messages always carry result 0.
    EncodeHeader(IpcCommandHeader{command, 0, static_cast<uint32_t>(body.size())}, message.data());
    std::copy(body.begin(), body.end(), message.begin() + IPC_COMMAND_HEADER_SIZE);
    return message;
}

void AppendIpcReplyHeader(IBuffer* reply, uint32_t result, uint32_t bodyLength)
{
    uint8_t bytes[IPC_COMMAND_HEADER_SIZE];
    // Replies always carry command 0.
    EncodeHeader(IpcCommandHeader{0, result, bodyLength}, bytes);
    reply->Append(bytes, sizeof bytes);
}

std::vector<uint8_t> EncodeSessionUrlReport(const SessionUrlReport& report)
{
    return EncodeNumberAndSizedText(report.sessionId, report.url);
}

std::optional<SessionUrlReport> DecodeSessionUrlReport(const uint8_t* body, size_t length)
{
    return DecodeNumberAndSizedText<SessionUrlReport>(body, length);
}

std::vector<uint8_t> EncodeTokenRequest(const TokenRequest& request)
{
    return EncodeNumberAndSizedText(request.processId, request.gateway);
}

std::optional<TokenRequest> DecodeTokenRequest(const uint8_t* body, size_t length)
{
    return DecodeNumberAndSizedText<TokenRequest>(body, length);
}

void AppendTokenReply(IBuffer* reply, const std::wstring& token)
{
    const std::string bytes = WideToUtf16LE(token);
    // The header counts only the token's bytes; an empty token yields a bare 12-byte reply.
    AppendIpcReplyHeader(reply, 0, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        reply->Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

std::optional<std::wstring> DecodeTokenReply(const uint8_t* bytes, size_t length)
{
    auto header = DecodeIpcCommandHeader(bytes, length);
    // length - 12 is evaluated only after the decode has proved length is at least 12.
    if (!header || header->result != 0 || header->bodyLength > length - IPC_COMMAND_HEADER_SIZE)
        return std::nullopt;
    return TextOf(bytes + IPC_COMMAND_HEADER_SIZE, header->bodyLength);
}

std::vector<uint8_t> EncodeRemovePolicy(const std::wstring& gateway)
{
    const std::string bytes = WideToUtf16LE(gateway);
    // No size field and no terminator are added.
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::wstring DecodeRemovePolicy(const uint8_t* body, size_t length)
{
    // The whole body is the text; an odd final byte is dropped.
    return TextOf(body, length);
}

#pragma once
// The messages of the module's pipe object. Every message and every reply starts with a
// 12-byte command header (command, result, body length; little-endian); texts are UTF-16LE,
// taken as (size / 2) units exactly as sent, a terminating zero the sender includes too.
// Each body is encoded and decoded here, and only here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class IBuffer;

inline constexpr uint32_t IPC_COMMAND_HEADER_SIZE = 12;

inline constexpr uint32_t IPC_CMD_REPORT_HTTP_URL = 81;
inline constexpr uint32_t IPC_CMD_REPORT_HTTPS_URL = 83;
inline constexpr uint32_t IPC_CMD_SET_POLICY = 86;
inline constexpr uint32_t IPC_CMD_GET_TOKEN = 87;  // PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID
inline constexpr uint32_t IPC_CMD_REMOVE_POLICY = 91;

inline constexpr uint32_t IPC_E_SHORT_MESSAGE = 0xDB000001;
inline constexpr uint32_t IPC_E_NO_HANDLER = 0xDB000010;

// The header of a message ({command, 0, body length}) or of a reply ({0, result, body length}).
struct IpcCommandHeader {
    uint32_t command = 0;
    uint32_t result = 0;
    uint32_t bodyLength = 0;
};
// nullopt when fewer than 12 bytes.
std::optional<IpcCommandHeader> DecodeIpcCommandHeader(const uint8_t* bytes, size_t length);
// A whole message: the header {command, 0, body size} and the body.
std::vector<uint8_t> EncodeIpcMessage(uint32_t command, const std::vector<uint8_t>& body);
// Appends the reply header {0, result, bodyLength}.
void AppendIpcReplyHeader(IBuffer* reply, uint32_t result, uint32_t bodyLength);

// 81 and 83: session id (u32), URL size in bytes (u32), URL text of that size.
struct SessionUrlReport {
    uint32_t sessionId = 0;
    std::wstring url;
};
std::vector<uint8_t> EncodeSessionUrlReport(const SessionUrlReport& report);
// nullopt when the body is shorter than its two numbers or than the size it announces.
std::optional<SessionUrlReport> DecodeSessionUrlReport(const uint8_t* body, size_t length);

// 87: process id (u32), gateway address size in bytes (u32), address text of that size.
struct TokenRequest {
    uint32_t processId = 0;
    std::wstring gateway;
};
std::vector<uint8_t> EncodeTokenRequest(const TokenRequest& request);
// nullopt when the body is shorter than its two numbers or than the size it announces.
std::optional<TokenRequest> DecodeTokenRequest(const uint8_t* body, size_t length);
// The answer to 87: header {0, 0, token bytes}, then the token without a terminator.
void AppendTokenReply(IBuffer* reply, const std::wstring& token);
// The token of a whole reply to 87; nullopt when the reply is cut short or not a success.
std::optional<std::wstring> DecodeTokenReply(const uint8_t* bytes, size_t length);

// 91: the gateway address is the whole body.
std::vector<uint8_t> EncodeRemovePolicy(const std::wstring& gateway);
std::wstring DecodeRemovePolicy(const uint8_t* body, size_t length);

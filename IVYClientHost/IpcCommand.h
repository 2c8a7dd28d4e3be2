#pragma once
// The IPC commands the module serves: a 12-byte command header (command, result, body
// length; little-endian) starts every message and every reply.

#include "IVYClientHost/SessionUrlList.h"
#include "foundation/LittleEndian.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class CIVYModuleBase;
class IBuffer;

inline constexpr uint32_t IPC_COMMAND_HEADER_SIZE = 12;

inline constexpr uint32_t IPC_CMD_REPORT_HTTP_URL = 81;
inline constexpr uint32_t IPC_CMD_REPORT_HTTPS_URL = 83;
inline constexpr uint32_t IPC_CMD_SET_POLICY = 86;
inline constexpr uint32_t IPC_CMD_GET_TOKEN = 87;  // PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID
inline constexpr uint32_t IPC_CMD_REMOVE_POLICY = 91;

inline constexpr uint32_t IPC_E_SHORT_MESSAGE = 0xDB000001;
inline constexpr uint32_t IPC_E_NO_HANDLER = 0xDB000010;

// Appends the reply header {0, result, bodyLength}.
void AppendIpcReplyHeader(IBuffer* reply, uint32_t result, uint32_t bodyLength);

// Body of 81 and 83: session id, URL size in bytes, URL text (UTF-16LE) of that size.
struct SessionUrlReport {
    uint32_t sessionId = 0;
    std::wstring url;
};
// nullopt when the body is shorter than its two numbers or than the size it announces.
std::optional<SessionUrlReport> ParseSessionUrlReport(const uint8_t* body, size_t length);

// Stores or replaces one session's URL, under the named mutex of the URL lists.
void SetSessionUrl(uint32_t sessionId, const std::wstring& url, SessionUrlList& list);

// The policy commands (86, 87, 91). Returns false for any other command; otherwise the
// handler has appended its reply and stored the reply's result code in *result.
bool RoutePolicyCommand(CIVYModuleBase& module, uint32_t command, const uint8_t* body, uint32_t bodyLength,
                        IBuffer* reply, uint32_t* result);

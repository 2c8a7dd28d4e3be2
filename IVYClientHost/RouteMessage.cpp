// The router of IPC commands: the callback of the module's pipe endpoint. Serves the URL
// reports of the user copies (81, 83); the policy commands (86, 87, 91) have their own
// handlers.

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"

#include "foundation/DebugLog.h"
#include "foundation/Locks.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"

#include <cstring>

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kRouter = L"CIVYModuleBase::RouteMessageCallBackProc";

}  // namespace

// Fills a header-sized buffer with three little-endian words (0, the result code, the body length)
// and appends it; any body a command returns must be appended after it.
void AppendIpcReplyHeader(IBuffer* reply, uint32_t result, uint32_t bodyLength)
{
    uint8_t bytes[IPC_COMMAND_HEADER_SIZE];
    WriteU32LE(bytes, 0);
    WriteU32LE(bytes + 4, result);
    WriteU32LE(bytes + 8, bodyLength);
    reply->Append(bytes, sizeof bytes);
}

// The body is a 4-byte session id, then a 4-byte URL byte count, then the URL bytes. The length
// check comes first, so length - 8 below cannot wrap.
std::optional<SessionUrlReport> ParseSessionUrlReport(const uint8_t* body, size_t length)
{
    if (length < 8)
        return std::nullopt;
    uint32_t urlSize = ReadU32LE(body + 4);
    // Example: length 20 leaves 12 URL bytes, so urlSize 12 passes and gives 6 UTF-16 units, while
    // urlSize 13 is refused; urlSize 11 is masked to 10 and gives 5 units.
    if (urlSize > length - 8)
        return std::nullopt;
    SessionUrlReport report;
    report.sessionId = ReadU32LE(body);
    // Taken as size / 2 UTF-16 units; a terminating zero the sender includes stays.
    report.url = Utf16LEToWide(body + 8, urlSize & ~static_cast<uint32_t>(1));
    return report;
}

// Replaces the URL of a session already in the list in place, else appends a new pair. If the
// named mutex is not taken within REQUEST_LOCK_LIMIT_MS, the report is dropped, yet the caller
// still answers with result 0.
void SetSessionUrl(uint32_t sessionId, const std::wstring& url, SessionUrlList& list)
{
    CCusMutex hold(SESSION_URL_LIST_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
    if (!hold.Held())
        return;  // logged
    for (auto& entry : list) {
        if (entry.first == sessionId) {
            entry.second = url;
            return;
        }
    }
    list.emplace_back(sessionId, url);
}

int CIVYModuleBase::RouteMessageCallBackProc(const stPipeFrameHeader* /*reserved*/, const uint8_t* data,
                                             uint32_t length, IBuffer* reply, void* context)
{
    // With no module as context nothing is written to the reply; the caller only sees the return
    // value 1.
    if (!context)
        return 1;
    auto* module = static_cast<CIVYModuleBase*>(context);
    // Whatever the reply already held is discarded, so the sender gets only this error header.
    if (length < IPC_COMMAND_HEADER_SIZE || !data) {
        reply->Free();
        AppendIpcReplyHeader(reply, IPC_E_SHORT_MESSAGE, 0);
        WriteLog(LogSite{LOG_ERROR, kSource, kRouter, 374}, L"管道接受到异常数据包。");
        return 2;
    }

    const uint32_t command = ReadU32LE(data);
    const uint8_t* body = data + IPC_COMMAND_HEADER_SIZE;
    // Cannot wrap: length was checked against the header size above.
    const uint32_t bodyLength = length - IPC_COMMAND_HEADER_SIZE;
    WriteLog(LogSite{LOG_INFO, kSource, kRouter, 379}, L"IPC消息：Cmd:0x%04X", command);

    uint32_t result = 0;
    switch (command) {
    case IPC_CMD_REPORT_HTTP_URL:
    case IPC_CMD_REPORT_HTTPS_URL: {
        auto report = ParseSessionUrlReport(body, bodyLength);
        if (!report) {
            // A URL size beyond the message is not read: the report is refused as a short message.
            result = IPC_E_SHORT_MESSAGE;
            WriteLog(LogSite{LOG_ERROR, kSource, kRouter, __LINE__}, L"管道接受到异常数据包。");
        } else {
            SetSessionUrl(report->sessionId, report->url,
                          command == IPC_CMD_REPORT_HTTP_URL ? module->m_listHttpUrl : module->m_listHttpsUrl);
        }
        AppendIpcReplyHeader(reply, result, 0);
        break;
    }
    default:
        // The policy handlers append their own header and body. Only when none of them claims the
        // command is the no-handler header appended here, so each message gets exactly one reply.
        if (!RoutePolicyCommand(*module, command, body, bodyLength, reply, &result)) {
            WriteLog(LogSite{LOG_WARNING, kSource, kRouter, 493}, L"IPC消息：无处理命令！");
            result = IPC_E_NO_HANDLER;
            AppendIpcReplyHeader(reply, result, 0);
        }
        break;
    }

    WriteLog(LogSite{LOG_INFO, kSource, kRouter, 500}, L"IPC消息：Cmd:0x%04X, 响应结果：0x%X", command, result);
    // 0 means a reply was built, whatever its result code; the outcome travels in the reply
    // header.
    return 0;
}

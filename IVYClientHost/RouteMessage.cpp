// The router of IPC commands: the callback of the module's pipe endpoint. Serves the URL
// reports of the user copies (81, 83); the policy commands (86, 87, 91) have their own
// handlers.

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/PipeTrust.h"
#include "IVYClientHost/PolicyCommands.h"

#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"
#include "platform/Session.h"

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kRouter = L"CIVYModuleBase::RouteMessageCallBackProc";
constexpr uint32_t kMaxUrlBytes = 1024;

// 81/83 from a copy of this program, for its own session (root may name any). The
// failure reason, or null.
const wchar_t* RefuseUrlReport(const MessageSender& sender, const SessionUrlReport& report, size_t urlBytes)
{
    if (urlBytes > kMaxUrlBytes)
        return L"URL 过长";
    if (sender.IsRoot())
        return nullptr;
    if (!IsCopyOfThisProgram(sender.peer))
        return L"发送方不是本程序的会话副本";
    uint32_t session = 0;
    if (!ProcessIdToSessionId(sender.peer.pid, &session) || session != report.sessionId)
        return L"消息中的会话不是发送方的会话";
    return nullptr;
}

}  // namespace

int CIVYModuleBase::RouteMessageCallBackProc(const stPipeFrameHeader* frame, const uint8_t* data,
                                             uint32_t length, IBuffer* reply, void* context)
{
    if (!context)
        return 1;
    auto* module = static_cast<CIVYModuleBase*>(context);
    const std::optional<IpcCommandHeader> header = DecodeIpcCommandHeader(data, length);
    if (!header) {
        reply->Free();
        AppendIpcReplyHeader(reply, IPC_E_SHORT_MESSAGE, 0);
        WriteLog(LogSite{LOG_ERROR, kSource, kRouter, 374}, L"管道接受到异常数据包。");
        return 2;
    }

    const uint32_t command = header->command;
    const uint8_t* body = data + IPC_COMMAND_HEADER_SIZE;
    const uint32_t bodyLength = length - IPC_COMMAND_HEADER_SIZE;
    WriteLog(LogSite{LOG_INFO, kSource, kRouter, 379}, L"IPC消息：Cmd:0x%04X", command);

    uint32_t result = 0;
    const std::optional<MessageSender> sender = SenderOf(frame);
    if (!sender) {
        WriteLog(LogSite{LOG_WARNING, kSource, kRouter, __LINE__}, L"IPC消息：Cmd:0x%04X 的发送方不明，已拒绝。",
                 command);
        result = command == IPC_CMD_REPORT_HTTP_URL || command == IPC_CMD_REPORT_HTTPS_URL ? IPC_E_SHORT_MESSAGE : 0;
        AppendIpcReplyHeader(reply, result, 0);
        WriteLog(LogSite{LOG_INFO, kSource, kRouter, 500}, L"IPC消息：Cmd:0x%04X, 响应结果：0x%X", command, result);
        return 0;
    }
    switch (command) {
    case IPC_CMD_REPORT_HTTP_URL:
    case IPC_CMD_REPORT_HTTPS_URL: {
        auto report = DecodeSessionUrlReport(body, bodyLength);
        if (!report) {
            // A URL size beyond the message is not read: the report is refused as a short message.
            result = IPC_E_SHORT_MESSAGE;
            WriteLog(LogSite{LOG_ERROR, kSource, kRouter, __LINE__}, L"管道接受到异常数据包。");
        } else if (const wchar_t* reason = RefuseUrlReport(*sender, *report, report->url.size() * 2)) {
            result = IPC_E_SHORT_MESSAGE;
            LogRefusal(command, *sender, reason);
        } else if (!module->ReportSessionUrl(command == IPC_CMD_REPORT_HTTPS_URL, report->sessionId, report->url)) {
            result = IPC_E_SHORT_MESSAGE;
            LogRefusal(command, *sender, L"会话 URL 列表已满");
        }
        AppendIpcReplyHeader(reply, result, 0);
        break;
    }
    default:
        if (!RoutePolicyCommand(*module, *sender, command, body, bodyLength, reply, &result)) {
            WriteLog(LogSite{LOG_WARNING, kSource, kRouter, 493}, L"IPC消息：无处理命令！");
            result = IPC_E_NO_HANDLER;
            AppendIpcReplyHeader(reply, result, 0);
        }
        break;
    }

    WriteLog(LogSite{LOG_INFO, kSource, kRouter, 500}, L"IPC消息：Cmd:0x%04X, 响应结果：0x%X", command, result);
    return 0;
}

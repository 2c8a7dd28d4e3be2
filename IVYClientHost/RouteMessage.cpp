// The router of IPC commands: the callback of the module's pipe endpoint. Serves the URL
// reports of the user copies (81, 83); the policy commands (86, 87, 91) have their own
// handlers.

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/PolicyCommands.h"

#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kRouter = L"CIVYModuleBase::RouteMessageCallBackProc";

}  // namespace

int CIVYModuleBase::RouteMessageCallBackProc(const stPipeFrameHeader* /*reserved*/, const uint8_t* data,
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
    switch (command) {
    case IPC_CMD_REPORT_HTTP_URL:
    case IPC_CMD_REPORT_HTTPS_URL: {
        auto report = DecodeSessionUrlReport(body, bodyLength);
        if (!report) {
            // A URL size beyond the message is not read: the report is refused as a short message.
            result = IPC_E_SHORT_MESSAGE;
            WriteLog(LogSite{LOG_ERROR, kSource, kRouter, __LINE__}, L"管道接受到异常数据包。");
        } else {
            module->ReportSessionUrl(command == IPC_CMD_REPORT_HTTPS_URL, report->sessionId, report->url);
        }
        AppendIpcReplyHeader(reply, result, 0);
        break;
    }
    default:
        if (!RoutePolicyCommand(*module, command, body, bodyLength, reply, &result)) {
            WriteLog(LogSite{LOG_WARNING, kSource, kRouter, 493}, L"IPC消息：无处理命令！");
            result = IPC_E_NO_HANDLER;
            AppendIpcReplyHeader(reply, result, 0);
        }
        break;
    }

    WriteLog(LogSite{LOG_INFO, kSource, kRouter, 500}, L"IPC消息：Cmd:0x%04X, 响应结果：0x%X", command, result);
    return 0;
}

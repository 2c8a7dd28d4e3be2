/*
 * Judges pipe senders by the kernel credentials their frames carry. SenderOf turns a missing
 * header into the in-process, root-like sender, and a received frame without credentials into
 * nullopt. The checks compare a peer's executable, session and login uid with this process, or
 * look up the live owner of a pid.
 */
#include "IVYClientHost/PipeTrust.h"

#include "foundation/DebugLog.h"
#include "ipc/PipeProtocol.h"
#include "platform/Process.h"
#include "platform/Session.h"
#include "platform/Thread.h"

std::optional<MessageSender> SenderOf(const stPipeFrameHeader* header)
{
    if (!header)
        return MessageSender{PeerCredentials{}, true};
    if (!header->peer)
        return std::nullopt;
    return MessageSender{*header->peer, false};
}

void LogRefusal(uint32_t command, const MessageSender& sender, const wchar_t* reason)
{
    WriteLog(LogSite{LOG_WARNING, L"IVYClientHost", L"CIVYModuleBase::RouteMessageCallBackProc", __LINE__},
             L"IPC消息：Cmd:0x%04X 已拒绝，发送方进程 %u（uid %u）：%ls", command, sender.peer.pid, sender.Uid(),
             reason);
}

bool IsCopyOfThisProgram(const PeerCredentials& peer)
{
    const std::optional<std::string> image = GetProcessImagePath(peer.pid);
    const std::optional<std::string> own = GetProcessImagePath(GetCurrentProcessId());
    // Both image paths must be known, non-empty and equal.
    if (!image || !own || image->empty() || *image != *own)
        return false;
    // A session this service assigned to the peer is enough on its own.
    if (AssignedSessionOf(peer.pid))
        return true;
    uint32_t owner = 0;
    // Otherwise the login uid must match the uid of the connection.
    return ProcessIdToLoginUid(peer.pid, &owner) && owner == peer.uid;
}

bool IsLiveProcessOf(uint32_t pid, uint32_t uid)
{
    // Pid 0 never counts as a live process.
    if (pid == 0)
        return false;
    const std::optional<ProcCredentials> credentials = GetProcessCredentials(pid);
    return credentials && credentials->uid == uid;
}

// The policy commands of the IPC router and the module's policy helpers. The auth-process
// table remembers which processes asked for which gateway.
//
// Lock order: the table's lock may be held while the store takes its own, never the
// reverse. So 86 merges first and registers the process afterwards, and 91 removes the
// policy before it touches the table.

#include "IVYClientHost/PolicyCommands.h"

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/PipeTrust.h"
#include "policy/AuthEnvelope.h"
#include "policy/PolicyContainer.h"
#include "policy/PolicyManager.h"
#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"

#include <cstdio>
#include <memory>

namespace {

// Log source and site names shared by the handlers and helpers below.
constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kParsePolicy = L"CIVYModuleBase::ParsePolicy";
constexpr const wchar_t* kParseTokenGw = L"CIVYModuleBase::ParseTokenGw";
constexpr const wchar_t* kCommands = L"CIVYModuleBase::RoutePolicyCommand";

void LogMalformedBody(uint32_t command, uint32_t length)
{
    WriteLog(LogSite{LOG_ERROR, kSource, kCommands, __LINE__}, L"IPC消息：Cmd:0x%04X 的数据长度 %u 不足，已忽略。",
             command, length);
}

// A refused hand-over changes nothing and registers nobody; it is answered like one the
// loader rejects.
void HandleSetPolicy(CIVYModuleBase& module, const MessageSender& sender, const uint8_t* body, uint32_t length,
                     IBuffer* reply)
{
    // The empty success header goes in first, so every path, including each refusal, answers {0,
    // 0, 0}.
    AppendIpcReplyHeader(reply, 0, 0);
    // The size limit is checked before anything parses the body.
    if (length > IPC_MAX_ENVELOPE_SIZE) {
        LogRefusal(IPC_CMD_SET_POLICY, sender, L"策略信封过大");
        return;
    }
    const std::optional<AuthEnvelopeHead> head = ReadAuthEnvelopeHead(body, length);
    // A non-root sender must name, in the envelope, a live process of its own uid; root and
    // in-process callers skip this even when the head is unreadable.
    if (!sender.IsRoot() && (!head || !IsLiveProcessOf(head->word1, sender.Uid()))) {
        LogRefusal(IPC_CMD_SET_POLICY, sender, L"信封中的进程不属于发送方");
        return;
    }
    std::wstring error;
    // The policy is recorded as owned by the sender's uid. Only a foreign-owner result is a
    // refusal; any other loader error still falls through to registration.
    if (module.ParsePolicy(body, length, error, sender.Uid()) == POLICY_E_FOREIGN_OWNER) {
        LogRefusal(IPC_CMD_SET_POLICY, sender, L"该网关的策略属于其他用户");
        return;
    }
    // Registration follows the merge, as the lock order requires, and happens only when the head
    // could be read.
    if (head)
        module.AddAuthProcess(head->gatewayAddr, head->word1);
    else
        LogMalformedBody(IPC_CMD_SET_POLICY, length);
}

void HandleGetToken(CIVYModuleBase& module, const MessageSender& sender, const uint8_t* body, uint32_t length,
                    IBuffer* reply)
{
    auto request = DecodeTokenRequest(body, length);
    if (!request) {
        LogMalformedBody(IPC_CMD_GET_TOKEN, length);
        // A malformed request still gets an answer: the bare header, with no token.
        AppendIpcReplyHeader(reply, 0, 0);
        return;
    }
    std::printf("[%s:%d]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID\n", "IVYClientHost", 453);
    std::fflush(stdout);
    std::wstring token;
    // For a non-root sender, a failed lookup is logged as a refusal only when FindToken without
    // the uid restriction does find the gateway.
    if (module.ParseTokenGw(request->gateway, token, sender.Uid()) != 0 && !sender.IsRoot()) {
        if (module.PolicyStore().FindToken(request->gateway).found)
            LogRefusal(IPC_CMD_GET_TOKEN, sender, L"该网关的策略属于其他用户");
    }
    // Only a found token registers the requesting process for the gateway.
    if (!token.empty())
        module.AddAuthProcess(request->gateway, request->processId);
    AppendTokenReply(reply, token);
    // The token itself never goes to the output: only whether one was found.
    std::printf("[%s:%d]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID response:%s\n", "IVYClientHost", 466,
                token.empty() ? "no token" : "token found");
    std::fflush(stdout);
}

void HandleRemovePolicy(CIVYModuleBase& module, const MessageSender& sender, const uint8_t* body, uint32_t length,
                        IBuffer* reply)
{
    // Header first, so a refusal also answers {0, 0, 0}.
    AppendIpcReplyHeader(reply, 0, 0);
    const std::wstring gateway = DecodeRemovePolicy(body, length);
    // A refusal leaves the auth-process table unchanged.
    if (module.PolicyStore().RemoveOwnedPolicy(gateway, sender.Uid()) == CPolicyContainer::Removal::Refused) {
        LogRefusal(IPC_CMD_REMOVE_POLICY, sender, L"该网关的策略属于其他用户");
        return;
    }
    // Reached on every outcome other than Refused, after the store's lock is released, as the lock
    // order requires.
    module.AuthProcesses().Forget(gateway);
}

}  // namespace

// Returns false for commands it does not handle, leaving reply and result untouched. For the three
// it handles, *result is 0 whatever the handler decided; refusals show only in the log.
bool RoutePolicyCommand(CIVYModuleBase& module, const MessageSender& sender, uint32_t command, const uint8_t* body,
                        uint32_t bodyLength, IBuffer* reply, uint32_t* result)
{
    switch (command) {
    case IPC_CMD_SET_POLICY:
        HandleSetPolicy(module, sender, body, bodyLength, reply);
        break;
    case IPC_CMD_GET_TOKEN:
        HandleGetToken(module, sender, body, bodyLength, reply);
        break;
    case IPC_CMD_REMOVE_POLICY:
        HandleRemovePolicy(module, sender, body, bodyLength, reply);
        break;
    default:
        return false;
    }
    *result = 0;
    return true;
}

void CIVYModuleBase::AddAuthProcess(const std::wstring& gateway, uint32_t processId)
{
    m_authProcesses.Add(gateway, processId);
}

uint32_t CIVYModuleBase::ParsePolicy(const uint8_t* body, uint32_t length, std::wstring& error, uint32_t ownerUid)
{
    uint32_t result = 0;
    // The throws below carry error codes to the catch; result keeps the loader's code.
    try {
        WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1412}, L"ParsePolicy start");
        error.clear();
        auto incoming = std::make_shared<stGatewayPolicy>();
        // Defaults are set first; the loader then overwrites what the envelope provides.
        incoming->ResetToDefaults();
        CPolicyManager manager;
        result = manager.ParseClientAuthInfo_AuthEnvInfo(body, length, *incoming, error);
        if (result != 0)
            throw result;
        if (incoming->strGatewayAddr.empty()) {
            error = L"HASH后的KEY值无效为空";
            WriteLog(LogSite{LOG_ERROR, kSource, kParsePolicy, 1432}, L"错误码：0x%X，错误信息：%ls",
                     POLICY_E_EMPTY_KEY, error.c_str());
            throw POLICY_E_EMPTY_KEY;
        }
        // The owner comes from the sender's uid, never from the envelope.
        incoming->dwOwnerUid = ownerUid;
        const HandOverMerge merge = m_pPolicyContainer->MergeHandOver(incoming);
        if (merge.outcome == HandOverMerge::Outcome::Refused)
            throw POLICY_E_FOREIGN_OWNER;
        // A full store is only logged; result stays 0.
        if (merge.outcome == HandOverMerge::Outcome::Full)
            WriteLog(LogSite{LOG_ERROR, kSource, kParsePolicy, __LINE__}, L"策略数量已达上限 %u，%ls 的策略未保存。",
                     static_cast<unsigned>(CPolicyContainer::kMaxPolicies), merge.key.c_str());
        // A non-empty group key means the merge updated a member of that balance group.
        if (!merge.groupKey.empty()) {
            WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1477},
                     L"%ls 是自负载 [%ls] 的成员，名称为 [%ls] 更新其网关地址及应用信息。", merge.key.c_str(),
                     merge.groupKey.c_str(), incoming->strBalanceName.c_str());
        }
    } catch (uint32_t code) {
        result = code;
    } catch (...) {
        // Any other exception is logged, and result keeps the value it held when the exception was
        // thrown.
        WriteLog(LogSite{LOG_ERROR, kSource, kParsePolicy, 1595}, L"未定义的错误");
    }
    WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1597}, L"ParsePolicy end");
    return result;
}

int32_t CIVYModuleBase::ParseTokenGw(const std::wstring& gateway, std::wstring& token, uint32_t requesterUid)
{
    // The store applies the uid restriction; the requester's own policy comes first, then the
    // groups.
    const TokenLookup lookup = m_pPolicyContainer->FindToken(gateway, requesterUid);
    // One log line for each balance group that lists the gateway online.
    for (size_t i = 0; i < lookup.onlineInGroups; ++i)
        WriteLog(LogSite{LOG_INFO, kSource, kParseTokenGw, 1640}, L"在自负载列表中找到网关 %ls 的 Token 信息",
                 gateway.c_str());
    // The token is left untouched when none is found.
    if (!lookup.found)
        return -1;
    token = lookup.token;
    return 0;
}

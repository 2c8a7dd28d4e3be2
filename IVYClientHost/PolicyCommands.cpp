// The policy commands of the IPC router and the module's policy helpers. The auth-process
// table remembers which processes asked for which gateway.
//
// Lock order: the table's lock may be held while the store takes its own, never the
// reverse. So 86 merges first and registers the process afterwards, and 91 removes the
// policy before it touches the table.

#include "IVYClientHost/PolicyCommands.h"

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "policy/AuthEnvelope.h"
#include "policy/PolicyContainer.h"
#include "policy/PolicyManager.h"
#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"

#include <cstdio>
#include <memory>

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kParsePolicy = L"CIVYModuleBase::ParsePolicy";
constexpr const wchar_t* kParseTokenGw = L"CIVYModuleBase::ParseTokenGw";
constexpr const wchar_t* kCommands = L"CIVYModuleBase::RoutePolicyCommand";

void LogMalformedBody(uint32_t command, uint32_t length)
{
    WriteLog(LogSite{LOG_ERROR, kSource, kCommands, __LINE__}, L"IPC消息：Cmd:0x%04X 的数据长度 %u 不足，已忽略。",
             command, length);
}

void HandleSetPolicy(CIVYModuleBase& module, const uint8_t* body, uint32_t length, IBuffer* reply)
{
    std::wstring error;
    module.ParsePolicy(body, length, error);
    if (auto head = ReadAuthEnvelopeHead(body, length))
        module.AddAuthProcess(head->gatewayAddr, head->word1);
    else
        LogMalformedBody(IPC_CMD_SET_POLICY, length);
    AppendIpcReplyHeader(reply, 0, 0);
}

void HandleGetToken(CIVYModuleBase& module, const uint8_t* body, uint32_t length, IBuffer* reply)
{
    auto request = DecodeTokenRequest(body, length);
    if (!request) {
        LogMalformedBody(IPC_CMD_GET_TOKEN, length);
        AppendIpcReplyHeader(reply, 0, 0);
        return;
    }
    std::printf("[%s:%d]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID\n", "IVYClientHost", 453);
    std::fflush(stdout);
    std::wstring token;
    module.ParseTokenGw(request->gateway, token);
    if (!token.empty())
        module.AddAuthProcess(request->gateway, request->processId);
    AppendTokenReply(reply, token);
    std::printf("[%s:%d]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID response:%ls\n", "IVYClientHost", 466,
                token.c_str());
    std::fflush(stdout);
}

void HandleRemovePolicy(CIVYModuleBase& module, const uint8_t* body, uint32_t length, IBuffer* reply)
{
    const std::wstring gateway = DecodeRemovePolicy(body, length);
    module.PolicyStore().RemovePolicy(gateway);
    module.AuthProcesses().Forget(gateway);
    AppendIpcReplyHeader(reply, 0, 0);
}

}  // namespace

bool RoutePolicyCommand(CIVYModuleBase& module, uint32_t command, const uint8_t* body, uint32_t bodyLength,
                        IBuffer* reply, uint32_t* result)
{
    switch (command) {
    case IPC_CMD_SET_POLICY:
        HandleSetPolicy(module, body, bodyLength, reply);
        break;
    case IPC_CMD_GET_TOKEN:
        HandleGetToken(module, body, bodyLength, reply);
        break;
    case IPC_CMD_REMOVE_POLICY:
        HandleRemovePolicy(module, body, bodyLength, reply);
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

uint32_t CIVYModuleBase::ParsePolicy(const uint8_t* body, uint32_t length, std::wstring& error)
{
    uint32_t result = 0;
    try {
        WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1412}, L"ParsePolicy start");
        error.clear();
        auto incoming = std::make_shared<stGatewayPolicy>();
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
        const HandOverMerge merge = m_pPolicyContainer->MergeHandOver(incoming);
        if (!merge.groupKey.empty()) {
            WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1477},
                     L"%ls 是自负载 [%ls] 的成员，名称为 [%ls] 更新其网关地址及应用信息。", merge.key.c_str(),
                     merge.groupKey.c_str(), incoming->strBalanceName.c_str());
        }
    } catch (uint32_t code) {
        result = code;
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, kParsePolicy, 1595}, L"未定义的错误");
    }
    WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1597}, L"ParsePolicy end");
    return result;
}

int32_t CIVYModuleBase::ParseTokenGw(const std::wstring& gateway, std::wstring& token)
{
    const TokenLookup lookup = m_pPolicyContainer->FindToken(gateway);
    for (size_t i = 0; i < lookup.onlineInGroups; ++i)
        WriteLog(LogSite{LOG_INFO, kSource, kParseTokenGw, 1640}, L"在自负载列表中找到网关 %ls 的 Token 信息",
                 gateway.c_str());
    if (!lookup.found)
        return -1;
    token = lookup.token;
    return 0;
}

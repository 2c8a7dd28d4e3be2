// The policy commands of the IPC router: 86 hands over a gateway's policy, 87 asks for a
// gateway's authentication token, 91 drops a gateway's policy. The auth-process table
// remembers which processes asked for which gateway.
//
// Lock order: m_csAuthProcess may be held while the store takes its own lock, never the
// reverse. So 86 merges first and registers the process afterwards, and 91 removes the
// policy before it touches the table.

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"

#include "policy/PolicyContainer.h"
#include "policy/PolicyManager.h"
#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kParsePolicy = L"CIVYModuleBase::ParsePolicy";
constexpr const wchar_t* kParseTokenGw = L"CIVYModuleBase::ParseTokenGw";
constexpr const wchar_t* kCommands = L"CIVYModuleBase::RoutePolicyCommand";

// The requester named at the start of a body: its process id and the gateway address.
struct Requester {
    uint32_t processId = 0;
    std::wstring gateway;
};

std::wstring TextOf(const uint8_t* bytes, uint32_t size)
{
    return Utf16LEToWide(bytes, size & ~1u);
}

// 86: process id (u32), second word (u32), address size (u16), address. nullopt when the
// body ends before the address does.
std::optional<Requester> ReadEnvelopeRequester(const uint8_t* body, uint32_t length)
{
    if (length < 10)
        return std::nullopt;
    const uint32_t size = static_cast<uint32_t>(body[8]) | static_cast<uint32_t>(body[9]) << 8;
    if (size > length - 10)
        return std::nullopt;
    return Requester{ReadU32LE(body), TextOf(body + 10, size)};
}

// 87: process id (u32), address size (u32), address.
std::optional<Requester> ReadTokenRequester(const uint8_t* body, uint32_t length, uint32_t* addressSize)
{
    if (length < 8)
        return std::nullopt;
    const uint32_t size = ReadU32LE(body + 4);
    if (size > length - 8)
        return std::nullopt;
    *addressSize = size;
    return Requester{ReadU32LE(body), TextOf(body + 8, size)};
}

void LogMalformedBody(uint32_t command, uint32_t length)
{
    WriteLog(LogSite{LOG_ERROR, kSource, kCommands, __LINE__}, L"IPC消息：Cmd:0x%04X 的数据长度 %u 不足，已忽略。",
             command, length);
}

bool ListsGateway(const stGatewayPolicy& policy, const std::wstring& ip)
{
    return std::any_of(policy.vecBalanceGateway.begin(), policy.vecBalanceGateway.end(),
                       [&](const stBalanceGateway& member) { return member.strIp == ip; });
}

void HandleSetPolicy(CIVYModuleBase& module, const uint8_t* body, uint32_t length, IBuffer* reply)
{
    std::wstring error;
    module.ParsePolicy(body, length, error);
    if (auto requester = ReadEnvelopeRequester(body, length))
        module.AddAuthProcess(requester->gateway, requester->processId);
    else
        LogMalformedBody(IPC_CMD_SET_POLICY, length);
    AppendIpcReplyHeader(reply, 0, 0);
}

void HandleGetToken(CIVYModuleBase& module, const uint8_t* body, uint32_t length, IBuffer* reply)
{
    uint32_t addressSize = 0;
    auto requester = ReadTokenRequester(body, length, &addressSize);
    if (!requester) {
        LogMalformedBody(IPC_CMD_GET_TOKEN, length);
        AppendIpcReplyHeader(reply, 0, 0);
        return;
    }
    std::printf("[%s:%d]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID\n", "IVYClientHost", 453);
    std::fflush(stdout);
    std::wstring token;
    module.ParseTokenGw(body + 8, addressSize, token);
    if (!token.empty())
        module.AddAuthProcess(requester->gateway, requester->processId);
    const std::string bytes = WideToUtf16LE(token);
    AppendIpcReplyHeader(reply, 0, static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty())
        reply->Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    std::printf("[%s:%d]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID response:%ls\n", "IVYClientHost", 466,
                token.c_str());
    std::fflush(stdout);
}

void HandleRemovePolicy(CIVYModuleBase& module, const uint8_t* body, uint32_t length, IBuffer* reply)
{
    const std::wstring gateway = TextOf(body, length);
    module.m_pPolicyContainer->RemovePolicy(gateway);
    {
        CAttachCritical hold(&module.m_csAuthProcess);
        auto entry = module.m_mapAuthProcess.find(gateway);
        if (entry != module.m_mapAuthProcess.end() && entry->second)
            entry->second->clear();
    }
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
    CAttachCritical hold(&m_csAuthProcess);
    auto& processes = m_mapAuthProcess[gateway];
    if (!processes)
        processes = std::make_unique<std::set<uint32_t>>();
    processes->insert(processId);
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

        std::wstring key = incoming->strGatewayAddr;
        if (key.empty()) {
            error = L"HASH后的KEY值无效为空";
            WriteLog(LogSite{LOG_ERROR, kSource, kParsePolicy, 1432}, L"错误码：0x%X，错误信息：%ls",
                     POLICY_E_EMPTY_KEY, error.c_str());
            throw POLICY_E_EMPTY_KEY;
        }

        // The lookup, the scans and the store or update act as one, so concurrent hand-overs
        // of one gateway cannot both store it, and the stored records read here do not change.
        CPolicyContainer& store = *m_pPolicyContainer;
        store.Exclusive([&] {
            PolicyPtr existing = store.Find(key);
            bool matched = false;
            if (!existing) {
                auto entries = store.CreateIterator();
                for (entries->First(); !entries->IsDone() && !matched; entries->Next()) {
                    const std::wstring& storedKey = entries->GetKey();
                    const stGatewayPolicy& stored = *entries->GetPolicy();
                    if (stored.strGatewayIp == key || stored.strGatewayAddr == incoming->strGatewayIp) {
                        // The same gateway under another name: it keeps the stored naming.
                        key = stored.strGatewayAddr;
                        incoming->strGatewayAddr = stored.strGatewayAddr;
                        incoming->strGatewayIp = stored.strGatewayIp;
                        matched = true;
                    } else if (stored.bBalanceEnabled && incoming->bBalanceEnabled && ListsGateway(stored, key)) {
                        WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1477},
                                 L"%ls 是自负载 [%ls] 的成员，名称为 [%ls] 更新其网关地址及应用信息。", key.c_str(),
                                 storedKey.c_str(), incoming->strBalanceName.c_str());
                        existing = entries->GetPolicy();
                        matched = true;
                    } else if (incoming->bBalanceEnabled && ListsGateway(*incoming, storedKey)) {
                        existing = entries->GetPolicy();
                        matched = true;
                    }
                }
            }
            if (existing) {
                store.UpdateNcProxy(existing, incoming->ncProxy);
                return;
            }
            bool taken = false;
            auto entries = store.CreateIterator();
            for (entries->First(); !entries->IsDone() && !taken; entries->Next())
                taken = entries->GetKey() == key || entries->GetPolicy()->strGatewayIp == incoming->strGatewayIp;
            if (!taken)
                store.SetPolicy(key, incoming);
        });
    } catch (uint32_t code) {
        result = code;
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, kParsePolicy, 1595}, L"未定义的错误");
    }
    WriteLog(LogSite{LOG_INFO, kSource, kParsePolicy, 1597}, L"ParsePolicy end");
    return result;
}

int32_t CIVYModuleBase::ParseTokenGw(const uint8_t* address, uint32_t size, std::wstring& token)
{
    const std::wstring gateway = TextOf(address, size);
    int32_t result = -1;
    CPolicyContainer& store = *m_pPolicyContainer;
    if (auto copy = store.GetCopy(gateway, 1); copy && !copy->strToken.empty()) {
        token = copy->strToken;
        result = 0;
    }
    if (!token.empty())
        return result;
    // A gateway without a token of its own takes the token of a balance group that lists it
    // online; the last such group in key order wins.
    store.Exclusive([&] {
        auto entries = store.CreateIterator();
        for (entries->First(); !entries->IsDone(); entries->Next()) {
            const stGatewayPolicy& policy = *entries->GetPolicy();
            if (!policy.bBalanceEnabled)
                continue;
            for (const stBalanceGateway& member : policy.vecBalanceGateway) {
                if (member.strIp == gateway && member.bOnline) {
                    WriteLog(LogSite{LOG_INFO, kSource, kParseTokenGw, 1640}, L"在自负载列表中找到网关 %ls 的 Token 信息",
                             gateway.c_str());
                    token = policy.strToken;
                    result = 0;
                    break;
                }
            }
        }
    });
    return result;
}

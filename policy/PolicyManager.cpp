/*
 * Turns an authentication envelope into a gateway policy record and works out the client's install
 * and config folders. The loader fills the record in a fixed order: the envelope's head and local
 * IP, the policy text, the gateway address resolved to IPv4, then the parser's own fields. Each
 * failure goes through Fail or a direct throw of LoaderFailure, so one catch at the end turns it
 * into the returned code.
 */
#include "policy/PolicyManager.h"

#include "policy/AuthEnvelope.h"
#include "policy/ParseXMLBase.h"
#include "policy/PolicyText.h"
#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"
#include "platform/KnownFolders.h"

#include <memory>

namespace {

constexpr const wchar_t* kSource = L"Common\\PolicyManager";
constexpr const wchar_t* kLoader = L"CPolicyManager::ParseClientAuthInfo_AuthEnvInfo";

// A failure that ends the loader: its code, message already in the error text.
struct LoaderFailure {
    // The value ParseClientAuthInfo_AuthEnvInfo returns for this failure.
    uint32_t code;
};

// Sets the message, logs it with the caller's line and throws, so control never comes back to the
// caller's next statement.
void Fail(uint32_t code, const wchar_t* message, std::wstring& error, int line)
{
    error = message;
    WriteLog(LogSite{LOG_ERROR, kSource, kLoader, line}, L"错误码：0x%X，错误信息：%ls", code, error.c_str());
    throw LoaderFailure{code};
}

// Appends the fixed subfolder to a UTF-8 base and widens the result, so a base "X" gives
// L"X/OAK/RIZOD".
std::wstring JoinRizod(const std::string& base)
{
    return Utf8ToWide((base + "/OAK/RIZOD").c_str());
}

}  // namespace

// The return codes are not kept: when Program Files cannot be named, strInstallDir stays empty.
CPolicyManager::CPolicyManager()
{
    GetInstallDir(strInstallDir);
    GetConfigDir(strConfigDir);
}

uint32_t CPolicyManager::ParseClientAuthInfo_AuthEnvInfo(const uint8_t* bytes, uint32_t length,
                                                         stGatewayPolicy& policy, std::wstring& error)
{
    static const wchar_t* const kDamaged = L"加载本地策略文件失败，策略文件可能已经损坏";
    uint32_t result = 0;
    try {
        error.clear();
        AuthEnvelope envelope;
        switch (DecodeAuthEnvelope(bytes, length, envelope)) {
        case AuthEnvelopeFault::None:
            break;
        case AuthEnvelopeFault::Empty:
            Fail(POLICY_E_EMPTY, L"加载用户策略，策略为空", error, __LINE__);
            break;
        case AuthEnvelopeFault::NoGatewayAddress:
            Fail(POLICY_E_ENVELOPE, L"策略文件格式错误", error, __LINE__);
            break;
        default:
            Fail(POLICY_E_ENVELOPE, kDamaged, error, __LINE__);
            break;
        }

        policy.strGatewayAddr = envelope.head.gatewayAddr;
        policy.strLocalIp = envelope.localIp;
        if (policy.strLocalIp == L"0.0.0.0")
            Fail(POLICY_E_NO_LOCAL_IP, L"没有获取本机的IP，无法进行正向代理服务", error, __LINE__);

        policy.strPolicyXml = std::move(envelope.document);
        policy.dwEnvWord1 = envelope.head.word1;
        policy.dwEnvWord2 = envelope.head.word2;

        // Set ahead of the call so that the log line and the caller see this message when
        // resolution fails.
        error = L"网关地址转换为IP失败";
        uint32_t address = 0;
        uint32_t resolved = ResolveIPv4(policy.strGatewayAddr, &address);
        if (resolved != 0) {
            WriteLog(LogSite{LOG_ERROR, kSource, kLoader, __LINE__}, L"错误码：0x%X，错误信息：%ls", resolved,
                     error.c_str());
            // The resolver's own nonzero code is returned as it is, not a POLICY_E value.
            throw LoaderFailure{resolved};
        }
        policy.dwGatewayIp = address;
        policy.strGatewayIp = PolicyInetNtoa(address);

        result = CParseXMLBase().ParsePolicyText(policy.strPolicyXml, policy, error);
    } catch (const LoaderFailure& failure) {
        result = failure.code;
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, kLoader, __LINE__}, L"未定义的错误");
    }
    return result;
}

uint32_t CPolicyManager::GetConfigDir(std::wstring& folder)
{
    folder = JoinRizod(GetPublicProfileDir());
    return 0;
}

uint32_t CPolicyManager::GetInstallDir(std::wstring& folder)
{
    std::string programFiles = GetProgramFilesDir();
    if (programFiles.empty()) {
        WriteLog(LogSite{LOG_ERROR, kSource, L"CPolicyManager::GetInstallDir", __LINE__},
                 L"错误码：0x%X，错误信息：%ls", POLICY_E_NO_INSTALL_DIR, L"获取安装路径失败");
        return POLICY_E_NO_INSTALL_DIR;
    }
    folder = JoinRizod(programFiles);
    return 0;
}

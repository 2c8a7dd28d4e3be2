/*
 * Chooses the TLS identity for HTTPS in order of preference. First comes one piped in from the
 * service on standard input (user processes only), then the installation's stored identity when
 * running as root, then a fresh identity kept only in memory. The returned source tells the caller
 * which one was used; None comes with an empty identity, and then HTTPS is not served.
 */
#include "IVYClientHost/TlsSetup.h"

#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"
#include "http/TlsKeyStore.h"
#include "platform/HostFiles.h"

namespace {

constexpr size_t kPassedIdentityLimit = 16 * 1024;
constexpr uint32_t kPassedIdentityWaitMs = 2000;
const wchar_t* const kSource = L"TlsSetup";

// Reads at most 16 KiB from standard input, waiting up to 2000 ms. The text is zeroed after
// parsing so the key does not stay in that buffer, and an unusable text is logged only by its
// size.
std::optional<TlsIdentity> TakePassedIdentity()
{
    std::optional<std::string> text = TakeStandardInputPipe(kPassedIdentityLimit, kPassedIdentityWaitMs);
    if (!text)
        return std::nullopt;
    std::optional<TlsIdentity> identity = ParseTlsIdentity(*text);
    std::fill(text->begin(), text->end(), '\0');
    if (!identity) {
        WriteLog(LogSite{LOG_WARNING, kSource, L"AcquireTlsIdentity", __LINE__},
                 L"服务传来的TLS密钥无法使用（%zu字节）", text->size());
    }
    return identity;
}

}  // namespace

AcquiredTlsIdentity AcquireTlsIdentity(bool userProcess)
{
    if (userProcess) {
        if (std::optional<TlsIdentity> passed = TakePassedIdentity()) {
            WriteLog(LogSite{LOG_INFO, kSource, L"AcquireTlsIdentity", __LINE__}, L"使用服务传来的TLS密钥");
            return AcquiredTlsIdentity{std::move(passed), TlsIdentitySource::Service};
        }
    }
    // A store failure falls through to the in-memory identity. Renewed and replaced identities are
    // still used but are logged as warnings with the store's detail.
    if (IsEffectiveUserRoot()) {
        TlsStoreResult stored = LoadOrMakeInstallationTlsIdentity();
        const std::wstring detail = Utf8ToWide(stored.detail.c_str());
        switch (stored.outcome) {
        case TlsStoreOutcome::Loaded:
            WriteLog(LogSite{LOG_INFO, kSource, L"AcquireTlsIdentity", __LINE__}, L"TLS密钥已读取");
            return AcquiredTlsIdentity{std::move(stored.identity), TlsIdentitySource::Installation};
        case TlsStoreOutcome::Made:
            WriteLog(LogSite{LOG_INFO, kSource, L"AcquireTlsIdentity", __LINE__}, L"已生成本机的TLS密钥和证书");
            return AcquiredTlsIdentity{std::move(stored.identity), TlsIdentitySource::Installation};
        case TlsStoreOutcome::Renewed:
        case TlsStoreOutcome::Replaced:
            WriteLog(LogSite{LOG_WARNING, kSource, L"AcquireTlsIdentity", __LINE__}, L"TLS密钥已重新生成：%ls",
                     detail.c_str());
            return AcquiredTlsIdentity{std::move(stored.identity), TlsIdentitySource::Installation};
        case TlsStoreOutcome::Failed:
            WriteLog(LogSite{LOG_ERROR, kSource, L"AcquireTlsIdentity", __LINE__}, L"TLS密钥无法保存：%ls",
                     detail.c_str());
            break;
        }
    }
    std::optional<TlsIdentity> ephemeral = MakeTlsIdentity();
    if (ephemeral) {
        WriteLog(LogSite{LOG_WARNING, kSource, L"AcquireTlsIdentity", __LINE__}, L"使用仅在内存中的临时TLS密钥");
    } else {
        WriteLog(LogSite{LOG_ERROR, kSource, L"AcquireTlsIdentity", __LINE__}, L"无法生成TLS密钥，HTTPS不可用");
    }
    const TlsIdentitySource source = ephemeral ? TlsIdentitySource::Memory : TlsIdentitySource::None;
    return AcquiredTlsIdentity{std::move(ephemeral), source};
}

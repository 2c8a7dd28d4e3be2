#include "http/TlsKeyStore.h"

#include "platform/HostFiles.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <cstring>

namespace {

constexpr uint32_t kKeyMode = 0600;
constexpr uint32_t kCertificateMode = 0644;
constexpr uint32_t kFolderMode = 0755;

std::string Folder()
{
    return StatePath(TLS_STATE_FOLDER);
}

// Why the stored identity cannot be used; empty when it can.
std::string CheckStored(const std::optional<std::string>& cert, const std::optional<std::string>& key)
{
    const std::optional<FileOwnership> keyFile = GetFileOwnership(InstallationKeyPath());
    if (!keyFile || !keyFile->regularFile)
        return "the key file is not a regular file";
    if ((keyFile->mode & 0077) != 0 || (IsEffectiveUserRoot() && keyFile->uid != 0))
        return "the key file could be read by other accounts";
    if (!cert || !key)
        return "the key or certificate cannot be read";
    if (!IsMatchingTlsIdentity(TlsIdentity{*cert, *key}))
        return "the key and certificate do not belong together";
    return std::string();
}

bool Store(const TlsIdentity& identity, std::string& detail)
{
    if (!CreateDirectories(Folder(), kFolderMode)) {
        detail = "cannot create " + Folder();
        return false;
    }
    // The key first: a certificate without its key is replaced again at the next start.
    const std::string keyPath = InstallationKeyPath();
    int error = ReplaceWholeFile(keyPath, keyPath + ".XXXXXX", identity.privateKeyPem.data(),
                                 identity.privateKeyPem.size(), kKeyMode);
    const std::string certPath = InstallationCertificatePath();
    if (error == 0)
        error = ReplaceWholeFile(certPath, certPath + ".XXXXXX", identity.certificatePem.data(),
                                 identity.certificatePem.size(), kCertificateMode);
    if (error != 0) {
        detail = std::string("cannot write the TLS files: ") + std::strerror(error);
        return false;
    }
    return true;
}

}  // namespace

std::string InstallationCertificatePath()
{
    return Folder() + "/cert.pem";
}

std::string InstallationKeyPath()
{
    return Folder() + "/key.pem";
}

TlsStoreResult LoadOrMakeInstallationTlsIdentity()
{
    TlsStoreResult result;
    const bool anything = GetFileOwnership(InstallationKeyPath()) || GetFileOwnership(InstallationCertificatePath());
    if (anything) {
        const std::optional<std::string> cert = ReadWholeFile(InstallationCertificatePath());
        const std::optional<std::string> key = ReadWholeFile(InstallationKeyPath());
        result.detail = CheckStored(cert, key);
        if (result.detail.empty()) {
            const std::optional<int64_t> left = SecondsUntilExpiry(*cert);
            if (left && *left >= static_cast<int64_t>(TLS_RENEW_BEFORE_DAYS) * 86400) {
                result.identity = TlsIdentity{*cert, *key};
                result.outcome = TlsStoreOutcome::Loaded;
                return result;
            }
            result.outcome = TlsStoreOutcome::Renewed;
            result.detail = "the certificate expires within " + std::to_string(TLS_RENEW_BEFORE_DAYS) + " days";
        } else {
            result.outcome = TlsStoreOutcome::Replaced;
        }
    } else {
        result.outcome = TlsStoreOutcome::Made;
    }

    std::optional<TlsIdentity> fresh = MakeTlsIdentity();
    std::string failure;
    if (!fresh) {
        failure = "a new key could not be made";
    } else if (!Store(*fresh, failure)) {
        fresh.reset();
    }
    if (!fresh) {
        result.outcome = TlsStoreOutcome::Failed;
        result.detail = failure;
        return result;
    }
    result.identity = std::move(fresh);
    return result;
}

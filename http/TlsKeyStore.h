#pragma once
// The installation's TLS identity under the state root: <root>/var/lib/IVYClientHost/tls/
// holds key.pem (0600, the service's own) and cert.pem (0644, public).

#include "http/TlsBundle.h"

#include <optional>
#include <string>

inline constexpr const char* TLS_STATE_FOLDER = "var/lib/IVYClientHost/tls";
inline constexpr int TLS_RENEW_BEFORE_DAYS = 30;

enum class TlsStoreOutcome {
    Loaded,    // the stored identity is used as it is
    Made,      // there was none: a new one was made and stored
    Renewed,   // the stored certificate had fewer than TLS_RENEW_BEFORE_DAYS left
    Replaced,  // the stored files were unusable (unreadable, mismatched, key not private)
    Failed     // nothing usable, and a new identity could not be made or stored
};

struct TlsStoreResult {
    std::optional<TlsIdentity> identity;  // set unless Failed
    TlsStoreOutcome outcome = TlsStoreOutcome::Failed;
    std::string detail;  // why the stored files were not used, or what failed
};

std::string InstallationCertificatePath();
std::string InstallationKeyPath();

// Reads the stored identity, or makes and stores a new one when there is none, when its
// certificate expires within TLS_RENEW_BEFORE_DAYS, or when the files are unusable (a key
// file that is not a regular file owned by this user with mode 0600 counts as unusable).
// Meant for the service (root); thread-compatible, one caller at a time.
TlsStoreResult LoadOrMakeInstallationTlsIdentity();

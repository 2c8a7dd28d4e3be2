#pragma once
// Makes the current user's browsers trust this installation's certificate as a TLS server:
// the shared NSS database ~/.pki/nssdb (created when missing) and the database of every
// Firefox profile that has one, through Debian's certutil. Only the certificate under our
// nickname is replaced; nothing else in a database is touched.

#include <string>
#include <vector>

inline constexpr const char* BROWSER_TRUST_NICKNAME = "IVYClientHost local HTTPS";

struct BrowserTrustReport {
    std::vector<std::string> trusted;  // databases that now hold the certificate
    std::vector<std::string> failed;   // databases (or steps) that failed, with the reason
};

// The NSS databases of the user whose home is `home`: ~/.pki/nssdb first (whether or not it
// exists yet), then each ~/.mozilla/firefox/<profile> that holds cert9.db.
std::vector<std::string> FindBrowserCertDatabases(const std::string& home);

// Adds `certificatePem` with trust "P,," under BROWSER_TRUST_NICKNAME to every database of
// `home`, after removing what that nickname named before. Never throws; failures are in the
// report (and logged).
BrowserTrustReport TrustCertificateInBrowsers(const std::string& home, const std::string& certificatePem);

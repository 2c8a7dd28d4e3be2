/*
 * Finds certutil at fixed paths and lists the user's NSS databases. Each database is created if
 * missing, cleared of every certificate under the program's nickname, then given the PEM
 * certificate. Each certutil run is bounded in time. A failure becomes a report entry and a log
 * line, and it does not stop work on the other databases.
 */
#include "IVYClientHost/BrowserTrust.h"

#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"
#include "platform/HostFiles.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace {

// Each certutil run, and the wait after a kill, may take up to 30 seconds.
constexpr uint32_t kCertutilLimitMs = 30000;
// A database holds at most a few certificates of one nickname; this bounds the removal loop.
constexpr int kMaxRemovals = 16;
const char* const kCertutilPlaces[] = {"/usr/bin/certutil", "/usr/local/bin/certutil", "/bin/certutil"};

std::string FindCertutil()
{
    // The first of the three paths that exists wins; PATH is not consulted.
    for (const char* place : kCertutilPlaces) {
        if (ExecutableFileExists(place))
            return place;
    }
    return std::string();
}

// Runs certutil with `args` (and `input` on its standard input); its exit code, or -1 when
// it could not run or did not end in time.
int RunCertutil(const std::string& certutil, std::vector<std::string> args, const std::string* input = nullptr)
{
    LaunchRequest request;
    request.path = certutil;
    request.args = std::move(args);
    if (input != nullptr)
        request.standardInput = *input;
    ProcessHandle process = StartProcess(request);
    if (!process)
        return -1;
    uint32_t code = 0;
    if (!process.Wait(kCertutilLimitMs, &code)) {
        // On timeout the process is killed and waited for once more; the result is still -1.
        KillProcess(process.Pid());
        process.Wait(kCertutilLimitMs, nullptr);
        return -1;
    }
    return static_cast<int>(code);
}

bool HasDatabase(const std::string& folder)
{
    // A folder counts as a database when its cert9.db exists.
    return GetFileOwnership(folder + "/cert9.db").has_value();
}

void LogFailure(const std::string& what)
{
    WriteLog(LogSite{LOG_WARNING, L"BrowserTrust", L"TrustCertificateInBrowsers", __LINE__}, L"浏览器证书信任设置失败：%ls",
             Utf8ToWide(what.c_str()).c_str());
}

}  // namespace

std::vector<std::string> FindBrowserCertDatabases(const std::string& home)
{
    // The shared database is listed whether or not it exists, so it is the only one ever created.
    std::vector<std::string> databases{home + "/.pki/nssdb"};
    const std::string firefox = home + "/.mozilla/firefox";
    for (const std::string& profile : ListSubfolders(firefox)) {
        if (HasDatabase(firefox + "/" + profile))
            databases.push_back(firefox + "/" + profile);
    }
    return databases;
}

BrowserTrustReport TrustCertificateInBrowsers(const std::string& home, const std::string& certificatePem)
{
    BrowserTrustReport report;
    auto fail = [&report](const std::string& what) {
        report.failed.push_back(what);
        LogFailure(what);
    };
    if (home.empty()) {
        fail("no home folder");
        return report;
    }
    const std::string certutil = FindCertutil();
    if (certutil.empty()) {
        fail("certutil is not installed (Debian package libnss3-tools)");
        return report;
    }
    for (const std::string& folder : FindBrowserCertDatabases(home)) {
        // The "sql:" prefix makes certutil use the SQLite-format database, cert9.db.
        const std::string database = "sql:" + folder;
        if (!HasDatabase(folder)) {
            // Only the shared database is ever created; Firefox profiles are listed only
            // when they already have one.
            if (!CreateDirectories(folder, 0700) ||
                RunCertutil(certutil, {"-N", "--empty-password", "-d", database}) != 0) {
                fail(folder + ": the database cannot be created");
                continue;
            }
        }
        for (int i = 0; i < kMaxRemovals; ++i) {
            // Each -D removes one certificate of that nickname and fails once none is left, which
            // ends the loop; after 16 removals it stops anyway.
            if (RunCertutil(certutil, {"-D", "-n", BROWSER_TRUST_NICKNAME, "-d", database}) != 0)
                break;
        }
        // The certificate goes in on standard input. "P,," marks it a trusted peer for TLS only.
        if (RunCertutil(certutil, {"-A", "-n", BROWSER_TRUST_NICKNAME, "-t", "P,,", "-d", database},
                        &certificatePem) != 0) {
            fail(folder + ": certutil -A failed");
            continue;
        }
        report.trusted.push_back(folder);
    }
    return report;
}

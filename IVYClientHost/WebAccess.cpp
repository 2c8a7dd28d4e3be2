/*
 * Decides whether a caller and a page origin may use this process's web commands, and keeps the
 * user's approval answers per origin while the process runs. CWebAccess guards its configuration
 * and answer map with one mutex. A second mutex lets only one approval dialog run at a time, so
 * several concurrent requests from one origin lead to a single question. PinentryApprover turns a
 * pinentry CONFIRM into an ApprovalAnswer. ProcessWebAccess builds the process-wide instance and
 * feeds it the configuration file again when the file's text changes.
 */
#include "IVYClientHost/WebAccess.h"

#include "foundation/DebugLog.h"
#include "foundation/Pinentry.h"
#include "http/Origin.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/WholeFile.h"

#include <algorithm>

CWebAccess::CWebAccess(HostConfig config, std::optional<uint32_t> ownUid, Approver approver)
    : config(std::move(config)), ownUid(ownUid), approver(std::move(approver))
{
}

bool CWebAccess::CallerAllowed(std::optional<uint32_t> callerUid) const
{
    // A nullopt caller fails. With ownUid nullopt, comparing an engaged caller with it is false,
    // so only uid 0 passes.
    return callerUid && (*callerUid == 0 || callerUid == ownUid);
}

std::optional<bool> CWebAccess::RememberedAnswer(const std::string& origin) const
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = answers.find(origin);
    return found == answers.end() ? std::nullopt : std::optional<bool>(found->second);
}

void CWebAccess::SetConfig(HostConfig changed)
{
    std::lock_guard<std::mutex> guard(lock);
    config = std::move(changed);
}

bool CWebAccess::ConfigAllows(const std::string& origin) const
{
    std::lock_guard<std::mutex> guard(lock);
    // An empty allowedOrigins list matches nothing. The search stops at the first matching
    // pattern.
    return std::any_of(config.allowedOrigins.begin(), config.allowedOrigins.end(),
                       [&](const std::string& pattern) { return OriginMatchesPattern(origin, pattern); });
}

bool CWebAccess::OriginAllowed(const std::string& origin) const
{
    if (!ParseOrigin(origin))
        return false;  // "null" and anything malformed
    // Loopback and configured origins are checked before remembered answers. An origin the user
    // refused becomes allowed once the configuration lists it, without touching the answers.
    if (IsLoopbackOrigin(origin) || ConfigAllows(origin))
        return true;
    return RememberedAnswer(origin).value_or(false);
}

bool CWebAccess::GuardedCommandAllowed(const std::string& origin, const std::string& command)
{
    if (OriginAllowed(origin))
        return true;
    // An unparseable origin is never shown to the user. Without an approver, a guarded command
    // from a page not already allowed is refused.
    if (!ParseOrigin(origin) || !approver)
        return false;
    // askLock stays held across the dialog, so a second request waits here rather than opening a
    // second dialog. The data lock is not held, so other threads can still check config and
    // answers.
    std::lock_guard<std::mutex> asking(askLock);
    // Another request of this origin may have had its answer while this one waited.
    if (std::optional<bool> answer = RememberedAnswer(origin))
        return *answer;
    const ApprovalAnswer answer = approver(origin, command);
    const LogSite site{LOG_INFO, L"IVYClientHost", L"CWebAccess::GuardedCommandAllowed", __LINE__};
    // NotAsked is not stored, so the next request from this origin asks again.
    if (answer == ApprovalAnswer::NotAsked) {
        WriteLog(site, L"无法询问用户是否允许来源 \"%s\" 执行 \"%s\"，拒绝", origin.c_str(), command.c_str());
        return false;
    }
    const bool approved = answer == ApprovalAnswer::Approved;
    WriteLog(site, approved ? L"用户允许来源 \"%s\"（命令 \"%s\"）" : L"用户拒绝来源 \"%s\"（命令 \"%s\"）",
             origin.c_str(), command.c_str());
    // Refusals are stored as well as approvals, so the user is not asked again for this origin
    // until the process restarts.
    std::lock_guard<std::mutex> guard(lock);
    answers[origin] = approved;
    return approved;
}

std::string ApprovalQuestion(const std::string& origin, const std::string& command)
{
    return "The web page " + origin + " wants to run \"" + command +
           "\" through the client on this computer (signing, certificates, PINs, set-up or gateway "
           "policies).\n\nAllow this page until the client restarts?";
}

CWebAccess::Approver PinentryApprover(std::function<std::string()> program)
{
    // program() is called at every question, so a pinentry program changed in the configuration
    // applies to the next dialog.
    return [program](const std::string& origin, const std::string& command) {
        switch (Pinentry(program()).Confirm(ApprovalQuestion(origin, command))) {
        case PinentryResult::Ok:
            return ApprovalAnswer::Approved;
        case PinentryResult::Cancelled:
            return ApprovalAnswer::Refused;
        case PinentryResult::Failed:
            break;
        }
        // PinentryResult::Failed leaves the switch and ends here as NotAsked.
        return ApprovalAnswer::NotAsked;
    };
}

namespace {

// The configuration file as this process last read it.
class CConfigFile {
public:
    static constexpr uint32_t RECHECK_MS = 2000;

    // The file's settings when its text changed since the last look (at most one look per
    // RECHECK_MS); nullopt otherwise.
    std::optional<HostConfig> Changed()
    {
        std::lock_guard<std::mutex> guard(lock);
        const uint32_t now = GetTickCount();
        // Unsigned subtraction keeps the interval right across a tick-count wrap. For example,
        // lastLook 0xFFFFFF00 and now 0x100 give 0x200 (512), still under 2000.
        if (looked && now - lastLook < RECHECK_MS)
            return std::nullopt;
        looked = true;
        lastLook = now;
        // A missing or unreadable file reads as empty text. On a first look with no file, this
        // equals the initial empty text, so nullopt is returned.
        std::string current = ReadWholeFile(HostConfigPath()).value_or(std::string());
        if (current == text)
            return std::nullopt;
        text = std::move(current);
        HostConfig config = ParseHostConfig(text);
        // The pinentry program is updated only when the file's text changed.
        pinentry = config.pinentryProgram;
        return config;
    }
    std::string Pinentry()
    {
        std::lock_guard<std::mutex> guard(lock);
        return pinentry;
    }

private:
    std::mutex lock;
    bool looked = false;
    uint32_t lastLook = 0;
    std::string text;
    std::string pinentry;
};

}  // namespace

CWebAccess& ProcessWebAccess()
{
    // Function-local statics are built once, even with concurrent first calls. The approver lambda
    // reads the static file directly at each question.
    static CConfigFile file;
    static CWebAccess access = [] {
        std::optional<uint32_t> ownUid;
        if (std::optional<ProcCredentials> own = GetProcessCredentials(GetCurrentProcessId()))
            ownUid = own->uid;
        // This first Changed() does the first read. If it yields nullopt (no file, or empty text),
        // the defaults of HostConfig{} are used.
        return CWebAccess(file.Changed().value_or(HostConfig{}), ownUid,
                          PinentryApprover([] { return file.Pinentry(); }));
    }();
    // Right after construction this returns nullopt because under RECHECK_MS has passed. Later
    // calls pick up an edited file at most every RECHECK_MS, and SetConfig keeps the answers.
    if (std::optional<HostConfig> changed = file.Changed())
        access.SetConfig(std::move(*changed));
    return access;
}

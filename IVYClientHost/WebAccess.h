#pragma once
// Who may use this process's web commands: the caller's account, and for guarded commands
// from a browser, the page's origin (allowed by the configuration, a loopback page, or
// approved by the session's user, whose answer is kept while the process runs).

#include "IVYClientHost/HostConfig.h"
#include "IVYClientHost/WebCommand.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

enum class ApprovalAnswer {
    Approved,
    Refused,
    NotAsked,  // the user could not be asked (no dialog program, it failed): not kept
};

// Thread-safe.
class CWebAccess {
public:
    // Asks the user whether `origin` may run `command`.
    using Approver = std::function<ApprovalAnswer(const std::string& origin, const std::string& command)>;

    // ownUid: the account this process runs as (nullopt: unknown; then root alone is served).
    CWebAccess(HostConfig config, std::optional<uint32_t> ownUid, Approver approver);

    // Callers of this process's own account and root; an unknown caller is foreign.
    bool CallerAllowed(std::optional<uint32_t> callerUid) const;
    // Listed in the configuration, a loopback page, or approved earlier.
    bool OriginAllowed(const std::string& origin) const;
    // OriginAllowed, or else the user's answer (asked once per origin; one dialog at a time).
    bool GuardedCommandAllowed(const std::string& origin, const std::string& command);
    // Takes a changed configuration (the answers given so far stay).
    void SetConfig(HostConfig changed);

private:
    std::optional<bool> RememberedAnswer(const std::string& origin) const;
    bool ConfigAllows(const std::string& origin) const;

    HostConfig config;
    const std::optional<uint32_t> ownUid;
    const Approver approver;
    mutable std::mutex lock;      // config and answers
    std::mutex askLock;           // one dialog at a time
    std::map<std::string, bool> answers;
};

// The text the approval dialog shows.
std::string ApprovalQuestion(const std::string& origin, const std::string& command);

// The approver of a running host: pinentry's CONFIRM through the program the configuration
// names at the time of asking (`config()`; empty: "pinentry").
CWebAccess::Approver PinentryApprover(std::function<std::string()> program);

// The access rules of this process: its configuration file, its account, pinentry. Made on
// first use; the file is read again when it has changed (looked at every few seconds).
CWebAccess& ProcessWebAccess();

// The gate of one request.
class CRequestGate : public IWebCommandGate {
public:
    // origin: the request's Origin header (nullopt: not from a browser); serviceMode: this
    // process is the service, which answers "QueryService" to everyone.
    CRequestGate(CWebAccess& access, std::optional<uint32_t> callerUid, std::optional<std::string> origin,
                 bool serviceMode)
        : access(access), callerUid(callerUid), origin(std::move(origin)), serviceMode(serviceMode)
    {
    }
    bool CallerAllowed() override { return access.CallerAllowed(callerUid); }
    bool QueryServiceAllowed() override { return serviceMode || access.CallerAllowed(callerUid); }
    bool GuardedCommandAllowed(const std::string& name) override
    {
        return !origin || access.GuardedCommandAllowed(*origin, name);
    }

private:
    CWebAccess& access;
    std::optional<uint32_t> callerUid;
    std::optional<std::string> origin;
    bool serviceMode;
};

/*
 * Works out which login session a process belongs to. A process with a login takes its audit
 * session from /proc/PID/sessionid. A process without one (AUDIT_UNSET) takes the session this
 * process assigned to it or to its nearest ancestor, or session 0. AssignedSessions stores each
 * assignment with the process's start time, so a later process that reuses the pid does not
 * inherit it. SessionThroughAncestors walks the parents either through /proc, for one process, or
 * through the rows of a snapshot in FillSessionIds.
 */
#include "platform/Session.h"

#include "platform/Process.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace {

// Limits the parent walk, so a walk through a parent cycle or a very deep tree still ends; a walk
// that reaches the limit gives session 0.
constexpr int kMaxAncestors = 64;

std::optional<uint32_t> ReadAuditFile(uint32_t pid, const char* name)
{
    // Pid 0 gives nullopt without reading /proc.
    if (pid == 0)
        return std::nullopt;
    const std::optional<std::string> text = ReadWholeFile("/proc/" + std::to_string(pid) + "/" + name);
    return text ? ParseAuditNumber(*text) : std::nullopt;
}

std::optional<ProcStat> ReadStat(uint32_t pid)
{
    const std::optional<std::string> text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    ProcStat stat;
    if (!text || !ParseProcStat(*text, stat))
        return std::nullopt;
    return stat;
}

// The session IVYCLIENTHOST_SESSION gives this process; nullopt when absent or not a number.
std::optional<uint32_t> OwnAssignedSession()
{
    // A missing or empty variable means this process was not started for a session.
    const char* value = std::getenv(kAssignedSessionVariable);
    if (!value || !*value)
        return std::nullopt;
    const std::string text(value);
    // Refused here because ParseAuditNumber would accept a trailing line feed. Example: "5\n"
    // gives nullopt, while "5" gives 5.
    if (text.back() == '\n')
        return std::nullopt;
    const std::optional<uint32_t> session = ParseAuditNumber(text);
    if (!session || *session == AUDIT_UNSET)
        return std::nullopt;
    return session;
}

struct Assignment {
    // The start time from /proc/PID/stat, which tells this process apart from a later one with the
    // same pid.
    uint64_t startTime = 0;
    uint32_t session = 0;
};

class AssignedSessions {
public:
    // A pid whose stat cannot be read gets no record. Records of ended processes are removed
    // first, and an existing record for the same pid is replaced.
    void Assign(uint32_t pid, uint32_t session)
    {
        const std::optional<ProcStat> stat = ReadStat(pid);
        if (!stat)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        std::erase_if(m_records, [](const auto& record) { return !IsCurrent(record.first, record.second); });
        m_records[pid] = Assignment{stat->startTime, session};
    }
    void Forget(uint32_t pid)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_records.erase(pid);
    }
    // The session assigned to `pid` when it is still the process it was assigned to.
    std::optional<uint32_t> Find(uint32_t pid, std::optional<uint64_t> startTime) const
    {
        // A caller that already knows the start time, as FillSessionIds does from its snapshot,
        // saves a read of /proc/PID/stat. A different start time means the pid now belongs to
        // another process.
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_records.find(pid);
        if (found == m_records.end())
            return std::nullopt;
        if (!startTime) {
            const std::optional<ProcStat> stat = ReadStat(pid);
            if (!stat)
                return std::nullopt;
            startTime = stat->startTime;
        }
        if (*startTime != found->second.startTime)
            return std::nullopt;
        return found->second.session;
    }
    // Lets SessionThroughAncestors skip the walk when nothing has been assigned.
    bool Empty() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_records.empty();
    }
    // Returns pids in ascending order, the order of the map, and leaves out processes that have
    // ended.
    std::vector<uint32_t> ProcessesOf(uint32_t session) const
    {
        std::vector<uint32_t> pids;
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [pid, record] : m_records) {
            if (record.session == session && IsCurrent(pid, record))
                pids.push_back(pid);
        }
        return pids;
    }

private:
    static bool IsCurrent(uint32_t pid, const Assignment& record)
    {
        const std::optional<ProcStat> stat = ReadStat(pid);
        // A zombie ('Z') or dead ('X') process counts as ended even while its stat can still be
        // read.
        return stat && stat->startTime == record.startTime && stat->state != 'Z' && stat->state != 'X';
    }

    mutable std::mutex m_lock;
    std::map<uint32_t, Assignment> m_records;
};

AssignedSessions& Assigned()
{
    // One table per process, created on first use.
    static AssignedSessions records;
    return records;
}

// A process's parent, with the parent's start time where the caller already knows it.
struct ParentLink {
    uint32_t pid = 0;
    std::optional<uint64_t> startTime;  // nullopt: read when needed
};

// The session of a process without a login: that of its nearest ancestor (itself
// included) with an assigned session; 0 with none. `parentOf` gives a process's parent,
// nullopt when unknown.
template <typename ParentOf>
uint32_t SessionThroughAncestors(uint32_t pid, std::optional<uint64_t> startTime, ParentOf parentOf)
{
    const uint32_t self = static_cast<uint32_t>(getpid());
    const std::optional<uint32_t> own = OwnAssignedSession();
    // With no variable and no records, no ancestor can have a session, so the result is 0 without
    // reading /proc.
    if (!own && Assigned().Empty())
        return 0;
    // Stops at pid 1 or 0. Example: pid 900 has no login, its parent 850 was assigned session 3,
    // so the second step returns 3.
    for (int depth = 0; depth < kMaxAncestors && pid > 1; ++depth) {
        if (pid == self && own)
            return *own;
        if (const std::optional<uint32_t> assigned = Assigned().Find(pid, startTime))
            return *assigned;
        const std::optional<ParentLink> parent = parentOf(pid);
        if (!parent)
            return 0;
        pid = parent->pid;
        // The parent's start time is passed on when the caller knows it; otherwise Find reads it.
        startTime = parent->startTime;
    }
    return 0;
}

// One read of /proc/PID/stat a step; the parent's start time is read only for a process
// that has a record.
std::optional<ParentLink> ParentFromProc(uint32_t pid)
{
    const std::optional<ProcStat> stat = ReadStat(pid);
    if (!stat)
        return std::nullopt;
    return ParentLink{stat->parentPid, std::nullopt};
}

}  // namespace

// Accepts 1 to 10 decimal digits, with one optional trailing line feed, up to 0xFFFFFFFF.
// "4294967295\n" gives AUDIT_UNSET, while "4294967296", " 5" and "-1" give nullopt.
std::optional<uint32_t> ParseAuditNumber(const std::string& text)
{
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n')
        digits.pop_back();
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const uint64_t value = std::strtoull(digits.c_str(), nullptr, 10);
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool ProcessIdToAuditSessionId(uint32_t pid, uint32_t* session)
{
    // A null pointer gives false without reading /proc.
    const std::optional<uint32_t> value = session ? ReadAuditFile(pid, "sessionid") : std::nullopt;
    if (!value)
        return false;
    *session = *value == AUDIT_UNSET ? 0 : *value;
    return true;
}

bool ProcessIdToLoginUid(uint32_t pid, uint32_t* loginUid)
{
    const std::optional<uint32_t> value = loginUid ? ReadAuditFile(pid, "loginuid") : std::nullopt;
    if (!value || *value == AUDIT_UNSET)
        return false;
    *loginUid = *value;
    return true;
}

bool ProcessIdToSessionId(uint32_t pid, uint32_t* session)
{
    if (!session)
        return false;
    if (pid == static_cast<uint32_t>(getpid())) {
        // The variable counts only for this process's own pid.
        if (const std::optional<uint32_t> own = OwnAssignedSession()) {
            *session = *own;
            return true;
        }
    }
    const std::optional<uint32_t> audit = ReadAuditFile(pid, "sessionid");
    if (!audit)
        return false;
    *session = *audit != AUDIT_UNSET ? *audit : SessionThroughAncestors(pid, std::nullopt, ParentFromProc);
    return true;
}

void FillSessionIds(std::vector<ProcessEntry>& rows)
{
    // The map points into rows; rows is not resized below, so the pointers stay valid.
    std::unordered_map<uint32_t, const ProcessEntry*> byPid;
    for (const ProcessEntry& row : rows)
        byPid.emplace(row.pid, &row);
    // Gives the parent from the snapshot, with its start time, so the walk needs no /proc/stat
    // reads. A parent missing from the snapshot ends the walk with session 0.
    auto parentOf = [&](uint32_t pid) -> std::optional<ParentLink> {
        const auto child = byPid.find(pid);
        if (child == byPid.end())
            return std::nullopt;
        const auto parent = byPid.find(child->second->parentPid);
        if (parent == byPid.end())
            return std::nullopt;
        return ParentLink{parent->first, parent->second->startTime};
    };
    for (ProcessEntry& row : rows) {
        row.loginUid.reset();
        if (uint32_t owner = 0; ProcessIdToLoginUid(row.pid, &owner))
            row.loginUid = owner;
        const std::optional<uint32_t> audit = ReadAuditFile(row.pid, "sessionid");
        // When sessionid cannot be read, hasSessionId is false and sessionId keeps its earlier
        // value.
        row.hasSessionId = audit.has_value();
        if (!audit)
            continue;
        row.sessionId = *audit != AUDIT_UNSET ? *audit : SessionThroughAncestors(row.pid, row.startTime, parentOf);
    }
}

// Gives an empty list when no snapshot can be taken; rows without a session id are skipped.
std::vector<uint32_t> EnumerateLogonSessions()
{
    std::vector<uint32_t> sessions;
    const std::optional<std::vector<ProcessEntry>> snapshot = TakeProcessSnapshot();
    if (!snapshot)
        return sessions;
    for (const ProcessEntry& row : *snapshot) {
        if (row.hasSessionId && std::find(sessions.begin(), sessions.end(), row.sessionId) == sessions.end())
            sessions.push_back(row.sessionId);
    }
    return sessions;
}

// Meant to be called by the process that started pid, soon after the start, while pid still names
// that process.
void AssignProcessSession(uint32_t pid, uint32_t session) { Assigned().Assign(pid, session); }

void ForgetProcessSession(uint32_t pid) { Assigned().Forget(pid); }

// The start time is read from /proc, so a pid that has ended or was reused gives nullopt.
std::optional<uint32_t> AssignedSessionOf(uint32_t pid) { return Assigned().Find(pid, std::nullopt); }

std::vector<uint32_t> ProcessesAssignedTo(uint32_t session) { return Assigned().ProcessesOf(session); }

#pragma once
// Login sessions. A process's session is its audit session id (/proc/PID/sessionid): the
// kernel gives it when a login sets the process's login uid (PAM writes /proc/self/loginuid)
// and its user cannot change it afterwards. A process that no login made (4294967295) is in
// session 0, the session of system services. The environment is never read for another
// process's session.
//
// Nothing can join an audit session that exists, so a copy that the service starts for a
// session has no login of its own. The starter assigns it its session (AssignProcessSession,
// kept in the starting process), and tells the copy in IVYCLIENTHOST_SESSION, which names the
// copy's own session to itself and nothing else. A process without a login belongs to the
// session of its nearest ancestor that has an assigned session, as a child stays in its
// parent's session; with none, to session 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ProcessEntry;

inline constexpr uint32_t AUDIT_UNSET = 4294967295u;  // no login: session 0, no owner
// The variable in which a started copy finds the session it was started for.
inline constexpr char kAssignedSessionVariable[] = "IVYCLIENTHOST_SESSION";

// The text of /proc/PID/sessionid or /proc/PID/loginuid (a decimal number, maybe with a line
// feed) as a number; nullopt for anything else.
std::optional<uint32_t> ParseAuditNumber(const std::string& text);

// Session id of a process, as described above. This process's own: the session it was
// started for (IVYCLIENTHOST_SESSION), else its audit session. False when the process's
// audit session cannot be read (no such process); *session is then unchanged.
bool ProcessIdToSessionId(uint32_t pid, uint32_t* session);
// The audit session of a process, AUDIT_UNSET (no login) given as session 0. False when it
// cannot be read; *session is then unchanged.
bool ProcessIdToAuditSessionId(uint32_t pid, uint32_t* session);
// The login uid of a process: the owner of its session. False when it cannot be read or the
// process has none (AUDIT_UNSET); *loginUid is then unchanged.
bool ProcessIdToLoginUid(uint32_t pid, uint32_t* loginUid);

// The distinct session ids of all running processes, in order of first appearance
// (processes by ascending pid).
std::vector<uint32_t> EnumerateLogonSessions();

// Records, in this process, that the process `pid` (as it runs now: a later process with the
// same pid does not inherit it) belongs to `session`. Records of ended processes go.
void AssignProcessSession(uint32_t pid, uint32_t session);
// Drops the record of `pid`.
void ForgetProcessSession(uint32_t pid);
// The session this process assigned to `pid`, while that process runs; nullopt for a process
// it started for no session (descendants of one included).
std::optional<uint32_t> AssignedSessionOf(uint32_t pid);
// The live processes this process assigned to `session`.
std::vector<uint32_t> ProcessesAssignedTo(uint32_t session);

// Sets sessionId/hasSessionId and loginUid of every row of a process snapshot (rows sorted by
// pid, with their parents), with the rules above.
void FillSessionIds(std::vector<ProcessEntry>& rows);

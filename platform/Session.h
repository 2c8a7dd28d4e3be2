#pragma once
// Login sessions. A process's session id is the decimal value of XDG_SESSION_ID in its
// environment; a process without one (or with anything but a plain decimal number there)
// belongs to session 0, the session of system services. A process whose environment
// area was overwritten (a sandboxed browser's helpers write their process title there)
// belongs to the session of its nearest ancestor with a readable environment, as a
// child stays in its parent's session.

#include "platform/Thread.h"  // GetCurrentProcessId

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The environment variable that names a process's session.
inline constexpr char kSessionVariableName[] = "XDG_SESSION_ID";

// Session id of a process. The own process reads its live environment (getenv), any
// other /proc/PID/environ. False when that environment cannot be read (no such process,
// no permission); *session is then unchanged.
bool ProcessIdToSessionId(uint32_t pid, uint32_t* session);

// The distinct session ids of all running processes whose environment can be read,
// in order of first appearance (processes by ascending pid).
std::vector<uint32_t> EnumerateLogonSessions();

// The session id an environment block names: `environ` is NUL-separated "NAME=value"
// entries as /proc/PID/environ holds them. 0 when XDG_SESSION_ID is absent, empty, not
// only decimal digits, or above 32 bits. Where it appears twice, the first one counts.
uint32_t SessionIdFromEnvironment(const std::string& environ);

// The session a process's own environment entries ("NAME=value", as GetProcessEnvironment
// gives them) name; nullopt when the entries were overwritten and so name none.
std::optional<uint32_t> SessionIdNamedBy(const std::vector<std::string>& entries);

// True when an environment block holds no "NAME=value" entry at all: the process wrote
// over its environment area, so it no longer tells its session.
bool EnvironmentWasOverwritten(const std::string& environ);

// The session id one XDG_SESSION_ID value names (the same rules, for a single value;
// null counts as absent).
uint32_t SessionIdFromValue(const char* value);

// ---- Sessions from the kernel ----
// A process's audit session id (/proc/PID/sessionid) is set when its login made it (PAM
// writes the login uid, /proc/PID/loginuid) and cannot be changed by its user afterwards.
inline constexpr uint32_t AUDIT_UNSET = 4294967295u;  // no login: session 0, no owner

// The text of /proc/PID/sessionid or /proc/PID/loginuid (a decimal number, maybe with a line
// feed) as a number; nullopt for anything else.
std::optional<uint32_t> ParseAuditNumber(const std::string& text);
// The audit session of a process, AUDIT_UNSET (no login) given as session 0. False when it
// cannot be read; *session is then unchanged.
bool ProcessIdToAuditSessionId(uint32_t pid, uint32_t* session);
// The login uid of a process: the owner of its session. False when it cannot be read or the
// process has none (AUDIT_UNSET); *loginUid is then unchanged.
bool ProcessIdToLoginUid(uint32_t pid, uint32_t* loginUid);

#pragma once
// The session daemon: keeps one "-UserProcess" copy of this program running in every
// interactive session, under the account of the user who owns the session.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsVersion.h"
#include "platform/Process.h"

class Event;

inline constexpr const wchar_t* PROTECTED_DAEMON_PROCESS_MUTEX_NAME = L"ProtectedDaemonProcess_MutexName";
inline constexpr uint32_t DAEMON_ERROR_FILE_NOT_FOUND = 0xE000000F;
inline constexpr uint32_t DAEMON_ERROR_LAUNCH_FAILED = 3;
inline constexpr uint32_t ANY_SESSION = 0xFFFFFFFF;

// One process to keep running.
struct stProtectProcess {
    int32_t bSystemProcess = 0;  // 1: runs as the system account; 0: as the session's user
    uint32_t dwSessionId = 0;
    std::wstring strPath;        // full path of the executable
    std::wstring strParam;       // command-line arguments
    int32_t bCreateAsUser = 0;   // system process in session 0: 1 = as user, 0 = shell launch

    bool operator==(const stProtectProcess& other) const = default;
};

class CDaemonCurrentProcess {
public:
    CDaemonCurrentProcess();
    CDaemonCurrentProcess(const CDaemonCurrentProcess&) = delete;
    CDaemonCurrentProcess& operator=(const CDaemonCurrentProcess&) = delete;
    // Stops both threads.
    virtual ~CDaemonCurrentProcess();

    // Starts the session enumerator and the watchdog; true when already running.
    bool Start();
    // Signals both threads and joins them; nothing when not started.
    void Stop();

    // Appends the record unless an equal one is listed. Always 0.
    int32_t AddProtectProcess(const stProtectProcess& record);
    // Replaces `out` with a copy of the protected list. Always 0.
    int32_t CopyProtectProcess(std::list<stProtectProcess>& out);
    // 0 when started, DAEMON_ERROR_FILE_NOT_FOUND (no log line) when strPath names no
    // file, DAEMON_ERROR_LAUNCH_FAILED when the start failed.
    uint32_t LaunchProcess(const stProtectProcess& record);

    // One pass of each thread body (the threads run these once a second).
    void EnumSessionPass();
    void WatchdogPass();

    bool IsStarted() const { return m_hWatchdogThread.joinable(); }

    // What every user copy launched from now on reads on its standard input (the service's
    // TLS identity); empty: nothing. Set it before Start.
    void SetUserCopyInput(std::string input) { m_userCopyInput = std::move(input); }

private:
    void EnumSessionThreadProcess();
    void DaemonThreadProcess();
    // The session of a user copy has no login process left: the record goes, the copies
    // started for it stop, and the session is not taken up again.
    void EndSessionCopy(const stProtectProcess& record);

    std::thread m_hWatchdogThread;
    std::thread m_hEnumThread;
    std::unique_ptr<Event> m_hStopEvent;
    std::list<stProtectProcess> m_listProtect;
    std::string m_userCopyInput;
    std::mutex m_sessionsLock;                 // guards the two sets below
    std::set<uint32_t> m_endedSessions;        // sessions whose copy was stopped for good
    std::set<uint32_t> m_sessionsWithoutCopy;  // sessions given no copy, each logged once
};

// Terminates every other copy of this installation that does not run as the system account,
// with a log line each: processes running this very executable file in this state root
// (never another installation's copies, nor a program that only shares the name).
void KillAllDaemonProcess();
// A login session: a session id that a login made, and its owner (the login uid).
struct LoginSession {
    uint32_t sessionId = 0;
    uint32_t ownerUid = 0;
    // A process of the session runs as its owner (not only the root process that made the
    // login): the user's own environment can be had.
    bool ownerRuns = false;
};
// The login sessions that have a process in the snapshot, in order of first appearance.
std::vector<LoginSession> ListLoginSessions(const std::vector<ProcessEntry>& snapshot);
// Why a login session gets no user copy, or null when it gets one: its id does not fit a pipe
// frame, or it belongs to root.
const wchar_t* SessionWithoutCopy(const LoginSession& session);
// The distinct session ids of all processes, in order of first appearance.
// 0 on success, -1 when the process list cannot be read or is empty.
int32_t GetSessionList(std::vector<uint32_t>& out);
// True when a process with this exact image path runs in the session, as the system
// account when bSystemProcess is set, under another account otherwise.
bool IsProcessRunning(int32_t bSystemProcess, uint32_t sessionId, const std::wstring& path);
// The same over a snapshot already taken.
bool IsProcessRunning(const std::vector<ProcessEntry>& snapshot, int32_t bSystemProcess, uint32_t sessionId,
                      const std::wstring& path);
// True when the process runs as the system account.
bool IsSystemProcess(uint32_t pid);
// Account name of the process's user ("SYSTEM" for root); empty on any failure.
std::wstring GetProcessUserName(uint32_t pid);
// Starts `path` for a login session: as the session's owner (its login uid's account and
// groups; bWinlogon: as root) with the environment of the session's first process of that
// account that still holds one, in a new process session, told its session and assigned to
// it (platform/Session.h). sessionId ANY_SESSION
// takes the first such process of any session. When bWait, waits for the end and stores
// the exit code in *exitCode (if given).
// `standardInput`, when given and not empty, is what the process reads on its standard input.
bool LaunchAsUser(bool bWinlogon, uint32_t sessionId, const std::wstring& path, const std::wstring& params,
                  bool bWait, uint32_t* exitCode, const std::string* standardInput = nullptr);
// Starts `path` as the current user, in the folder of `path`. When bWait, waits for the
// end (exit code into *exitCode if given). An empty handle on failure.
ProcessHandle ShellLaunch(const std::wstring& path, const std::wstring& params, bool bWait, uint32_t* exitCode,
                          bool bShow);
// True while a process with this id exists and has not ended.
bool IsProcessAlive(uint32_t pid);

// Whether the enumerator gives this session a user copy on this system: every session on
// Windows XP (and XP x64), every session but 0 elsewhere.
bool SessionGetsUserCopy(const OsVersionRecord& version, uint32_t sessionId);

// Splits a command line into arguments: blanks separate, double quotes group, a backslash
// escapes a quote ("a \"b\"" -> a, "b"; 2n backslashes before a quote give n).
std::vector<std::wstring> SplitCommandLineArguments(const std::wstring& commandLine);

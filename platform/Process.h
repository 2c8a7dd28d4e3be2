#pragma once
// Processes: a snapshot of the running processes, account names, starting processes
// under another account, killing and waiting.

#include "platform/ScopedFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One row of a process snapshot.
struct ProcessEntry {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    std::string exeName;    // file name of the executable; empty when it cannot be read
    std::string imagePath;  // full path of the executable; empty when it cannot be read
    bool hasSessionId = false;  // false when the session id could not be read
    uint32_t sessionId = 0;
    std::optional<uint32_t> loginUid;  // the owner of the login that made its session; none without
    uint32_t uid = 0;       // real user id
    uint64_t startTime = 0;  // clock ticks after boot
};

// Every process, sorted by pid, kernel threads and zombies left out, with its session
// (platform/Session.h). nullopt when /proc cannot be read. Children launched by this process
// that have ended are reaped first.
std::optional<std::vector<ProcessEntry>> TakeProcessSnapshot();

// What /proc/PID/stat says about a process.
struct ProcStat {
    uint32_t pid = 0;
    std::string comm;  // the name between the first "(" and the last ")"
    char state = 0;
    uint32_t parentPid = 0;
    uint32_t flags = 0;  // kernel process flags
    uint64_t startTime = 0;  // clock ticks after boot; 0 when the line ends before it
};
// Parses the text of /proc/PID/stat; false when the text is malformed.
bool ParseProcStat(const std::string& text, ProcStat& out);

// The credentials part of /proc/PID/status.
struct ProcCredentials {
    std::string name;
    uint32_t parentPid = 0;
    uint32_t uid = 0;  // real ids
    uint32_t gid = 0;
    std::vector<uint32_t> groups;  // supplementary groups
};
// Parses the text of /proc/PID/status; false when Uid or Gid is missing or malformed.
bool ParseProcStatus(const std::string& text, ProcCredentials& out);

// Splits NUL-separated text (/proc/PID/environ, /proc/PID/cmdline) into its entries;
// empty entries are dropped.
std::vector<std::string> SplitNulSeparated(const std::string& bytes);

// Real uid, gid and groups of a process; nullopt when it is gone or unreadable.
std::optional<ProcCredentials> GetProcessCredentials(uint32_t pid);
// The environment of a process (its /proc/PID/environ); nullopt when it cannot be read.
std::optional<std::vector<std::string>> GetProcessEnvironment(uint32_t pid);
// The environment of this process.
std::vector<std::string> GetCurrentEnvironment();
// True when no entry of an environment is "NAME=value" with a well-formed name: the process
// wrote over its environment area (a sandboxed browser's helpers write their process title
// there).
bool EnvironmentWasOverwritten(const std::vector<std::string>& entries);

// Account name of a user id: "SYSTEM" for uid 0, the passwd name otherwise,
// empty when the uid has no account.
std::string GetAccountName(uint32_t uid);

// What the account database says about a user id: what a login as that user gets.
struct AccountRecord {
    std::string name;  // the passwd name ("root" for uid 0)
    uint32_t uid = 0;
    uint32_t gid = 0;                // primary group
    std::vector<uint32_t> groups;    // every group of the account, the primary one included
    std::string home;
    std::string shell;
};
// nullopt when the uid has no account.
std::optional<AccountRecord> LookUpAccount(uint32_t uid);

// True when `path` names an existing file system object.
bool ExecutableFileExists(const std::string& path);

struct LaunchCredentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> groups;
};

struct LaunchRequest {
    std::string path;               // executable, run as it stands (no search)
    std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `path`)
    std::optional<std::vector<std::string>> environment;  // nullopt: this process's
    std::optional<LaunchCredentials> credentials;         // nullopt: this process's
    bool newSession = false;       // setsid() in the child
    std::string workingDirectory;  // changed in the child only; empty: inherited
    // Bytes the child reads from its standard input (a pipe holding exactly these, closed
    // behind them; at most 64 KiB). nullopt: standard input is /dev/null.
    std::optional<std::string> standardInput;
};

// A started process. Movable, not copyable. Closing (or destroying) a handle of a child
// that is still running leaves the child running; the layer reaps it when it ends.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ~ProcessHandle();

    explicit operator bool() const { return pid != 0; }
    uint32_t Pid() const { return pid; }
    // Waits up to timeoutMs (0xFFFFFFFF: for ever) for the process to end; true when it
    // ended, with its exit code (128 + signal number when a signal ended it).
    bool Wait(uint32_t timeoutMs, uint32_t* exitCode = nullptr);
    void Close();

private:
    friend ProcessHandle StartProcess(const LaunchRequest& request, int* error);
    uint32_t pid = 0;
    ScopedFd pidfd;
    bool reaped = false;
    uint32_t exitStatus = 0;
};

// Starts a process: standard input (unless request.standardInput), output and error on
// /dev/null, no other descriptor
// of this process open in it. An empty handle and errno-style `error` when the
// process could not be started (the exec failure of the child included).
ProcessHandle StartProcess(const LaunchRequest& request, int* error = nullptr);

// SIGKILL; false when the process does not exist or may not be signalled.
bool KillProcess(uint32_t pid);

// True while the process exists and has not ended (a zombie counts as ended).
bool IsProcessAliveById(uint32_t pid);
// Full path of the executable `pid` runs (a replaced or deleted file still by its old path);
// nullopt when it cannot be read.
std::optional<std::string> GetProcessImagePath(uint32_t pid);

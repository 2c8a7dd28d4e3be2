#include "IVYClientHost/DaemonCurrentProcess.h"

#include <algorithm>
#include <exception>

#include "foundation/DebugLog.h"
#include "foundation/Locks.h"
#include "foundation/TextHelpers.h"
#include "ipc/PipeProtocol.h"
#include "platform/Event.h"
#include "platform/LocalPipe.h"
#include "platform/OsName.h"
#include "platform/Paths.h"
#include "platform/Session.h"
#include "platform/Thread.h"

namespace {

constexpr const wchar_t* kSource = L"DaemonCurrentProcess";
constexpr const wchar_t* kUserProcessParam = L"-UserProcess";
constexpr const char* kStateRootVariable = "IVYCLIENTHOST_ROOT";

std::wstring OwnExecutablePath() { return Utf8ToWide(GetExecutablePath().c_str()); }

void LogLaunchFailure(int32_t line, const std::wstring& path)
{
    WriteLog(LogSite{LOG_ERROR, kSource, L"CDaemonCurrentProcess::LaunchProcess", line},
             L"保护进程启动进程【%ls】失败", path.c_str());
}

// The program and its arguments as an argument vector: `path` runs with `params` split
// into arguments; without a path, the first argument is the program.
bool BuildArgumentVector(const std::wstring& path, const std::wstring& params, std::string& program,
                         std::vector<std::string>& args)
{
    std::vector<std::wstring> words = SplitCommandLineArguments(params);
    std::wstring programWide = path;
    if (programWide.empty()) {
        if (words.empty())
            return false;
        programWide = words.front();
        words.erase(words.begin());
    }
    program = WideToUtf8(programWide);
    args.clear();
    for (const std::wstring& word : words)
        args.push_back(WideToUtf8(word));
    return !program.empty();
}

// Sets NAME=value in an environment block: the first entry of that name takes the value,
// later ones go.
void SetEnvironmentVariable(std::vector<std::string>& environment, const std::string& name, const std::string& value)
{
    const std::string prefix = name + "=";
    auto isEntry = [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; };
    auto first = std::find_if(environment.begin(), environment.end(), isEntry);
    if (first == environment.end()) {
        environment.push_back(prefix + value);
        return;
    }
    *first = prefix + value;
    environment.erase(std::remove_if(first + 1, environment.end(), isEntry), environment.end());
}

// A launched copy must talk to this process's state root, whatever the source
// environment says.
void CarryStateRoot(std::vector<std::string>& environment)
{
    const std::string root = GetStateRoot();
    if (root != "/")
        SetEnvironmentVariable(environment, kStateRootVariable, root);
}

// Who a launched process runs as, in which session, with which environment.
struct LaunchSource {
    uint32_t sessionId = 0;
    LaunchCredentials credentials;
    std::vector<std::string> environment;
};

// The environment a login as `account` starts from, for a copy whose session's processes
// all wrote over their environment (or could not be read).
std::vector<std::string> BareEnvironment(const AccountRecord& account)
{
    return {"HOME=" + account.home, "USER=" + account.name, "LOGNAME=" + account.name,
            "SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell),
            "PATH=/usr/local/bin:/usr/bin:/bin"};
}

// The environment of the first process (by pid) of `uid` in the session that still holds
// one: a process counts in a session through its ancestors when it wrote over its
// environment area (a browser's sandboxed helpers do), and pids wrap, so the lowest pid may
// well be such a helper.
std::optional<std::vector<std::string>> SessionEnvironment(const std::vector<ProcessEntry>& snapshot,
                                                           uint32_t sessionId, uint32_t uid)
{
    for (const ProcessEntry& process : snapshot) {
        if (!process.hasSessionId || process.sessionId != sessionId || process.uid != uid)
            continue;
        std::optional<std::vector<std::string>> environment = GetProcessEnvironment(process.pid);
        if (environment && !EnvironmentWasOverwritten(*environment))
            return environment;
    }
    return std::nullopt;
}

// The owner of a login session: the login uid of its processes (nullopt: no process of the
// session came from a login). sessionId ANY_SESSION: the first login session's.
std::optional<std::pair<uint32_t, uint32_t>> SessionOwner(const std::vector<ProcessEntry>& snapshot,
                                                          uint32_t sessionId)
{
    for (const ProcessEntry& process : snapshot) {
        if (!process.loginUid || !process.hasSessionId || process.sessionId == 0)
            continue;
        if (sessionId == ANY_SESSION || process.sessionId == sessionId)
            return std::make_pair(process.sessionId, *process.loginUid);
    }
    return std::nullopt;
}

// The user copy of a session runs as the session's owner: the account of its login uid,
// with that account's groups; the system process of a session (systemAccount) as root.
std::optional<LaunchSource> FindLaunchSource(const std::vector<ProcessEntry>& snapshot, bool systemAccount,
                                             uint32_t sessionId)
{
    LaunchSource found;
    uint32_t uid = 0;
    if (systemAccount) {
        const auto root = std::find_if(snapshot.begin(), snapshot.end(), [&](const ProcessEntry& process) {
            return process.uid == 0 && process.hasSessionId &&
                   (sessionId == ANY_SESSION || process.sessionId == sessionId);
        });
        if (root == snapshot.end())
            return std::nullopt;
        found.sessionId = root->sessionId;
    } else {
        const std::optional<std::pair<uint32_t, uint32_t>> owner = SessionOwner(snapshot, sessionId);
        if (!owner || owner->second == 0)
            return std::nullopt;
        found.sessionId = owner->first;
        uid = owner->second;
    }
    const std::optional<AccountRecord> account = LookUpAccount(uid);
    if (!account)
        return std::nullopt;
    found.credentials = LaunchCredentials{account->uid, account->gid, account->groups};
    found.environment = SessionEnvironment(snapshot, found.sessionId, uid).value_or(BareEnvironment(*account));
    return found;
}

// Adds `session` to a set that never holds more than `limit` ids: when it is full, all are
// forgotten (an ended session is not listed again anyway, since the kernel never gives an id
// twice; a session without a copy is logged once more). True when it was not there yet.
bool Remember(std::set<uint32_t>& sessions, uint32_t session, size_t limit = 4096)
{
    if (sessions.size() >= limit)
        sessions.clear();
    return sessions.insert(session).second;
}

}  // namespace

bool SessionGetsUserCopy(const OsVersionRecord& version, uint32_t sessionId)
{
    std::wstring shortName;  // always lower case
    if (GetShortOSName(version, shortName) && shortName == L"windows xp")
        return true;
    if (IsWindowsXP64(version))
        return true;
    return sessionId != 0;
}

CDaemonCurrentProcess::CDaemonCurrentProcess() = default;

CDaemonCurrentProcess::~CDaemonCurrentProcess() { Stop(); }

bool CDaemonCurrentProcess::Start()
{
    if (m_hWatchdogThread.joinable() || m_hEnumThread.joinable())
        return true;
    try {
        m_hStopEvent = std::make_unique<Event>(true, false);
    } catch (const std::exception&) {
        return false;
    }
    try {
        m_hWatchdogThread = std::thread(&CDaemonCurrentProcess::DaemonThreadProcess, this);
    } catch (const std::exception&) {
        Stop();
        return true;
    }
    try {
        m_hEnumThread = std::thread(&CDaemonCurrentProcess::EnumSessionThreadProcess, this);
    } catch (const std::exception&) {
        Stop();
    }
    return true;
}

void CDaemonCurrentProcess::Stop()
{
    if (!m_hWatchdogThread.joinable() && !m_hEnumThread.joinable())
        return;
    m_hStopEvent->Set();
    // The passes wait on the stop event between rounds and never block for long, so a
    // join ends within one pass.
    if (m_hWatchdogThread.joinable())
        m_hWatchdogThread.join();
    if (m_hEnumThread.joinable())
        m_hEnumThread.join();
    m_hStopEvent.reset();
}

int32_t CDaemonCurrentProcess::AddProtectProcess(const stProtectProcess& record)
{
    try {
        CCusMutex lock(PROTECTED_DAEMON_PROCESS_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
        if (!lock.Held())
            return 0;  // logged; the next pass adds it
        if (std::find(m_listProtect.begin(), m_listProtect.end(), record) == m_listProtect.end())
            m_listProtect.push_back(record);
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, L"CDaemonCurrentProcess::AddProtectProcess", 145}, L"添加保护进程失败");
    }
    return 0;
}

int32_t CDaemonCurrentProcess::CopyProtectProcess(std::list<stProtectProcess>& out)
{
    try {
        CCusMutex lock(PROTECTED_DAEMON_PROCESS_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
        out.clear();
        if (!lock.Held())
            return 0;  // logged; this pass watches nothing
        out.insert(out.end(), m_listProtect.begin(), m_listProtect.end());
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, L"CDaemonCurrentProcess::CopyProtectProcess", 324}, L"复制保护进程失败");
    }
    return 0;
}

uint32_t CDaemonCurrentProcess::LaunchProcess(const stProtectProcess& record)
{
    if (!ExecutableFileExists(WideToUtf8(record.strPath)))
        return DAEMON_ERROR_FILE_NOT_FOUND;
    if (record.bSystemProcess) {
        if (record.dwSessionId != 0 || record.bCreateAsUser) {
            if (LaunchAsUser(true, record.dwSessionId, record.strPath, record.strParam, false, nullptr))
                return 0;
            LogLaunchFailure(296, record.strPath);
            return DAEMON_ERROR_LAUNCH_FAILED;
        }
        ProcessHandle handle = ShellLaunch(record.strPath, record.strParam, false, nullptr, false);
        if (handle) {
            handle.Close();
            return 0;
        }
        LogLaunchFailure(287, record.strPath);
        return DAEMON_ERROR_LAUNCH_FAILED;
    }
    if (LaunchAsUser(false, record.dwSessionId, record.strPath, record.strParam, false, nullptr, &m_userCopyInput))
        return 0;
    LogLaunchFailure(306, record.strPath);
    return DAEMON_ERROR_LAUNCH_FAILED;
}

void CDaemonCurrentProcess::EnumSessionPass()
{
    const auto snapshot = TakeProcessSnapshot();
    if (!snapshot || snapshot->empty()) {
        WriteLog(LogSite{LOG_WARNING, kSource, L"CDaemonCurrentProcess::EnumSessionThreadProcess", 214},
                 L"获取系统会话ID列表失败。");
        return;
    }
    const std::wstring ownPath = OwnExecutablePath();
    for (const LoginSession& session : ListLoginSessions(*snapshot)) {
        if (!SessionGetsUserCopy(GetRunningOsVersion(), session.sessionId))
            continue;
        // Until the user's first process runs, only the login's root process is there: the
        // copy waits for the user's environment.
        if (!session.ownerRuns && session.ownerUid != 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_sessionsLock);
            if (m_endedSessions.contains(session.sessionId))
                continue;  // the kernel never gives an ended session's id again
            if (const wchar_t* reason = SessionWithoutCopy(session)) {
                if (Remember(m_sessionsWithoutCopy, session.sessionId))
                    WriteLog(LogSite{LOG_WARNING, kSource, L"CDaemonCurrentProcess::EnumSessionThreadProcess",
                                     __LINE__},
                             L"会话 %u（登录用户 uid %u）不启动用户副本：%ls", session.sessionId, session.ownerUid,
                             reason);
                continue;
            }
        }
        stProtectProcess record;
        record.bSystemProcess = 0;
        record.dwSessionId = session.sessionId;
        record.strPath = ownPath;
        record.strParam = kUserProcessParam;
        record.bCreateAsUser = 0;
        AddProtectProcess(record);
    }
}

void CDaemonCurrentProcess::WatchdogPass()
{
    std::list<stProtectProcess> protectedProcesses;
    CopyProtectProcess(protectedProcesses);
    if (protectedProcesses.empty())
        return;
    // One look at the process table serves every record of the pass.
    const auto snapshot = TakeProcessSnapshot();
    if (!snapshot)
        return;
    const std::vector<LoginSession> sessions = ListLoginSessions(*snapshot);
    for (const stProtectProcess& record : protectedProcesses) {
        const bool sessionEnded =
            !record.bSystemProcess && record.dwSessionId != 0 &&
            std::none_of(sessions.begin(), sessions.end(),
                         [&](const LoginSession& session) { return session.sessionId == record.dwSessionId; });
        if (sessionEnded)
            EndSessionCopy(record);
        else if (!IsProcessRunning(*snapshot, record.bSystemProcess, record.dwSessionId, record.strPath))
            LaunchProcess(record);
    }
}

void CDaemonCurrentProcess::EndSessionCopy(const stProtectProcess& record)
{
    {
        CCusMutex lock(PROTECTED_DAEMON_PROCESS_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
        if (!lock.Held())
            return;  // logged; the next pass ends it
        m_listProtect.remove(record);
    }
    {
        std::lock_guard<std::mutex> lock(m_sessionsLock);
        Remember(m_endedSessions, record.dwSessionId);
    }
    uint32_t stopped = 0;
    for (uint32_t pid : ProcessesAssignedTo(record.dwSessionId)) {
        if (KillProcess(pid))
            ++stopped;
        ForgetProcessSession(pid);
    }
    WriteLog(LogSite{LOG_INFO, kSource, L"CDaemonCurrentProcess::DaemonThreadProcess", __LINE__},
             L"会话 %u 已没有登录进程，停止它的 %u 个用户副本，不再启动。", record.dwSessionId, stopped);
}

void CDaemonCurrentProcess::EnumSessionThreadProcess()
{
    while (m_hStopEvent->Wait(1000) != WAIT_OBJECT_0) {
        try {
            EnumSessionPass();
        } catch (const std::exception&) {
            WriteLog(LogSite{LOG_WARNING, kSource, L"CDaemonCurrentProcess::EnumSessionThreadProcess", 214},
                     L"获取系统会话ID列表失败。");
        }
    }
}

void CDaemonCurrentProcess::DaemonThreadProcess()
{
    while (m_hStopEvent->Wait(1000) != WAIT_OBJECT_0) {
        try {
            WatchdogPass();
        } catch (...) {
            WriteLog(LogSite{LOG_ERROR, kSource, L"CDaemonCurrentProcess::DaemonThreadProcess", 262},
                     L"保护进程出现异常");
        }
    }
}

void KillAllDaemonProcess()
{
    const auto snapshot = TakeProcessSnapshot();
    if (!snapshot)
        return;
    const std::string ownPath = GetExecutablePath();
    if (ownPath.empty())
        return;
    const std::string ownRoot = GetStateRoot();
    const uint32_t ownPid = GetCurrentProcessId();
    for (const ProcessEntry& process : *snapshot) {
        if (process.pid == ownPid || process.imagePath != ownPath || process.uid == 0)
            continue;
        // Another installation's copies run the same program in a state root of their own.
        const auto environment = GetProcessEnvironment(process.pid);
        if (!environment || StateRootOfEnvironment(*environment) != ownRoot)
            continue;
        const std::wstring user = Utf8ToWide(GetAccountName(process.uid).c_str());
        WriteLog(LogSite{LOG_INFO, L"IVYClientHost", L"KillAllDaemonProcess", 140},
                 L"Kill DaemonProcess UserName is %ls", user.c_str());
        KillProcess(process.pid);
    }
}

std::vector<LoginSession> ListLoginSessions(const std::vector<ProcessEntry>& snapshot)
{
    std::vector<LoginSession> sessions;
    for (const ProcessEntry& process : snapshot) {
        if (!process.loginUid || !process.hasSessionId || process.sessionId == 0)
            continue;
        auto listed = std::find_if(sessions.begin(), sessions.end(), [&](const LoginSession& session) {
            return session.sessionId == process.sessionId;
        });
        if (listed == sessions.end())
            listed = sessions.insert(sessions.end(), LoginSession{process.sessionId, *process.loginUid, false});
        if (process.uid == listed->ownerUid)
            listed->ownerRuns = true;
    }
    return sessions;
}

const wchar_t* SessionWithoutCopy(const LoginSession& session)
{
    // Pipe frames and endpoint names carry a session in 16 bits; a longer id would be cut
    // to another session's, whose user would then talk to this one's copy.
    if (session.sessionId > PIPE_MAX_SESSION_ID)
        return L"会话号超出管道帧的 16 位会话字段";
    if (session.ownerUid == 0)
        return L"会话属于 root，用户副本不以 root 身份为网页服务";
    return nullptr;
}

int32_t GetSessionList(std::vector<uint32_t>& out)
{
    out.clear();
    const auto snapshot = TakeProcessSnapshot();
    if (!snapshot)
        return -1;
    for (const ProcessEntry& process : *snapshot) {
        if (process.hasSessionId && std::find(out.begin(), out.end(), process.sessionId) == out.end())
            out.push_back(process.sessionId);
    }
    return snapshot->empty() ? -1 : 0;
}

bool IsProcessRunning(int32_t bSystemProcess, uint32_t sessionId, const std::wstring& path)
{
    const auto snapshot = TakeProcessSnapshot();
    return snapshot && IsProcessRunning(*snapshot, bSystemProcess, sessionId, path);
}

bool IsProcessRunning(const std::vector<ProcessEntry>& snapshot, int32_t bSystemProcess, uint32_t sessionId,
                      const std::wstring& path)
{
    const std::string wanted = WideToUtf8(path);
    if (wanted.empty())
        return false;
    for (const ProcessEntry& process : snapshot) {
        if (process.imagePath != wanted || !process.hasSessionId || process.sessionId != sessionId)
            continue;
        const int32_t system = process.uid == 0 ? 1 : 0;
        if (system == bSystemProcess)
            return true;
    }
    return false;
}

bool IsSystemProcess(uint32_t pid)
{
    const auto credentials = GetProcessCredentials(pid);
    return credentials && credentials->uid == 0;
}

std::wstring GetProcessUserName(uint32_t pid)
{
    const auto credentials = GetProcessCredentials(pid);
    if (!credentials)
        return std::wstring();
    return Utf8ToWide(GetAccountName(credentials->uid).c_str());
}

bool LaunchAsUser(bool bWinlogon, uint32_t sessionId, const std::wstring& path, const std::wstring& params,
                  bool bWait, uint32_t* exitCode, const std::string* standardInput)
{
    const auto snapshot = TakeProcessSnapshot();
    if (!snapshot)
        return false;
    std::optional<LaunchSource> source = FindLaunchSource(*snapshot, bWinlogon, sessionId);
    if (!source)
        return false;

    LaunchRequest request;
    if (!BuildArgumentVector(path, params, request.path, request.args))
        return false;
    // The copy learns its session from its starter (it has no login of its own) and talks
    // to this process's state root, whatever its source's environment held.
    request.environment = std::move(source->environment);
    SetEnvironmentVariable(*request.environment, kAssignedSessionVariable, std::to_string(source->sessionId));
    CarryStateRoot(*request.environment);
    request.credentials = source->credentials;
    request.newSession = true;
    if (standardInput != nullptr && !standardInput->empty())
        request.standardInput = *standardInput;

    if (!bWinlogon)
        PreparePipeSessionFolder(source->sessionId, source->credentials.uid, source->credentials.gid);

    ProcessHandle process = StartProcess(request);
    if (!process)
        return false;
    AssignProcessSession(process.Pid(), source->sessionId);
    if (bWait) {
        uint32_t code = 0;
        if (process.Wait(INFINITE, &code) && exitCode)
            *exitCode = code;
    }
    return true;
}

ProcessHandle ShellLaunch(const std::wstring& path, const std::wstring& params, bool bWait, uint32_t* exitCode,
                          bool /*bShow: there is no window system to show a window on*/)
{
    LaunchRequest request;
    if (!BuildArgumentVector(path, params, request.path, request.args))
        return ProcessHandle();
    const size_t slash = request.path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        request.workingDirectory = request.path.substr(0, slash);
    ProcessHandle process = StartProcess(request);
    if (process && bWait) {
        uint32_t code = 0;
        if (process.Wait(INFINITE, &code) && exitCode)
            *exitCode = code;
    }
    return process;
}

bool IsProcessAlive(uint32_t pid) { return IsProcessAliveById(pid); }

std::vector<std::wstring> SplitCommandLineArguments(const std::wstring& commandLine)
{
    std::vector<std::wstring> args;
    std::wstring current;
    bool inArgument = false;
    bool quoted = false;
    size_t i = 0;
    while (i < commandLine.size()) {
        const wchar_t c = commandLine[i];
        if (c == L'\\') {
            size_t backslashes = 0;
            while (i < commandLine.size() && commandLine[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            inArgument = true;
            if (i < commandLine.size() && commandLine[i] == L'"') {
                current.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    current += L'"';
                    ++i;
                }
            } else {
                current.append(backslashes, L'\\');
            }
            continue;
        }
        if (c == L'"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == L' ' || c == L'\t')) {
            if (inArgument)
                args.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
        ++i;
    }
    if (inArgument)
        args.push_back(current);
    return args;
}

// The session daemon and its process functions against real processes. Tests that start
// processes under another user (uid 65534) skip themselves when not run as root.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "IVYClientHost/DaemonCurrentProcess.h"
#include "foundation/TextHelpers.h"
#include "platform/Paths.h"
#include "platform/Session.h"
#include "tests/daemon/DaemonTestSupport.h"

namespace {

using namespace daemontest;

std::wstring Wide(const std::string& text) { return Utf8ToWide(text.c_str()); }

// A process started directly by this test, in no login session. Killed at the end.
class StartedProcess {
public:
    StartedProcess(uint32_t uid, std::vector<std::string> environment, const std::string& program,
                   std::vector<std::string> args)
    {
        LaunchRequest request;
        request.path = program;
        request.args = std::move(args);
        request.environment = environment;
        if (uid != getuid())
            request.credentials = LaunchCredentials{uid, uid, {}};
        handle = StartProcess(request);
        this->environment = std::move(environment);
    }
    ~StartedProcess()
    {
        if (handle && KillProcess(handle.Pid()))
            handle.Wait(5000);
    }
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    ProcessHandle handle;
    std::vector<std::string> environment;
};

// A process of a login session: its user's (or, as root, its system process), started by the
// session with exactly `environment`. It goes with the session.
struct SessionProcess {
    SessionProcess(Login& session, uint32_t uid, std::vector<std::string> environment = {},
                   const std::string& program = "/bin/sleep", std::vector<std::string> args = {"60"})
        : environment(std::move(environment))
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t started = session.Start(argv, this->environment, uid);
        pid = started > 0 ? static_cast<uint32_t>(started) : 0;
    }
    uint32_t pid = 0;
    std::vector<std::string> environment;
};

// What a copy of a session whose processes offer no environment starts from.
std::vector<std::string> BareEnvironmentOf(uint32_t uid)
{
    const passwd* entry = getpwuid(uid);
    if (!entry)
        return {};
    return {std::string("HOME=") + entry->pw_dir, std::string("USER=") + entry->pw_name,
            std::string("LOGNAME=") + entry->pw_name, std::string("SHELL=") + entry->pw_shell,
            "PATH=/usr/local/bin:/usr/bin:/bin"};
}

std::string SessionVariable(uint32_t session)
{
    return std::string(kAssignedSessionVariable) + "=" + std::to_string(session);
}

// A login of uid 65534 with its user's process, one of root's, one with only its login's
// own root process so far, and a process of uid 65534 with no login whose environment claims
// a session.
struct SessionsOfEveryKind {
    Login login{kNobody};
    Login rootLogin{0};
    Login justLoggedIn{kNobody};
    SessionProcess user{login, kNobody};
    SessionProcess rootUser{rootLogin, 0};
    uint32_t claimed = SessionWithoutProcesses(1);
    StartedProcess claimer{kNobody, {"XDG_SESSION_ID=" + std::to_string(claimed), SessionVariable(claimed)},
                           "/bin/sleep", {"60"}};

    bool AllThere() const
    {
        return login.Made() && rootLogin.Made() && justLoggedIn.Made() && user.pid && rootUser.pid && claimer.handle;
    }
};

void KillCopies(uint32_t session, const std::string& path)
{
    for (const ProcessEntry& row : CopiesIn(session, path))
        KillProcess(row.pid);
    WaitUntil([&] { return CopiesIn(session, path).empty(); });
}

std::string PipeSessionFolder(uint32_t session)
{
    return StatePath("run/IVYClientHost/pipe/" + std::to_string(session));
}

// The debug log of a program copied to `program` (UTF-16LE beside it), as text.
std::wstring LogOf(const std::string& program)
{
    const std::string bytes = ReadText(program + ".log");
    return Utf16LEToWide(bytes.data(), bytes.size());
}

// A copy of the helper under a name no other process on the machine has, so that
// KillAllDaemonProcess run by it can only hit processes of this test.
std::string UniqueHelperCopy(const TempDir& dir, const std::string& stem)
{
    const std::string path = dir.File(stem + std::to_string(getpid()));
    std::filesystem::copy_file(HelperPath(), path);
    chmod(path.c_str(), 0755);
    return path;
}

uint32_t RunToEnd(const std::string& program, std::vector<std::string> args)
{
    LaunchRequest request;
    request.path = program;
    request.args = std::move(args);
    ProcessHandle process = StartProcess(request);
    uint32_t code = 0xFFFFFFFF;
    if (process)
        process.Wait(30000, &code);
    return code;
}

TEST(DaemonProcesses, SessionListRunningChecksAndUserNames)
{
    Login userLogin(kNobody);
    Login systemLogin(kNobody);
    if (!userLogin.Made() || !systemLogin.Made())
        GTEST_SKIP() << "making login sessions needs root";
    const uint32_t userSession = userLogin.Id();
    const uint32_t systemSession = systemLogin.Id();
    SessionProcess user(userLogin, kNobody, {}, HelperPath(), {"sleep", "60"});
    SessionProcess system(systemLogin, 0, {}, HelperPath(), {"sleep", "60"});
    ASSERT_NE(user.pid, 0u);
    ASSERT_NE(system.pid, 0u);

    std::vector<uint32_t> sessions{12345678};
    ASSERT_EQ(GetSessionList(sessions), 0);
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), userSession), 1);
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), systemSession), 1);
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), 12345678u), 0);
    std::vector<uint32_t> sorted = sessions;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());

    const std::wstring helper = Wide(HelperPath());
    EXPECT_TRUE(IsProcessRunning(0, userSession, helper));
    EXPECT_FALSE(IsProcessRunning(1, userSession, helper));
    EXPECT_TRUE(IsProcessRunning(1, systemSession, helper));
    EXPECT_FALSE(IsProcessRunning(0, systemSession, helper));
    EXPECT_EQ(GetProcessUserName(user.pid), Wide(NobodyName()));
    EXPECT_FALSE(IsSystemProcess(user.pid));
    EXPECT_EQ(GetProcessUserName(system.pid), L"SYSTEM");
    EXPECT_TRUE(IsSystemProcess(system.pid));
    EXPECT_FALSE(IsProcessRunning(0, SessionWithoutProcesses(3), helper));
    EXPECT_FALSE(IsProcessRunning(0, userSession, helper + L"x"));
    EXPECT_FALSE(IsProcessRunning(0, userSession, L""));
    EXPECT_TRUE(IsProcessAlive(user.pid));

    ASSERT_TRUE(KillProcess(user.pid));
    ASSERT_TRUE(WaitUntil([&] { return !IsProcessAlive(user.pid); }));
    EXPECT_EQ(GetProcessUserName(user.pid), L"");
    EXPECT_FALSE(IsSystemProcess(user.pid));
}

// Login sessions are what the kernel says: a process's environment naming a session makes
// none, a session of root gets no copy, and one whose id a pipe frame cannot carry neither.
TEST(DaemonProcesses, LoginSessionsComeFromTheKernelNotTheEnvironment)
{
    SessionsOfEveryKind kinds;
    if (!kinds.login.Made())
        GTEST_SKIP() << "making login sessions needs root";
    ASSERT_TRUE(kinds.AllThere());

    const auto snapshot = TakeProcessSnapshot();
    ASSERT_TRUE(snapshot);
    const std::vector<LoginSession> listed = ListLoginSessions(*snapshot);
    auto find = [&](uint32_t id) {
        return std::find_if(listed.begin(), listed.end(), [&](const LoginSession& s) { return s.sessionId == id; });
    };
    ASSERT_NE(find(kinds.login.Id()), listed.end());
    EXPECT_EQ(find(kinds.login.Id())->ownerUid, kNobody);
    EXPECT_TRUE(find(kinds.login.Id())->ownerRuns);
    ASSERT_NE(find(kinds.justLoggedIn.Id()), listed.end());
    EXPECT_FALSE(find(kinds.justLoggedIn.Id())->ownerRuns);
    ASSERT_NE(find(kinds.rootLogin.Id()), listed.end());
    EXPECT_EQ(find(kinds.rootLogin.Id())->ownerUid, 0u);
    EXPECT_EQ(find(kinds.claimed), listed.end());
    EXPECT_EQ(find(0), listed.end()) << "session 0 is nobody's login";

    struct Case {
        const char* name;
        LoginSession session;
        bool getsCopy;
    };
    const Case cases[] = {
        {"a user's session", {kinds.login.Id(), kNobody}, true},
        {"the largest id a frame carries", {0xFFFE, kNobody}, true},
        {"the id that means every session", {0xFFFF, kNobody}, false},
        {"an id beyond 16 bits", {0x10001, kNobody}, false},
        {"root's session", {kinds.rootLogin.Id(), 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionWithoutCopy(c.session) == nullptr, c.getsCopy) << c.name;

    // Nobody to start a copy for: the claimer has no login, root gets no user copy.
    uint32_t code = 0;
    EXPECT_FALSE(LaunchAsUser(false, kinds.claimed, Wide(HelperPath()), L"sleep 0", true, &code));
    EXPECT_FALSE(LaunchAsUser(false, kinds.rootLogin.Id(), Wide(HelperPath()), L"sleep 0", true, &code));
}

TEST(DaemonProcesses, LaunchAsUserTakesTheSessionOwnersIdentityAndEnvironment)
{
    TempDir dir;
    const std::string root = GetStateRoot();
    Login login(kNobody);
    Login bareLogin(kNobody);
    if (!login.Made() || !bareLogin.Made())
        GTEST_SKIP() << "making login sessions needs root";
    const uint32_t session = login.Id();
    SessionProcess user(login, kNobody, {"IVYCLIENTHOST_ROOT=" + root, "LANG=C.UTF-8", "HOME=/nonexistent"});
    // The owner switched to another account in this session (su): the copy is still the owner's.
    SessionProcess otherAccount(bareLogin, 1, {"SHELL=/bin/sh"});
    ASSERT_NE(user.pid, 0u);
    ASSERT_NE(otherAccount.pid, 0u);

    // A path and an argument with blanks: passed as arguments, never re-parsed.
    const std::string dumpFile = dir.File("dump of session");
    uint32_t code = 0;
    ASSERT_TRUE(LaunchAsUser(false, session, Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), true, &code));
    EXPECT_EQ(code, 7u);
    Dump dump = ReadDump(dumpFile);
    ASSERT_TRUE(dump.complete);
    EXPECT_EQ(dump.values["uid"], "65534");
    EXPECT_EQ(dump.values["gid"], std::to_string(getpwuid(kNobody)->pw_gid));
    EXPECT_EQ(dump.values["sid"], dump.values["pid"]);
    std::vector<std::string> expected = user.environment;
    expected.push_back(SessionVariable(session));
    EXPECT_EQ(dump.environment, expected);
    EXPECT_EQ(dump.fds, (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));

    struct stat folder {};
    ASSERT_EQ(stat(PipeSessionFolder(session).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, kNobody);

    // The session's owner has no process of its own: its account, from a bare environment.
    ASSERT_TRUE(LaunchAsUser(false, bareLogin.Id(), Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), true,
                             &code));
    dump = ReadDump(dumpFile);
    EXPECT_EQ(dump.values["uid"], "65534");
    expected = BareEnvironmentOf(kNobody);
    expected.push_back(SessionVariable(bareLogin.Id()));
    if (root != "/")
        expected.push_back("IVYCLIENTHOST_ROOT=" + root);
    EXPECT_EQ(dump.environment, expected);

    // No process in the session: nothing to start for.
    EXPECT_FALSE(LaunchAsUser(false, SessionWithoutProcesses(3), Wide(HelperPath()), Wide("dump " + dumpFile), true,
                              &code));
    // The session's system process.
    SessionProcess system(login, 0);
    std::remove(dumpFile.c_str());
    ASSERT_TRUE(LaunchAsUser(true, session, Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), true, &code));
    EXPECT_EQ(ReadDump(dumpFile).values["uid"], "0");
    // A program that cannot start.
    EXPECT_FALSE(LaunchAsUser(false, session, Wide(dir.File("missing")), L"", true, &code));
}

// Pids wrap, so the first process of a session may be a browser's helper that wrote over
// its environment area. A copy must not start from its environment.
TEST(DaemonProcesses, LaunchAsUserNeverStartsACopyFromAnOverwrittenEnvironment)
{
    TempDir dir;
    const std::string root = GetStateRoot();
    Login login(kNobody);
    if (!login.Made())
        GTEST_SKIP() << "making login sessions needs root";
    const uint32_t session = login.Id();
    SessionProcess system(login, 0, {"ONLY_THE_SYSTEM_PROCESS=1"}, HelperPath(),
                          {"scrubbed-child", std::to_string(kNobody)});
    ASSERT_NE(system.pid, 0u);
    uint32_t helper = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const auto snapshot = TakeProcessSnapshot();
        for (const ProcessEntry& row : snapshot ? *snapshot : std::vector<ProcessEntry>{}) {
            const auto environment = GetProcessEnvironment(row.pid);
            if (row.parentPid == system.pid && row.uid == kNobody && environment && environment->size() == 1 &&
                (*environment)[0] == "helper --type=sandboxed")
                helper = row.pid;
        }
        return helper != 0;
    }));
    uint32_t helperSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(helper, &helperSession));
    ASSERT_EQ(helperSession, session);

    // The helper is the owner's only process: the owner's account, a bare environment.
    const std::string dumpFile = dir.File("dump");
    uint32_t code = 0;
    ASSERT_TRUE(LaunchAsUser(false, session, Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), true, &code));
    Dump dump = ReadDump(dumpFile);
    ASSERT_TRUE(dump.complete);
    EXPECT_EQ(dump.values["uid"], "65534");
    std::vector<std::string> expected = BareEnvironmentOf(kNobody);
    expected.push_back(SessionVariable(session));
    if (root != "/")
        expected.push_back("IVYCLIENTHOST_ROOT=" + root);
    EXPECT_EQ(dump.environment, expected);

    // A user process started after it (a higher pid, unless pids wrapped just now): the
    // copy takes that one's environment.
    SessionProcess user(login, kNobody, {"LANG=C.UTF-8", "HOME=/nonexistent"});
    ASSERT_NE(user.pid, 0u);
    std::remove(dumpFile.c_str());
    ASSERT_TRUE(LaunchAsUser(false, session, Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), true, &code));
    dump = ReadDump(dumpFile);
    expected = user.environment;
    expected.push_back(SessionVariable(session));
    if (root != "/")
        expected.push_back("IVYCLIENTHOST_ROOT=" + root);
    EXPECT_EQ(dump.environment, expected);
}

TEST(DaemonProcesses, ShellLaunchRunsInTheProgramsFolderAsTheCurrentUser)
{
    TempDir dir;
    const std::string dumpFile = dir.File("shell dump");
    char before[4096];
    ASSERT_TRUE(getcwd(before, sizeof before));
    uint32_t code = 0;
    ProcessHandle process = ShellLaunch(Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), true, &code, false);
    ASSERT_TRUE(process);
    EXPECT_EQ(code, 7u);
    const Dump dump = ReadDump(dumpFile);
    ASSERT_TRUE(dump.complete);
    EXPECT_EQ(dump.values.at("cwd"), std::filesystem::path(HelperPath()).parent_path().string());
    EXPECT_EQ(dump.values.at("uid"), std::to_string(getuid()));
    char after[4096];
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);

    ProcessHandle running = ShellLaunch(Wide(HelperPath()), L"sleep 0", false, nullptr, true);
    ASSERT_TRUE(running);
    EXPECT_TRUE(running.Wait(10000, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(ShellLaunch(Wide(dir.File("missing")), L"", true, &code, false));
}

TEST(DaemonProcesses, LaunchProcessResults)
{
    TempDir dir;
    CDaemonCurrentProcess daemon;
    EXPECT_EQ(daemon.LaunchProcess({0, SessionWithoutProcesses(1), Wide(dir.File("deleted")), L"-UserProcess", 0}),
              DAEMON_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(daemon.LaunchProcess({1, 0, Wide(dir.File("deleted")), L"", 0}), DAEMON_ERROR_FILE_NOT_FOUND);
    // Nobody in the session to start the user's copy for.
    EXPECT_EQ(daemon.LaunchProcess({0, SessionWithoutProcesses(2), Wide(HelperPath()), L"-UserProcess", 0}),
              DAEMON_ERROR_LAUNCH_FAILED);

    // A system process in session 0 is shell-launched as this process's user.
    const std::string dumpFile = dir.File("system dump");
    EXPECT_EQ(daemon.LaunchProcess({1, 0, Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), 0}), 0u);
    ASSERT_TRUE(WaitUntil([&] { return ReadDump(dumpFile).complete; }));
    EXPECT_EQ(ReadDump(dumpFile).values["uid"], std::to_string(getuid()));

    // A system process in another session takes the session's system process identity.
    Login login(kNobody);
    if (!login.Made())
        GTEST_SKIP() << "making login sessions needs root";
    SessionProcess system(login, 0);
    std::remove(dumpFile.c_str());
    EXPECT_EQ(daemon.LaunchProcess({1, login.Id(), Wide(HelperPath()), Wide("dump \"" + dumpFile + "\""), 0}), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ReadDump(dumpFile).complete; }));
    EXPECT_EQ(ReadDump(dumpFile).values["uid"], "0");
}

TEST(DaemonProcesses, LaunchProcessLogsFailuresButNotAMissingFile)
{
    TempDir dir;
    const std::string program = UniqueHelperCopy(dir, "dmnlaunch");
    ASSERT_EQ(RunToEnd(program, {"launch", dir.File("result"), "0", "5", "0", dir.File("deleted"), "-UserProcess"}),
              0u);
    EXPECT_EQ(ReadText(dir.File("result")), "3758096399\n");  // 0xE000000F
    EXPECT_EQ(CountOf(LogOf(program), L"]: "), 0u);

    const std::string session = std::to_string(SessionWithoutProcesses(1));
    ASSERT_EQ(RunToEnd(program, {"launch", dir.File("result"), "0", session, "0", program, "-UserProcess"}), 0u);
    EXPECT_EQ(ReadText(dir.File("result")), "3\n");
    const std::wstring log = LogOf(program);
    EXPECT_EQ(CountOf(log, L"[ERROR] "), 1u);
    EXPECT_EQ(CountOf(log, L"[DaemonCurrentProcess(306)]: 保护进程启动进程【" + Wide(program) + L"】失败"), 1u);
}

// The watchdog keeps the session's copy running as long as the session lasts; once its
// last login process is gone, the copy stops and nothing more is started for it.
TEST(DaemonWatchdog, KeepsOneCopyPerSessionWhileTheSessionLasts)
{
    TempDir dir;
    auto login = std::make_unique<Login>(kNobody);
    if (!login->Made())
        GTEST_SKIP() << "making login sessions needs root";
    const uint32_t session = login->Id();
    const std::string marker = dir.File("marker");
    SessionProcess user(*login, kNobody, {"DAEMON_TEST_MARKER=" + marker, "DAEMON_TEST_COPY=" + HelperPath()});
    ASSERT_NE(user.pid, 0u);

    CDaemonCurrentProcess daemon;
    const stProtectProcess record{0, session, Wide(HelperPath()), L"-UserProcess", 0};
    daemon.AddProtectProcess(record);
    daemon.WatchdogPass();
    auto copies = CopiesIn(session, HelperPath());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].uid, kNobody);
    const uint32_t first = copies[0].pid;
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(marker).empty(); }));
    EXPECT_EQ(ReadText(marker), std::to_string(first) + " 65534 " + std::to_string(session) + "\n");

    // Running: the next pass leaves it alone.
    daemon.WatchdogPass();
    copies = CopiesIn(session, HelperPath());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].pid, first);

    // Killed from outside: the next pass starts it again in the same session.
    ASSERT_TRUE(KillProcess(first));
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, HelperPath()).empty(); }));
    daemon.WatchdogPass();
    copies = CopiesIn(session, HelperPath());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].pid, first);
    EXPECT_EQ(copies[0].uid, kNobody);
    const uint32_t second = copies[0].pid;

    // The session ends: the copy goes with its record, and the session is not taken up again.
    login.reset();
    daemon.WatchdogPass();
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessAlive(second); }));
    std::list<stProtectProcess> records;
    daemon.CopyProtectProcess(records);
    EXPECT_EQ(std::count(records.begin(), records.end(), record), 0);
    daemon.AddProtectProcess(record);
    daemon.EnumSessionPass();
    daemon.WatchdogPass();
    daemon.CopyProtectProcess(records);
    EXPECT_EQ(std::count(records.begin(), records.end(), record), 0);
    EXPECT_TRUE(CopiesIn(session, HelperPath()).empty());
}

TEST(DaemonEnumerator, OneRecordPerLoginSessionAndNoneWithoutALogin)
{
    SessionsOfEveryKind kinds;
    if (!kinds.login.Made())
        GTEST_SKIP() << "making login sessions needs root";
    ASSERT_TRUE(kinds.AllThere());

    CDaemonCurrentProcess daemon;
    daemon.EnumSessionPass();
    std::list<stProtectProcess> first;
    daemon.CopyProtectProcess(first);
    daemon.EnumSessionPass();
    std::list<stProtectProcess> second;
    daemon.CopyProtectProcess(second);

    const stProtectProcess expected{0, kinds.login.Id(), Wide(GetExecutablePath()), L"-UserProcess", 0};
    EXPECT_EQ(std::count(first.begin(), first.end(), expected), 1);
    EXPECT_EQ(std::count(second.begin(), second.end(), expected), 1);
    // The second pass only appends sessions that appeared in between.
    ASSERT_GE(second.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
    for (const stProtectProcess& record : second) {
        EXPECT_NE(record.dwSessionId, 0u);
        EXPECT_NE(record.dwSessionId, kinds.rootLogin.Id()) << "root's session gets no user copy";
        EXPECT_NE(record.dwSessionId, kinds.claimed) << "an environment makes no session";
        EXPECT_NE(record.dwSessionId, kinds.justLoggedIn.Id()) << "no copy before the user's first process";
        EXPECT_EQ(record.bSystemProcess, 0);
        EXPECT_EQ(record.strPath, expected.strPath);
        EXPECT_EQ(record.strParam, L"-UserProcess");
        EXPECT_EQ(record.bCreateAsUser, 0);
        EXPECT_EQ(std::count(second.begin(), second.end(), record), 1);
    }
}

TEST(DaemonThreads, StartLaunchesTheSessionCopyAndStopEndsBothThreads)
{
    TempDir dir;
    auto login = std::make_unique<Login>(kNobody);
    if (!login->Made())
        GTEST_SKIP() << "making login sessions needs root";
    const uint32_t session = login->Id();
    const std::string marker = dir.File("marker");
    const std::string self = GetExecutablePath();
    SessionProcess user(*login, kNobody, {"DAEMON_TEST_MARKER=" + marker, "DAEMON_TEST_COPY=" + self});
    ASSERT_NE(user.pid, 0u);

    CDaemonCurrentProcess daemon;
    EXPECT_FALSE(daemon.IsStarted());
    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(daemon.IsStarted());
    EXPECT_TRUE(daemon.Start());  // already running
    // First pass of each thread after one second: the copy is up within about two (the
    // limit leaves room for a loaded machine with many sessions).
    ASSERT_TRUE(WaitUntil([&] { return !ReadText(marker).empty(); }, 10000));
    const auto copies = CopiesIn(session, self);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].uid, kNobody);
    EXPECT_EQ(ReadText(marker), std::to_string(copies[0].pid) + " 65534 " + std::to_string(session) + "\n");

    daemon.Stop();
    EXPECT_FALSE(daemon.IsStarted());
    daemon.Stop();  // twice is harmless
    // Nobody restarts a killed copy any more.
    KillCopies(session, self);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(CopiesIn(session, self).empty());

    // Started again after a stop; the end of the session stops the copy for good.
    CDaemonCurrentProcess again;
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, self).size() == 1; }, 10000));
    const uint32_t copy = CopiesIn(session, self).front().pid;
    login.reset();
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessAlive(copy); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(CopiesIn(session, self).empty()) << "no copy is started for an ended session";
}

TEST(DaemonKill, KillsCopiesOfOtherUsersAndSparesSystemCopies)
{
    if (!IsRoot())
        GTEST_SKIP() << "killing other users' processes needs root";
    TempDir dir;
    const std::string program = UniqueHelperCopy(dir, "dmnkill");
    // The same file name in another folder: another installation's program.
    TempDir elsewhere;
    const std::string sameName = elsewhere.File(std::filesystem::path(program).filename().string());
    std::filesystem::copy_file(program, sameName);
    chmod(sameName.c_str(), 0755);
    const std::string ourRoot = "IVYCLIENTHOST_ROOT=" + GetStateRoot();
    const std::string otherRoot = "IVYCLIENTHOST_ROOT=" + elsewhere.path;

    StartedProcess userCopy(kNobody, {ourRoot}, program, {"sleep", "60"});
    StartedProcess otherUserCopy(kNobody, {ourRoot + "/"}, program, {"sleep", "60"});
    StartedProcess systemCopy(0, {ourRoot}, program, {"sleep", "60"});
    StartedProcess otherProgram(kNobody, {ourRoot}, HelperPath(), {"sleep", "60"});
    StartedProcess otherInstallationsCopy(kNobody, {otherRoot}, program, {"sleep", "60"});
    StartedProcess copyInTheDefaultRoot(kNobody, {}, program, {"sleep", "60"});
    StartedProcess sameNameElsewhere(kNobody, {ourRoot}, sameName, {"sleep", "60"});
    ASSERT_TRUE(userCopy.handle && otherUserCopy.handle && systemCopy.handle && otherProgram.handle &&
                otherInstallationsCopy.handle && copyInTheDefaultRoot.handle && sameNameElsewhere.handle);

    ASSERT_EQ(RunToEnd(program, {"kill-all"}), 0u);
    uint32_t code = 0;
    ASSERT_TRUE(userCopy.handle.Wait(5000, &code));
    EXPECT_EQ(code, 137u);
    ASSERT_TRUE(otherUserCopy.handle.Wait(5000, &code));
    EXPECT_EQ(code, 137u);
    EXPECT_FALSE(systemCopy.handle.Wait(200));
    for (const StartedProcess* spared :
         {&systemCopy, &otherProgram, &otherInstallationsCopy, &copyInTheDefaultRoot, &sameNameElsewhere})
        EXPECT_TRUE(IsProcessAlive(spared->handle.Pid())) << spared->environment.back();

    const std::wstring log = LogOf(program);
    EXPECT_EQ(CountOf(log, L"[INFO] "), 2u);
    EXPECT_EQ(CountOf(log, L"[IVYClientHost(140)]: Kill DaemonProcess UserName is " + Wide(NobodyName())),
              2u);
}

}  // namespace

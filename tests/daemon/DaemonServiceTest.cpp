// The real program in service mode, in a state root of its own, with login sessions of
// uid 65534 made as PAM makes them. The program is copied under a
// name of its own, so that the kill at start-up can only meet this test's processes.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <sstream>

#include "foundation/TextHelpers.h"
#include "platform/Process.h"
#include "tests/daemon/DaemonTestSupport.h"

namespace {

using namespace daemontest;

// The copy is due about two seconds after the service starts (one pass of each daemon
// thread); the limit leaves room for sanitizer builds on a loaded machine.
constexpr int kCopyLimitMs = 15000;

// Sockets and pipes a process holds ("socket:[123]", "pipe:[45]"): the inode number makes
// each one unique, so the same entry in two processes is one object shared by them.
std::set<std::string> KernelObjectsOf(uint32_t pid)
{
    std::set<std::string> objects;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (!linkError && (target.rfind("socket:[", 0) == 0 || target.rfind("pipe:[", 0) == 0))
            objects.insert(target);
    }
    return objects;
}

std::vector<std::string> NulFile(const std::string& path) { return SplitNulSeparated(ReadText(path)); }

// The inode of the socket listening on 127.0.0.1:<port>, from /proc/net/tcp; empty when none.
std::string ListeningSocketOnLoopback(uint16_t port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::istringstream rows(ReadText("/proc/net/tcp"));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == wanted && state == "0A")
            return "socket:[" + inode + "]";
    }
    return {};
}

// A time as the debug log writes it: "2026-12-12 19:25:30:332" (UTC).
std::wstring UtcLogTime(std::chrono::system_clock::time_point when)
{
    const auto sinceEpoch = when.time_since_epoch();
    const time_t seconds = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
    const int milliseconds = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    wchar_t text[64];
    std::swprintf(text, 64, L"%04d-%02d-%02d %02d:%02d:%02d:%03d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min, parts.tm_sec, milliseconds);
    return text;
}

// The time stamps of the log entries that contain `part`.
std::vector<std::wstring> TimesOfLinesWith(const std::wstring& log, const std::wstring& part)
{
    std::vector<std::wstring> stamps;
    for (size_t at = log.find(part); at != std::wstring::npos; at = log.find(part, at + part.size())) {
        const size_t lineStart = log.rfind(L'\n', at);
        const size_t from = lineStart == std::wstring::npos ? 0 : lineStart + 1;
        // The fourth bracket of "[ERROR] [P1] [T2] [date time] [source(line)]: text".
        size_t open = from;
        for (int bracket = 0; bracket < 4 && open != std::wstring::npos; ++bracket)
            open = log.find(L'[', open + (bracket == 0 ? 0 : 1));
        const size_t close = open == std::wstring::npos ? open : log.find(L']', open);
        if (close != std::wstring::npos && close < at)
            stamps.push_back(log.substr(open + 1, close - open - 1));
    }
    return stamps;
}

class SleepingProcess {
public:
    SleepingProcess(const std::string& program, std::vector<std::string> args, std::vector<std::string> environment,
                    uint32_t uid)
    {
        LaunchRequest request;
        request.path = program;
        request.args = std::move(args);
        request.environment = std::move(environment);
        if (uid != 0)
            request.credentials = LaunchCredentials{uid, uid, {}};
        handle = StartProcess(request);
    }
    ~SleepingProcess()
    {
        if (handle && KillProcess(handle.Pid()))
            handle.Wait(5000);
    }
    ProcessHandle handle;
};

class DaemonService : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot())
            GTEST_SKIP() << "sessions of other users and the service need root";
        // The copies run as uid 65534: they may run the program but not write beside it.
        chmod(bin.path.c_str(), 0755);
        chmod(root.path.c_str(), 0755);
        program = bin.File("IVYdmn" + std::to_string(getpid()));
        std::filesystem::copy_file(IVY_HOST_BINARY, program);
        chmod(program.c_str(), 0755);
        const std::filesystem::path component = std::filesystem::path(IVY_HOST_BINARY).parent_path() / "libIVYClient.so";
        if (std::filesystem::exists(component))
            std::filesystem::copy_file(component, bin.File("libIVYClient.so"));
        LaunchRequest registration;
        registration.path = program;
        registration.args = {"-RegServer"};
        registration.environment = ServiceEnvironment();
        ProcessHandle registering = StartProcess(registration);
        ASSERT_TRUE(registering);
        uint32_t code = 1;
        ASSERT_TRUE(registering.Wait(30000, &code));
        ASSERT_EQ(code, 0u);
    }

    void TearDown() override
    {
        StopService();
        // Whatever copies the service left, in any session.
        for (const ProcessEntry& row : ProcessesOf(program))
            KillProcess(row.pid);
        WaitUntil([&] { return ProcessesOf(program).empty(); });
    }

    std::vector<std::string> ServiceEnvironment() const
    {
        // UTC, so that the test can read the time stamps of the service's log.
        return {"IVYCLIENTHOST_ROOT=" + root.path, "PATH=/usr/bin:/bin", "TZ=UTC0"};
    }

    std::vector<std::string> SessionEnvironment() const
    {
        return {"IVYCLIENTHOST_ROOT=" + root.path, "LANG=C.UTF-8", "HOME=/nonexistent", "DAEMON_TEST_USER=yes"};
    }

    // A login of uid 65534 with a user process that sleeps; skips the test when logins cannot
    // be made here.
    std::unique_ptr<Login> UserLogin()
    {
        auto login = std::make_unique<Login>(kNobody);
        if (login->Made())
            login->Start({"/bin/sleep", "120"}, SessionEnvironment(), kNobody);
        return login;
    }

    // Runs `argv` as uid 65534 in the session and waits up to 10 s for its end.
    static void RunInSession(Login& login, const std::vector<std::string>& argv)
    {
        const pid_t pid = login.Start(argv, {"PATH=/usr/bin:/bin"}, kNobody);
        WaitUntil([&] { return pid <= 0 || !IsProcessAliveById(static_cast<uint32_t>(pid)); }, 10000);
    }

    void StartService()
    {
        LaunchRequest request;
        request.path = program;
        request.environment = ServiceEnvironment();
        service = StartProcess(request);
        ASSERT_TRUE(service);
    }

    // SIGTERM, then the exit code (0xFFFFFFFF when it did not end within 20 s).
    uint32_t StopService()
    {
        if (!service)
            return 0xFFFFFFFF;
        kill(static_cast<pid_t>(service.Pid()), SIGTERM);
        uint32_t code = 0xFFFFFFFF;
        if (!service.Wait(20000, &code)) {
            KillProcess(service.Pid());
            service.Wait(5000);
        }
        service.Close();
        return code;
    }

    // Waits for the service's listener on 127.0.0.1:10086; false when another process
    // holds the port.
    bool ServiceOwnsPort10086()
    {
        return WaitUntil([&] {
            const std::string listener = ListeningSocketOnLoopback(10086);
            return !listener.empty() && KernelObjectsOf(service.Pid()).count(listener) == 1;
        });
    }

    std::wstring Log() const
    {
        const std::string bytes = ReadText(program + ".log");
        return Utf16LEToWide(bytes.data(), bytes.size());
    }

    TempDir root;
    TempDir bin;
    std::string program;
    ProcessHandle service;
};

TEST_F(DaemonService, KeepsOneUserCopyPerSessionWithTheUsersIdentityAndRestartsIt)
{
    const std::unique_ptr<Login> login = UserLogin();
    if (!login->Made())
        GTEST_SKIP() << "logins cannot be made here";
    const uint32_t session = login->Id();
    // A user process in session 0 does not give session 0 a copy, nor one whose environment
    // claims a session.
    SleepingProcess sessionZeroUser("/bin/sleep", {"120"}, {"PATH=/usr/bin:/bin"}, kNobody);
    const uint32_t claimed = session + 1000;
    SleepingProcess claimer("/bin/sleep", {"120"},
                            {"XDG_SESSION_ID=" + std::to_string(claimed),
                             std::string(kAssignedSessionVariable) + "=" + std::to_string(claimed)},
                            kNobody);
    ASSERT_TRUE(sessionZeroUser.handle && claimer.handle);

    StartService();
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).size() == 1; }, kCopyLimitMs));
    const ProcessEntry copy = CopiesIn(session, program).front();
    EXPECT_EQ(copy.uid, kNobody);
    EXPECT_EQ(copy.parentPid, service.Pid());
    const std::string proc = "/proc/" + std::to_string(copy.pid);
    EXPECT_EQ(NulFile(proc + "/cmdline"), (std::vector<std::string>{program, "-UserProcess"}));
    std::vector<std::string> environment = SessionEnvironment();
    environment.push_back(std::string(kAssignedSessionVariable) + "=" + std::to_string(session));
    EXPECT_EQ(NulFile(proc + "/environ"), environment);
    // The service hands the copy its TLS key on standard input; the copy takes it at start
    // and keeps nothing of that pipe open.
    EXPECT_TRUE(WaitUntil([&] {
        std::error_code error;
        return std::filesystem::read_symlink(proc + "/fd/0", error).string() == "/dev/null";
    }));

    // Nothing the service holds (its pipe endpoint and web listeners included) is open in
    // the copy. Give the service a moment to have them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::set<std::string> serviceObjects = KernelObjectsOf(service.Pid());
    const std::set<std::string> copyObjects = KernelObjectsOf(copy.pid);
    EXPECT_FALSE(serviceObjects.empty());
    std::vector<std::string> shared;
    std::set_intersection(serviceObjects.begin(), serviceObjects.end(), copyObjects.begin(), copyObjects.end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << shared.front();

    EXPECT_TRUE(CopiesIn(claimed, program).empty()) << "a copy for a session an environment claims";
    for (const ProcessEntry& row : CopiesIn(0, program))
        EXPECT_EQ(row.pid, service.Pid()) << "a copy in session 0";

    // Further passes leave the one copy alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    auto copies = CopiesIn(session, program);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.front().pid, copy.pid);

    // Killed from outside, it is started again in the same session.
    ASSERT_TRUE(KillProcess(copy.pid));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto now = CopiesIn(session, program);
            return now.size() == 1 && now.front().pid != copy.pid;
        },
        kCopyLimitMs));
    EXPECT_EQ(CopiesIn(session, program).front().uid, kNobody);

    // Stopping the service ends both daemon threads: nobody restarts the copy any more.
    EXPECT_EQ(StopService(), 0u);
    for (const ProcessEntry& row : CopiesIn(session, program))
        KillProcess(row.pid);
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(CopiesIn(session, program).empty());
}

TEST_F(DaemonService, TheSessionCopyReportsItsUrlsToTheService)
{
    const std::unique_ptr<Login> login = UserLogin();
    if (!login->Made())
        GTEST_SKIP() << "logins cannot be made here";
    const uint32_t session = login->Id();
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).size() == 1; }, kCopyLimitMs));
    if (!ServiceOwnsPort10086())
        GTEST_SKIP() << "port 10086 belongs to another process on this machine";

    // A page in that session asks the service's fixed port for its copy.
    TempDir answers;
    const std::string answer = answers.File("answer");
    std::string url;
    ASSERT_TRUE(WaitUntil(
        [&] {
            RunInSession(*login, {"/usr/bin/curl", "-s", "-o", answer, "--data-binary", "QueryService",
                                  "http://127.0.0.1:10086/"});
            url = ReadText(answer);
            return !url.empty();
        },
        15000));
    const ProcessEntry copy = CopiesIn(session, program).front();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
    EXPECT_EQ(KernelObjectsOf(copy.pid).count(ListeningSocketOnLoopback(port)), 1u) << url;

    // Another session has no copy (root's sessions get none, whoever asks in them): an
    // empty answer, though the page's own environment names the session with the copy.
    Login rootLogin(0);
    ASSERT_TRUE(rootLogin.Made());
    std::remove(answer.c_str());
    const pid_t other = rootLogin.Start({"/usr/bin/curl", "-s", "-o", answer, "--data-binary", "QueryService",
                                         "http://127.0.0.1:10086/"},
                                        {"PATH=/usr/bin:/bin", "XDG_SESSION_ID=" + std::to_string(session),
                                         std::string(kAssignedSessionVariable) + "=" + std::to_string(session)},
                                        kNobody);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsProcessAliveById(static_cast<uint32_t>(other)); }, 10000));
    EXPECT_EQ(ReadText(answer), "");
}

// Another account holding (or trying to hold) every lock file the service uses: no answer,
// URL report or stop of the service waits for it.
TEST_F(DaemonService, AForeignFlockOnEveryLockFileStallsNothing)
{
    const std::unique_ptr<Login> login = UserLogin();
    if (!login->Made())
        GTEST_SKIP() << "logins cannot be made here";
    const uint32_t session = login->Id();
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).size() == 1; }, kCopyLimitMs));
    if (!ServiceOwnsPort10086())
        GTEST_SKIP() << "port 10086 belongs to another process on this machine";

    // True once a page of the session gets the URL of the session's one copy, not `oldPid`.
    TempDir answers;
    const std::string answer = answers.File("answer");
    auto serviceKnowsTheCopy = [&](uint32_t oldPid) {
        const std::vector<ProcessEntry> copies = CopiesIn(session, program);
        if (copies.size() != 1 || copies.front().pid == oldPid)
            return false;
        std::remove(answer.c_str());
        RunInSession(*login, {"/usr/bin/curl", "-s", "-m", "5", "-o", answer, "--data-binary", "QueryService",
                              "http://127.0.0.1:10086/"});
        const std::string url = ReadText(answer);
        if (url.rfind("http://127.0.0.1:", 0) != 0)
            return false;
        const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
        return KernelObjectsOf(copies.front().pid).count(ListeningSocketOnLoopback(port)) == 1;
    };
    // Every lock the service takes for reports and answers has been taken once by now.
    ASSERT_TRUE(WaitUntil([&] { return serviceKnowsTheCopy(0); }, 30000));

    std::vector<std::string> lockFiles;
    for (const auto& folder : {root.path, bin.path}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().string();
            const std::string file = entry.path().filename().string();
            const bool isLock = file == ".lock" || entry.path().extension() == ".lock";
            struct stat st {};
            // The service's (root's) files; the copy's belong to the user the other account is.
            if (entry.is_regular_file() && (isLock || entry.path().extension() == ".log") &&
                stat(name.c_str(), &st) == 0 && st.st_uid == 0)
                lockFiles.push_back(name);
        }
    }
    ASSERT_GE(lockFiles.size(), 2u) << "the service's store and pipe folder locks at least";
    std::vector<std::unique_ptr<SleepingProcess>> holders;
    for (const std::string& file : lockFiles)
        holders.push_back(std::make_unique<SleepingProcess>("/usr/bin/flock", std::vector<std::string>{"-n", file,
                                                            "/bin/sleep", "120"}, std::vector<std::string>{}, kNobody));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the holders have taken what they can

    // A URL report: the copy is killed, the daemon starts another, which reports its URL.
    const uint32_t first = CopiesIn(session, program).front().pid;
    KillProcess(first);
    EXPECT_TRUE(WaitUntil([&] { return serviceKnowsTheCopy(first); }, 30000))
        << "the new copy's URL never reached the service";

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(StopService(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15));
}

TEST_F(DaemonService, StartupKillsLeftoverCopiesOfUsersButNotOfTheSystemAccount)
{
    // A copy of the program under the same file name in another folder, run as root.
    TempDir otherBin;
    chmod(otherBin.path.c_str(), 0755);
    const std::string systemProgram = otherBin.File(std::filesystem::path(program).filename().string());
    std::filesystem::copy_file(program, systemProgram);
    chmod(systemProgram.c_str(), 0755);

    // Copies told sessions of their own (no login made them), so they do not meet the service
    // in session 0.
    std::vector<std::string> environment = SessionEnvironment();
    environment.push_back(std::string(kAssignedSessionVariable) + "=" + std::to_string(50000 + getpid() % 10000));
    SleepingProcess stale(program, {"-UserProcess"}, environment, kNobody);
    SleepingProcess systemCopy(systemProgram, {"-UserProcess"}, environment, 0);
    ASSERT_TRUE(stale.handle && systemCopy.handle);

    StartService();
    uint32_t code = 0;
    ASSERT_TRUE(stale.handle.Wait(10000, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_TRUE(IsProcessAliveById(systemCopy.handle.Pid()));

    EXPECT_EQ(StopService(), 0u);  // the log is complete once the service has ended
    EXPECT_TRUE(IsProcessAliveById(systemCopy.handle.Pid()));
    const std::wstring log = Log();
    EXPECT_EQ(CountOf(log, L"[IVYClientHost(140)]: Kill DaemonProcess UserName is " + Utf8ToWide(NobodyName().c_str())),
              1u)
        << std::string(WideToUtf8(log));
    EXPECT_EQ(CountOf(log, L"Kill DaemonProcess UserName is "), 1u);
}

TEST_F(DaemonService, ADeletedProgramIsNotRestartedAndNotLogged)
{
    const std::unique_ptr<Login> login = UserLogin();
    if (!login->Made())
        GTEST_SKIP() << "logins cannot be made here";
    const uint32_t session = login->Id();
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).size() == 1; }, kCopyLimitMs));

    const auto deletedAt = std::chrono::system_clock::now();
    ASSERT_EQ(unlink(program.c_str()), 0);
    // The running copy still counts as running from its (now deleted) file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto copies = CopiesIn(session, program);
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_TRUE(KillProcess(copies.front().pid));
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(CopiesIn(session, program).empty());

    EXPECT_EQ(StopService(), 0u);
    // Sessions of other processes on this machine may end while the service runs, and a
    // session without a user logs its failed launch each second, until the file is gone:
    // a pass that started before the deletion may still log, none after it.
    const std::wstring log = Log();
    const std::wstring limit = UtcLogTime(deletedAt + std::chrono::milliseconds(1100));
    // The service did log, and its time stamps read as this test's clock does.
    const std::vector<std::wstring> started = TimesOfLinesWith(log, L"开始运行");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_LT(started.front(), UtcLogTime(deletedAt));
    EXPECT_GT(started.front(), UtcLogTime(deletedAt - std::chrono::seconds(60)));
    for (const std::wstring& stamp : TimesOfLinesWith(log, L"保护进程启动进程"))
        EXPECT_LT(stamp, limit);
}

// When the session's last process ends, its copy goes, and nothing more is started or logged
// for it.
TEST_F(DaemonService, TheCopyEndsWithItsSession)
{
    std::unique_ptr<Login> login = UserLogin();
    if (!login->Made())
        GTEST_SKIP() << "logins cannot be made here";
    const uint32_t session = login->Id();
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return CopiesIn(session, program).size() == 1; }, kCopyLimitMs));
    const uint32_t copy = CopiesIn(session, program).front().pid;

    login.reset();
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessAliveById(copy); }, kCopyLimitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(CopiesIn(session, program).empty()) << "a copy after the session ended";

    EXPECT_EQ(StopService(), 0u);
    const std::wstring log = Log();
    EXPECT_EQ(CountOf(log, L"会话 " + std::to_wstring(session) + L" 已没有登录进程"), 1u)
        << std::string(WideToUtf8(log));
}

}  // namespace

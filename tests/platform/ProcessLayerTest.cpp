// The process layer against real processes: snapshot rows, starting with exactly the
// given environment, credentials and descriptors, waiting, killing and reaping.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/Process.h"
#include "platform/Session.h"
#include "platform/Thread.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/platform/ProcessDump.h"

namespace {

using namespace platformtest;
using processdump::Dump;
using processdump::ReadDump;

// Used as uid, gid and sole group in the credentials test; AccountNames requires the system to
// have an account entry for it.
constexpr uint32_t kNobody = 65534;

std::string HelperPath()
{
    return PLATFORM_PROBE;
}

// Takes a fresh snapshot on each call; nullopt both when the snapshot fails and when the pid is
// not in it.
std::optional<ProcessEntry> FindRow(uint32_t pid)
{
    const auto snapshot = TakeProcessSnapshot();
    if (!snapshot)
        return std::nullopt;
    for (const ProcessEntry& row : *snapshot) {
        if (row.pid == pid)
            return row;
    }
    return std::nullopt;
}

// Asks /proc directly rather than the layer: a zombie keeps its /proc directory until it is
// reaped, so this shows whether reaping happened.
bool ProcDirectoryExists(uint32_t pid)
{
    struct stat info {};
    return stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

TEST(ProcessLayer, SnapshotRowsOfAChild)
{
    // A session this process started it for, and no login of its own.
    uint32_t ownSession = 0;
    ASSERT_TRUE(ProcessIdToAuditSessionId(GetCurrentProcessId(), &ownSession));
    // Without an audit session of our own (id 0), 7100 is assigned instead, so the row check
    // compares against a nonzero id.
    const uint32_t session = ownSession == 0 ? 7100 : ownSession;
    LaunchRequest request;
    request.path = HelperPath();
    request.args = {"sleep", "30"};
    // XDG_SESSION_ID=9 is in the child's environment, yet the row must report `session`, so the
    // row's session id does not come from that variable.
    request.environment = std::vector<std::string>{"XDG_SESSION_ID=9", "A=b"};
    int error = -1;
    ProcessHandle child = StartProcess(request, &error);
    ASSERT_TRUE(child) << "errno " << error;
    EXPECT_EQ(error, 0);

    AssignProcessSession(child.Pid(), session);

    const auto snapshot = TakeProcessSnapshot();
    ASSERT_TRUE(snapshot);
    // Snapshot rows must come in ascending pid order.
    EXPECT_TRUE(std::is_sorted(snapshot->begin(), snapshot->end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
    const auto row = FindRow(child.Pid());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->parentPid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(row->exeName, "platform_probe");
    EXPECT_EQ(row->imagePath, HelperPath());
    EXPECT_TRUE(row->hasSessionId);
    EXPECT_EQ(row->sessionId, session);
    EXPECT_EQ(row->uid, getuid());
    EXPECT_NE(row->startTime, 0u);
    // The child's environment must be exactly the requested entries, in the same order.
    EXPECT_EQ(GetProcessEnvironment(child.Pid()), (std::vector<std::string>{request.environment->begin(),
                                                                            request.environment->end()}));

    const auto own = FindRow(static_cast<uint32_t>(getpid()));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->exeName, "platform_tests");

    EXPECT_TRUE(IsProcessAliveById(child.Pid()));
    EXPECT_TRUE(KillProcess(child.Pid()));
    uint32_t code = 0;
    ASSERT_TRUE(child.Wait(5000, &code));
    // A signal death is reported as 128 plus the signal number, so SIGKILL gives 137.
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_FALSE(IsProcessAliveById(child.Pid()));
    EXPECT_FALSE(FindRow(child.Pid()));
    EXPECT_FALSE(KillProcess(child.Pid()));
    EXPECT_FALSE(KillProcess(0));  // never "every process of the group"
}

TEST(ProcessLayer, ChildGetsExactlyItsEnvironmentAndNoDescriptorOfOurs)
{
    TempDir dir;
    // Descriptors without close-on-exec, a listening socket among them: none may reach the child.
    const int leakyFile = open("/dev/zero", O_RDONLY);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leakyFile, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // A blocked and an ignored signal must not be passed on either.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t previous;
    // The mask and the SIGPIPE disposition are changed only around StartProcess and restored right
    // after, before any assertion, so a failure cannot leave them changed for later tests.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previousAction);

    char before[4096];
    ASSERT_TRUE(getcwd(before, sizeof before));
    LaunchRequest request;
    request.path = HelperPath();
    // A file name with a blank checks that arguments reach the program unsplit.
    request.args = {"dump", dir.File("dump with blank.txt")};
    // An empty value and runs of blanks must arrive unchanged.
    request.environment = std::vector<std::string>{"ONLY=this", "SPACES=a b  c", "EMPTY="};
    request.workingDirectory = dir.path;
    ProcessHandle child = StartProcess(request);

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGPIPE, &previousAction, nullptr);
    close(leakyFile);
    close(listener);
    ASSERT_TRUE(child);
    uint32_t code = 0;
    ASSERT_TRUE(child.Wait(10000, &code));
    EXPECT_EQ(code, 7u);

    const Dump dump = ReadDump(dir.File("dump with blank.txt"));
    ASSERT_TRUE(dump.complete);
    EXPECT_EQ(dump.environment, (std::vector<std::string>{"ONLY=this", "SPACES=a b  c", "EMPTY="}));
    // Only 0, 1 and 2 remain, each on /dev/null: standard streams are redirected and every other
    // descriptor is closed.
    EXPECT_EQ(dump.fds, (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));
    EXPECT_EQ(dump.values.at("cwd"), dir.path);
    EXPECT_EQ(dump.values.at("sigblk"), "0000000000000000");
    EXPECT_EQ(dump.values.at("sigign"), "0000000000000000");
    char after[4096];
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);  // changed in the child only
}

TEST(ProcessLayer, StartFailuresAreReported)
{
    TempDir dir;
    // A file that exists but has mode 0644 must fail with EACCES, unlike a missing one.
    std::ofstream(dir.File("not-executable")) << "#!/bin/sh\nexit 0\n";
    chmod(dir.File("not-executable").c_str(), 0644);
    struct Case {
        const char* label;
        LaunchRequest request;
        int error;
    };
    LaunchRequest missing;
    missing.path = dir.File("missing");
    LaunchRequest notExecutable;
    notExecutable.path = dir.File("not-executable");
    LaunchRequest badDirectory;
    badDirectory.path = HelperPath();
    badDirectory.args = {"sleep", "0"};
    // A missing working directory is reported with the errno of the failed change of directory,
    // ENOENT here.
    badDirectory.workingDirectory = dir.File("no-such-folder");
    // A default request has an empty path, which must fail as ENOENT rather than start anything.
    LaunchRequest empty;
    const Case cases[] = {
        {"missing", missing, ENOENT},
        {"not_executable", notExecutable, EACCES},
        {"bad_working_directory", badDirectory, ENOENT},
        {"empty_path", empty, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int error = 0;
        ProcessHandle handle = StartProcess(c.request, &error);
        EXPECT_FALSE(handle);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ProcessLayer, WaitTimesOutThenSeesTheExit)
{
    LaunchRequest request;
    request.path = HelperPath();
    request.args = {"sleep", "30"};
    ProcessHandle child = StartProcess(request);
    ASSERT_TRUE(child);
    // 50 ms against a 30 s sleep: the wait must time out and report false.
    EXPECT_FALSE(child.Wait(50));
    ASSERT_TRUE(KillProcess(child.Pid()));
    uint32_t code = 0;
    ASSERT_TRUE(child.Wait(0xFFFFFFFF, &code));
    EXPECT_EQ(code, 137u);
    // A second wait answers from what the first one saw.
    code = 0;
    // The child is already reaped, so this zero-timeout wait can only answer from the status the
    // handle kept.
    EXPECT_TRUE(child.Wait(0, &code));
    EXPECT_EQ(code, 137u);

    ProcessHandle quick;
    request.args = {"sleep", "0"};
    quick = StartProcess(request);
    ASSERT_TRUE(quick);
    ASSERT_TRUE(quick.Wait(10000, &code));
    EXPECT_EQ(code, 0u);
}

TEST(ProcessLayer, AClosedChildIsReapedNotLeftAZombie)
{
    LaunchRequest request;
    request.path = HelperPath();
    request.args = {"sleep", "0"};
    ProcessHandle child = StartProcess(request);
    ASSERT_TRUE(child);
    const uint32_t pid = child.Pid();
    // Close gives up the handle without waiting, so the exited child stays a zombie until the
    // layer reaps it.
    child.Close();
    EXPECT_FALSE(child);
    // Ending it leaves a zombie until someone waits; the layer does on its next call.
    EXPECT_TRUE(Eventually([&] {
        IsProcessAliveById(pid);
        return !ProcDirectoryExists(pid);
    }));
}

TEST(ProcessLayer, AccountNames)
{
    // Uid 0 is named "SYSTEM", not by its passwd entry.
    EXPECT_EQ(GetAccountName(0), "SYSTEM");
    const passwd* nobody = getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(GetAccountName(kNobody), nobody->pw_name);
    // A uid without an account entry gives an empty name.
    EXPECT_EQ(GetAccountName(3999999999u), "");
}

TEST(ProcessLayer, ChildRunsWithTheGivenCredentialsInANewSession)
{
    if (!IsRoot())
        GTEST_SKIP() << "changing the user needs root";
    // Sets IVYCLIENTHOST_ROOT, which the last check expects to find in the child's inherited
    // environment.
    TempStateRoot root;
    TempDir dir;
    LaunchRequest request;
    request.path = HelperPath();
    request.args = {"dump", dir.File("dump")};
    // Uid, gid and the supplementary group list, which the dump's uid, gid and groups lines must
    // echo.
    request.credentials = LaunchCredentials{kNobody, kNobody, {kNobody}};
    request.newSession = true;
    ProcessHandle child = StartProcess(request);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child.Wait(10000));

    const Dump dump = ReadDump(dir.File("dump"));
    ASSERT_TRUE(dump.complete);
    EXPECT_EQ(dump.values.at("uid"), "65534");
    EXPECT_EQ(dump.values.at("gid"), "65534");
    EXPECT_EQ(dump.values.at("groups"), "65534");
    // With newSession the child leads its own session, so its session id equals its pid.
    EXPECT_EQ(dump.values.at("sid"), std::to_string(child.Pid()));
    // Without an environment of its own the child gets ours.
    EXPECT_NE(std::find(dump.environment.begin(), dump.environment.end(),
                        std::string("IVYCLIENTHOST_ROOT=") + std::getenv("IVYCLIENTHOST_ROOT")),
              dump.environment.end());
}

}  // namespace

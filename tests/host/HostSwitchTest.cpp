// The real IVYClientHost in temporary state roots: run modes, switches, installation.
// Nothing here binds the fixed ports.

#include "platform/Session.h"
#include "foundation/LittleEndian.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "ipc/PipeIpc.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "tests/host/HostTestSupport.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// Registration writes this AppID key and unregistration clears its value; LocalService reads it
// from the test process, which shares the root.
const std::wstring kAppIdKey = L"AppID\\{A7E20C8B-8A92-425B-ABE5-AEF5C6E8EC41}";

// The root is a pointer so tests can replace it per case by calling SetUp again; children are not
// tracked, so each test reaps its own with KillAndReap.
class HostSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old root must go before the new one is built: its destructor restores the
        // environment it saved, so building first would let that destructor undo the new root's
        // IVYCLIENTHOST_ROOT and XDG_DATA_HOME.
        root.reset();
        root = std::make_unique<TempRoot>();
        binary = InstallBinaryCopy(IVY_HOST_BINARY, root->Join("bin"));
    }

    // Runs the binary to its end; nullopt when it did not end within timeoutMs.
    std::optional<int> Run(const std::vector<std::string>& arguments, int timeoutMs = 30000,
                           const std::map<std::string, std::string>& extraEnv = {})
    {
        // extraEnv is applied last, so it can override LANG (C.UTF-8 from ChildEnvironment), as
        // the install test does.
        auto env = root->ChildEnvironment();
        for (const auto& [name, value] : extraEnv)
            env[name] = value;
        // Output goes to <root>/output.txt, truncated on each run, so only the last run's text is
        // read afterwards.
        ChildProcess child = StartProcess(binary, arguments, env, root->Join("output.txt"));
        std::optional<int> status = WaitForExit(child, timeoutMs);
        // After a normal exit the pid is already -1 and this does nothing; after a time-out it
        // kills the child so no run outlives the call.
        KillAndReap(child);
        return status;
    }

    // The AppID value: nullopt when the key is missing, "" when only the value is.
    std::optional<std::wstring> LocalService()
    {
        CRegKey key;
        // Opening fails when the key is absent, the nullopt case.
        if (key.Open(RegRoot::ClassesRoot, kAppIdKey, KEY_READ) != ERROR_SUCCESS)
            return std::nullopt;
        std::wstring value;
        // 260 is the largest value length read; any query failure, including a missing value,
        // becomes "".
        return key.QueryStringValue(L"LocalService", value, 260) == ERROR_SUCCESS ? value : L"";
    }

    bool ServiceRecorded()
    {
        ServiceRecord record;
        // Zero means a record exists; any error code, such as ERROR_SERVICE_DOES_NOT_EXIST, counts
        // as none.
        return ReadServiceRecord(L"IVYClientHost", record) == 0;
    }

    // Replaced on every SetUp; the test process's environment follows the live root.
    std::unique_ptr<TempRoot> root;
    // Path of the installed copy; the path-length test repoints it at a deeper copy.
    std::string binary;
};

enum class Outcome {
    UserCopyRuns,     // user mode: keeps running until SIGTERM
    NotRegistered,    // service mode without the AppID key: exit 2, nothing runs
    Installed,        // "Service": service record and AppID value
    RegisteredOnly,   // "RegServer": AppID key without "LocalService", no service
};

TEST_F(HostSwitchTest, CommandLinesSelectTheirModeAndSwitch)
{
    // The cases expect letter case to be ignored, "Service" and "RegServer" to match with "-" or
    // "/" but "UserProcess" only with "-", near misses such as a trailing space or "-Servicex" to
    // act like no arguments, and the last of two switches to decide.
    struct Case {
        std::vector<std::string> arguments;
        Outcome outcome;
    } cases[] = {
        {{"-UserProcess"}, Outcome::UserCopyRuns},
        {{"-userprocess"}, Outcome::UserCopyRuns},
        {{"-UserProcess "}, Outcome::NotRegistered},
        {{"/UserProcess"}, Outcome::NotRegistered},
        {{}, Outcome::NotRegistered},
        {{"-Servicex"}, Outcome::NotRegistered},
        {{"/service"}, Outcome::Installed},
        {{"-SERVICE"}, Outcome::Installed},
        {{"-UserProcess", "-Service"}, Outcome::Installed},
        {{"-Service", "-RegServer"}, Outcome::RegisteredOnly},
        {{"/RegServer"}, Outcome::RegisteredOnly},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& argument : c.arguments)
            name += "[" + argument + "]";
        SCOPED_TRACE(name);
        // Each command line needs an empty root, with no record or key left by the previous case.
        SetUp();  // a fresh state root per command line
        // The session-0 pipe object of a user copy appears as this file; its presence marks that
        // the copy started.
        std::string pipeSocket = root->Join("run/IVYClientHost/pipe/0/10086");

        if (c.outcome == Outcome::UserCopyRuns) {
            // Started directly rather than through Run because the user copy does not exit by
            // itself.
            ChildProcess child = StartProcess(binary, c.arguments, root->ChildEnvironment());
            EXPECT_TRUE(WaitUntil([&] { return FileExists(pipeSocket); }, 15000));
            EXPECT_TRUE(IsRunning(child));
            kill(child.pid, SIGTERM);
            EXPECT_EQ(WaitForExit(child, 20000), std::optional<int>(0));
            KillAndReap(child);
            // A user copy registers nothing: no service record and no AppID key.
            EXPECT_FALSE(ServiceRecorded());
            EXPECT_EQ(LocalService(), std::nullopt);
            continue;
        }
        std::optional<int> status = Run(c.arguments);
        switch (c.outcome) {
        case Outcome::NotRegistered:
            // Status 2 and no startup line in the debug log: without registration, service mode
            // ends before running anything.
            EXPECT_EQ(status, std::optional<int>(2));
            EXPECT_FALSE(FileExists(pipeSocket));
            EXPECT_EQ(ReadDebugLog(binary).find("开始运行"), std::string::npos);
            EXPECT_FALSE(ServiceRecorded());
            EXPECT_EQ(LocalService(), std::nullopt);
            break;
        case Outcome::Installed:
            EXPECT_EQ(status, std::optional<int>(0));
            EXPECT_TRUE(ServiceRecorded());
            // Returning "" below for RegServer, not nullopt, tells a key without LocalService from
            // a missing key.
            EXPECT_EQ(LocalService(), std::optional<std::wstring>(L"IVYClientHost"));
            break;
        case Outcome::RegisteredOnly:
            EXPECT_EQ(status, std::optional<int>(0));
            EXPECT_FALSE(ServiceRecorded());
            EXPECT_EQ(LocalService(), std::optional<std::wstring>(L""));
            break;
        case Outcome::UserCopyRuns:
            break;
        }
    }
}

TEST_F(HostSwitchTest, ServiceInstallsWithTheConfiguredValues)
{
    // One run per LANG value; only the description may differ between them.
    struct Case {
        const char* lang;
        std::wstring description;
    } cases[] = {
        {"C.UTF-8", L"Authentication auth service, termination or disable the service will can not be normal auth."},
        {"zh_CN.UTF-8", L"身份认证组件核心服务，终止或禁用该服务会造成不能使用认证组件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        SetUp();
        // LC_ALL and LC_MESSAGES are removed from the child environment, so this LANG alone
        // selects the locale.
        ASSERT_EQ(Run({"-Service"}, 30000, {{"LANG", c.lang}}), std::optional<int>(0));

        ServiceRecord record;
        ASSERT_EQ(ReadServiceRecord(L"IVYClientHost", record), 0u);
        EXPECT_EQ(record.name, L"IVYClientHost");
        EXPECT_EQ(record.displayName, L"IVYClientHost");
        EXPECT_EQ(record.serviceType, SERVICE_WIN32_SHARE_PROCESS);
        EXPECT_EQ(record.startType, SERVICE_AUTO_START);
        EXPECT_EQ(record.errorControl, SERVICE_ERROR_IGNORE);
        EXPECT_TRUE(record.dependencies.empty());
        EXPECT_EQ(record.serviceStartName, L"");
        // The program path is stored in quotes, widened char by char for the comparison; the
        // temporary root's path is plain ASCII.
        EXPECT_EQ(record.binaryPathName, L"\"" + std::wstring(binary.begin(), binary.end()) + L"\"");
        EXPECT_EQ(record.description, c.description);
        // The reset period is in seconds, so one day; each of the three actions restarts after
        // 60000 ms, matching RestartSec=60, StartLimitBurst=3 and StartLimitIntervalSec=86400 in
        // the unit below.
        EXPECT_EQ(record.failureActions.dwResetPeriod, 86400u);
        ASSERT_EQ(record.failureActions.actions.size(), 3u);
        for (const SC_ACTION& action : record.failureActions.actions) {
            EXPECT_EQ(action.Type, SC_ACTION_RESTART);
            EXPECT_EQ(action.Delay, 60000u);
        }
        EXPECT_EQ(record.status.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(LocalService(), std::optional<std::wstring>(L"IVYClientHost"));

        // Installation also writes a systemd unit under <root>/etc; each line is looked up on its
        // own, so order and extra lines are not checked.
        std::string unit = ReadTextFile(root->Join("etc/systemd/system/IVYClientHost.service"));
        const std::vector<std::string> lines = {"Type=notify\n", "ExecStart=\"" + binary + "\"\n", "Restart=on-failure\n",
                                                "RestartSec=60\n", "StartLimitBurst=3\n", "StartLimitIntervalSec=86400\n",
                                                "WantedBy=multi-user.target\n"};
        for (const std::string& line : lines)
            EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
        // The unit must not mention RPCSS, matching the empty dependency list above.
        EXPECT_EQ(unit.find("RPCSS"), std::string::npos) << unit;

        std::string log = ReadDebugLog(binary);
        EXPECT_NE(log.find("[INFO] "), std::string::npos);
        // Both the INFO tag and this exact line must be in the copy's debug log.
        EXPECT_NE(log.find("[IVYClientHost(180)]: 修改服务配置（失败行为）成功。"), std::string::npos) << log;
    }
}

TEST_F(HostSwitchTest, UnregServerRemovesTheServiceAndTheAppIdValue)
{
    ASSERT_EQ(Run({"-Service"}), std::optional<int>(0));
    ASSERT_TRUE(ServiceRecorded());
    ASSERT_TRUE(FileExists(root->Join("etc/systemd/system/IVYClientHost.service")));
    // Both "/UnregServer" here and "-UnregServer" below are accepted.
    EXPECT_EQ(Run({"/UnregServer"}), std::optional<int>(0));
    EXPECT_FALSE(ServiceRecorded());
    EXPECT_FALSE(FileExists(root->Join("etc/systemd/system/IVYClientHost.service")));
    // The AppID key stays, with LocalService gone: "" rather than nullopt.
    EXPECT_EQ(LocalService(), std::optional<std::wstring>(L""));
    // Removing what is not there succeeds as well.
    EXPECT_EQ(Run({"-UnregServer"}), std::optional<int>(0));
}

TEST_F(HostSwitchTest, ServiceFailsForAProgramPathOf260CharactersOrMore)
{
    struct Case {
        size_t pathLength;
        int status;
    } cases[] = {{259, 0}, {260, 5 /* E_FAIL 0x80004005 */}, {300, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pathLength);
        SetUp();
        // <root>/deep/<filler>/IVYClientHost with exactly pathLength characters.
        std::string prefix = root->Join("deep/");
        const std::string tail = "/IVYClientHost";
        // Keeps the filler at least two characters long: with the prefix
        // "/tmp/ivyhost-test-XXXXXX/deep/" at 30 characters and the tail at 14, any length above
        // 45 passes.
        ASSERT_LT(prefix.size() + tail.size() + 1, c.pathLength);
        // For 259: 259 - 30 - 14 = 215 filler characters, so prefix, filler and tail add up to
        // exactly 259.
        std::string filler(c.pathLength - prefix.size() - tail.size(), 'd');
        // A '/' every 100 characters splits the filler into folders under the usual 255-byte name
        // limit; the last character is never replaced. For 215 the slashes fall at 100 and 200.
        for (size_t at = 100; at < filler.size() - 1; at += 100)
            filler[at] = '/';
        std::string deepBinary = InstallBinaryCopy(IVY_HOST_BINARY, prefix + filler);
        ASSERT_EQ(deepBinary.size(), c.pathLength);
        // The rest of this case runs the deep copy; the next SetUp points `binary` back at
        // <root>/bin.
        binary = deepBinary;

        EXPECT_EQ(Run({"-Service"}), std::optional<int>(c.status));
        EXPECT_EQ(ServiceRecorded(), c.status == 0);
        // A failed install leaves no record and no LocalService value, while the AppID key itself
        // still opens.
        EXPECT_EQ(LocalService(), std::optional<std::wstring>(c.status == 0 ? L"IVYClientHost" : L""));
        if (c.status != 0) {
            EXPECT_EQ(ReadTextFile(root->Join("output.txt")), "");  // no message for this failure
        }
    }
}

TEST_F(HostSwitchTest, PerUserRegistrationWritesTheUsersClasses)
{
    // Per-user registration goes to the user's classes under XDG_DATA_HOME, which the root points
    // at <root>/xdg.
    ASSERT_EQ(Run({"-RegServerPerUser"}), std::optional<int>(0));
    EXPECT_EQ(LocalService(), std::nullopt);  // the machine's classes are untouched
    EXPECT_TRUE(FileExists(root->Join("xdg/IVYClientHost/registry/HKEY_CURRENT_USER/Software/Classes/AppID/"
                                      "{A7E20C8B-8A92-425B-ABE5-AEF5C6E8EC41}")));
    EXPECT_EQ(Run({"-UnregServerPerUser"}), std::optional<int>(0));
    // Per-user unregistration must not leave a service record either.
    EXPECT_FALSE(ServiceRecorded());
}

// What a stand-in for the service's pipe object received.
struct ReceivedMessages {
    // Guards `payloads`, which RecordMessage fills while the test thread polls and copies it.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> payloads;
};

// Copies each payload with its byte count under the lock, ignores the frame header and answers
// every message with 12 zero bytes and a return of 0.
int RecordMessage(const stPipeFrameHeader*, const uint8_t* payload, uint32_t size, IBuffer* reply, void* context)
{
    auto* received = static_cast<ReceivedMessages*>(context);
    std::lock_guard<std::mutex> hold(received->lock);
    received->payloads.emplace_back(payload, payload + size);
    const uint8_t done[12] = {};
    reply->Assign(done, sizeof done);
    return 0;
}

TEST_F(HostSwitchTest, AUserCopyReportsItsTwoUrlsToTheServicesPipeObject)
{
    // The service's pipe object (session 0, object 10086) in this root, recording what comes.
    ReceivedMessages received;
    CPipeIpc service;
    // Started before the copy runs, so the object exists when the copy reports.
    service.SetObjectId(10086);
    ASSERT_EQ(service.GetSessionId(), 0u);
    ASSERT_EQ(service.Start(&RecordMessage, &received, 10000, 1), 0u);

    auto env = root->ChildEnvironment();
    env[kAssignedSessionVariable] = "7";  // as the service tells a copy it starts
    // With session 7 assigned, the copy's own pipe object goes under pipe/7, apart from this
    // object in session 0.
    ChildProcess copy = StartProcess(binary, {"-UserProcess"}, env);
    // Waits for at least two payloads; the check below then demands exactly two.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> hold(received.lock);
        return received.payloads.size() >= 2;
    }, 30000));
    // Its own pipe object lives in its own session.
    EXPECT_TRUE(FileExists(root->Join("run/IVYClientHost/pipe/7/10086")));

    std::vector<std::vector<uint8_t>> payloads;
    {
        std::lock_guard<std::mutex> hold(received.lock);
        // Copied under the lock so the checks below read a stable list while the handler may still
        // append.
        payloads = received.payloads;
    }
    ASSERT_EQ(payloads.size(), 2u);
    const struct {
        uint32_t code;
        const char* scheme;
    } expected[] = {{81, "http://127.0.0.1:"}, {83, "https://127.0.0.1:"}};
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t>& message = payloads[i];
        ASSERT_GE(message.size(), 20u);
        EXPECT_EQ(ReadU32LE(message.data() + 0), expected[i].code);
        EXPECT_EQ(ReadU32LE(message.data() + 4), 0u);
        EXPECT_EQ(ReadU32LE(message.data() + 8), message.size() - 12);
        EXPECT_EQ(ReadU32LE(message.data() + 12), 7u);  // the copy's session
        uint32_t urlBytes = ReadU32LE(message.data() + 16);
        ASSERT_EQ(urlBytes, message.size() - 20);
        ASSERT_GE(urlBytes, 2u);
        EXPECT_EQ(message[message.size() - 1], 0);
        EXPECT_EQ(message[message.size() - 2], 0);
        // The terminator's two bytes are dropped before decoding.
        std::string url = WideToUtf8(Utf16LEToWide(message.data() + 20, urlBytes - 2));
        ASSERT_EQ(url.rfind(expected[i].scheme, 0), 0u) << url;
        ASSERT_EQ(url.back(), '/') << url;
        // stoi reads the digits after the scheme and stops at the trailing '/'.
        int port = std::stoi(url.substr(std::string(expected[i].scheme).size()));
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65535);
        // The reported port must accept a loopback connection while the copy runs.
        EXPECT_TRUE(CanConnect(static_cast<uint16_t>(port))) << url;
    }
    kill(copy.pid, SIGTERM);
    EXPECT_EQ(WaitForExit(copy, 20000), std::optional<int>(0));
    KillAndReap(copy);
    service.Stop();
}

TEST_F(HostSwitchTest, HelpAndVersionStartNothing)
{
    // --help writes to output.txt, and each switch must be named there.
    ASSERT_EQ(Run({"--help"}), std::optional<int>(0));
    std::string help = ReadTextFile(root->Join("output.txt"));
    for (const char* word : {"-UserProcess", "-Service", "-RegServer", "-UnregServer", "-RegServerPerUser",
                             "-UnregServerPerUser"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    ASSERT_EQ(Run({"--version"}), std::optional<int>(0));
    // rfind at position 0 tests a prefix: the version text must start with "IVYClientHost ".
    EXPECT_EQ(ReadTextFile(root->Join("output.txt")).rfind("IVYClientHost ", 0), 0u);
    // Neither run may create the state folder under the root or a debug log beside the binary.
    EXPECT_FALSE(FileExists(root->Join("var/lib/IVYClientHost")));
    EXPECT_FALSE(FileExists(binary + ".log"));
}

}  // namespace

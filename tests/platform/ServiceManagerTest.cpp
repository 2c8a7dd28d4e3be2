/*
 * Tests a service control manager whose services live as record files (ServiceRecordPath) and as
 * systemd unit files rendered from a template (ServiceUnitPath). Handles from OpenSCManager,
 * CreateService and OpenService carry the requested access, and service names match without regard
 * to case. A stop control signals the recorded pid only when that process runs the service's
 * program. The dispatcher runs the service main in this process and turns SIGUSR1 and SIGTERM into
 * controls. It reports each status change both to the record and to NOTIFY_SOCKET.
 */
#include "platform/ServiceManager.h"

#include "platform/Utf.h"
#include "platform/Event.h"
#include "platform/Signals.h"
#include "tests/host/HostTestSupport.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace {

// The dispatcher takes the control signals through a signalfd: they must be blocked in
// every thread, so block them before main starts any.
const bool g_signalsBlocked = (BlockControlSignals(), true);

// The template's path is fixed at build time through IVY_UNIT_TEMPLATE_PATH, and the file is read
// again on each call.
std::string UnitTemplate()
{
    return ReadTextFile(IVY_UNIT_TEMPLATE_PATH);
}

// /proc/self/exe gives the running test binary, so a service made with this path names this very
// process's program.
std::wstring SelfPath()
{
    return Utf8ToWide(std::filesystem::read_symlink("/proc/self/exe").string().c_str());
}

// The quotes keep a blank, as in "/opt/x y/Svc", inside one word of the command line. The RPCSS
// dependency later shows up as the Wants= and After= lines of the unit.
ServiceRecord Config(const std::wstring& name, const std::wstring& binaryPath)
{
    ServiceRecord config;
    config.name = name;
    config.displayName = name;
    config.serviceType = SERVICE_WIN32_OWN_PROCESS;
    config.startType = SERVICE_DEMAND_START;
    config.errorControl = SERVICE_ERROR_NORMAL;
    config.binaryPathName = L"\"" + binaryPath + L"\"";
    config.dependencies = {L"RPCSS"};
    return config;
}

// Rewrites the stored state of a record, as a running service would have left it.
void SetStoredState(const std::wstring& name, uint32_t state, uint32_t pid)
{
    std::string path = ServiceRecordPath(name);
    std::string text = ReadTextFile(path);
    std::string out;
    std::istringstream in(text);
    std::string line;
    // Only lines starting with CurrentState= or ProcessId= are rewritten. Every other line is
    // copied as it is, and a record without those keys gains none.
    while (std::getline(in, line)) {
        // rfind with a start position of 0 can only match at the very start, so this is a prefix
        // test.
        if (line.rfind("CurrentState=", 0) == 0)
            line = "CurrentState=" + std::to_string(state);
        else if (line.rfind("ProcessId=", 0) == 0)
            line = "ProcessId=" + std::to_string(pid);
        out += line + "\n";
    }
    std::ofstream(path, std::ios::trunc) << out;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    // The comma expression makes g_signalsBlocked true once static initialization has called
    // BlockControlSignals.
    void SetUp() override { ASSERT_TRUE(g_signalsBlocked); }
    // Resetting the template to empty keeps a template set by one test from reaching the next.
    void TearDown() override { SetServiceUnitTemplate(""); }
    TempRoot root;
};

TEST_F(ServiceManagerTest, CreateOpenChangeAndDelete)
{
    SetServiceUnitTemplate(UnitTemplate());
    CScHandle manager;
    ASSERT_EQ(OpenSCManager(SC_MANAGER_ALL_ACCESS, manager), 0u);
    CScHandle service;
    EXPECT_EQ(OpenService(manager, L"Svc", SERVICE_QUERY_CONFIG, service), ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(CreateService(manager, Config(L"Svc", L"/opt/x y/Svc"), SERVICE_ALL_ACCESS, service), 0u);
    CScHandle again;
    // "svc" clashes with "Svc" because service names ignore case. "SVC" then opens it, while the
    // record keeps the name as first given.
    EXPECT_EQ(CreateService(manager, Config(L"svc", L"/other"), SERVICE_ALL_ACCESS, again), ERROR_SERVICE_EXISTS);
    ASSERT_EQ(OpenService(manager, L"SVC", SERVICE_QUERY_CONFIG, again), 0u);

    ServiceRecord record;
    ASSERT_EQ(QueryServiceRecord(again, record), 0u);
    EXPECT_EQ(record.name, L"Svc");
    EXPECT_EQ(record.binaryPathName, L"\"/opt/x y/Svc\"");
    EXPECT_EQ(record.dependencies, std::vector<std::wstring>{L"RPCSS"});
    EXPECT_EQ(record.status.dwCurrentState, SERVICE_STOPPED);

    // A handle opened for reading cannot change the configuration.
    EXPECT_EQ(ChangeServiceDescription(again, L"x"), SCM_ERROR_ACCESS_DENIED);

    const std::vector<std::wstring> none;
    const std::wstring display = L"Shown";
    // SERVICE_NO_CHANGE and the null pointers leave error control, binary path and the other
    // fields alone, while a pointer to an empty list clears the dependencies. The checks after
    // ReadServiceRecord trace each argument.
    ASSERT_EQ(ChangeServiceConfig(service, SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                  nullptr, nullptr, &none, nullptr, &display),
              0u);
    ASSERT_EQ(ChangeServiceDescription(service, L"多行\n描述 100%"), 0u);
    SERVICE_FAILURE_ACTIONS actions;
    actions.dwResetPeriod = 86400;
    actions.actions = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    ASSERT_EQ(ChangeServiceFailureActions(service, actions), 0u);

    ASSERT_EQ(ReadServiceRecord(L"Svc", record), 0u);
    EXPECT_EQ(record.serviceType, SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(record.startType, SERVICE_AUTO_START);
    EXPECT_EQ(record.errorControl, SERVICE_ERROR_NORMAL);  // SERVICE_NO_CHANGE
    EXPECT_EQ(record.binaryPathName, L"\"/opt/x y/Svc\"");  // null: unchanged
    EXPECT_TRUE(record.dependencies.empty());
    EXPECT_EQ(record.displayName, L"Shown");
    EXPECT_EQ(record.description, L"多行\n描述 100%");
    ASSERT_EQ(record.failureActions.actions.size(), 2u);
    EXPECT_EQ(record.failureActions.actions[1].Delay, 60000u);

    std::string unit = ReadTextFile(ServiceUnitPath(L"Svc"));
    // In the unit, the description's newline becomes a blank and "%" is doubled, since systemd
    // reads "%" as the start of a specifier.
    EXPECT_NE(unit.find("Description=多行 描述 100%%\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"/opt/x y/Svc\"\n"), std::string::npos) << unit;
    // Two restart actions give StartLimitBurst=2.
    EXPECT_NE(unit.find("StartLimitBurst=2\n"), std::string::npos) << unit;

    // Deleting removes both the record file and the unit file, after which the name is unknown
    // again.
    ASSERT_EQ(DeleteService(service), 0u);
    EXPECT_FALSE(FileExists(ServiceRecordPath(L"Svc")));
    EXPECT_FALSE(FileExists(ServiceUnitPath(L"Svc")));
    EXPECT_EQ(OpenService(manager, L"Svc", SERVICE_QUERY_CONFIG, again), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Only SERVICE_AUTO_START adds WantedBy=multi-user.target, and each dependency D gives
// Wants=D.service and After=D.service. No actions give Restart=no, and a restart delay in
// milliseconds is rounded up to seconds (60000 to 60, 1500 to 2). StartLimitBurst counts only the
// restart actions (one of two in the last case), and dwResetPeriod becomes StartLimitIntervalSec.
// ExecStart doubles "%", "$" and backslashes, and no "@IVY_" text may be left.
TEST_F(ServiceManagerTest, UnitRenderingFollowsTheConfiguration)
{
    struct Case {
        const char* what;
        uint32_t startType;
        std::vector<std::wstring> dependencies;
        std::vector<SC_ACTION> actions;
        uint32_t resetPeriod;
        std::wstring binaryPath;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"installed configuration",
         SERVICE_AUTO_START,
         {},
         {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}},
         86400,
         L"\"/opt/OAK/RIZOD/IVYClientHost\"",
         {"Type=notify\n", "ExecStart=\"/opt/OAK/RIZOD/IVYClientHost\"\n", "Restart=on-failure\n", "RestartSec=60\n",
          "StartLimitBurst=3\n", "StartLimitIntervalSec=86400\n", "WantedBy=multi-user.target\n"},
         {"Wants=", "After=", "@IVY_"}},
        {"as first created",
         SERVICE_DEMAND_START,
         {L"RPCSS"},
         {},
         0,
         L"\"/opt/a b/Host\" -x 50%",
         {"Wants=RPCSS.service\n", "After=RPCSS.service\n", "Restart=no\n", "ExecStart=\"/opt/a b/Host\" -x 50%%\n"},
         {"WantedBy=", "@IVY_"}},
        {"quotes and dollars in the path",
         SERVICE_DISABLED,
         {},
         {{SC_ACTION_NONE, 0}, {SC_ACTION_RESTART, 1500}},
         60,
         L"\"/opt/$x\\y\"",
         {"ExecStart=\"/opt/$$x\\\\y\"\n", "RestartSec=2\n", "StartLimitBurst=1\n", "StartLimitIntervalSec=60\n"},
         {"WantedBy="}},
    };
    for (const Case& c : cases) {
        ServiceRecord record = Config(L"IVYClientHost", L"");
        // The cases give the full command line, quotes and arguments included, so it replaces the
        // quoted path that Config built.
        record.binaryPathName = c.binaryPath;
        record.startType = c.startType;
        record.dependencies = c.dependencies;
        record.failureActions.actions = c.actions;
        record.failureActions.dwResetPeriod = c.resetPeriod;
        record.description = L"Authentication auth service";
        std::string unit = RenderServiceUnit(record, UnitTemplate());
        for (const std::string& text : c.present)
            EXPECT_NE(unit.find(text), std::string::npos) << c.what << ": " << text << "\n" << unit;
        for (const std::string& text : c.absent)
            EXPECT_EQ(unit.find(text), std::string::npos) << c.what << ": " << text << "\n" << unit;
    }
}

TEST_F(ServiceManagerTest, StopSignalsOnlyAProcessThatRunsTheServicesProgram)
{
    CScHandle manager;
    ASSERT_EQ(OpenSCManager(SC_MANAGER_ALL_ACCESS, manager), 0u);
    std::wstring sleepPath = Utf8ToWide(std::filesystem::canonical("/bin/sleep").string().c_str());
    CScHandle sleeper;
    ASSERT_EQ(CreateService(manager, Config(L"Sleeper", sleepPath), SERVICE_ALL_ACCESS, sleeper), 0u);
    CScHandle other;
    ASSERT_EQ(CreateService(manager, Config(L"Other", L"/opt/other/program"), SERVICE_ALL_ACCESS, other), 0u);

    ChildProcess child = StartProcess("/bin/sleep", {"30"}, {});
    ASSERT_GT(child.pid, 0);
    // Until the child has exec'd sleep, its /proc exe link still points at the test binary, so the
    // checks below would see the wrong program.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/exe") ==
                                       std::filesystem::canonical("/bin/sleep"); },
                          5000));

    // Not stopped: no process recorded, or the recorded one runs another program (a reused pid).
    SERVICE_STATUS status;
    // Sleeper has no running state or pid stored yet, so a stop finds it not active.
    EXPECT_EQ(ControlService(sleeper, SERVICE_CONTROL_STOP, status), ERROR_SERVICE_NOT_ACTIVE);
    // Other's record points at the sleep child, but Other's program is /opt/other/program, so the
    // pid counts as reused. The answer is not active, the status reads STOPPED and the child keeps
    // running.
    SetStoredState(L"Other", SERVICE_RUNNING, static_cast<uint32_t>(child.pid));
    EXPECT_EQ(ControlService(other, SERVICE_CONTROL_STOP, status), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(IsRunning(child));

    SetStoredState(L"Sleeper", SERVICE_STOP_PENDING, static_cast<uint32_t>(child.pid));
    // A stop that is already pending refuses another stop and leaves the child alone.
    EXPECT_EQ(ControlService(sleeper, SERVICE_CONTROL_STOP, status), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(IsRunning(child));

    SetStoredState(L"Sleeper", SERVICE_RUNNING, static_cast<uint32_t>(child.pid));
    EXPECT_EQ(ControlService(sleeper, SERVICE_CONTROL_INTERROGATE, status), 0u);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(ControlService(sleeper, SERVICE_CONTROL_STOP, status), 0u);
    // SIGTERM ends the child running the service's program, and WaitForExit reports that as 128 +
    // SIGTERM. KillAndReap then cleans up whatever is left.
    EXPECT_EQ(WaitForExit(child, 5000), std::optional<int>(128 + SIGTERM));
    KillAndReap(child);
}

TEST_F(ServiceManagerTest, DispatcherRunsTheServiceAndTurnsSignalsIntoControls)
{
    CScHandle manager;
    ASSERT_EQ(OpenSCManager(SC_MANAGER_ALL_ACCESS, manager), 0u);
    CScHandle service;
    ASSERT_EQ(CreateService(manager, Config(L"Dispatched", SelfPath()), SERVICE_ALL_ACCESS, service), 0u);
    NotifySocket notify(root.Join("notify.sock"));
    // NOTIFY_SOCKET points the status messages at the test's socket, which is read after the
    // dispatcher returns.
    setenv("NOTIFY_SOCKET", notify.Path().c_str(), 1);

    std::mutex lock;
    std::vector<uint32_t> controls;
    Event stopRequested(true, false);
    uint32_t registerOutside = 0;
    SERVICE_STATUS_HANDLE unused = 0;
    // Called before any dispatcher runs, registration fails. The result is kept and checked at the
    // end against ERROR_SERVICE_NOT_IN_EXE.
    registerOutside = RegisterServiceCtrlHandler(L"Dispatched", [](uint32_t) {}, unused);

    // The second WaitUntil holds SIGTERM back until the handler has logged the SIGUSR1 control, so
    // the two controls arrive in the order the final check expects.
    std::thread controller([&] {
        // Once the service runs: a user control, then a stop.
        WaitUntil([&] {
            ServiceRecord record;
            return ReadServiceRecord(L"Dispatched", record) == 0 && record.status.dwCurrentState == SERVICE_RUNNING;
        }, 10000);
        kill(getpid(), SIGUSR1);
        WaitUntil([&] {
            std::lock_guard<std::mutex> hold(lock);
            return !controls.empty();
        }, 10000);
        kill(getpid(), SIGTERM);
    });

    ServiceRecord duringRun;
    // The dispatcher returns only after the service main below has returned, and argv holds just
    // the service name.
    uint32_t result = StartServiceCtrlDispatcher(L"Dispatched", [&](uint32_t argc, wchar_t** argv) {
        EXPECT_EQ(argc, 1u);
        EXPECT_STREQ(argv[0], L"Dispatched");
        SERVICE_STATUS_HANDLE handle = 0;
        // Registering as "dispatched" works because the name lookup ignores case. The handler logs
        // each control under the lock it shares with the controller thread.
        ASSERT_EQ(RegisterServiceCtrlHandler(L"dispatched", [&](uint32_t control) {
            std::lock_guard<std::mutex> hold(lock);
            controls.push_back(control);
            if (control == SERVICE_CONTROL_STOP)
                stopRequested.Set();
        }, handle), 0u);
        SERVICE_STATUS status;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        status.dwCurrentState = SERVICE_START_PENDING;
        SetServiceStatus(handle, status);
        status.dwCurrentState = SERVICE_RUNNING;
        SetServiceStatus(handle, status);
        // The record is read after the stop request but before any stop status is set, so it still
        // shows RUNNING with this process's pid.
        stopRequested.Wait(20000);
        ReadServiceRecord(L"Dispatched", duringRun);
        status.dwCurrentState = SERVICE_STOP_PENDING;
        SetServiceStatus(handle, status);
        status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(handle, status);
    });
    controller.join();
    unsetenv("NOTIFY_SOCKET");

    EXPECT_EQ(registerOutside, ERROR_SERVICE_NOT_IN_EXE);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(controls, (std::vector<uint32_t>{SERVICE_CONTROL_USER, SERVICE_CONTROL_STOP}));
    // While the service runs, the record holds this process's pid, and after SERVICE_STOPPED it is
    // cleared to 0.
    EXPECT_EQ(duringRun.processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(duringRun.status.dwCurrentState, SERVICE_RUNNING);
    ServiceRecord after;
    ASSERT_EQ(ReadServiceRecord(L"Dispatched", after), 0u);
    EXPECT_EQ(after.status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(after.processId, 0u);

    std::vector<std::string> messages = notify.Receive(2000, "STATUS=STOPPED");
    // Each status is one notify message: START_PENDING carries only STATUS, RUNNING adds READY=1
    // and STOP_PENDING adds STOPPING=1.
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=START_PENDING\n", "READY=1\nSTATUS=RUNNING\n",
                                                  "STOPPING=1\nSTATUS=STOP_PENDING\n", "STATUS=STOPPED\n"}));
    EXPECT_EQ(SetServiceStatus(1, SERVICE_STATUS{}), SCM_ERROR_INVALID_HANDLE);
}

// The dispatcher refuses to start when there is no record, and when the record shows a live
// process already running the service's program. In both cases the service main never runs.
TEST_F(ServiceManagerTest, DispatcherNeedsARecordAndOneProcessPerService)
{
    bool ran = false;
    EXPECT_EQ(StartServiceCtrlDispatcher(L"Missing", [&](uint32_t, wchar_t**) { ran = true; }),
              ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    CScHandle manager;
    ASSERT_EQ(OpenSCManager(SC_MANAGER_ALL_ACCESS, manager), 0u);
    std::wstring sleepPath = Utf8ToWide(std::filesystem::canonical("/bin/sleep").string().c_str());
    CScHandle service;
    ASSERT_EQ(CreateService(manager, Config(L"Busy", sleepPath), SERVICE_ALL_ACCESS, service), 0u);
    ChildProcess child = StartProcess("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/exe") ==
                                       std::filesystem::canonical("/bin/sleep"); },
                          5000));
    SetStoredState(L"Busy", SERVICE_RUNNING, static_cast<uint32_t>(child.pid));
    EXPECT_EQ(StartServiceCtrlDispatcher(L"Busy", [&](uint32_t, wchar_t**) { ran = true; }),
              ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_FALSE(ran);
    KillAndReap(child);
}

}  // namespace

// The real IVYClientHost running in temporary state roots: in the foreground after
// "RegServer" and under the service dispatcher after "Service". Binds 10086 and 10087.

#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "tests/host/HostTestSupport.h"

#include <csignal>
#include <deque>
#include <gtest/gtest.h>

namespace {

// Each test gets a new fixture, so a fresh root and a copy of the binary at
// <root>/bin/IVYClientHost whose debug log and service record belong to this test alone; every
// process started through Start is killed in TearDown.
class HostServiceTest : public HostBinaryTest {
protected:
    void SetUp() override
    {
        // The copy must be in place before Run or Start, which both launch `binary`; the port wait
        // is fatal, so no test begins while anything listens on 10086 or 10087.
        binary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("bin"));
        // Another program (outside this test run) may hold the fixed ports for a while.
        ASSERT_TRUE(WaitUntil([] { return PortIsFree(10086) && PortIsFree(10087); }, 60000))
            << "10086 or 10087 is held by another process";
    }

    // Both ports must be listened on by this pid itself, so a leftover process holding a port does
    // not count as the host serving.
    static bool Serves(const ChildProcess& host)
    {
        return ProcessListensOn(host.pid, 10086) && ProcessListensOn(host.pid, 10087);
    }
    // EXPECT_EQ rather than ASSERT lets a helper with a return value record the failure and still
    // hand back whatever ReadServiceRecord left in the record.
    ServiceRecord Record()
    {
        ServiceRecord record;
        EXPECT_EQ(ReadServiceRecord(L"IVYClientHost", record), 0u);
        return record;
    }

    // ChildEnvironment turns on IVYCLIENTHOST_EVENTLOG_COPY for every child; a missing file reads
    // as "", which the foreground test relies on.
    std::string EventLog() { return ReadTextFile(root.Join("var/log/IVYClientHost/eventlog")); }
};

TEST_F(HostServiceTest, AfterRegServerAPlainStartRunsInTheForegroundUntilSignalled)
{
    // Registering without installing leaves no service record, so the plain start below is the
    // foreground case.
    ASSERT_EQ(Run({"-RegServer"}), std::optional<int>(0));
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // A new socket per pass, so the empty Receive below sees only what this start sent.
        NotifySocket notify(root.Join("notify.sock"));
        ChildProcess& host = Start(binary, {}, {{"NOTIFY_SOCKET", notify.Path()}});
        ASSERT_TRUE(WaitUntil([&] { return Serves(host); }, 20000))
            << "10086: " << PortHolders(10086) << "; 10087: " << PortHolders(10087) << "\n" << ReadDebugLog(binary);
        ASSERT_TRUE(IsRunning(host));
        // SIGTERM on the first pass and SIGINT on the second must each end the run with status 0,
        // not 128 plus the signal number.
        kill(host.pid, signal);
        EXPECT_EQ(WaitForExit(host, 15000), std::optional<int>(0));
        // Run ran directly: no service status anywhere.
        ServiceRecord record;
        // ERROR_SERVICE_DOES_NOT_EXIST rather than 0 shows the foreground run created no record of
        // its own.
        EXPECT_EQ(ReadServiceRecord(L"IVYClientHost", record), ERROR_SERVICE_DOES_NOT_EXIST);
        // Receive with no `until` waits the whole 200 ms, so any status line sent at start or stop
        // would show up here.
        EXPECT_TRUE(notify.Receive(200).empty());
    }
    std::string log = ReadDebugLog(binary);
    // Exactly 2: one startup line per pass, both in the same copy's log, which is kept across
    // passes.
    EXPECT_EQ(CountOccurrences(log, "[IVYClientHost(249)]: 开始运行"), 2u) << log;
    EXPECT_EQ(EventLog(), "");
}

TEST_F(HostServiceTest, UnderTheDispatcherTheServiceReportsEveryStateAndStopsOnSigterm)
{
    ASSERT_EQ(Run({"-Service"}), std::optional<int>(0));
    NotifySocket notify(root.Join("notify.sock"));
    ChildProcess& host = Start(binary, {}, {{"NOTIFY_SOCKET", notify.Path()}});

    // The datagrams received here stay in `notify`, so the list checked after the stop also starts
    // with the START_PENDING and READY lines received now.
    notify.Receive(20000, "READY=1");
    ServiceRecord running = Record();
    EXPECT_EQ(running.status.dwCurrentState, SERVICE_RUNNING);
    // The record carries the live pid while running and 0 once stopped, as checked below.
    EXPECT_EQ(running.processId, static_cast<uint32_t>(host.pid));
    // The web servers bind on their own threads; RUNNING does not wait for them.
    EXPECT_TRUE(WaitUntil([&] { return Serves(host); }, 20000))
        << "10086: " << PortHolders(10086) << "; 10087: " << PortHolders(10087) << "\n" << ReadDebugLog(binary);
    EXPECT_TRUE(FileExists(root.Join("run/IVYClientHost/pipe/0/10086")));

    // An unknown control (a user control code).
    kill(host.pid, SIGUSR1);
    // The unknown control must be reported in the event log and leave the host running.
    EXPECT_TRUE(WaitUntil([&] { return EventLog().find("Bad service request") != std::string::npos; }, 10000));
    EXPECT_TRUE(IsRunning(host));

    kill(host.pid, SIGTERM);
    EXPECT_EQ(WaitForExit(host, 15000), std::optional<int>(0));
    // Returns every datagram since the socket was made, so the list holds the whole start-to-stop
    // sequence.
    std::vector<std::string> messages = notify.Receive(2000, "STATUS=STOPPED");
    // Four datagrams in this order, each ending in a newline: READY=1 arrives together with
    // RUNNING, STOPPING=1 together with STOP_PENDING.
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=START_PENDING\n", "READY=1\nSTATUS=RUNNING\n",
                                                  "STOPPING=1\nSTATUS=STOP_PENDING\n", "STATUS=STOPPED\n"}));
    ServiceRecord stopped = Record();
    EXPECT_EQ(stopped.status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(stopped.status.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.processId, 0u);
    // The whole event log, in order: the unknown control first, then the stop.
    EXPECT_EQ(EventLog(), "IVYClientHost: Bad service request\nIVYClientHost: Service stopped\n");

    std::string log = ReadDebugLog(binary);
    EXPECT_NE(log.find("[IVYClientHost(249)]: 开始运行"), std::string::npos) << log;
    // No component beside this copy of the program: the failure is logged and the service runs on.
    EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
    EXPECT_NE(log.find("[IVYClientHost(336)]: g_IVYClientObj 失败! error code is 0x"), std::string::npos) << log;
}

TEST_F(HostServiceTest, InstallingOverARunningInstallationStopsAndReplacesIt)
{
    ASSERT_EQ(Run({"-Service"}), std::optional<int>(0));
    NotifySocket notify(root.Join("notify.sock"));
    ChildProcess& old = Start(binary, {}, {{"NOTIFY_SOCKET", notify.Path()}});
    notify.Receive(20000, "READY=1");
    ASSERT_EQ(Record().status.dwCurrentState, SERVICE_RUNNING);

    // A second "-Service" while the first copy runs; its output goes to output-1 because `old` was
    // children[0] and writes output-0.
    ChildProcess& installer = Start(binary, {"-Service"});
    EXPECT_EQ(WaitForExit(installer, 30000), std::optional<int>(0));
    // The old host must exit on its own with status 0, not be left for TearDown to kill.
    EXPECT_EQ(WaitForExit(old, 15000), std::optional<int>(0));
    EXPECT_EQ(ReadTextFile(root.Join("output-1")), "");  // no "Could not stop service"

    ServiceRecord record = Record();
    EXPECT_EQ(record.status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(record.processId, 0u);
    // Reinstalling keeps automatic start and the three failure actions that HostSwitchTest checks
    // in detail.
    EXPECT_EQ(record.startType, SERVICE_AUTO_START);
    EXPECT_EQ(record.failureActions.actions.size(), 3u);
    EXPECT_NE(EventLog().find("Service stopped"), std::string::npos);

    // The new installation starts like the first.
    ChildProcess& next = Start(binary, {});
    // No notify socket is passed this time, so RUNNING is polled in the service record instead.
    EXPECT_TRUE(WaitUntil([&] { return Record().status.dwCurrentState == SERVICE_RUNNING; }, 20000));
    kill(next.pid, SIGTERM);
    EXPECT_EQ(WaitForExit(next, 15000), std::optional<int>(0));
}

TEST_F(HostServiceTest, WithItsPipeObjectTakenTheServiceTriesElevenTimesAndRunsWithoutIt)
{
    // A user copy of session 0 in this root holds pipe object 10086 (its own copy of the
    // program, so each writes a debug log of its own).
    std::string userBinary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("user-bin"));
    // ChildEnvironment strips the assigned-session variable, so this copy's pipe object appears
    // under session 0, the path the service itself needs.
    ChildProcess& holder = Start(userBinary, {"-UserProcess"});
    ASSERT_TRUE(WaitUntil([&] { return FileExists(root.Join("run/IVYClientHost/pipe/0/10086")); }, 15000));

    ASSERT_EQ(Run({"-Service"}), std::optional<int>(0));
    NotifySocket notify(root.Join("notify.sock"));
    ChildProcess& host = Start(binary, {}, {{"NOTIFY_SOCKET", notify.Path()}});
    // The long wait leaves room for the service's repeated pipe attempts before RUNNING is
    // reported.
    std::vector<std::string> messages = notify.Receive(120000, "READY=1");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "READY=1\nSTATUS=RUNNING\n");
    EXPECT_TRUE(WaitUntil([&] { return ProcessListensOn(host.pid, 10086); }, 20000))
        << "10086: " << PortHolders(10086) << "\n" << ReadDebugLog(binary);
    std::string log = ReadDebugLog(binary);
    // Exactly 10 of these lines in the service copy's own log; the holder writes to
    // user-bin/IVYClientHost.log instead.
    EXPECT_EQ(CountOccurrences(log, "[IVYClientHost(262)]: 创建PipeInterface失败，错误码："), 10u) << log;

    // The host is stopped first, then the holder, each expected to exit with 0.
    kill(host.pid, SIGTERM);
    EXPECT_EQ(WaitForExit(host, 15000), std::optional<int>(0));
    kill(holder.pid, SIGTERM);
    EXPECT_EQ(WaitForExit(holder, 15000), std::optional<int>(0));
}

}  // namespace

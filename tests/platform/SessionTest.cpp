#include "platform/Session.h"

#include "platform/Process.h"
#include "platform/Thread.h"
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace std::string_literals;

// This process's own session: the one it was started for, else its audit session. A value
// that is not a plain session number counts as none.
TEST(ProcessIdToSessionId, OwnProcessTakesTheSessionItWasStartedFor)
{
    uint32_t audit = 0;
    ASSERT_TRUE(ProcessIdToAuditSessionId(GetCurrentProcessId(), &audit));
    struct Case {
        const char* value;  // null: unset
        uint32_t expected;
    };
    const Case cases[] = {
        {"17", 17u},      {"007", 7u},      {"65536", 65536u}, {nullptr, audit}, {"", audit},
        {"c2", audit},    {"+5", audit},    {" 5", audit},     {"5\n", audit},   {"4294967295", audit},
        {"4294967296", audit},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv(kAssignedSessionVariable, c.value, 1);
        else
            unsetenv(kAssignedSessionVariable);
        uint32_t session = 99;
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
        EXPECT_EQ(session, c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv(kAssignedSessionVariable);
}

// Another process's session never comes from its environment: a child that claims a
// session there is in ours; one that logged in is in its own; both are listed while they run.
TEST(ProcessIdToSessionId, OtherProcessesAndLogonSessions)
{
    uint32_t own = 0;
    ASSERT_TRUE(ProcessIdToAuditSessionId(GetCurrentProcessId(), &own));
    platformtest::ChildProcess claimer({"/bin/sleep", "30"},
                                       {"XDG_SESSION_ID=4242", std::string(kAssignedSessionVariable) + "=4242"});
    uint32_t session = 4242;
    ASSERT_TRUE(platformtest::Eventually([&] {
        return ProcessIdToSessionId(static_cast<uint32_t>(claimer.Pid()), &session) && session == own;
    }));
    std::vector<uint32_t> sessions = EnumerateLogonSessions();
    EXPECT_EQ(std::find(sessions.begin(), sessions.end(), 4242u), sessions.end());
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), own), sessions.end());

    if (!platformtest::IsRoot())
        GTEST_SKIP() << "making login sessions needs root";
    platformtest::Login login(65534);
    ASSERT_TRUE(login.Made()) << "writing /proc/self/loginuid does not work here";
    const uint32_t user = static_cast<uint32_t>(login.Start({PLATFORM_PROBE, "sleep", "30"}, {}, 65534));
    uint32_t userSession = 0;
    uint32_t owner = 0;
    ASSERT_TRUE(ProcessIdToLoginUid(user, &owner));
    EXPECT_EQ(owner, 65534u);
    ASSERT_TRUE(ProcessIdToSessionId(user, &userSession));
    EXPECT_EQ(userSession, login.Id());
    EXPECT_NE(userSession, own);
    sessions = EnumerateLogonSessions();
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), userSession), sessions.end());
    std::vector<uint32_t> sorted = sessions;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "ids must be distinct";

    login.End();
    ASSERT_TRUE(platformtest::Eventually([&] {
        uint32_t ignored = 0;
        return !ProcessIdToSessionId(user, &ignored);
    }));
    uint32_t untouched = 555;
    EXPECT_FALSE(ProcessIdToSessionId(user, &untouched));
    EXPECT_EQ(untouched, 555u);
    sessions = EnumerateLogonSessions();
    EXPECT_EQ(std::find(sessions.begin(), sessions.end(), userSession), sessions.end());
}

// A process this process started for a session is in that session, and so is what it starts;
// a login of its own still counts first. The record goes with the process.
TEST(AssignedSession, StartedProcessesAndTheirChildren)
{
    uint32_t own = 0;
    ASSERT_TRUE(ProcessIdToAuditSessionId(GetCurrentProcessId(), &own));
    if (own != 0)
        GTEST_SKIP() << "the test runs in a login session, so its children are in it whatever is assigned";
    const uint32_t assigned = 7000;
    // A shell that starts a child and waits: the child is the shell's, not ours.
    platformtest::ChildProcess copy({"/bin/sh", "-c", "/bin/sleep 30 & wait"});
    const uint32_t copyPid = static_cast<uint32_t>(copy.Pid());
    AssignProcessSession(copyPid, assigned);
    uint32_t grandchild = 0;
    ASSERT_TRUE(platformtest::Eventually([&] {
        const auto snapshot = TakeProcessSnapshot();
        for (const ProcessEntry& row : snapshot.value_or(std::vector<ProcessEntry>{})) {
            if (row.parentPid == copyPid && row.exeName == "sleep")
                grandchild = row.pid;
        }
        return grandchild != 0;
    }));
    for (uint32_t pid : {copyPid, grandchild}) {
        uint32_t session = 0;
        ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
        EXPECT_EQ(session, assigned) << "pid " << pid;
        const auto snapshot = TakeProcessSnapshot();
        ASSERT_TRUE(snapshot);
        const auto row = std::find_if(snapshot->begin(), snapshot->end(),
                                      [&](const ProcessEntry& entry) { return entry.pid == pid; });
        ASSERT_NE(row, snapshot->end());
        EXPECT_EQ(row->sessionId, assigned) << "snapshot row of pid " << pid;
        EXPECT_FALSE(row->loginUid) << "no login made it";
    }
    EXPECT_EQ(ProcessesAssignedTo(assigned), std::vector<uint32_t>{copyPid});
    std::vector<uint32_t> sessions = EnumerateLogonSessions();
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), assigned), sessions.end());

    // This process itself is not in it, and a forgotten record counts no more.
    uint32_t self = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &self));
    EXPECT_EQ(self, own);
    ForgetProcessSession(copyPid);
    uint32_t session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(grandchild, &session));
    EXPECT_EQ(session, own);

    // An ended process leaves its record behind: a later process with its pid is not in it.
    AssignProcessSession(copyPid, assigned);
    copy.Kill();
    kill(static_cast<pid_t>(grandchild), SIGKILL);
    EXPECT_TRUE(ProcessesAssignedTo(assigned).empty());

    if (!platformtest::IsRoot())
        GTEST_SKIP() << "making login sessions needs root";
    platformtest::Login login(65534);
    ASSERT_TRUE(login.Made());
    const uint32_t user = static_cast<uint32_t>(login.Start({PLATFORM_PROBE, "sleep", "30"}, {}, 65534));
    AssignProcessSession(user, assigned);
    ASSERT_TRUE(ProcessIdToSessionId(user, &session));
    EXPECT_EQ(session, login.Id()) << "a login outranks an assignment";
    ForgetProcessSession(user);
}

TEST(EnvironmentArea, OverwrittenEnvironmentAreas)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string environ;
        bool overwritten;
    };
    const Case cases[] = {
        {"ordinary block", "PATH=/usr/bin\0HOME=/root\0"s, false},
        {"one entry", "XDG_SESSION_ID=3\0"s, false},
        {"browser helper title", "/usr/lib/chromium/chromium --type=utility --utility-sub-type=network\0\0\0\0"s, true},
        {"title fragment with blanks", "ice --field-trial-handle=3,i,123\0\0"s, true},
        {"padding only", std::string(64, '\0'), true},
        {"name starting with a digit", "1A=b\0"s, true},
        {"underscore name", "_=/usr/bin/env\0"s, false},
        {"empty name", "=x\0"s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EnvironmentWasOverwritten(SplitNulSeparated(c.environ)), c.overwritten);
    }
}


namespace {

TEST(AuditSession, ParseAuditNumber)
{
    struct Case {
        const char* text;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"1", 1u},
        {"4294967295", 4294967295u},
        {"65536\n", 65536u},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"12345678901", std::nullopt},
        {"7 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseAuditNumber(c.text), c.expected) << '"' << c.text << '"';
}

// Sessions made as PAM makes them: a root child writes the login uid, which gives it a new
// audit session, then drops to that uid. What its environment claims does not count.
TEST(AuditSession, LoginsMakeSessionsAndTheEnvironmentClaimsNothing)
{
    uint32_t own = 99;
    ASSERT_TRUE(ProcessIdToAuditSessionId(GetCurrentProcessId(), &own));
    const std::optional<uint32_t> ownRaw = ParseAuditNumber(platformtest::ReadFileText("/proc/self/sessionid"));
    ASSERT_TRUE(ownRaw);
    EXPECT_EQ(own, *ownRaw == AUDIT_UNSET ? 0u : *ownRaw);

    // Claiming a session in the environment, without a login: still ours.
    platformtest::ChildOptions claim;
    claim.environment = {"XDG_SESSION_ID=4242"};
    claim.uid = platformtest::IsRoot() ? std::optional<uid_t>(65534) : std::nullopt;
    platformtest::ChildProcess claimer({PLATFORM_PROBE, "sleep", "30"}, claim);
    uint32_t session = 12345;
    ASSERT_TRUE(platformtest::Eventually([&] {
        return ProcessIdToAuditSessionId(static_cast<uint32_t>(claimer.Pid()), &session);
    }));
    EXPECT_EQ(session, own);

    if (!platformtest::IsRoot())
        GTEST_SKIP() << "making login sessions needs root";
    platformtest::ChildOptions login;
    login.uid = 65534;
    login.loginUid = 65534;
    platformtest::ChildProcess first({PLATFORM_PROBE, "sleep", "30"}, login);
    platformtest::ChildProcess second({PLATFORM_PROBE, "sleep", "30"}, login);
    uint32_t firstSession = 0;
    uint32_t secondSession = 0;
    uint32_t owner = 0;
    ASSERT_TRUE(platformtest::Eventually([&] {
        return ProcessIdToLoginUid(static_cast<uint32_t>(first.Pid()), &owner) && owner == 65534 &&
               ProcessIdToAuditSessionId(static_cast<uint32_t>(first.Pid()), &firstSession) &&
               ProcessIdToAuditSessionId(static_cast<uint32_t>(second.Pid()), &secondSession);
    })) << "writing /proc/self/loginuid does not work here";
    EXPECT_NE(firstSession, 0u);
    EXPECT_NE(firstSession, own);
    EXPECT_NE(secondSession, firstSession) << "every login is a session of its own";

    // The claimer has no login of its own either: it shares ours (or our lack of one).
    uint32_t ownOwner = 0xAAAA;
    uint32_t claimerOwner = 0xAAAA;
    EXPECT_EQ(ProcessIdToLoginUid(GetCurrentProcessId(), &ownOwner),
              ProcessIdToLoginUid(static_cast<uint32_t>(claimer.Pid()), &claimerOwner));
    EXPECT_EQ(claimerOwner, ownOwner);

    uint32_t untouched = 777;
    first.Kill();
    EXPECT_FALSE(ProcessIdToAuditSessionId(static_cast<uint32_t>(first.Pid()), &untouched));
    EXPECT_EQ(untouched, 777u);
}

}  // namespace

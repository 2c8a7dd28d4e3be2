#include "platform/Session.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace std::string_literals;

TEST(SessionIdFromEnvironment, CapturedEnvironments)
{
    struct Case {
        const char* name;
        std::string environ;
        uint32_t expected;
    };
    const Case cases[] = {
        {"desktop session",
         "SHELL=/bin/bash\0XDG_SESSION_TYPE=wayland\0XDG_SESSION_ID=3\0HOME=/home/ann\0"s, 3},
        {"last entry without NUL", "LANG=C\0XDG_SESSION_ID=12"s, 12},
        {"service without a session", "PATH=/usr/bin\0INVOCATION_ID=abc\0"s, 0},
        {"empty environment", ""s, 0},
        {"systemd's non-numeric id", "XDG_SESSION_ID=c2\0"s, 0},
        {"empty value", "XDG_SESSION_ID=\0"s, 0},
        {"sign", "XDG_SESSION_ID=+5\0"s, 0},
        {"leading blank", "XDG_SESSION_ID= 5\0"s, 0},
        {"trailing newline", "XDG_SESSION_ID=5\n\0"s, 0},
        {"leading zeros are still decimal", "XDG_SESSION_ID=007\0"s, 7},
        {"largest 32-bit value", "XDG_SESSION_ID=4294967295\0"s, 4294967295u},
        {"above 32 bits", "XDG_SESSION_ID=4294967296\0"s, 0},
        {"longer name is another variable", "XDG_SESSION_ID_OLD=9\0"s, 0},
        {"name as a suffix is another variable", "MY_XDG_SESSION_ID=9\0"s, 0},
        {"value naming the variable", "NOTE=XDG_SESSION_ID=8\0XDG_SESSION_ID=4\0"s, 4},
        {"first of two counts", "XDG_SESSION_ID=6\0XDG_SESSION_ID=7\0"s, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionIdFromEnvironment(c.environ), c.expected) << c.name;
    EXPECT_EQ(SessionIdFromValue(nullptr), 0u);
    EXPECT_EQ(SessionIdFromValue("42"), 42u);
}

TEST(ProcessIdToSessionId, OwnProcessReadsItsLiveEnvironment)
{
    uint32_t session = 99;
    setenv("XDG_SESSION_ID", "17", 1);
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 17u);
    unsetenv("XDG_SESSION_ID");
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 0u);
}

TEST(ProcessIdToSessionId, OtherProcessesAndLogonSessions)
{
    platformtest::ChildProcess child({"/bin/sleep", "30"}, "4242");
    ASSERT_GT(child.Pid(), 0);
    // The child's environment is readable once it has executed.
    uint32_t session = 0;
    ASSERT_TRUE(platformtest::Eventually([&] { return ProcessIdToSessionId(child.Pid(), &session) && session == 4242; }));

    std::vector<uint32_t> sessions = EnumerateLogonSessions();
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), 4242u), sessions.end());
    std::vector<uint32_t> sorted = sessions;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "ids must be distinct";

    child.Kill();
    uint32_t untouched = 555;
    EXPECT_FALSE(ProcessIdToSessionId(static_cast<uint32_t>(child.Pid()), &untouched));
    EXPECT_EQ(untouched, 555u);
    sessions = EnumerateLogonSessions();
    EXPECT_EQ(std::find(sessions.begin(), sessions.end(), 4242u), sessions.end());
}

// The entries as a process's environment gives them: the session they name, none when
// they were written over.
TEST(SessionIdFromEnvironment, EntriesOfAProcess)
{
    EXPECT_EQ(SessionIdNamedBy({"LANG=C", "XDG_SESSION_ID=12", "HOME=/home/ann"}), std::optional<uint32_t>(12));
    EXPECT_EQ(SessionIdNamedBy({"LANG=C"}), std::optional<uint32_t>(0));
    EXPECT_EQ(SessionIdNamedBy({"/usr/lib/chromium/chromium --type=renderer", "", ""}), std::nullopt);
    EXPECT_EQ(SessionIdNamedBy({}), std::nullopt);
}

TEST(SessionIdFromEnvironment, OverwrittenEnvironmentAreas)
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
        EXPECT_EQ(EnvironmentWasOverwritten(c.environ), c.overwritten);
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
    claim.sessionVariable = "4242";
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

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


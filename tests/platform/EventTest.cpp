/*
 * Tests the Win32-style event and wait calls, then the state-root and executable path helpers. An
 * event created as auto-reset is cleared by the wait that returns WAIT_OBJECT_0, while a
 * manual-reset one stays signalled until Reset. The cross-thread tests use short Sleep calls so
 * waiters are blocked before Set, and long timeouts so a slow machine does not turn a wakeup into
 * WAIT_TIMEOUT. The path tests change the root environment variable and put it back at the end.
 */
#include "platform/Event.h"
#include "platform/Paths.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

TEST(Event, AutoResetIsConsumedByOneWait)
{
    // The arguments read as (manual reset, initially set), so this event is auto-reset and starts
    // signalled. The first zero-timeout Wait takes the signal and clears it, and the second one
    // times out at once.
    Event event(false, true);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    // Manual reset, created unsignalled. Wait does not clear a signalled manual event, so two
    // waits in a row both succeed and only Reset ends the signal.
    Event event(true, false);
    event.Set();
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    event.Reset();
    EXPECT_EQ(event.Wait(10), WAIT_TIMEOUT);
}

TEST(Event, WaitForAnyReportsTheIndexAndWakesAcrossThreads)
{
    Event first, second;
    std::thread setter([&] {
        Sleep(20);
        second.Set();
    });
    // WaitForAny returns WAIT_OBJECT_0 plus the list index of the event that woke it, here 1 for
    // second. The 5000 ms limit only bounds a failing run.
    EXPECT_EQ(WaitForAny({&first, &second}, 5000), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_FALSE(second.IsSet());  // auto reset
    // A wake through WaitForAny takes an auto-reset signal just as Wait does, so neither event is
    // set any more.
    EXPECT_EQ(WaitForAny({&first, &second}, 10), WAIT_TIMEOUT);
}

TEST(Event, AutoResetSetReleasesOneOfSeveralWaitersAtATime)
{
    Event event;  // auto reset
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(10000) == WAIT_OBJECT_0)
                ++released;
        });
    // Each round sets once and expects exactly one more waiter to be released. The inner loop
    // polls up to 2500 × 2 ms for the count to reach the round number. The extra 20 ms gives a
    // wrongly released second waiter time to show in the count before the check.
    for (int expected = 1; expected <= 3; ++expected) {
        Sleep(30);  // the waiters are inside Wait by now (a Set before that is kept anyway)
        event.Set();
        for (int i = 0; i < 2500 && released.load() < expected; ++i)
            Sleep(2);
        Sleep(20);
        EXPECT_EQ(released.load(), expected);
    }
    for (auto& waiter : waiters)
        waiter.join();
    // Three Set calls were taken by the three waiters, so no signal is left over.
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, ManualResetSetReleasesEveryWaiterAndAWaiterOfSeveralEvents)
{
    Event manual(true, false), other(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Each waiter lists other first, so a result of WAIT_OBJECT_0 + 1 means manual woke
            // it.
            if (WaitForAny({&other, &manual}, 10000) == WAIT_OBJECT_0 + 1)
                ++released;
        });
    Sleep(30);
    manual.Set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(released.load(), 3);
    // Releasing every waiter does not clear a manual-reset event, and the untouched event stays
    // unset.
    EXPECT_TRUE(manual.IsSet());
    EXPECT_FALSE(other.IsSet());
}

TEST(Paths, StateRootFollowsTheEnvironment)
{
    // The getenv result is copied into a string before setenv or unsetenv can invalidate it. The
    // variable is then restored, so later tests in the process see the environment as before.
    const char* saved = std::getenv("IVYCLIENTHOST_ROOT");
    std::string previous = saved ? saved : "";
    unsetenv("IVYCLIENTHOST_ROOT");
    EXPECT_EQ(GetStateRoot(), "/");
    EXPECT_EQ(StatePath("var/lib/IVYClientHost"), "/var/lib/IVYClientHost");
    // Trailing slashes are dropped from the root, and StatePath joins with one slash whether or
    // not the relative part starts with one. For example, "/tmp/ivy-root//" plus "/run/x" gives
    // "/tmp/ivy-root/run/x".
    setenv("IVYCLIENTHOST_ROOT", "/tmp/ivy-root//", 1);
    EXPECT_EQ(GetStateRoot(), "/tmp/ivy-root");
    EXPECT_EQ(StatePath("/run/x"), "/tmp/ivy-root/run/x");
    if (saved)
        setenv("IVYCLIENTHOST_ROOT", previous.c_str(), 1);
    else
        unsetenv("IVYCLIENTHOST_ROOT");
}

TEST(Paths, ExecutablePathIsThisTest)
{
    std::string path = GetExecutablePath();
    EXPECT_NE(path.find("platform_tests"), std::string::npos);
    // The directory must be the folder of the executable path, so this holds only for a binary
    // named platform_tests.
    EXPECT_EQ(GetExecutableDir() + "/platform_tests", path);
}

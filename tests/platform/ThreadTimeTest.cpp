/*
 * Checks the thread and clock helpers against the system. GetCurrentThreadId must be stable on one
 * thread, differ on a thread started by std::async, and equal the process id on the main thread.
 * GetLocalTime must return fields within calendar ranges, and those fields must rebuild to a time
 * between two std::time readings taken around the call.
 */
#include "platform/Thread.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>

TEST(ThreadIds, KernelThreadIdsDifferPerThreadAndTheMainThreadCarriesThePid)
{
    const uint32_t mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);  // stable on one thread
    uint32_t other = std::async(std::launch::async, [] { return GetCurrentThreadId(); }).get();
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
    // gtest runs the tests on the main thread, whose kernel id is the process id.
    EXPECT_EQ(mine, GetCurrentProcessId());
}

TEST(LocalTimeTest, FieldsAreInRangeAndFollowTheClock)
{
    std::time_t before = std::time(nullptr);
    LocalTime now = GetLocalTime();
    std::time_t after = std::time(nullptr);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_LE(now.hour, 23);
    EXPECT_LE(now.minute, 59);
    // Up to 60 allows a leap second.
    EXPECT_LE(now.second, 60);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LE(now.millisecond, 999);
    // Milliseconds are left out of the rebuilt time, so it lands on a whole second that lies
    // between before and after.
    std::tm parts {};
    parts.tm_year = now.year - 1900;
    parts.tm_mon = now.month - 1;
    parts.tm_mday = now.day;
    parts.tm_hour = now.hour;
    parts.tm_min = now.minute;
    parts.tm_sec = now.second;
    // With -1, mktime decides for itself whether daylight saving applies, so the rebuilt seconds
    // match the local clock on either side of a change.
    parts.tm_isdst = -1;
    std::time_t seconds = std::mktime(&parts);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

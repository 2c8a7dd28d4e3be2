/*
 * Exercises the lock classes: the re-entrant critical section and mutex, the scoped holder, and
 * the named mutex, which is also checked across processes by starting the helper program in its
 * mutex mode and driving it through stdin. Each test pairs the current thread with a second thread
 * or a child process and uses short sleeps or timed waits to show a waiter stays blocked, then
 * releases the holder and shows the waiter gets through. Named-mutex tests point the root
 * environment variable at a fresh temporary folder, so lock files land there and each test starts
 * with none.
 */
#include "foundation/Locks.h"

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/NamedMutex.h"
#include "tests/common/LogCapture.h"
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace {

// Runs `body` on another thread and returns its result.
template <typename F>
auto OnOtherThread(F body)
{
    // std::async with launch::async runs the body on a new thread and get() blocks until it
    // returns. A distinct thread matters because the locks tested here let their owning thread
    // re-enter, so a same-thread attempt would prove nothing.
    return std::async(std::launch::async, body).get();
}

}  // namespace

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    COAKCritical critical;
    // Held through a unique_ptr so it can be released mid-test by reset(), which is what lets the
    // other thread in.
    auto outer = std::make_unique<CAttachCritical>(&critical);
    {
        CAttachCritical inner(&critical);  // same thread: no deadlock
    }
    std::atomic<bool> entered {false};
    std::thread other([&] {
        CAttachCritical guard(&critical);
        entered = true;
    });
    // The 50 ms pause gives the other thread time to reach the lock; entered still being false
    // then shows it has not got past the lock in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    outer.reset();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(MutexLock, TimedLockFailsWhileAnotherThreadHoldsIt)
{
    CMutexLock mutex;
    ASSERT_TRUE(mutex.Lock(INFINITE));
    // Ownership is counted: after this the calling thread holds it twice, so two Unlock calls are
    // needed below before another thread can take it.
    EXPECT_TRUE(mutex.Lock(0));  // re-entrant
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(0); }));
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(30); }));
    // The failed Unlock also leaves the count alone, which is why one Unlock below still leaves it
    // held once.
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Unlock(); }));  // not the owner
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(0); }));  // still held once
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(mutex.Unlock());  // nothing held any more
    // The other thread must both lock and unlock, so a Lock that reported success without really
    // taking ownership would show up as a failed Unlock.
    EXPECT_TRUE(OnOtherThread([&] {
        bool locked = mutex.Lock(0);
        return locked && mutex.Unlock();
    }));
}

TEST(MutexLock, InitialOwnerHoldsItFromConstruction)
{
    // Passing true makes the constructing thread the owner at once with a count of one, so a
    // single Unlock frees it.
    CMutexLock mutex(true);
    EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(0); }));
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(OnOtherThread([&] { return mutex.Lock(0) && mutex.Unlock(); }));
}

TEST(AutoLock, HoldsForItsScopeAndNullHoldsNothing)
{
    CMutexLock mutex;
    {
        CAutoLock hold(&mutex);
        EXPECT_FALSE(OnOtherThread([&] { return mutex.Lock(0); }));
    }
    EXPECT_TRUE(OnOtherThread([&] { return mutex.Lock(0) && mutex.Unlock(); }));
    CAutoLock nothing(nullptr);  // must neither crash nor block
}

class NamedMutexTest : public testing::Test {
protected:
    // ASSERT in SetUp ends the test before its body runs if mkdtemp failed and TempDir left the
    // path empty; the third setenv argument overwrites any value already set.
    void SetUp() override
    {
        ASSERT_FALSE(root.Path().empty());
        setenv("IVYCLIENTHOST_ROOT", root.Path().c_str(), 1);
    }
    // Unset so no later code reads a path to the folder that root's destructor removes.
    void TearDown() override { unsetenv("IVYCLIENTHOST_ROOT"); }

    TempDir root;
};

TEST_F(NamedMutexTest, EmptyNameLocksNothing)
{
    // Both holders use the empty name on different threads; the other thread returns true only if
    // its constructor did not block while first is alive.
    CCusMutex first(L"");
    EXPECT_TRUE(OnOtherThread([] {
        CCusMutex second(L"");
        return true;
    }));
    struct stat st {};
    // The check is that not even the run folder under the root exists.
    EXPECT_NE(stat((root.Path() + "/run").c_str(), &st), 0);  // no lock file was made
}

TEST_F(NamedMutexTest, SameThreadReentersAndOtherThreadsWait)
{
    auto outer = std::make_unique<CCusMutex>(L"SessionIDURL_List_MutextName");
    {
        CCusMutex inner(L"SessionIDURL_List_MutextName");  // same thread: no deadlock
    }
    std::atomic<bool> acquired {false};
    std::thread other([&] {
        CCusMutex mutex(L"SessionIDURL_List_MutextName");
        acquired = true;
    });
    // 100 ms for the other thread to reach its constructor and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(acquired.load());
    // A different name is independent.
    EXPECT_TRUE(OnOtherThread([] {
        CCusMutex unrelated(L"ProtectedDaemonProcess_MutexName");
        return true;
    }));
    outer.reset();
    other.join();
    EXPECT_TRUE(acquired.load());

    struct stat st {};
    // Checked after every holder is gone: the lock file stays on disk, readable and writable only
    // by its owner, the effective user.
    ASSERT_EQ(stat(NamedMutexLockPath("SessionIDURL_List_MutextName").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The lock file sits under root/run/IVYClientHost, and both a backslash and a slash become an
    // underscore, so this name gives the single file name Global_a_b.lock.
    EXPECT_EQ(NamedMutexLockPath("Global\\a/b"), root.Path() + "/run/IVYClientHost/Global_a_b.lock");
}

TEST_F(NamedMutexTest, ExcludesAnotherProcessUntilReleased)
{
    auto held = std::make_unique<CCusMutex>(L"ProtectedDaemonProcess_MutexName");
    // The helper's mutex mode constructs CCusMutex with this name, prints locked once it holds it,
    // and keeps it until its stdin closes.
    ChildProcess child({"mutex", "ProtectedDaemonProcess_MutexName"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.ReadLine(300), "");  // blocked while this process holds it
    held.reset();
    EXPECT_EQ(child.ReadLine(10000), "locked");
    // Now the child holds it: this process waits until the child lets go.
    std::atomic<bool> acquired {false};
    std::thread waiter([&] {
        CCusMutex mutex(L"ProtectedDaemonProcess_MutexName");
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired.load());
    // Closing stdin ends the helper's read loop; its CCusMutex is destroyed when main returns, and
    // the waiter thread then gets through.
    child.CloseInput();
    waiter.join();
    EXPECT_TRUE(acquired.load());
    int status = 0;
    EXPECT_TRUE(child.Wait(10000, &status));
    // The helper returns 0 from its mutex mode, so a normal exit with status 0 shows it left by
    // that path.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(NamedMutexTest, KilledHolderReleasesIt)
{
    ChildProcess child({"mutex", "SessionIDURL_List_MutextName"});
    ASSERT_TRUE(child.Started());
    ASSERT_EQ(child.ReadLine(10000), "locked");
    // Runs the waiter asynchronously so its future can be polled with timeouts instead of blocking
    // the test thread.
    auto acquired = std::async(std::launch::async, [] {
        CCusMutex mutex(L"SessionIDURL_List_MutextName");
        return true;
    });
    EXPECT_EQ(acquired.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The child is killed while it holds the lock and so never runs its destructor. The waiter
    // still getting through within 10 s shows that a dead holder frees the name.
    child.Kill();
    int status = 0;
    ASSERT_TRUE(child.Wait(10000, &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(acquired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(acquired.get());
}

namespace {

// A name only the service's own threads use has no lock file, and a waiter gives up at its
// limit with a log line instead of hanging the request.
TEST_F(NamedMutexTest, InProcessNameHasNoFileAndAWaitEndsAtItsLimit)
{
    LogCapture capture;
    // ThisProcess scope with the request limit; Held() reports whether the constructor got the
    // lock before its limit ran out.
    CCusMutex held(L"ProtectedDaemonProcess_MutexName", NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
    ASSERT_TRUE(held.Held());
    {
        // A limit of 0 would fail at once against any other holder, so success here can only come
        // from re-entry.
        CCusMutex again(L"ProtectedDaemonProcess_MutexName", NamedMutexScope::ThisProcess, 0);
        EXPECT_TRUE(again.Held()) << "the holding thread re-enters at once";
    }
    struct stat st {};
    // No lock file appears for ThisProcess scope, unlike the shared name checked in the test
    // above.
    EXPECT_NE(stat(NamedMutexLockPath("ProtectedDaemonProcess_MutexName").c_str(), &st), 0);

    const auto start = std::chrono::steady_clock::now();
    const bool otherHeld = OnOtherThread([] {
        CCusMutex other(L"ProtectedDaemonProcess_MutexName", NamedMutexScope::ThisProcess, 200);
        return other.Held();
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(otherHeld);
    // 190 rather than 200 leaves slack for clock granularity; the 3000 ms ceiling catches a wait
    // that runs well past its limit.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // The captured log must hold the timeout line naming the mutex and the 200 ms limit; on
    // failure the UTF-8 capture is printed.
    EXPECT_NE(capture.Text().find(L"等待互斥量【ProtectedDaemonProcess_MutexName】超时（200 毫秒）"), std::wstring::npos)
        << capture.Utf8Text();
    // The shared name of the same spelling is another mutex.
    EXPECT_TRUE(OnOtherThread([] {
        // Shared scope with the same spelling gets the lock while held is still alive, so the two
        // scopes keep separate mutexes.
        CCusMutex shared(L"ProtectedDaemonProcess_MutexName", NamedMutexScope::Shared, 1000);
        return shared.Held();
    }));
}

// A shared lock file root makes is root's alone: one another account planted is replaced, and
// that account cannot open it to hold the lock against root.
TEST_F(NamedMutexTest, RootsLockFileCannotBeHeldByAnotherAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root and a second account";
    const std::string path = NamedMutexLockPath("Planted_Name");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path) << ""; }
    // The planted file is handed to uid and gid 65534 and made writable by all, standing for a
    // file another account left behind.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    struct stat planted {};
    ASSERT_EQ(stat(path.c_str(), &planted), 0);
    {
        // Taking the shared mutex must succeed despite the planted file, and while it is held the
        // file is owned by root with mode 0600.
        CCusMutex mutex(L"Planted_Name", NamedMutexScope::Shared, 1000);
        ASSERT_TRUE(mutex.Held());
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The other account tries to hold it from now on.
    platformtest::ChildProcess foreign({"/usr/bin/flock", "-n", path, "/bin/sleep", "60"}, {}, 65534);
    EXPECT_NE(foreign.Wait(5000), 0) << "the other account could open and lock root's file";
    // Root can still take the name after the other account's attempt.
    CCusMutex again(L"Planted_Name", NamedMutexScope::Shared, 1000);
    EXPECT_TRUE(again.Held());
}

}  // namespace

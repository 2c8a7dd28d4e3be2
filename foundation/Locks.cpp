/*
 * Provides a re-entrant CMutexLock that can wait with a time-out, the CAutoLock scope guard for
 * it, and CCusMutex, which takes a named mutex in its constructor and holds it until it is
 * destroyed. Lock and Unlock share owner and depth, both read and written only under ownerLock.
 */
#include "foundation/Locks.h"

#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"
#include "platform/NamedMutex.h"

#include <chrono>

CMutexLock::CMutexLock(bool initialOwner)
{
    if (initialOwner)
        Lock(INFINITE);
}

CMutexLock::~CMutexLock() = default;

bool CMutexLock::Lock(uint32_t timeoutMs)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(ownerLock);
    // A repeated Lock by the owning thread only counts up. Two Locks therefore need two Unlocks
    // before any other thread can get in.
    if (depth > 0 && owner == self) {
        ++depth;
        return true;
    }
    auto free = [this] { return depth == 0; };
    if (timeoutMs == INFINITE)
        released.wait(guard, free);
    else if (!released.wait_for(guard, std::chrono::milliseconds(timeoutMs), free))
        return false;
    owner = self;
    depth = 1;
    return true;
}

bool CMutexLock::Unlock()
{
    std::lock_guard<std::mutex> guard(ownerLock);
    if (depth == 0 || owner != std::this_thread::get_id())
        return false;
    // Only the Unlock that brings depth back to 0 clears the owner and wakes a waiter. One wake-up
    // is enough, because only one thread can take depth from 0 to 1.
    if (--depth == 0) {
        owner = std::thread::id();
        released.notify_one();
    }
    return true;
}

CAutoLock::CAutoLock(CMutexLock* mutex) : locked(false), mutex(mutex)
{
    if (mutex && mutex->Lock(INFINITE))
        locked = true;
}

CAutoLock::~CAutoLock()
{
    if (locked && mutex) {
        locked = false;
        mutex->Unlock();
    }
}

CCusMutex::CCusMutex(const std::wstring& name) : CCusMutex(name, NamedMutexScope::Shared, INFINITE) {}

CCusMutex::CCusMutex(const std::wstring& name, NamedMutexScope scope, uint32_t timeoutMs)
{
    // An empty name, or one whose UTF-8 form is empty, leaves mutex null. Held then reports true.
    if (name.empty())
        return;
    this->name = name;
    std::string narrow = WideToUtf8(name);
    if (narrow.empty())
        return;
    mutex = std::make_unique<CNamedMutexHandle>(
        narrow, scope, timeoutMs == INFINITE ? NAMED_MUTEX_WAIT_FOREVER : timeoutMs);
    if (!mutex->Held())
        WriteLog(LogSite{LOG_ERROR, L"Common\\Locks", L"CCusMutex::CCusMutex", __LINE__},
                 L"等待互斥量【%ls】超时（%u 毫秒）", name.c_str(), static_cast<unsigned>(timeoutMs));
}

bool CCusMutex::Held() const
{
    return !mutex || mutex->Held();
}

CCusMutex::~CCusMutex() = default;

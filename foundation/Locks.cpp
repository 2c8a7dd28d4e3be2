#include "foundation/Locks.h"

#include "foundation/TextHelpers.h"
#include "platform/NamedMutex.h"

#include <chrono>

CMutexLock::CMutexLock(bool initialOwner)
{
    if (initialOwner)
        Lock(INFINITE);
}

CMutexLock::~CMutexLock()
{
    // Release what the destroying thread still holds; destroying a mutex held by another
    // thread is the caller's error and is left alone.
    std::lock_guard<std::mutex> guard(ownerLock);
    if (owner == std::this_thread::get_id()) {
        for (; depth > 0; --depth)
            mutex.unlock();
        owner = std::thread::id();
    }
}

bool CMutexLock::Lock(uint32_t timeoutMs)
{
    if (timeoutMs == INFINITE)
        mutex.lock();
    else if (!mutex.try_lock_for(std::chrono::milliseconds(timeoutMs)))
        return false;
    std::lock_guard<std::mutex> guard(ownerLock);
    owner = std::this_thread::get_id();
    ++depth;
    return true;
}

bool CMutexLock::Unlock()
{
    std::lock_guard<std::mutex> guard(ownerLock);
    if (depth == 0 || owner != std::this_thread::get_id())
        return false;
    if (--depth == 0)
        owner = std::thread::id();
    mutex.unlock();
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

CCusMutex::CCusMutex(const std::wstring& name)
{
    if (name.empty())
        return;
    this->name = name;
    std::string narrow = WideToUtf8(name);
    if (narrow.empty())
        return;
    mutex = std::make_unique<CNamedMutexHandle>(narrow);
}

CCusMutex::~CCusMutex() = default;

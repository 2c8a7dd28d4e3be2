#include "foundation/Locks.h"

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

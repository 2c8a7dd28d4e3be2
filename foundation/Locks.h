#pragma once
// The four lock classes every subsystem uses.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/NamedMutex.h"

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Critical section: re-entrant for the owning thread.
class COAKCritical {
public:
    COAKCritical() = default;
    COAKCritical(const COAKCritical&) = delete;
    COAKCritical& operator=(const COAKCritical&) = delete;
    virtual ~COAKCritical() = default;

    void Enter() { mutex.lock(); }
    void Leave() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

// Scoped holder of a COAKCritical.
class CAttachCritical {
public:
    explicit CAttachCritical(COAKCritical* critical) : critical(critical)
    {
        if (critical)
            critical->Enter();
    }
    CAttachCritical(const CAttachCritical&) = delete;
    CAttachCritical& operator=(const CAttachCritical&) = delete;
    virtual ~CAttachCritical()
    {
        if (critical)
            critical->Leave();
    }

private:
    COAKCritical* critical;
};

// Unnamed mutex: re-entrant, waited on with a time-out in milliseconds.
class CMutexLock {
public:
    explicit CMutexLock(bool initialOwner = false);
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;
    virtual ~CMutexLock();

    // True when the mutex was acquired within `timeoutMs` (INFINITE waits for ever).
    bool Lock(uint32_t timeoutMs);
    // False when the calling thread does not hold the mutex.
    bool Unlock();

private:
    // A re-entrant timed mutex made of a plain mutex and a condition (which the thread
    // sanitizer follows, unlike timed locking). Unlock by a non-owner fails.
    std::mutex ownerLock;
    std::condition_variable released;
    std::thread::id owner;  // guarded by ownerLock
    uint32_t depth = 0;     // guarded by ownerLock
};

// Scoped holder of a CMutexLock; a null mutex holds nothing.
class CAutoLock {
public:
    explicit CAutoLock(CMutexLock* mutex);
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
    virtual ~CAutoLock();

private:
    bool locked = false;
    CMutexLock* mutex = nullptr;
};

// How long a request waits for a lock before it fails (logged).
inline constexpr uint32_t REQUEST_LOCK_LIMIT_MS = 5000;

// Named mutex held for the object's lifetime. Excludes other threads of this process and,
// for a Shared name, other processes that use it (through a lock file; see
// platform/NamedMutex.h). An empty name locks nothing (and counts as held).
class CCusMutex {
public:
    // Waits for ever for a shared name: for code outside request paths and tests.
    explicit CCusMutex(const std::wstring& name);
    // Waits at most `timeoutMs` (INFINITE: for ever); a wait that runs out is logged and
    // leaves the mutex not held.
    CCusMutex(const std::wstring& name, NamedMutexScope scope, uint32_t timeoutMs);
    CCusMutex(const CCusMutex&) = delete;
    CCusMutex& operator=(const CCusMutex&) = delete;
    virtual ~CCusMutex();

    bool Held() const;

private:
    std::unique_ptr<CNamedMutexHandle> mutex;
    std::wstring name;
};

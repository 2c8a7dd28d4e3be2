#pragma once
// The process-wide store of gateway policies, keyed by gateway address (ordinal order).
//
// Every operation is atomic under the store's re-entrant mutex. Records are handed out as
// shared pointers: a record removed by one thread stays valid for another that still holds
// it. Stored records are changed only under the mutex (SetPolicy over an existing key,
// UpdateNcProxy); readers that need a consistent whole record take a GetCopy.

#include "policy/PolicyTypes.h"
#include "foundation/Locks.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using PolicyPtr = std::shared_ptr<stGatewayPolicy>;

// A snapshot of the store's entries taken when the iterator was made; it never takes the
// store's lock. The records are shared with the store, not copied.
class CPolicyContainerIterator {
public:
    explicit CPolicyContainerIterator(std::vector<std::pair<std::wstring, PolicyPtr>> entries);
    virtual ~CPolicyContainerIterator() = default;

    void First() { position = 0; }
    bool IsDone() const { return position >= entries.size(); }
    const std::wstring& GetKey() const { return entries.at(position).first; }
    const PolicyPtr& GetPolicy() const { return entries.at(position).second; }
    void Next() { ++position; }

private:
    std::vector<std::pair<std::wstring, PolicyPtr>> entries;
    size_t position = 0;
};

class CPolicyContainer {
public:
    CPolicyContainer() = default;
    CPolicyContainer(const CPolicyContainer&) = delete;
    CPolicyContainer& operator=(const CPolicyContainer&) = delete;
    virtual ~CPolicyContainer() = default;

    // The record stored under exactly `key`; else the last record in key order whose
    // strGatewayIp equals `key` ignoring case; else null.
    PolicyPtr Find(const std::wstring& key);
    // A copy of the record stored under exactly `key`, or null. takeLock 0 skips the lock
    // (the caller must already hold the store exclusively).
    std::unique_ptr<stGatewayPolicy> GetCopy(const std::wstring& key, int takeLock = 1);
    // A new key stores `record` itself; an existing key gets every member of `record`
    // copied into its stored record (which stays the same object). Null does nothing.
    void SetPolicy(const std::wstring& key, const PolicyPtr& record);
    // Replaces the NC proxy block of a stored record. False when `record` is no longer stored.
    bool UpdateNcProxy(const PolicyPtr& record, const stNcProxy& ncProxy);
    // Drops the record of `key`; nothing when absent.
    void RemovePolicy(const std::wstring& key);
    std::unique_ptr<CPolicyContainerIterator> CreateIterator();
    size_t GetCount();

    // Runs `work` with the store's lock held, so that several operations (which take the
    // re-entrant lock again) and reads of stored records act as one. `work` must not take a
    // lock that is held elsewhere while a store operation runs (m_csAuthProcess).
    template <typename Work>
    decltype(auto) Exclusive(Work&& work)
    {
        CAutoLock hold(&mutex);
        return work();
    }

private:
    CMutexLock mutex;
    std::map<std::wstring, PolicyPtr> policies;
};

// The process-wide store.
CPolicyContainer& GetPolicyContainer();

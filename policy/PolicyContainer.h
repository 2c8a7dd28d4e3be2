#pragma once
// The process-wide store of gateway policies, keyed by gateway address (ordinal order).
//
// Every operation is atomic under the store's mutex, which never leaves the store. Records
// are handed out as shared pointers: a record removed by one thread stays valid for another
// that still holds it. Stored records are changed only under the mutex (SetPolicy over an
// existing key, UpdateNcProxy, MergeHandOver); readers that need a consistent whole record
// take a GetCopy.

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

struct HandOverMerge {
    enum class Outcome {
        Stored,     // filed under `key`
        NcUpdated,  // the NC block of the record under `key` was replaced
        NotStored,  // the key or the gateway's IP was taken: nothing changed
        Refused,    // the matching record belongs to another account: nothing changed
        Full,       // the store holds its limit of records: nothing changed
    };
    Outcome outcome = Outcome::NotStored;
    std::wstring key;       // the new gateway's key (the stored naming when it was the same gateway)
    std::wstring groupKey;  // the stored group the new gateway was found in, when that matched
};

struct TokenLookup {
    bool found = false;         // a record gave a token (a group's may be empty)
    std::wstring token;
    size_t onlineInGroups = 0;  // groups that list the gateway online, when its own gave none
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
    // A copy of the record stored under exactly `key`, or null.
    std::unique_ptr<stGatewayPolicy> GetCopy(const std::wstring& key);
    // A new key stores `record` itself; an existing key gets every member of `record`
    // copied into its stored record (which stays the same object). Null does nothing.
    void SetPolicy(const std::wstring& key, const PolicyPtr& record);
    // Replaces the NC proxy block of a stored record. False when `record` is no longer stored.
    bool UpdateNcProxy(const PolicyPtr& record, const stNcProxy& ncProxy);
    // Drops the record of `key`; nothing when absent.
    void RemovePolicy(const std::wstring& key);
    std::unique_ptr<CPolicyContainerIterator> CreateIterator();
    size_t GetCount();

    // Files a handed-over policy, keyed by its strGatewayAddr (not empty), as one step:
    // - a record found for the key (Find) gets the new NC block;
    // - else the first stored record in key order that is the same gateway (its IP is the
    //   key, or its address is the new IP) keeps its naming, which the new record takes over;
    //   the new gateway inside a stored balance group, or a stored gateway inside the new
    //   one's group (both records in a group for the former), gets the new NC block;
    // - else the new record is stored under its key unless a record has that key or the new
    //   record's IP (then nothing changes), or the store is full.
    // A record to be updated that belongs to another account than the new record's
    // dwOwnerUid refuses the hand-over, unless that is root.
    HandOverMerge MergeHandOver(const PolicyPtr& incoming);

    // The token for `gateway` (exact key): its own record's token when not empty; else the
    // token of the last record in key order that is in a balance group listing the gateway
    // online. Only records of `requesterUid` count, all of them for root.
    TokenLookup FindToken(const std::wstring& gateway, uint32_t requesterUid = 0);

    enum class Removal { Removed, Absent, Refused };
    // Drops the record of `key` when it belongs to `requesterUid` (or that is root).
    Removal RemoveOwnedPolicy(const std::wstring& key, uint32_t requesterUid);

    static constexpr size_t kMaxPolicies = 1024;

private:
    PolicyPtr FindLocked(const std::wstring& key) const;

    CMutexLock mutex;
    std::map<std::wstring, PolicyPtr> policies;
};

// The process-wide store.
CPolicyContainer& GetPolicyContainer();

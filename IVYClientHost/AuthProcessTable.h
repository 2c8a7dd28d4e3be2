#pragma once
// The auth-process table: for each gateway, the processes that handed over its policy or
// asked for its token. Its watch thread drops a gateway's policy from the store in the pass
// that finds the last of its processes gone.
//
// Lock order: the table's lock may be held while the store takes its own, never the
// reverse; the store's lock never leaves the store, so no caller can break the order.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class CPolicyContainer;

class CAuthProcessTable {
public:
    using AliveCheck = bool (*)(uint32_t processId);

    // `isAlive` answers whether a process id names a running process.
    explicit CAuthProcessTable(AliveCheck isAlive);
    // Stops the watch before the records go.
    ~CAuthProcessTable();
    CAuthProcessTable(const CAuthProcessTable&) = delete;
    CAuthProcessTable& operator=(const CAuthProcessTable&) = delete;

    // Remembers `processId` for `gateway` (once).
    void Add(const std::wstring& gateway, uint32_t processId);
    // Empties the gateway's set; its entry stays. Nothing when it has none.
    void Forget(const std::wstring& gateway);
    // The processes remembered for `gateway`; empty when it has no entry.
    std::set<uint32_t> ProcessesOf(const std::wstring& gateway) const;
    bool HasEntry(const std::wstring& gateway) const;

    // One pass over `store`: each stored gateway whose remembered processes have all exited
    // in this pass loses its policy. A gateway whose set was already empty keeps it.
    void WatchPass(CPolicyContainer& store);
    // Runs WatchPass every `periodMs` on a thread of its own until StopWatch. Once.
    void StartWatch(CPolicyContainer& store, uint32_t periodMs);
    // Ends and joins the watch thread; nothing when it is not running. Idempotent.
    void StopWatch();

private:
    const AliveCheck isAlive;
    mutable std::mutex lock;
    std::map<std::wstring, std::set<uint32_t>> processes;

    std::mutex watchLock;
    std::condition_variable watchWake;
    bool watchStopping = false;
    std::thread watchThread;
};

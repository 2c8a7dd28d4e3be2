/*
 * Keeps a map from gateway to the set of process ids registered for it, guarded by one mutex. An
 * optional watch thread prunes dead ids from the sets. It removes a store's policy for each
 * gateway whose set that pass emptied. StartWatch and StopWatch use a second mutex and a condition
 * variable, so a stop wakes the thread at once instead of after a full period.
 */
#include "IVYClientHost/AuthProcessTable.h"

#include "policy/PolicyContainer.h"
#include "foundation/DebugLog.h"

#include <chrono>

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kWatch = L"CIVYClientHostServiceModule::SpyAuthProcessRun";

}  // namespace

CAuthProcessTable::CAuthProcessTable(AliveCheck isAlive) : isAlive(isAlive) {}

CAuthProcessTable::~CAuthProcessTable()
{
    // Runs before the members are destroyed, so the thread never outlives the map or the mutex.
    StopWatch();
}

void CAuthProcessTable::Add(const std::wstring& gateway, uint32_t processId)
{
    std::lock_guard<std::mutex> hold(lock);
    // operator[] creates the entry on first use; a repeated id is ignored by the set.
    processes[gateway].insert(processId);
}

void CAuthProcessTable::Forget(const std::wstring& gateway)
{
    std::lock_guard<std::mutex> hold(lock);
    auto entry = processes.find(gateway);
    if (entry != processes.end())
        entry->second.clear();
}

std::set<uint32_t> CAuthProcessTable::ProcessesOf(const std::wstring& gateway) const
{
    std::lock_guard<std::mutex> hold(lock);
    auto entry = processes.find(gateway);
    // Returns a copy, so the caller reads it outside the lock.
    return entry == processes.end() ? std::set<uint32_t>{} : entry->second;
}

bool CAuthProcessTable::HasEntry(const std::wstring& gateway) const
{
    std::lock_guard<std::mutex> hold(lock);
    return processes.count(gateway) != 0;
}

// A failure ends this pass only (logged); the next pass starts afresh.
void CAuthProcessTable::WatchPass(CPolicyContainer& store)
{
    try {
        // Held across the store's operations, which take the store's lock inside.
        std::lock_guard<std::mutex> hold(lock);
        auto entries = store.CreateIterator();
        for (entries->First(); !entries->IsDone(); entries->Next()) {
            const std::wstring& key = entries->GetKey();
            auto registered = processes.find(key);
            if (registered == processes.end())
                continue;
            std::set<uint32_t>& ids = registered->second;
            const size_t before = ids.size();
            std::erase_if(ids, [this](uint32_t processId) { return !isAlive(processId); });
            // Example: {12, 34} with both dead goes from 2 ids to 0, so the policy is removed. An
            // entry that was already empty stays 0 to 0 and keeps its policy.
            if (ids.size() != before && ids.empty()) {
                WriteLog(LogSite{LOG_INFO, kSource, kWatch, 1759}, L"%ls。", L"认证程序退出，身份认证无效");
                store.RemovePolicy(key);
            }
        }
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, kWatch, 1777}, L"未定义的错误");
    }
}

void CAuthProcessTable::StartWatch(CPolicyContainer& store, uint32_t periodMs)
{
    std::lock_guard<std::mutex> hold(watchLock);
    // A second call while running is ignored, even with another store or period.
    if (watchThread.joinable())
        return;
    watchStopping = false;
    // `store` is captured by reference and must stay alive until StopWatch.
    watchThread = std::thread([this, &store, periodMs] {
        std::unique_lock<std::mutex> wait(watchLock);
        // Returns true only once watchStopping is set; a timeout returns false and runs one pass.
        while (!watchWake.wait_for(wait, std::chrono::milliseconds(periodMs), [this] { return watchStopping; })) {
            // Unlocked during the pass so StopWatch can take watchLock meanwhile.
            wait.unlock();
            WatchPass(store);
            wait.lock();
        }
    });
}

void CAuthProcessTable::StopWatch()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> hold(watchLock);
        if (!watchThread.joinable())
            return;
        watchStopping = true;
        // Moved out under the lock and joined outside it, so the thread can retake watchLock to
        // read the flag.
        ending = std::move(watchThread);
    }
    watchWake.notify_all();
    ending.join();
}

#pragma once
// Named mutex: a re-entrant mutex per name inside the process, plus, for a name that other
// processes share, flock(2) on <root>/run/IVYClientHost/<name>.lock. The kernel drops the
// file lock when its holder dies, as Windows abandons a mutex. A shared lock file that
// root makes is root's alone (mode 0600), so no other account can hold it to stall root.

#include <cstdint>
#include <memory>
#include <string>

enum class NamedMutexScope {
    ThisProcess,  // only this process's threads use the name: no lock file at all
    Shared,       // processes of this program share the name through its lock file
};

inline constexpr uint32_t NAMED_MUTEX_WAIT_FOREVER = 0xFFFFFFFF;

class CNamedMutexHandle {
public:
    // Waits up to `timeoutMs` (NAMED_MUTEX_WAIT_FOREVER: for ever) until the calling thread
    // holds the mutex named `name` (UTF-8). Re-entrant: a thread that already holds it gets
    // it again at once. See Held for the outcome.
    CNamedMutexHandle(const std::string& name, NamedMutexScope scope, uint32_t timeoutMs);
    CNamedMutexHandle(const CNamedMutexHandle&) = delete;
    CNamedMutexHandle& operator=(const CNamedMutexHandle&) = delete;
    // Releases it (when held); must run on the thread that constructed it.
    ~CNamedMutexHandle();

    // False when the time ran out first: then nothing is held.
    bool Held() const { return held; }
    // For a shared name: false when the lock file could not be opened, so only the threads
    // of this process are excluded. Always false for ThisProcess.
    bool ExcludesOtherProcesses() const;

    struct Entry;

private:
    std::shared_ptr<Entry> entry;
    bool held = false;
};

// The lock file used for a shared `name` (characters other than letters, digits, '.', '-'
// and '_' become '_').
std::string NamedMutexLockPath(const std::string& name);

#pragma once
// Named mutex shared by the processes of this program: a re-entrant mutex per name inside
// the process plus flock(2) on <root>/run/IVYClientHost/<name>.lock across processes.
// The kernel drops the file lock when its holder dies, as Windows abandons a mutex.

#include <memory>
#include <string>

class CNamedMutexHandle {
public:
    // Blocks until the calling thread holds the mutex named `name` (UTF-8). Re-entrant:
    // a thread that already holds it gets it again at once.
    explicit CNamedMutexHandle(const std::string& name);
    CNamedMutexHandle(const CNamedMutexHandle&) = delete;
    CNamedMutexHandle& operator=(const CNamedMutexHandle&) = delete;
    // Releases it; must run on the thread that constructed it.
    ~CNamedMutexHandle();

    // False when the lock file could not be opened or locked: then only the threads of
    // this process are excluded.
    bool ExcludesOtherProcesses() const;

    struct Entry;

private:
    std::shared_ptr<Entry> entry;
};

// The lock file used for `name` (characters other than letters, digits, '.', '-' and '_'
// become '_').
std::string NamedMutexLockPath(const std::string& name);

#include "platform/NamedMutex.h"

#include "platform/LockFile_linux.h"
#include "platform/Paths.h"
#include "platform/ScopedFd.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// A re-entrant timed mutex made of a plain mutex and a condition (which the thread sanitizer
// follows, unlike timed locking), plus the lock file of a shared name.
struct CNamedMutexHandle::Entry {
    std::mutex lock;  // guards the fields below
    std::condition_variable released;
    std::thread::id owner;
    unsigned depth = 0;
    ScopedFd fd;
    bool fileLocked = false;
};

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<CNamedMutexHandle::Entry> EntryFor(const std::string& name, NamedMutexScope scope)
{
    // One entry per name and scope for the life of the process; the program uses a handful.
    static std::mutex registryLock;
    static std::map<std::pair<std::string, NamedMutexScope>, std::shared_ptr<CNamedMutexHandle::Entry>> registry;
    std::lock_guard<std::mutex> guard(registryLock);
    auto& slot = registry[{name, scope}];
    if (!slot)
        slot = std::make_shared<CNamedMutexHandle::Entry>();
    return slot;
}

// The shared lock file. Made by root it is root's, mode 0600, and one that someone else
// planted in its place is replaced; made by another account it is that account's, 0600.
// Another account opens root's file not at all: it is then excluded only among its threads.
ScopedFd OpenLockFile(const std::string& path)
{
    const bool root = geteuid() == 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (!root && errno == EACCES)
                return ScopedFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (root && errno == ELOOP && unlink(path.c_str()) == 0)
                continue;
            return ScopedFd();
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return ScopedFd();
        if (!root || (st.st_uid == 0 && (st.st_mode & 0777) == 0600))
            return fd;
        if (st.st_uid == 0) {
            if (fchmod(fd.get(), 0600) == 0)
                return fd;
            return ScopedFd();
        }
        // Planted by another account, which could hold it: take the name back.
        if (unlink(path.c_str()) != 0)
            return ScopedFd();
    }
    return ScopedFd();
}

uint32_t RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<uint32_t>(left);
}

}  // namespace

std::string NamedMutexLockPath(const std::string& name)
{
    std::string file;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        file.push_back(plain ? c : '_');
    }
    if (file.empty() || file == "." || file == "..")
        file = "_" + file;
    return StatePath("run/IVYClientHost") + "/" + file + ".lock";
}

CNamedMutexHandle::CNamedMutexHandle(const std::string& name, NamedMutexScope scope, uint32_t timeoutMs)
    : entry(EntryFor(name, scope))
{
    const bool forever = timeoutMs == NAMED_MUTEX_WAIT_FOREVER;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(entry->lock);
    if (entry->depth > 0 && entry->owner == self) {
        ++entry->depth;  // this thread already holds it (and the file lock, if any)
        held = true;
        return;
    }
    auto free = [this] { return entry->depth == 0; };
    if (forever)
        entry->released.wait(guard, free);
    else if (!entry->released.wait_until(guard, deadline, free))
        return;
    entry->owner = self;
    entry->depth = 1;
    held = true;
    if (scope == NamedMutexScope::ThisProcess)
        return;

    // The other threads wait for this one now; the file is its alone meanwhile.
    guard.unlock();
    const std::string path = NamedMutexLockPath(name);
    CreateDirectories(path.substr(0, path.rfind('/')));
    ScopedFd fd = OpenLockFile(path);
    const bool fileLocked = fd && LockFileWithin(fd.get(), forever ? timeoutMs : RemainingMs(deadline));
    guard.lock();
    if (fd && !fileLocked && !forever) {
        // Out of time: give the threads of this process their turn back.
        entry->depth = 0;
        entry->owner = std::thread::id();
        held = false;
        entry->released.notify_one();
        return;
    }
    entry->fd = std::move(fd);
    entry->fileLocked = fileLocked;
}

CNamedMutexHandle::~CNamedMutexHandle()
{
    if (!held)
        return;
    std::lock_guard<std::mutex> guard(entry->lock);
    if (--entry->depth > 0)
        return;
    if (entry->fileLocked)
        flock(entry->fd.get(), LOCK_UN);
    entry->fd.reset();
    entry->fileLocked = false;
    entry->owner = std::thread::id();
    entry->released.notify_one();
}

bool CNamedMutexHandle::ExcludesOtherProcesses() const
{
    std::lock_guard<std::mutex> guard(entry->lock);
    return entry->fileLocked;
}

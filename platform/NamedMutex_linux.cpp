#include "platform/NamedMutex.h"

#include "platform/Paths.h"
#include "platform/ScopedFd.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct CNamedMutexHandle::Entry {
    std::recursive_mutex threads;  // excludes the other threads of this process
    // Guarded by `threads`.
    unsigned depth = 0;
    ScopedFd fd;
    bool fileLocked = false;
};

namespace {

std::shared_ptr<CNamedMutexHandle::Entry> EntryFor(const std::string& name)
{
    // One entry per name for the life of the process; the program uses a handful of names.
    static std::mutex registryLock;
    static std::map<std::string, std::shared_ptr<CNamedMutexHandle::Entry>> registry;
    std::lock_guard<std::mutex> guard(registryLock);
    auto& slot = registry[name];
    if (!slot)
        slot = std::make_shared<CNamedMutexHandle::Entry>();
    return slot;
}

ScopedFd OpenLockFile(const std::string& path)
{
    ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd) {
        struct stat st {};
        // Let user copies open what the service created, whatever its umask.
        if (fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666)
            fchmod(fd.get(), 0666);
        return fd;
    }
    // A file made by another account may be readable only; flock works on that too.
    return ScopedFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

CNamedMutexHandle::CNamedMutexHandle(const std::string& name) : entry(EntryFor(name))
{
    entry->threads.lock();
    if (entry->depth++ > 0)
        return;  // this thread already holds the file lock
    std::string path = NamedMutexLockPath(name);
    CreateDirectories(path.substr(0, path.rfind('/')));
    entry->fd = OpenLockFile(path);
    if (!entry->fd)
        return;
    int rc;
    do {
        rc = flock(entry->fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    entry->fileLocked = rc == 0;
}

CNamedMutexHandle::~CNamedMutexHandle()
{
    if (--entry->depth == 0 && entry->fd) {
        if (entry->fileLocked)
            flock(entry->fd.get(), LOCK_UN);
        entry->fd.reset();
        entry->fileLocked = false;
    }
    entry->threads.unlock();
}

bool CNamedMutexHandle::ExcludesOtherProcesses() const
{
    std::lock_guard<std::recursive_mutex> guard(entry->threads);
    return entry->fileLocked;
}

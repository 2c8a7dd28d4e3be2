/*
 * Takes exclusive flocks within a time limit. HeldLockFile opens or makes the lock file, narrows
 * one owned by this account to mode 0600, and keeps the descriptor only when LockFileWithin
 * succeeds, so Held() reports whether the lock was got.
 */
#include "platform/LockFile_linux.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

bool LockFileWithin(int fd, uint32_t timeoutMs)
{
    if (timeoutMs == 0xFFFFFFFF) {
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        // Non-blocking tries repeat every 5 ms until the deadline; a 5000 ms limit allows about a
        // thousand tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

HeldLockFile::HeldLockFile(const std::string& path, uint32_t timeoutMs)
{
    ScopedFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return;
    struct stat st {};
    if (fstat(file.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        fchmod(file.get(), 0600);
    if (LockFileWithin(file.get(), timeoutMs))
        fd = std::move(file);
}

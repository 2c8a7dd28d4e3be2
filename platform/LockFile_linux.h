#pragma once
// Lock files of the Linux sources of this layer: an exclusive flock taken within a time limit.

#include "platform/ScopedFd.h"

#include <cstdint>
#include <string>

// Takes an exclusive flock on `fd` within `timeoutMs` (0xFFFFFFFF: for ever), polling;
// false when the time ran out (errno EWOULDBLOCK) or the lock cannot be taken at all.
bool LockFileWithin(int fd, uint32_t timeoutMs);

// Holds an exclusive flock on the lock file at `path` for its lifetime. The file is made
// mode 0600 (and one of this account with a wider mode is narrowed), so no other account
// can open it to hold the lock. Gives up after `timeoutMs`.
class HeldLockFile {
public:
    HeldLockFile(const std::string& path, uint32_t timeoutMs);
    HeldLockFile(const HeldLockFile&) = delete;
    HeldLockFile& operator=(const HeldLockFile&) = delete;
    bool Held() const { return fd.valid(); }

private:
    ScopedFd fd;  // closing it releases the lock
};

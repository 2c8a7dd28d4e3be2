#pragma once
// The descriptor owner, and an owner of an open directory for the Linux sources of this layer.

#include "platform/ScopedFd.h"

#include <dirent.h>

class ScopedDir {
public:
    explicit ScopedDir(DIR* dir) : dir(dir) {}
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    ~ScopedDir()
    {
        if (dir != nullptr)
            closedir(dir);
    }
    DIR* get() const { return dir; }
    explicit operator bool() const { return dir != nullptr; }

private:
    DIR* dir;
};

// A directory stream over `fd`, which it takes over (and closes when there is none).
inline ScopedDir OpenDirectoryStream(ScopedFd fd)
{
    DIR* dir = fd ? fdopendir(fd.get()) : nullptr;
    if (dir != nullptr)
        fd.release();
    return ScopedDir(dir);
}

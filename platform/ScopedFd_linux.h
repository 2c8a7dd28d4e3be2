#pragma once
// Owners of a descriptor and of an open directory, for the Linux sources of this layer only.

#include <dirent.h>
#include <unistd.h>

class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd()
    {
        if (fd >= 0)
            close(fd);
    }
    int get() const { return fd; }

private:
    int fd;
};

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

private:
    DIR* dir;
};

/*
 * Whole-file helpers over raw POSIX calls: reading in chunks until end of file, replacing a file
 * atomically by writing, syncing and renaming a temporary file, and building a stat-based file
 * identity with a test for recent change.
 */
#include "platform/WholeFile.h"

#include "platform/ScopedFd_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    const ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    std::string text;
    char chunk[16384];
    bool ok = true;
    for (;;) {
        // Reads until read returns 0, because /proc files report no useful size; EINTR is retried.
        const ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    if (!ok)
        return std::nullopt;
    return text;
}

int ReplaceWholeFile(const std::string& path, const std::string& tempPattern, const void* data, size_t size,
                     unsigned mode)
{
    std::string temp = tempPattern;
    // mkostemp rewrites the XXXXXX in this copy, which is also the name removed on failure.
    ScopedFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    int error = 0;
    const auto* cursor = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd.get(), cursor + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 bytes is taken as EIO so the loop cannot spin.
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (error == 0 && fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        error = errno;
    // Syncing before the rename keeps the new name from pointing at data that is not yet on disk.
    if (error == 0 && fsync(fd.get()) != 0)
        error = errno;
    // Closed before renaming, on failure as well, so the descriptor never outlives the call.
    fd.reset();
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temp.c_str());
    return error;
}

std::optional<FileIdentity> IdentityOf(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    FileIdentity identity;
    identity.device = static_cast<uint64_t>(info.st_dev);
    identity.inode = static_cast<uint64_t>(info.st_ino);
    identity.size = static_cast<uint64_t>(info.st_size);
    identity.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return identity;
}

bool ChangedLately(const FileIdentity& identity)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // A modification time ahead of the clock gives a negative difference, so it also counts as
    // recent.
    return nowNs - identity.modifiedNs < 2000000000;
}

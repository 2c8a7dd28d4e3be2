/*
 * Answers the installer's file-system and process queries with direct POSIX calls.
 * TakeStandardInputPipe uses MonotonicMs to keep one deadline across its polls. It uses
 * ReplaceStandardInputWithNull to drop the pipe once it has been read.
 */
#include "platform/HostFiles.h"
#include "platform/ScopedFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

std::optional<FileOwnership> GetFileOwnership(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Keeps only the permission, set-id and sticky bits; the file-type bits only decide
    // regularFile.
    return FileOwnership{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_mode & 07777),
                         S_ISREG(st.st_mode)};
}

bool SetFileMode(const std::string& path, uint32_t mode)
{
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::vector<std::string> ListSubfolders(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st;
        // Stats each entry relative to the open folder without following links, so a link to a
        // folder is not listed.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives no defined order, hence the sort.
    std::sort(names.begin(), names.end());
    return names;
}

std::string GetHomeFolder()
{
    // An empty or relative HOME is passed over in favour of the passwd entry.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed bound; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return std::string();
}

bool IsEffectiveUserRoot()
{
    return geteuid() == 0;
}

std::optional<std::string> GetEnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

namespace {

int64_t MonotonicMs()
{
    timespec now;
    // The monotonic clock is not moved by wall-clock changes, so the deadline below cannot jump.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ReplaceStandardInputWithNull()
{
    const ScopedFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devNull)
        dup2(devNull.get(), STDIN_FILENO);
}

}  // namespace

std::optional<std::string> TakeStandardInputPipe(size_t limit, uint32_t timeoutMs)
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode))
        return std::nullopt;
    std::string data;
    bool complete = false;
    // One deadline covers the whole read; each poll waits only for what remains of it.
    const int64_t deadline = MonotonicMs() + timeoutMs;
    char chunk[4096];
    while (!complete) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0)
            break;
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // End of file is the only success. For example, with limit 10, chunks of 6 and 6 make 12
        // and abandon the read.
        if (n == 0)
            complete = true;
        else if (data.size() + static_cast<size_t>(n) > limit)
            break;
        else
            data.append(chunk, static_cast<size_t>(n));
    }
    // The bytes read are wiped from the stack chunk here, and from the string below when the data
    // is discarded.
    explicit_bzero(chunk, sizeof chunk);
    ReplaceStandardInputWithNull();
    if (!complete) {
        explicit_bzero(data.data(), data.size());
        return std::nullopt;
    }
    return data;
}

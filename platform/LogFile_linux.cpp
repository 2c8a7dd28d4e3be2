/*
 * Gives the debug log Windows-style file calls over POSIX descriptors, with errno turned into
 * Windows error codes by ErrorFromErrno. LockedFile::Open gets a descriptor and takes a
 * non-blocking exclusive flock before keeping it. Seek, Read, Write, Flush, SetEnd and GetSize act
 * on the held descriptor and return ERROR_INVALID_HANDLE when none is open. Closing the
 * descriptor, in Close or the destructor, drops the lock.
 */
#include "platform/LogFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unlisted errno values become ERROR_GEN_FAILURE; EWOULDBLOCK from the non-blocking flock becomes
// the sharing violation a second opener sees.
uint32_t ErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
        return ERROR_CRC;
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
    case ENAMETOOLONG:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_HANDLE_DISK_FULL;
    default:
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace

PathKind GetPathKind(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return PathKind::Missing;
    if (S_ISDIR(st.st_mode))
        return PathKind::Directory;
    // Sockets, pipes and devices count as Other; stat follows symbolic links, so a link reports
    // its target's kind and a dangling one is Missing.
    return S_ISREG(st.st_mode) ? PathKind::File : PathKind::Other;
}

uint32_t RenameFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : ErrorFromErrno(errno);
}

LockedFile::~LockedFile()
{
    Close();
}

uint32_t LockedFile::Open(const std::string& path, bool write, FileDisposition disposition, bool* created)
{
    // Reopening first drops any lock from an earlier Open; a failure below leaves the object
    // closed, since fd is set only on success.
    Close();
    bool made = false;
    int access = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    ScopedFd descriptor;
    switch (disposition) {
    case FileDisposition::OpenExisting:
        descriptor.reset(open(path.c_str(), access));
        break;
    case FileDisposition::CreateAlways:
    case FileDisposition::OpenAlways:
        // Tell a file this call makes from one that was there: exclusive create first.
        for (int attempt = 0; attempt < 8 && !descriptor; ++attempt) {
            descriptor.reset(open(path.c_str(), access | O_CREAT | O_EXCL, 0644));
            if (descriptor) {
                made = true;
                break;
            }
            if (errno != EEXIST)
                break;
            // The exclusive create met an existing file, so it is opened as it stands; if it
            // vanished in between (ENOENT), the exclusive create is tried again, for at most 8
            // rounds.
            descriptor.reset(open(path.c_str(), access));
            if (!descriptor && errno != ENOENT)
                break;
        }
        break;
    }
    if (!descriptor)
        return ErrorFromErrno(errno);
    // Fails at once when another open of the file holds the lock; the local descriptor then closes
    // on return.
    if (flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        return ErrorFromErrno(errno);
    }
    // Truncation waits until the lock is held, so a file another writer still holds is never
    // emptied; the emptied file then counts as created.
    if (disposition == FileDisposition::CreateAlways && !made) {
        if (ftruncate(descriptor.get(), 0) != 0) {
            return ErrorFromErrno(errno);
        }
        made = true;
    }
    fd = std::move(descriptor);
    if (created)
        *created = made;
    return 0;
}

uint32_t LockedFile::Seek(uint64_t offset)
{
    if (!fd)
        return ERROR_INVALID_HANDLE;
    return lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ? ErrorFromErrno(errno) : 0;
}

uint32_t LockedFile::Read(void* buffer, uint32_t& count)
{
    uint32_t wanted = count;
    count = 0;
    if (!fd)
        return ERROR_INVALID_HANDLE;
    auto* cursor = static_cast<char*>(buffer);
    while (count < wanted) {
        // Interrupted reads are retried and partial reads resumed at cursor + count, so count ends
        // short only when read returns 0.
        ssize_t n = read(fd.get(), cursor + count, wanted - count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ErrorFromErrno(errno);
        if (n == 0)
            break;
        count += static_cast<uint32_t>(n);
    }
    return 0;
}

uint32_t LockedFile::Write(const void* bytes, uint32_t& count)
{
    uint32_t wanted = count;
    count = 0;
    if (!fd)
        return ERROR_INVALID_HANDLE;
    const auto* cursor = static_cast<const char*>(bytes);
    while (count < wanted) {
        ssize_t n = write(fd.get(), cursor + count, wanted - count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ErrorFromErrno(errno);
        // A write that takes no bytes would loop for ever, so it is reported as a full disk, with
        // count telling how much went out.
        if (n == 0)
            return ERROR_DISK_FULL;
        count += static_cast<uint32_t>(n);
    }
    return 0;
}

uint32_t LockedFile::Flush()
{
    if (!fd)
        return ERROR_INVALID_HANDLE;
    return fdatasync(fd.get()) == 0 ? 0 : ErrorFromErrno(errno);
}

uint32_t LockedFile::SetEnd()
{
    if (!fd)
        return ERROR_INVALID_HANDLE;
    // The current offset becomes the new size; for example, after Seek(100) the file is cut to 100
    // bytes, or extended with zeros if shorter.
    off_t position = lseek(fd.get(), 0, SEEK_CUR);
    if (position < 0 || ftruncate(fd.get(), position) != 0)
        return ErrorFromErrno(errno);
    return 0;
}

uint32_t LockedFile::GetSize(uint64_t& size)
{
    size = 0;
    if (!fd)
        return ERROR_INVALID_HANDLE;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return ErrorFromErrno(errno);
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

void LockedFile::Close()
{
    fd.reset();  // drops the lock
}

#include "platform/LocalPipe.h"

#include "platform/WholeFile.h"
#include "platform/Paths.h"
#include "platform/LockFile_linux.h"
#include "platform/ScopedFd_linux.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

uint32_t ErrnoToPipeError(int error)
{
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
        return PIPE_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return PIPE_ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
        return PIPE_ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return 4;  // too many open files
    case EAGAIN:
    case ETIMEDOUT:
        return PIPE_ERROR_SEM_TIMEOUT;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return PIPE_ERROR_NOT_CONNECTED;
    case ENAMETOOLONG:
        return PIPE_ERROR_FILENAME_TOO_LONG;
    case EADDRINUSE:
    case EEXIST:
        return PIPE_ERROR_ALREADY_EXISTS;
    default:
        return PIPE_ERROR_GEN_FAILURE;
    }
}

bool MakeAddress(const std::string& path, sockaddr_un* address)
{
    if (path.empty() || path.size() > kMaxSocketPath)
        return false;
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

void SetTimeout(int fd, int option, uint32_t ms)
{
    timeval value {};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

// The credentials the kernel recorded for the peer of a connected socket; left as "nobody
// known" when they cannot be read.
void ReadPeerCredentials(int fd, PeerCredentials* peer)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return;
    peer->pid = static_cast<uint32_t>(credentials.pid);
    peer->uid = static_cast<uint32_t>(credentials.uid);
    peer->gid = static_cast<uint32_t>(credentials.gid);
}

// Connects `fd` to `path`; errno-style result (0 on success).
int ConnectSocket(int fd, const std::string& path)
{
    sockaddr_un address {};
    if (!MakeAddress(path, &address))
        return ENAMETOOLONG;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Owner of the state root: the account that may create endpoints of session 0.
bool StateRootOwner(uid_t* owner)
{
    struct stat st {};
    if (stat(GetStateRoot().c_str(), &st) != 0)
        return false;
    *owner = st.st_uid;
    return true;
}

// Removes everything inside the open folder `dirFd` without following symbolic links.
bool RemoveFolderContents(int dirFd)
{
    const ScopedDir dir = OpenDirectoryStream(ScopedFd(fcntl(dirFd, F_DUPFD_CLOEXEC, 0)));
    if (!dir)
        return false;
    bool ok = true;
    while (dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const ScopedFd child(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child || !RemoveFolderContents(child.get()))
                ok = false;
            if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(dirFd, name, 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

// The session folder, made ready for endpoints of this process: a real folder that
// this process owns and nobody else may write to. Session 0's folder is made (or taken
// back) by the owner of the state root; any other session's folder by
// PreparePipeSessionFolder, unless the state root's owner makes it for itself.
// The folders between the state root and the session folders (run, run/IVYClientHost,
// run/IVYClientHost/pipe): where they exist, nobody but the state root's owner (or the
// system) may own them or rename what lies in them; else a session folder could be
// swapped for someone else's.
bool AncestorsSafe(uid_t rootOwner)
{
    for (const char* relative : {"run", "run/IVYClientHost", "run/IVYClientHost/pipe"}) {
        struct stat st {};
        if (lstat(StatePath(relative).c_str(), &st) != 0)
            return errno == ENOENT;
        bool ownerTrusted = st.st_uid == rootOwner || st.st_uid == 0;
        bool othersMayRename = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (!S_ISDIR(st.st_mode) || !ownerTrusted || othersMayRename)
            return false;
    }
    return true;
}

uint32_t EnsureOwnSessionFolder(uint32_t session, const std::string& folder)
{
    uid_t self = geteuid();
    uid_t rootOwner = 0;
    if (!StateRootOwner(&rootOwner) || !AncestorsSafe(rootOwner))
        return PIPE_ERROR_ACCESS_DENIED;
    bool isRootOwner = rootOwner == self;
    struct stat st {};
    if (lstat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == self && (st.st_mode & 022) == 0)
            return 0;
        if (isRootOwner && session == 0)
            return PreparePipeSessionFolder(session, self, getegid()) ? 0 : PIPE_ERROR_ACCESS_DENIED;
        return PIPE_ERROR_ACCESS_DENIED;
    }
    if (errno != ENOENT || !isRootOwner)
        return PIPE_ERROR_ACCESS_DENIED;
    return PreparePipeSessionFolder(session, self, getegid()) ? 0 : PIPE_ERROR_ACCESS_DENIED;
}

// The session folder's lock file (its owner's only, so nobody else can hold it), held while
// an endpoint name is checked, taken or given up.
constexpr uint32_t kFolderLockLimitMs = 5000;

class FolderLock : public HeldLockFile {
public:
    explicit FolderLock(const std::string& folder) : HeldLockFile(folder + "/.lock", kFolderLockLimitMs) {}
};

// True when an endpoint accepts connections at `path` (its connect succeeds or its queue
// is full); false for a socket file whose endpoint is gone.
bool EndpointAlive(const std::string& path)
{
    const ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return true;  // cannot tell: do not take the name
    int error = ConnectSocket(fd.get(), path);
    return error == 0 || error == EAGAIN;
}

}  // namespace

std::string LocalPipeSessionFolder(uint32_t session)
{
    return StatePath("run/IVYClientHost/pipe/" + std::to_string(session));
}

std::string LocalPipePath(uint32_t session, uint32_t object)
{
    std::string path = LocalPipeSessionFolder(session) + "/" + std::to_string(object);
    return path.size() > kMaxSocketPath ? std::string() : path;
}

// ---- LocalPipeConnection ----

LocalPipeConnection::LocalPipeConnection(ScopedFd socket) : fd(std::move(socket))
{
    ReadPeerCredentials(fd.get(), &peer);
}

uint32_t LocalPipeConnection::SetTimeouts(uint32_t receiveMs, uint32_t sendMs)
{
    if (!fd)
        return PIPE_ERROR_NOT_CONNECTED;
    SetTimeout(fd.get(), SO_RCVTIMEO, receiveMs);
    SetTimeout(fd.get(), SO_SNDTIMEO, sendMs);
    return 0;
}

uint32_t LocalPipeConnection::WriteAll(const void* data, size_t size)
{
    return WriteAll(data, size, nullptr, 0, nullptr);
}

uint32_t LocalPipeConnection::WriteAll(const void* first, size_t firstSize, const void* second, size_t secondSize,
                                       size_t* written)
{
    size_t ignored = 0;
    size_t& total = written ? *written : ignored;
    total = 0;
    if (!fd)
        return PIPE_ERROR_NOT_CONNECTED;
    iovec parts[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
    iovec* next = parts;
    size_t count = secondSize != 0 ? 2 : 1;
    while (count > 0) {
        msghdr message {};
        message.msg_iov = next;
        message.msg_iovlen = count;
        ssize_t n = sendmsg(fd.get(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ErrnoToPipeError(errno);
        }
        size_t sent = static_cast<size_t>(n);
        total += sent;
        while (count > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    return 0;
}

uint32_t LocalPipeConnection::Read(void* buffer, size_t capacity, size_t* received)
{
    *received = 0;
    if (!fd)
        return PIPE_ERROR_NOT_CONNECTED;
    for (;;) {
        ssize_t n = recv(fd.get(), buffer, capacity, 0);
        if (n >= 0) {
            *received = static_cast<size_t>(n);
            return 0;
        }
        if (errno == EINTR)
            continue;
        // A silent peer past the time-out, or one that went away: the stream ends here.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNRESET)
            return 0;
        return ErrnoToPipeError(errno);
    }
}

uint32_t LocalPipeConnection::ReadFull(void* buffer, size_t size, size_t* received)
{
    *received = 0;
    uint8_t* cursor = static_cast<uint8_t*>(buffer);
    while (*received < size) {
        size_t got = 0;
        uint32_t error = Read(cursor + *received, size - *received, &got);
        if (error != 0)
            return error;
        if (got == 0)
            break;
        *received += got;
    }
    return 0;
}

void LocalPipeConnection::ShutdownWrite()
{
    if (fd)
        shutdown(fd.get(), SHUT_WR);
}

void LocalPipeConnection::Shutdown()
{
    if (fd)
        shutdown(fd.get(), SHUT_RDWR);
}

void LocalPipeConnection::Close()
{
    fd.reset();
    peer = PeerCredentials{};
}

uint32_t ConnectLocalPipe(uint32_t session, uint32_t object, uint32_t waitMs, LocalPipeConnection* out)
{
    std::string path = LocalPipePath(session, object);
    if (path.empty())
        return PIPE_ERROR_FILENAME_TOO_LONG;
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (waitMs == 0 ? SOCK_NONBLOCK : 0), 0));
    if (!fd)
        return ErrnoToPipeError(errno);
    // A blocking connect that finds the endpoint's queue full waits up to the send time-out.
    if (waitMs != 0)
        SetTimeout(fd.get(), SO_SNDTIMEO, waitMs);
    int error = ConnectSocket(fd.get(), path);
    if (error == EAGAIN || error == ETIMEDOUT)
        return PIPE_ERROR_BUSY;
    if (error != 0)
        return ErrnoToPipeError(error);
    if (waitMs != 0) {
        SetTimeout(fd.get(), SO_SNDTIMEO, 0);
    } else {
        int flags = fcntl(fd.get(), F_GETFL);
        if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return ErrnoToPipeError(errno);
    }
    *out = LocalPipeConnection(std::move(fd));
    return 0;
}

bool UnixSocketTableHasListener(const std::string& table, const std::string& path)
{
    // Rows: "Num: RefCount Protocol Flags Type St Inode[ Path]"; the path is the rest of
    // the row and may hold spaces. Flags bit 0x10000 marks a listening socket.
    constexpr unsigned long kAcceptConnections = 0x10000;
    size_t lineStart = 0;
    while (lineStart < table.size()) {
        size_t lineEnd = table.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = table.size();
        std::string line = table.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        size_t cursor = 0;
        std::string fields[7];
        bool complete = true;
        for (std::string& field : fields) {
            while (cursor < line.size() && line[cursor] == ' ')
                ++cursor;
            size_t end = line.find(' ', cursor);
            if (cursor >= line.size()) {
                complete = false;
                break;
            }
            field = line.substr(cursor, end == std::string::npos ? std::string::npos : end - cursor);
            cursor = end == std::string::npos ? line.size() : end;
        }
        if (!complete || cursor >= line.size())
            continue;
        std::string rowPath = line.substr(cursor + 1);
        if (rowPath != path)
            continue;
        char* end = nullptr;
        unsigned long flags = std::strtoul(fields[3].c_str(), &end, 16);
        if (end == fields[3].c_str() || *end != '\0')
            continue;
        unsigned long type = std::strtoul(fields[4].c_str(), nullptr, 16);
        if ((flags & kAcceptConnections) && type == SOCK_STREAM)
            return true;
    }
    return false;
}

bool LocalPipeListening(uint32_t session, uint32_t object)
{
    std::string path = LocalPipePath(session, object);
    if (path.empty())
        return false;
    std::optional<std::string> table = ReadWholeFile("/proc/net/unix");
    return table && UnixSocketTableHasListener(*table, path);
}

// ---- LocalPipeListener ----

LocalPipeListener::~LocalPipeListener()
{
    if (!fd)
        return;
    fd.reset();
    std::string folder = path.substr(0, path.rfind('/'));
    FolderLock lock(folder);
    struct stat st {};
    if (lock.Held() && lstat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == fileDevice &&
        static_cast<uint64_t>(st.st_ino) == fileInode)
        unlink(path.c_str());
}

uint32_t LocalPipeListener::Create(uint32_t session, uint32_t object, int backlog)
{
    if (fd)
        return PIPE_ERROR_ALREADY_EXISTS;
    std::string target = LocalPipePath(session, object);
    sockaddr_un address {};
    if (!MakeAddress(target, &address))
        return PIPE_ERROR_FILENAME_TOO_LONG;
    std::string folder = LocalPipeSessionFolder(session);
    if (uint32_t error = EnsureOwnSessionFolder(session, folder))
        return error;

    FolderLock lock(folder);
    if (!lock.Held())
        return ErrnoToPipeError(errno);
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) {
        if (S_ISSOCK(st.st_mode) && EndpointAlive(target))
            return PIPE_ERROR_ALREADY_EXISTS;
        if (unlink(target.c_str()) != 0)
            return ErrnoToPipeError(errno);
    }

    ScopedFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd)
        return ErrnoToPipeError(errno);
    if (bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(socketFd.get(), backlog) != 0)
        return ErrnoToPipeError(errno);
    // Every local process may connect. The folder is ours alone, so the path is still
    // the socket just bound.
    if (chmod(target.c_str(), 0666) != 0 || lstat(target.c_str(), &st) != 0) {
        int error = errno;
        socketFd.reset();
        unlink(target.c_str());
        return ErrnoToPipeError(error);
    }
    fd = std::move(socketFd);
    path = target;
    fileDevice = static_cast<uint64_t>(st.st_dev);
    fileInode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

uint32_t LocalPipeListener::Accept(LocalPipeConnection* out)
{
    if (!fd)
        return PIPE_ERROR_NO_DATA;
    for (;;) {
        ScopedFd connection(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
            LocalPipeConnection accepted(std::move(connection));
            // A peer nobody can judge is not served.
            if (accepted.Peer().uid == PeerCredentials{}.uid)
                return PIPE_ERROR_BUSY;
            *out = std::move(accepted);
            return 0;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return PIPE_ERROR_BUSY;
        case EINVAL:
        case EBADF:
            return PIPE_ERROR_NO_DATA;  // shut down
        default:
            return ErrnoToPipeError(errno);
        }
    }
}

void LocalPipeListener::Shutdown()
{
    if (fd)
        shutdown(fd.get(), SHUT_RDWR);
}

bool PreparePipeSessionFolder(uint32_t session, uint32_t uid, uint32_t gid)
{
    std::string parent = StatePath("run/IVYClientHost/pipe");
    if (!CreateDirectories(parent, 0755))
        return false;
    std::string folder = LocalPipeSessionFolder(session);
    struct stat st {};
    bool exists = lstat(folder.c_str(), &st) == 0;
    if (exists && !S_ISDIR(st.st_mode)) {
        if (unlink(folder.c_str()) != 0)
            return false;
        exists = false;
    }
    if (!exists && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    const ScopedFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return false;
    const int dirFd = dir.get();
    bool ok = fstat(dirFd, &st) == 0;
    // Anything a previous owner (or anyone, while the folder was open to others) left
    // behind could hold an endpoint name: clear it before the folder changes hands.
    if (ok && (st.st_uid != uid || (st.st_mode & 022) != 0))
        ok = RemoveFolderContents(dirFd);
    if (ok && (st.st_uid != uid || st.st_gid != gid))
        ok = fchown(dirFd, uid, gid) == 0;
    if (ok && (st.st_mode & 07777) != 0755)
        ok = fchmod(dirFd, 0755) == 0;
    return ok;
}

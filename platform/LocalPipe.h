#pragma once
// Local pipes: Unix stream sockets at <root>/run/IVYClientHost/pipe/<session>/<object>.
//
// Every local process may connect (socket mode 0666). Only the owner of a session folder
// may create endpoints in it: the folder of session 0 belongs to the owner of the state
// root (mode 0755), the folder of session N to that session's user, made or taken back by
// the service (PreparePipeSessionFolder). Results are Windows-style system error codes,
// so the pipe layer passes them through as designed.

#include "platform/ScopedFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t PIPE_ERROR_FILE_NOT_FOUND = 2;      // no endpoint listens there
inline constexpr uint32_t PIPE_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t PIPE_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t PIPE_ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t PIPE_ERROR_ALREADY_EXISTS = 183;    // a live endpoint holds the name
inline constexpr uint32_t PIPE_ERROR_FILENAME_TOO_LONG = 206;
inline constexpr uint32_t PIPE_ERROR_BUSY = 231;              // every instance busy
inline constexpr uint32_t PIPE_ERROR_NO_DATA = 232;
inline constexpr uint32_t PIPE_ERROR_NOT_CONNECTED = 233;     // the connection went away
inline constexpr uint32_t PIPE_ERROR_GEN_FAILURE = 31;

// The folder of a session's endpoints: <root>/run/IVYClientHost/pipe/<session>.
std::string LocalPipeSessionFolder(uint32_t session);
// The socket path of an endpoint; empty when it would not fit a socket address (107 bytes).
std::string LocalPipePath(uint32_t session, uint32_t object);

// The process at the other end of a connection, as the kernel recorded it when the
// connection was made (SO_PEERCRED): for an accepted connection the connecting process,
// for a connecting one the process that made the listening endpoint. Not forgeable by
// the peer; the pid may since have ended (and been reused).
inline constexpr uint32_t ROOT_UID = 0;

struct PeerCredentials {
    uint32_t pid = 0;
    uint32_t uid = 0xFFFFFFFF;
    uint32_t gid = 0xFFFFFFFF;
};

// One connected stream. Move-only; closes on destruction.
class LocalPipeConnection {
public:
    LocalPipeConnection() = default;
    // Takes over a connected socket and records its peer's credentials.
    explicit LocalPipeConnection(ScopedFd socket);

    bool IsOpen() const { return fd.valid(); }
    // Who is at the other end (see PeerCredentials).
    const PeerCredentials& Peer() const { return peer; }
    // Send and receive time-outs in milliseconds (0: none). 0 or an error code.
    uint32_t SetTimeouts(uint32_t receiveMs, uint32_t sendMs);
    // Writes every byte; 0, PIPE_ERROR_NOT_CONNECTED when the peer is gone, or an error.
    uint32_t WriteAll(const void* data, size_t size);
    // Writes `first` and then `second` with as few calls as the socket allows; *written
    // (optional) says how many bytes went out, also on failure.
    uint32_t WriteAll(const void* first, size_t firstSize, const void* second, size_t secondSize,
                      size_t* written = nullptr);
    // Reads up to `capacity` bytes: 0 with *received > 0, or 0 with *received == 0 at the
    // end of the stream or when the receive time-out passes; otherwise an error code.
    uint32_t Read(void* buffer, size_t capacity, size_t* received);
    // Reads until `size` bytes arrived or the stream ends; *received says how many did.
    uint32_t ReadFull(void* buffer, size_t size, size_t* received);
    // No more writes from this side: the peer reads the end of the stream.
    void ShutdownWrite();
    // Wakes every thread blocked on this connection; safe from another thread while the
    // owner still uses it (not while the owner closes it).
    void Shutdown();
    void Close();

private:
    ScopedFd fd;
    PeerCredentials peer;
};

// Connects to the endpoint at (session, object), waiting up to waitMs (0: not at all)
// for room in its queue of pending connections. 0; PIPE_ERROR_FILE_NOT_FOUND when nothing
// listens there (no file, or a stale one); PIPE_ERROR_BUSY when the queue stayed full.
uint32_t ConnectLocalPipe(uint32_t session, uint32_t object, uint32_t waitMs, LocalPipeConnection* out);

// True when a listening socket is bound at the endpoint's path (/proc/net/unix), found
// without connecting.
bool LocalPipeListening(uint32_t session, uint32_t object);
// The same test over the text of /proc/net/unix.
bool UnixSocketTableHasListener(const std::string& table, const std::string& path);

// A listening endpoint. Accept may run on several threads at once; Shutdown wakes them.
class LocalPipeListener {
public:
    LocalPipeListener() = default;
    LocalPipeListener(const LocalPipeListener&) = delete;
    LocalPipeListener& operator=(const LocalPipeListener&) = delete;
    // Closes; removes the socket file if it is still this listener's.
    ~LocalPipeListener();

    // Binds and listens at (session, object). 0; PIPE_ERROR_FILENAME_TOO_LONG;
    // PIPE_ERROR_ACCESS_DENIED when this process may not create endpoints in the session
    // folder (not its owner, folder open to others, or missing and not ours to make);
    // PIPE_ERROR_ALREADY_EXISTS when a live endpoint holds the name. A stale socket file
    // left by a dead endpoint is replaced.
    uint32_t Create(uint32_t session, uint32_t object, int backlog);
    // Waits for one connection and records its peer's credentials. 0; PIPE_ERROR_NO_DATA
    // after Shutdown; a transient error (out of descriptors or memory, interrupted, a peer
    // whose credentials cannot be read) as PIPE_ERROR_BUSY; others as codes.
    uint32_t Accept(LocalPipeConnection* out);
    void Shutdown();
    const std::string& Path() const { return path; }

private:
    ScopedFd fd;
    std::string path;
    uint64_t fileDevice = 0;
    uint64_t fileInode = 0;
};

// Makes the folder of `session` ready for that session's user before the user's copy
// starts: created if missing, and when it belongs to anyone else its contents are
// removed and it is given to uid:gid; mode 0755 either way. The parent folders are made
// as this process's (mode 0755). Needs the rights to chown (the service runs as root).
bool PreparePipeSessionFolder(uint32_t session, uint32_t uid, uint32_t gid);

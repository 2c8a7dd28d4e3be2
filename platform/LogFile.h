#pragma once
// A file opened for the debug log. The Windows share mode "read only" becomes an exclusive
// advisory lock (flock) on the open file: a second opener, in this process or another,
// fails with a sharing violation until the first closes. Results are Windows error codes.

#include "platform/ScopedFd.h"

#include <cstdint>
#include <string>

inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_CRC = 23;  // "data error"
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;

enum class FileDisposition { CreateAlways, OpenAlways, OpenExisting };
enum class PathKind { Missing, File, Directory, Other };

PathKind GetPathKind(const std::string& path);
// rename(2); 0 or a Windows error code.
uint32_t RenameFile(const std::string& from, const std::string& to);

class LockedFile {
public:
    LockedFile() = default;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    // Opens (or makes, with mode 0644) and locks the file; `created` says whether this call
    // made it. CreateAlways empties an existing file only after the lock is held.
    uint32_t Open(const std::string& path, bool write, FileDisposition disposition, bool* created);
    bool IsOpen() const { return fd.valid(); }
    uint32_t Seek(uint64_t offset);
    // `count` in: bytes wanted; out: bytes done. Short counts only at end of file.
    uint32_t Read(void* buffer, uint32_t& count);
    uint32_t Write(const void* bytes, uint32_t& count);
    uint32_t Flush();
    // Cuts the file at the current position.
    uint32_t SetEnd();
    uint32_t GetSize(uint64_t& size);
    void Close();

private:
    ScopedFd fd;
};

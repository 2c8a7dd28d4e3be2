#pragma once
// Reading and replacing a whole file at once (/proc pseudo-files included when reading:
// their size is not known before they are read).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The file's bytes; nullopt when it cannot be opened or a read fails.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `size` bytes so that readers see the old file or the new one, never a
// part: the bytes go to a new file made from `tempPattern` (ending in "XXXXXX", in the same
// folder), which gets `mode`, is synced and renamed over `path`. 0, or the errno of the
// step that failed (the temporary file is removed then).
int ReplaceWholeFile(const std::string& path, const std::string& tempPattern, const void* data, size_t size,
                     unsigned mode);

// What tells one version of a file from another: a file replaced, rewritten or touched gets
// a different identity.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names (links followed); nullopt when it cannot be examined.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// True while a change within the file system's timestamp granularity could still leave the
// identity as it is (modified less than two seconds ago): what was read then is not kept.
bool ChangedLately(const FileIdentity& identity);

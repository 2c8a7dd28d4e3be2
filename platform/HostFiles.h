#pragma once
// Small file-system and process facts the host's installation code needs: ownership and
// mode of a file, the folders inside a folder, the user's home, the effective user, and the
// data a parent passes on standard input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct FileOwnership {
    uint32_t uid = 0;
    uint32_t mode = 0;  // permission bits only (07777)
    bool regularFile = false;
};

// Owner and mode of `path` without following a final symbolic link; nullopt when absent.
std::optional<FileOwnership> GetFileOwnership(const std::string& path);
// Sets the permission bits of an existing file; false on failure.
bool SetFileMode(const std::string& path, uint32_t mode);
// Names of the folders directly inside `path` (no "." or ".."), sorted; empty on failure.
std::vector<std::string> ListSubfolders(const std::string& path);
// $HOME, else the passwd entry of the real user; empty when neither is known.
std::string GetHomeFolder();
// True when the effective user is root.
bool IsEffectiveUserRoot();
// The value of an environment variable of this process; nullopt when unset.
std::optional<std::string> GetEnvironmentValue(const char* name);

// What a parent wrote into this process's standard input, when that is a pipe: read to its
// end within `timeoutMs`, at most `limit` bytes. nullopt when standard input is no pipe, the
// writer does not close it in time, or it holds more than `limit` bytes. Standard input is
// /dev/null afterwards either way when it was a pipe.
std::optional<std::string> TakeStandardInputPipe(size_t limit, uint32_t timeoutMs);

#pragma once
// What the service asks the system about the processes that talk to it.

#include <cstdint>
#include <optional>

inline constexpr uint32_t ROOT_UID = 0;

// The login uid of a process (/proc/PID/loginuid): the owner of the login session it
// belongs to. nullopt when unset (4294967295) or unreadable.
std::optional<uint32_t> ProcessLoginUid(uint32_t pid);

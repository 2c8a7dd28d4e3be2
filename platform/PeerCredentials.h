#pragma once
// Who is on the other end of a local pipe connection, as the kernel says (SO_PEERCRED):
// for an accepted connection the process that connected, for a connection we made the
// process that created the listening endpoint.

#include <cstdint>
#include <optional>

struct PeerCredentials {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;

    bool operator==(const PeerCredentials&) const = default;
};

inline constexpr uint32_t ROOT_UID = 0;

// The login uid of a process (/proc/PID/loginuid): the owner of the login session it
// belongs to. nullopt when unset (4294967295) or unreadable.
std::optional<uint32_t> ProcessLoginUid(uint32_t pid);

// Hands the memory the allocator keeps free back to the system (after large messages).
void ReleaseFreeMemory();

#pragma once
// Listening sockets passed by the service manager (systemd socket activation): descriptors
// from 3 on, counted by $LISTEN_FDS, meant for the process $LISTEN_PID, named by the
// colon-separated $LISTEN_FDNAMES.

#include "platform/ScopedFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr int LISTEN_FDS_START = 3;

struct ActivationEntry {
    int fd = -1;
    std::string name;  // "" when none was given
};

// The descriptors and names the three variables describe for the process `ownPid`: empty when
// LISTEN_PID is missing or names another process, or LISTEN_FDS is no count (at most 64).
// Names beyond the list are "".
std::vector<ActivationEntry> ParseListenEnvironment(const char* listenPid, const char* listenFds,
                                                    const char* listenFdNames, uint32_t ownPid);

struct ActivatedSocket {
    ScopedFd fd;
    std::string name;
    uint16_t port = 0;  // the local port, host order (0 when it has none)
};

// Takes the sockets passed to this process: each becomes close-on-exec and the three
// variables are removed, so that no child sees them. Descriptors that are not listening
// TCP/IPv4 sockets are closed and left out. Call once, before any thread starts.
std::vector<ActivatedSocket> TakeActivatedSockets();

// A TCP/IPv4 socket listening on address:port (with SO_REUSEADDR); an empty owner on
// failure, with the errno in *error.
ScopedFd ListenTcpIPv4(const std::string& address, uint16_t port, int backlog, int* error);

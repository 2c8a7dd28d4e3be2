#pragma once
// The service's fixed web ports 10086 (HTTP) and 10087 (HTTPS): the sockets systemd holds
// for it (IVYClientHost.socket) when it passed any, else bound here, waiting while another
// process holds a port. The service never runs without both.

#include "platform/ScopedFd.h"
#include "platform/SocketActivation.h"

#include <cstdint>
#include <vector>

class Event;

inline constexpr uint32_t SERVICE_BIND_WAIT_SECONDS = 60;
// Overrides the wait (1 to 3600 seconds); for tests and for slow-starting machines.
inline constexpr const char* SERVICE_BIND_WAIT_VARIABLE = "IVYCLIENTHOST_BIND_WAIT_SECONDS";
// The result of an Init that could not get its ports (WSAEADDRINUSE).
inline constexpr int32_t IVY_ERROR_PORTS_UNAVAILABLE = 10048;

struct ServiceListeners {
    ScopedFd http;
    ScopedFd https;
};

// SERVICE_BIND_WAIT_SECONDS, or the value of SERVICE_BIND_WAIT_VARIABLE when it is valid.
uint32_t ServiceBindWaitSeconds();

// From `activated` (by the name "http" / "https" when one socket carries it, else by the port
// 10086 / 10087) when it holds both; otherwise binds 127.0.0.1:10086 and :10087 itself, trying again every second while
// a port is taken, for at most `waitSeconds` or until `stop` is set. False (logged) when the
// ports could not be had; `out` is then empty.
bool AcquireServiceListeners(std::vector<ActivatedSocket>& activated, ServiceListeners& out, Event& stop,
                             uint32_t waitSeconds);

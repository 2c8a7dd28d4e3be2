#pragma once
// Where a process's HTTPS identity comes from:
// - a user copy takes what the service passed on its standard input;
// - otherwise a root process (the service, or the foreground run after RegServer) reads the
//   installation's identity under the state root, making it on first start or renewing it;
// - otherwise (not root, nothing passed: tests, a copy started by hand) a key made in memory
//   for this process alone, never written anywhere.

#include "http/TlsBundle.h"

#include <optional>

enum class TlsIdentitySource { None, Service, Installation, Memory };

struct AcquiredTlsIdentity {
    std::optional<TlsIdentity> identity;  // nullopt only when no key could be made (logged)
    TlsIdentitySource source = TlsIdentitySource::None;
};

AcquiredTlsIdentity AcquireTlsIdentity(bool userProcess);

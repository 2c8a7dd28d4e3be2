#pragma once
// Who sent a message to the module's pipe object, and what that sender may do.
//
// A message the pipe server received carries the kernel's credentials of its connection.
// A message handed to the router by this process itself (no frame header) comes from the
// service's own code and is trusted like root.

#include "platform/LocalPipe.h"

#include <cstdint>
#include <optional>

struct stPipeFrameHeader;

struct MessageSender {
    PeerCredentials peer;     // zeros for this process's own calls
    bool inProcess = false;

    bool IsRoot() const { return inProcess || peer.uid == ROOT_UID; }
    uint32_t Uid() const { return inProcess ? ROOT_UID : peer.uid; }
};

// The sender of a routed message; nullopt when a received frame carries no credentials.
std::optional<MessageSender> SenderOf(const stPipeFrameHeader* header);

// One log line for a refused command, naming the sender's pid and uid and the reason.
void LogRefusal(uint32_t command, const MessageSender& sender, const wchar_t* reason);

// True when `peer` runs this program's executable and is a session copy: one this service
// started for a session, or one that the owner of a login session runs inside it (its login
// uid is the peer's uid). A process of ours with no login that this service did not start
// belongs to no user's session.
bool IsCopyOfThisProgram(const PeerCredentials& peer);

// True when `pid` names a live process of `uid`.
bool IsLiveProcessOf(uint32_t pid, uint32_t uid);

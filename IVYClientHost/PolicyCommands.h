#pragma once
// The policy commands of the IPC router: 86 hands over a gateway's policy, 87 asks for a
// gateway's authentication token, 91 drops a gateway's policy.

//
// A policy belongs to the account that handed it over: only that account (or root) may
// replace it, drop it or have its token. The process an envelope names must be one of the
// sender's own (root may name any).

#include <cstdint>

class CIVYModuleBase;
class IBuffer;
struct MessageSender;

// The largest envelope 86 takes.
inline constexpr uint32_t IPC_MAX_ENVELOPE_SIZE = 16u * 1024u * 1024u;

// Returns false for any other command; otherwise the handler has appended its reply and
// stored the reply's result code in *result.
bool RoutePolicyCommand(CIVYModuleBase& module, const MessageSender& sender, uint32_t command, const uint8_t* body,
                        uint32_t bodyLength, IBuffer* reply, uint32_t* result);

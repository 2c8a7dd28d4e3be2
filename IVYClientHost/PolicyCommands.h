#pragma once
// The policy commands of the IPC router: 86 hands over a gateway's policy, 87 asks for a
// gateway's authentication token, 91 drops a gateway's policy.

#include <cstdint>

class CIVYModuleBase;
class IBuffer;

// Returns false for any other command; otherwise the handler has appended its reply and
// stored the reply's result code in *result.
bool RoutePolicyCommand(CIVYModuleBase& module, uint32_t command, const uint8_t* body, uint32_t bodyLength,
                        IBuffer* reply, uint32_t* result);

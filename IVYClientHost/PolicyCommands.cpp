// The policy commands of the IPC router (86 hands over a policy, 87 asks for a token, 91
// drops a policy). They need the policy store; until it is part of the host they are not
// served.

#include "IVYClientHost/IpcCommand.h"

bool RoutePolicyCommand(CIVYModuleBase& /*module*/, uint32_t /*command*/, const uint8_t* /*body*/,
                        uint32_t /*bodyLength*/, IBuffer* /*reply*/, uint32_t* /*result*/)
{
    return false;
}

// Temporary router of IPC commands: answers every well-formed message with "no handler
// for the command". The router with its commands replaces this file.

#include "IVYClientHost/IVYModuleBase.h"

#include "foundation/SmartBuffer.h"
#include "ipc/PipeProtocol.h"

#include <cstdint>

namespace {

void AssignReplyHeader(IBuffer* reply, uint32_t result)
{
    uint8_t header[12] = {};
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<uint8_t>(result >> (8 * i));
    if (reply)
        reply->Assign(header, sizeof header);
}

}  // namespace

int CIVYModuleBase::RouteMessageCallBackProc(const stPipeFrameHeader* /*header*/, const uint8_t* /*data*/,
                                             uint32_t length, IBuffer* reply, void* context)
{
    if (!context)
        return 1;
    if (length < 12) {
        AssignReplyHeader(reply, 0xDB000001);
        return 2;
    }
    AssignReplyHeader(reply, 0xDB000010);
    return 0;
}

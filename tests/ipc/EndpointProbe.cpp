// A small program the pipe tests run in other sessions and as other users.
//   EndpointProbe create <object> [hold]   start an endpoint in the own session;
//                                          with "hold", keep it until killed
//   EndpointProbe send <session> <object>  send one kind-0 message
// Prints the result code; exits 0 when it is 0, 1 otherwise.

#include "ipc/PipeIpc.h"
#include "platform/Time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int Ignore(const stPipeFrameHeader*, const uint8_t*, uint32_t, IBuffer*, void*)
{
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "create") == 0) {
        CPipeIpc endpoint;
        endpoint.SetObjectId(static_cast<uint16_t>(std::atoi(argv[2])));
        uint32_t result = endpoint.Start(Ignore, nullptr, 2000, 1);
        std::printf("%08X\n", result);
        std::fflush(stdout);
        if (result == 0 && argc >= 4 && std::strcmp(argv[3], "hold") == 0) {
            for (;;)
                Sleep(1000);
        }
        return result == 0 ? 0 : 1;
    }
    if (argc >= 4 && std::strcmp(argv[1], "send") == 0) {
        CPipeIpc endpoint;
        const char message[] = "probe";
        uint32_t result = endpoint.SendMessage(static_cast<uint16_t>(std::atoi(argv[2])),
                                               static_cast<uint16_t>(std::atoi(argv[3])), message, sizeof(message) - 1);
        std::printf("%08X\n", result);
        return result == 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: EndpointProbe create <object> [hold] | send <session> <object>\n");
    return 2;
}

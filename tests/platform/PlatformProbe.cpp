// A program the OS layer's tests start as another process:
//   platform_probe dump FILE            writes its own dump (ProcessDump.h) and exits 7
//   platform_probe sleep [SECONDS]      sleeps (60 s by default)
//   platform_probe listen SESSION OBJECT  holds a local pipe endpoint until killed
//   platform_probe connect SESSION OBJECT holds a connection to an endpoint until killed

#include "platform/LocalPipe.h"
#include "tests/platform/ProcessDump.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "dump" && argc > 2)
        return processdump::WriteDump(argv[2]);
    if (mode == "sleep") {
        sleep(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 60);
        return 0;
    }
    if (mode == "listen" && argc > 3) {
        LocalPipeListener listener;
        const uint32_t result = listener.Create(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                                static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), 4);
        if (result != 0)
            return static_cast<int>(result);
        for (;;)
            pause();
    }
    if (mode == "connect" && argc > 3) {
        LocalPipeConnection connection;
        const uint32_t result = ConnectLocalPipe(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                                 static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), 1000,
                                                 &connection);
        if (result != 0)
            return static_cast<int>(result);
        for (;;)
            pause();
    }
    std::fprintf(stderr, "usage: %s dump FILE | sleep [SECONDS] | listen|connect SESSION OBJECT\n", argv[0]);
    return 2;
}

// A small program the daemon tests start: it reports what it was started with, sleeps
// until killed, or runs one daemon call in a process of its own (with its own log file).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IVYClientHost/DaemonCurrentProcess.h"
#include "foundation/DebugLogMgr.h"
#include "foundation/TextHelpers.h"
#include "tests/daemon/DaemonTestSupport.h"
#include "tests/platform/ProcessDump.h"

namespace {

int Launch(char** argv)
{
    // launch <result file> <bSystem> <session> <bCreateAsUser> <path> [params]
    stProtectProcess record;
    record.bSystemProcess = std::atoi(argv[3]);
    record.dwSessionId = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    record.bCreateAsUser = std::atoi(argv[5]);
    record.strPath = Utf8ToWide(argv[6]);
    record.strParam = argv[7] ? Utf8ToWide(argv[7]) : L"";
    CDaemonCurrentProcess daemon;
    const uint32_t result = daemon.LaunchProcess(record);
    CDebugLogMgr::Instance().Flush();
    std::ofstream(argv[2]) << result << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "dump" && argc > 2)
        return processdump::WriteDump(argv[2]);
    if (mode == "sleep") {
        sleep(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 60);
        return 0;
    }
    if (mode == "-UserProcess")
        return RunUserProcessMode();
    if (mode == "kill-all") {
        KillAllDaemonProcess();
        CDebugLogMgr::Instance().Flush();
        return 0;
    }
    if (mode == "launch" && argc > 6)
        return Launch(argv);
    std::fprintf(stderr, "usage: %s dump FILE | sleep [S] | -UserProcess | kill-all | launch ...\n", argv[0]);
    return 2;
}

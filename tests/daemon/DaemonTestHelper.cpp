// A small program the daemon tests start: it reports what it was started with, sleeps
// until killed, or runs one daemon call in a process of its own (with its own log file).

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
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

// scrubbed-child <uid>: starts a child that takes the account <uid> and writes its process
// title over its whole environment area, as a browser's sandboxed helpers do; both sleep,
// and the child ends with its parent.
int ScrubbedChild(const char* uidText)
{
    const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        const pid_t parent = getppid();
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(1);
        // After the change of account, which clears it; the parent may be gone already.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        if (environ && environ[0]) {
            char* start = environ[0];
            char* end = start;
            for (char** entry = environ; *entry; ++entry)
                end = std::max(end, *entry + std::strlen(*entry) + 1);
            std::memset(start, 0, static_cast<size_t>(end - start));
            const char title[] = "helper --type=sandboxed";
            std::memcpy(start, title, std::min(sizeof title, static_cast<size_t>(end - start)));
        }
        pause();
        _exit(0);
    }
    pause();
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
    if (mode == "scrubbed-child" && argc > 2)
        return ScrubbedChild(argv[2]);
    std::fprintf(stderr, "usage: %s dump FILE | sleep [S] | -UserProcess | kill-all | launch ... | scrubbed-child UID\n", argv[0]);
    return 2;
}

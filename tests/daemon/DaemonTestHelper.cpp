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

extern char** environ;

namespace {

std::string Link(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::string StatusLine(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            std::string value = line.substr(std::strlen(key));
            const size_t start = value.find_first_not_of(" \t");
            const size_t end = value.find_last_not_of(" \t");
            return start == std::string::npos ? std::string() : value.substr(start, end - start + 1);
        }
    }
    return {};
}

int Dump(const char* file)
{
    std::ostringstream out;
    out << "pid=" << getpid() << "\n";
    out << "uid=" << getuid() << "\n";
    out << "gid=" << getgid() << "\n";
    out << "groups=" << StatusLine("Groups:") << "\n";
    out << "sid=" << getsid(0) << "\n";
    out << "sigblk=" << StatusLine("SigBlk:") << "\n";
    out << "sigign=" << StatusLine("SigIgn:") << "\n";
    char cwd[4096];
    out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
    DIR* fds = opendir("/proc/self/fd");
    const int own = fds ? dirfd(fds) : -1;
    while (fds) {
        const dirent* entry = readdir(fds);
        if (!entry)
            break;
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        out << "fd=" << entry->d_name << ":" << Link(std::string("/proc/self/fd/") + entry->d_name) << "\n";
    }
    if (fds)
        closedir(fds);
    for (char** entry = environ; *entry; ++entry)
        out << "env=" << *entry << "\n";
    out << "end\n";
    std::ofstream(file) << out.str();
    return 7;
}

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
        return Dump(argv[2]);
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

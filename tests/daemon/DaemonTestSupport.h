#pragma once
// What the daemon tests and their helper program share.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <system_error>

// "-UserProcess": the copy the daemon keeps running. When DAEMON_TEST_COPY in its
// environment names this very program, it appends "pid uid session" to the file
// DAEMON_TEST_MARKER names and stays for a minute (the tests kill it); otherwise it ends at
// once, so copies that a daemon of another test starts in this session, or in sessions
// that belong to nobody's test, vanish.
inline int RunUserProcessMode()
{
    const char* marker = std::getenv("DAEMON_TEST_MARKER");
    const char* expected = std::getenv("DAEMON_TEST_COPY");
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (!marker || !expected || length <= 0 || std::string(self, static_cast<size_t>(length)) != expected)
        return 0;
    const char* session = std::getenv("IVYCLIENTHOST_SESSION");
    {
        std::ofstream out(marker, std::ios::app);
        out << getpid() << " " << getuid() << " " << (session ? session : "") << "\n";
    }
    sleep(60);
    return 0;
}

#ifdef DAEMON_TESTS_GTEST
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Session.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/platform/ProcessDump.h"

namespace daemontest {

using platformtest::TempDir;
using processdump::Dump;
using processdump::ReadDump;
using processdump::ReadText;

// Polls `done` until it holds or `limitMs` passed.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs = 5000)
{
    return platformtest::Eventually(done, limitMs);
}

inline constexpr uint32_t kNobody = 65534;

using platformtest::IsRoot;

inline std::string HelperPath() { return DAEMON_TEST_HELPER_PATH; }

using platformtest::Login;

// A session id that no process has: far above the ids the kernel has given since boot.
inline uint32_t SessionWithoutProcesses(uint32_t index)
{
    return 3000000000u + (static_cast<uint32_t>(getpid()) % 100000u) * 10u + index % 10u;
}

inline std::string NobodyName()
{
    const passwd* entry = getpwuid(kNobody);
    return entry ? entry->pw_name : "";
}

// Rows of the processes running the program at `path`, in any session.
inline std::vector<ProcessEntry> ProcessesOf(const std::string& path)
{
    std::vector<ProcessEntry> rows;
    if (const auto snapshot = TakeProcessSnapshot()) {
        for (const ProcessEntry& row : *snapshot) {
            if (row.imagePath == path)
                rows.push_back(row);
        }
    }
    return rows;
}

// The session a process was started for, as its starter told it (a copy has no login of its
// own, and the service that assigned its session is another process); nullopt when untold.
inline std::optional<uint32_t> SessionToldTo(uint32_t pid)
{
    const std::string told = std::string(kAssignedSessionVariable) + "=";
    for (const std::string& entry : GetProcessEnvironment(pid).value_or(std::vector<std::string>{})) {
        if (entry.rfind(told, 0) == 0)
            return ParseAuditNumber(entry.substr(told.size()));
    }
    return std::nullopt;
}

// The same, in one session: by its login, or else by what its starter told it.
inline std::vector<ProcessEntry> CopiesIn(uint32_t session, const std::string& path)
{
    std::vector<ProcessEntry> rows = ProcessesOf(path);
    std::erase_if(rows, [&](const ProcessEntry& row) {
        if (!row.loginUid) {
            if (const std::optional<uint32_t> told = SessionToldTo(row.pid))
                return *told != session;
        }
        return !row.hasSessionId || row.sessionId != session;
    });
    return rows;
}

inline size_t CountOf(const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

}  // namespace daemontest
#endif

/*
 * The probe program calls WriteDump to record, from /proc and the libc calls, what it inherited as
 * a started process, and a test calls ReadDump on the same file to get a Dump it can compare field
 * by field. Only a file that reaches the closing "end" line counts as complete, which tells a
 * finished dump from one the probe never wrote or did not finish. Link, StatusLine and ReadText
 * are small readers over /proc used by WriteDump; ReadText is also how ReadDump loads the file.
 */
#pragma once
// What a started process reports about itself ("dump"), written by the probe programs and
// read by the tests: ids, session, signal masks, working directory, open descriptors and
// environment, one "key=value" line each, then "end".

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace processdump {

inline std::string Link(const std::string& path)
{
    char buffer[4096];
    // readlink does not terminate the text, so the string is built from the returned length; a
    // target longer than 4095 bytes is cut off, and a failure gives an empty string.
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

inline std::string StatusLine(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test; the key carries its colon, so "SigBlk:" matches
        // only that line, and "SigBlk:\t0000000000000000" yields "0000000000000000".
        if (line.rfind(key, 0) == 0) {
            std::string value = line.substr(std::strlen(key));
            const size_t start = value.find_first_not_of(" \t");
            const size_t end = value.find_last_not_of(" \t");
            // A key with nothing but blanks after it gives an empty value rather than a substring
            // at npos.
            return start == std::string::npos ? std::string() : value.substr(start, end - start + 1);
        }
    }
    return {};
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes this process's dump to `file`; returns 7, the exit code the tests expect.
inline int WriteDump(const char* file)
{
    std::ostringstream out;
    out << "pid=" << getpid() << "\n";
    out << "uid=" << getuid() << "\n";
    out << "gid=" << getgid() << "\n";
    out << "groups=" << StatusLine("Groups:") << "\n";
    out << "sid=" << getsid(0) << "\n";
    out << "auditsession=" << ReadText("/proc/self/sessionid") << "\n";
    out << "loginuid=" << ReadText("/proc/self/loginuid") << "\n";
    out << "sigblk=" << StatusLine("SigBlk:") << "\n";
    out << "sigign=" << StatusLine("SigIgn:") << "\n";
    char cwd[4096];
    out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
    DIR* fds = opendir("/proc/self/fd");
    // The descriptor opendir itself holds shows up in /proc/self/fd; it is skipped (with "." and
    // "..") so the dump lists only what the process was started with.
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

// A dump as read back: single keys, plus every fd= and env= line in order.
struct Dump {
    std::map<std::string, std::string> values;
    std::vector<std::string> fds;
    std::vector<std::string> environment;
    bool complete = false;
};

inline Dump ReadDump(const std::string& path)
{
    Dump dump;
    std::istringstream lines(ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
        // Lines after "end" are still parsed; the flag only records that the writer got that far.
        if (line == "end") {
            dump.complete = true;
            continue;
        }
        // Splitting at the first '=' keeps values that contain '=' whole: "env=EMPTY=" becomes the
        // environment entry "EMPTY=". A repeated single key keeps its last value.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "fd")
            dump.fds.push_back(value);
        else if (key == "env")
            dump.environment.push_back(value);
        else
            dump.values[key] = value;
    }
    return dump;
}

}  // namespace processdump

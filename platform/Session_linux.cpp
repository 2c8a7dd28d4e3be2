#include "platform/Session.h"

#include "platform/WholeFile.h"
#include "platform/Process.h"
#include "platform/ScopedFd_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

const std::string kSessionVariable = std::string(kSessionVariableName) + "=";

}  // namespace

uint32_t SessionIdFromValue(const char* value)
{
    if (!value || !*value)
        return 0;
    uint64_t number = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        if (number > 0xFFFFFFFFull)
            return 0;
    }
    return static_cast<uint32_t>(number);
}

uint32_t SessionIdFromEnvironment(const std::string& environ)
{
    const size_t nameLength = kSessionVariable.size();
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos)
            end = environ.size();
        if (end - start >= nameLength && environ.compare(start, nameLength, kSessionVariable) == 0) {
            std::string value = environ.substr(start + nameLength, end - start - nameLength);
            return SessionIdFromValue(value.c_str());
        }
        start = end + 1;
    }
    return 0;
}

bool EnvironmentWasOverwritten(const std::string& environ)
{
    size_t start = 0;
    while (start < environ.size()) {
        size_t end = environ.find('\0', start);
        if (end == std::string::npos)
            end = environ.size();
        size_t equals = environ.find('=', start);
        if (equals != std::string::npos && equals > start && equals < end) {
            bool wellFormedName = true;
            for (size_t i = start; i < equals; ++i) {
                char c = environ[i];
                bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
                if (!letter && !(i > start && c >= '0' && c <= '9'))
                    wellFormedName = false;
            }
            if (wellFormedName)
                return false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<uint32_t> SessionIdNamedBy(const std::vector<std::string>& entries)
{
    std::string block;
    for (const std::string& entry : entries) {
        block += entry;
        block += '\0';
    }
    if (EnvironmentWasOverwritten(block))
        return std::nullopt;
    return SessionIdFromEnvironment(block);
}

bool ProcessIdToSessionId(uint32_t pid, uint32_t* session)
{
    if (!session)
        return false;
    if (pid == static_cast<uint32_t>(getpid())) {
        *session = SessionIdFromValue(std::getenv(kSessionVariableName));
        return true;
    }
    if (pid == 0)
        return false;
    std::optional<std::string> found = ReadWholeFile("/proc/" + std::to_string(pid) + "/environ");
    if (!found)
        return false;
    std::string environ = std::move(*found);
    // An overwritten environment: ask the ancestors, up to init (session 0).
    uint32_t current = pid;
    for (int depth = 0; depth < 64 && !environ.empty() && EnvironmentWasOverwritten(environ); ++depth) {
        std::optional<std::string> statText = ReadWholeFile("/proc/" + std::to_string(current) + "/stat");
        if (!statText)
            break;
        ProcStat stat;
        current = ParseProcStat(*statText, stat) ? stat.parentPid : 0;
        if (current <= 1) {
            environ.clear();
            break;
        }
        found = ReadWholeFile("/proc/" + std::to_string(current) + "/environ");
        if (!found) {
            environ.clear();
            break;
        }
        environ = std::move(*found);
    }
    *session = SessionIdFromEnvironment(environ);
    return true;
}

std::vector<uint32_t> EnumerateLogonSessions()
{
    std::vector<uint32_t> pids;
    if (const ScopedDir proc(opendir("/proc")); proc) {
        while (dirent* entry = readdir(proc.get())) {
            const char* name = entry->d_name;
            if (!*name || std::strspn(name, "0123456789") != std::strlen(name))
                continue;
            pids.push_back(static_cast<uint32_t>(std::strtoul(name, nullptr, 10)));
        }
    }
    std::sort(pids.begin(), pids.end());
    std::vector<uint32_t> sessions;
    for (uint32_t pid : pids) {
        uint32_t session = 0;
        if (!ProcessIdToSessionId(pid, &session))
            continue;
        if (std::find(sessions.begin(), sessions.end(), session) == sessions.end())
            sessions.push_back(session);
    }
    return sessions;
}

std::optional<uint32_t> ParseAuditNumber(const std::string& text)
{
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n')
        digits.pop_back();
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const uint64_t value = std::strtoull(digits.c_str(), nullptr, 10);
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

namespace {

std::optional<uint32_t> ReadAuditFile(uint32_t pid, const char* name)
{
    if (pid == 0)
        return std::nullopt;
    const std::optional<std::string> text = ReadWholeFile("/proc/" + std::to_string(pid) + "/" + name);
    return text ? ParseAuditNumber(*text) : std::nullopt;
}

}  // namespace

bool ProcessIdToAuditSessionId(uint32_t pid, uint32_t* session)
{
    const std::optional<uint32_t> value = session ? ReadAuditFile(pid, "sessionid") : std::nullopt;
    if (!value)
        return false;
    *session = *value == AUDIT_UNSET ? 0 : *value;
    return true;
}

bool ProcessIdToLoginUid(uint32_t pid, uint32_t* loginUid)
{
    const std::optional<uint32_t> value = loginUid ? ReadAuditFile(pid, "loginuid") : std::nullopt;
    if (!value || *value == AUDIT_UNSET)
        return false;
    *loginUid = *value;
    return true;
}

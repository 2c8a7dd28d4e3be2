/*
 * Sends events to syslog, using the source's name as ident. When the environment asks for it, a
 * copy is also appended to a file under the state root. Installer messages go to standard error.
 */
#include "platform/EventLog.h"

#include "platform/ScopedFd.h"
#include "platform/Utf.h"
#include "platform/Paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

std::mutex g_syslogLock;

bool CopyRequested()
{
    const char* value = std::getenv("IVYCLIENTHOST_EVENTLOG_COPY");
    return value && std::strcmp(value, "1") == 0;
}

void AppendCopy(const std::string& line)
{
    std::string path = EventLogCopyPath();
    CreateDirectories(path.substr(0, path.rfind('/')), 0755);
    const ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd)
        return;
    ssize_t ignored = ::write(fd.get(), line.data(), line.size());
    (void)ignored;
}

}  // namespace

std::string EventLogCopyPath()
{
    return StatePath("var/log/IVYClientHost/eventlog");
}

CEventSource::CEventSource(const std::wstring& sourceName) : ident(WideToUtf8(sourceName)) {}

bool CEventSource::Report(uint16_t type, const std::wstring& text)
{
    if (!IsOpen())
        return false;
    // Error and warning map to their syslog levels. Success, information and any other type log as
    // LOG_INFO.
    int priority = LOG_INFO;
    if (type == EVENTLOG_ERROR_TYPE)
        priority = LOG_ERR;
    else if (type == EVENTLOG_WARNING_TYPE)
        priority = LOG_WARNING;
    std::string utf8 = WideToUtf8(text);
    {
        std::lock_guard<std::mutex> hold(g_syslogLock);
        // openlog sets process-wide state, so opening, logging and closing all happen under one
        // lock; this keeps another source's ident off this message.
        openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
        syslog(priority, "%s", utf8.c_str());
        closelog();
    }
    // The variable is read on every report, so changing it takes effect at once.
    if (CopyRequested())
        AppendCopy(ident + ": " + utf8 + "\n");
    return true;
}

void MessageBoxW(const std::wstring& text, const std::wstring& caption)
{
    std::string line = WideToUtf8(caption) + ": " + WideToUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

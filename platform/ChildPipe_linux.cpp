/*
 * Starts a child program on Linux and talks to it over one socket that serves as both its standard
 * input and its standard output. Exec failures come back through a close-on-exec pipe. Write, Read
 * and Wait each turn their time-out into one deadline at entry, so retries after EINTR or partial
 * transfers never extend it. Kill and Wait set `reaped`, which Kill and the destructor check, so a
 * child is reaped only once.
 */
#include "platform/ChildPipe.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll treats a negative time-out as infinite; a passed deadline becomes one
// immediate check.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point DeadlineIn(uint32_t timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

bool WaitForDescriptor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        // After EINTR it polls again with whatever time is left of the same deadline.
        int ready = poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    // The stat check rejects directories, which access with X_OK alone would accept.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

std::string FindProgram(const std::string& program)
{
    if (program.empty())
        return {};
    // A name holding a slash, such as "./tool", is checked as it stands and never searched for.
    if (program.find('/') != std::string::npos)
        return IsExecutableFile(program) ? program : std::string();
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The `<=` visits the element after a trailing colon; empty elements are skipped, so "/a::/b"
    // tries only /a and /b.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + program;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::unique_ptr<ChildPipe> ChildPipe::Start(const std::string& path, const std::vector<std::string>& args, int* error)
{
    // One stream socket carries both directions: writes to a child that has gone fail
    // with EPIPE instead of raising SIGPIPE in this process.
    int channel[2] = {-1, -1};
    // Close-on-exec, so a successful exec closes the child's write end and the parent's read sees
    // end of file; any failure writes its errno here instead.
    int execReport[2] = {-1, -1};
    auto fail = [&](int code) {
        for (int* fd : {&channel[0], &channel[1], &execReport[0], &execReport[1]})
            CloseIfOpen(*fd);
        if (error)
            *error = code;
        return std::unique_ptr<ChildPipe>();
    };
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || pipe2(execReport, O_CLOEXEC) != 0)
        return fail(errno);

    // Built in the parent before fork, so the child needs no allocation.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        return fail(errno);
    if (child == 0) {
        int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // dup2 gives descriptors 0 and 1 without close-on-exec, so the socket end survives exec
        // even though the original is close-on-exec.
        if (dup2(channel[1], 0) < 0 || dup2(channel[1], 1) < 0 || devNull < 0 || dup2(devNull, 2) < 0) {
            int code = errno;
            (void)!write(execReport[1], &code, sizeof code);
            _exit(127);
        }
        // Everything else this process holds stays out of the child; the exec report
        // descriptor closes itself on exec.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != execReport[1])
                close(fd);
        }
        // An ignored SIGPIPE would stay ignored across exec, so the child gets the default back.
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.data());
        int code = errno;
        (void)!write(execReport[1], &code, sizeof code);
        _exit(127);
    }
    // The parent drops the child's ends; otherwise neither the exec report read nor a later Read
    // would ever see end of file.
    CloseIfOpen(channel[1]);
    CloseIfOpen(execReport[1]);
    int execError = 0;
    ssize_t got;
    // Blocks until exec succeeds (end of file) or the child reports a failure code.
    do {
        got = read(execReport[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    CloseIfOpen(execReport[0]);

    std::unique_ptr<ChildPipe> pipe(new ChildPipe());
    pipe->pid = child;
    pipe->channel = channel[0];
    // A whole errno value means setup or exec failed; that child has already exited with 127, and
    // Kill only reaps it.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        pipe->Kill();
        if (error)
            *error = execError;
        return nullptr;
    }
    return pipe;
}

ChildPipe::~ChildPipe()
{
    CloseIfOpen(channel);
    if (!reaped)
        Kill();
}

bool ChildPipe::Write(std::string_view bytes, uint32_t timeoutMs)
{
    Clock::time_point deadline = DeadlineIn(timeoutMs);
    while (!bytes.empty()) {
        // After CloseInput, writes fail at once instead of sending on a half-closed socket.
        if (channel < 0 || inputClosed || !WaitForDescriptor(channel, POLLOUT, deadline))
            return false;
        ssize_t written = send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        // send may take part of the bytes; the rest goes in the next round under the same
        // deadline.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void ChildPipe::CloseInput()
{
    // Half-closes: the child reads end of file, while its output can still be read here.
    if (channel >= 0 && !inputClosed)
        shutdown(channel, SHUT_WR);
    inputClosed = true;
}

long ChildPipe::Read(char* buffer, size_t size, uint32_t timeoutMs)
{
    Clock::time_point deadline = DeadlineIn(timeoutMs);
    for (;;) {
        if (channel < 0 || !WaitForDescriptor(channel, POLLIN, deadline))
            return -1;
        ssize_t got = recv(channel, buffer, size, 0);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}

bool ChildPipe::Wait(uint32_t timeoutMs, int* exitCode)
{
    Clock::time_point deadline = DeadlineIn(timeoutMs);
    while (!reaped) {
        siginfo_t info{};
        // WNOHANG leaves info zeroed while the child runs, so si_pid stays 0 and the loop sleeps 5
        // ms and looks again until the deadline.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (info.si_pid == pid) {
            reaped = true;
            // For example, exit(3) gives 3 and death by SIGTERM (15) gives 143.
            exitStatus = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
            break;
        }
        // Even with timeoutMs 0, the child is checked once before giving up.
        if (RemainingMs(deadline) == 0)
            return false;
        usleep(5000);
    }
    if (exitCode)
        *exitCode = exitStatus;
    return true;
}

void ChildPipe::Kill()
{
    if (reaped || pid <= 0)
        return;
    kill(pid, SIGKILL);
    siginfo_t info{};
    // This wait has no WNOHANG, so it blocks until the killed child is collected, retrying only on
    // EINTR.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    reaped = true;
    // Records 137 even when the child had already ended by itself.
    exitStatus = 128 + SIGKILL;
}

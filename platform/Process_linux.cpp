/*
 * Implements the Linux process layer on /proc, the account database and fork/exec. Snapshots and
 * liveness checks parse /proc/PID/stat and /proc/PID/status through ParseProcStat and
 * ParseProcStatus. StartProcess builds every argument, environment entry and descriptor before
 * fork, and the child reports a setup or exec failure as an errno through a close-on-exec pipe. A
 * ProcessHandle waits on a pidfd where the kernel gives one and polls waitid otherwise. A handle
 * closed before its child is reaped hands the child to the shared DetachedChildren list, which
 * TakeProcessSnapshot, StartProcess and IsProcessAliveById reap before they work.
 */
#include "platform/Process.h"

#include "platform/ScopedFd_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "platform/WholeFile.h"
#include "platform/Session.h"

extern char** environ;

namespace {

// Wait treats this timeout as no limit, both with a pidfd (poll with -1) and in the polling
// fallback.
constexpr uint32_t kInfiniteWait = 0xFFFFFFFF;
constexpr unsigned kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat flags
// The kernel appends this to the /proc/PID/exe target when the executable was deleted;
// GetProcessImagePath strips it.
constexpr const char kDeletedSuffix[] = " (deleted)";

// readlink neither terminates nor reports truncation, so a result that fills the whole buffer may
// be cut and the buffer doubles: 256, 512, 1024 and so on. Once a buffer of 65536 or more is still
// filled, the result is nullopt.
std::optional<std::string> ReadLink(const std::string& path)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        if (target.size() >= 65536)
            return std::nullopt;
        target.resize(target.size() * 2);
    }
}

std::string ProcPath(uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Accepts only 1 to 10 ASCII digits, with no sign or blanks; leading zeros pass. Ten digits can
// exceed 32 bits ("4294967296"), so the value is built in 64 bits and checked afterwards. Also
// picks the numeric entries out of the /proc listing.
bool ParseUnsigned(const std::string& text, uint32_t& out)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool ParseUnsigned64(const std::string& text, uint64_t& out)
{
    // At most 19 digits keeps the value below 10^19, which fits in uint64_t, so strtoull cannot
    // overflow once empty and non-digit text is refused.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// First whitespace-separated number of a status value ("1000\t1000\t1000\t1000").
bool FirstNumber(const std::string& value, uint32_t& out)
{
    std::istringstream in(value);
    std::string word;
    // Only the first word counts: for the Uid and Gid lines that is the real id, and the
    // effective, saved and filesystem ids after it are ignored.
    return static_cast<bool>(in >> word) && ParseUnsigned(word, out);
}

uint32_t ExitCodeOf(const siginfo_t& info)
{
    // For the signal codes (killed, dumped) si_status holds the signal number, so SIGKILL (9)
    // gives 137, the shell convention.
    if (info.si_code == CLD_EXITED)
        return static_cast<uint32_t>(info.si_status);
    return 128u + static_cast<uint32_t>(info.si_status);
}

// Children whose handles were closed before they ended. Reaped as they end, so none
// stays a zombie for longer than until the next call into this layer.
class DetachedChildren {
public:
    static DetachedChildren& Instance()
    {
        static DetachedChildren* instance = new DetachedChildren;  // never destroyed: used at exit
        return *instance;
    }

    // Takes ownership of the pidfd, which may be empty; ReapEnded then waits by pid instead.
    void Add(uint32_t pid, ScopedFd pidfd)
    {
        std::lock_guard<std::mutex> lock(mutex);
        children.push_back({pid, std::move(pidfd)});
    }

    // Polls each listed child with a non-blocking waitid. A child that ended (si_pid set) is
    // reaped and dropped; one still running gives result 0 with si_pid 0 and stays. ECHILD also
    // drops the entry, since that child can no longer be waited for and would otherwise be retried
    // on every call. Runs under the mutex, so other threads may call Add meanwhile.
    void ReapEnded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(children, [](const Child& child) {
            siginfo_t info{};
            int result;
            if (child.pidfd)
                result = waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG);
            else
                result = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
            return (result == 0 && info.si_pid != 0) || (result < 0 && errno == ECHILD);
        });
    }

private:
    struct Child {
        uint32_t pid;
        ScopedFd pidfd;
    };
    std::mutex mutex;
    std::vector<Child> children;
};

// Called at the start of snapshot, start and liveness calls, which bounds how long a detached
// zombie lingers.
void ReapDetachedChildren() { DetachedChildren::Instance().ReapEnded(); }

// A descriptor that becomes readable when the child ends; empty where the kernel has none.
ScopedFd OpenPidfd(pid_t pid)
{
    // A failed syscall yields -1, leaving an empty descriptor, and Wait and ReapEnded then fall
    // back to waiting by pid.
    return ScopedFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)));
}

// Moves a descriptor of the child to 3 or above, keeping it close-on-exec.
int MoveAboveStandardDescriptors(int fd)
{
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up and returns -1 on failure, which the
    // caller checks.
    if (fd >= 3)
        return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// A pipe that holds `data` and nothing more: the write end is closed behind it, so the reader
// sees the end after the data. The read end (close-on-exec) goes to *readFd. 0 or an errno.
int MakeFilledPipe(const std::string& data, ScopedFd* reader)
{
    // All data is written before any reader exists, so it must fit in the pipe's buffer at once;
    // larger input fails with EMSGSIZE.
    constexpr size_t kLimit = 64 * 1024;  // the kernel's default pipe capacity
    if (data.size() > kLimit)
        return EMSGSIZE;
    int ends[2];
    // Non-blocking while filling: if the pipe holds less than expected, write fails with EAGAIN
    // and that error is returned instead of hanging with no reader.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return errno;
    ScopedFd readEnd(ends[0]);
    ScopedFd writeEnd(ends[1]);
    size_t written = 0;
    // Continues after partial writes and EINTR; a write of 0 bytes becomes EIO so the loop cannot
    // spin. Every early return closes both ends.
    while (written < data.size()) {
        const ssize_t n = write(writeEnd.get(), data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += static_cast<size_t>(n);
    }
    // The reader gets an ordinary blocking descriptor.
    fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) & ~O_NONBLOCK);
    *reader = std::move(readEnd);
    // Returning destroys writeEnd, closing the write side, so the child reads the data and then
    // end of file.
    return 0;
}

// Used in the forked child only. errno is saved first because write may change it, then sent as
// raw bytes for the parent's read in StartProcess; _exit skips atexit handlers and the stdio
// buffers copied from the parent.
[[noreturn]] void FailChild(int errorPipe)
{
    const int code = errno;
    ssize_t ignored = write(errorPipe, &code, sizeof code);
    (void)ignored;
    _exit(127);
}

}  // namespace

// A command name may contain spaces and parentheses, so comm lies between the first '(' and the
// last ')' and fields are counted only after the last ')'. Example: "42 (a) b) S 1 42 42 0 -1
// 4194560 ..." gives pid 42, comm "a) b", state 'S', parent 1 and flags 4194560. out is untouched
// on every failure.
bool ParseProcStat(const std::string& text, ProcStat& out)
{
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    // open < 2 demands at least one pid digit and a single space before '('.
    if (open == std::string::npos || close == std::string::npos || close < open || open < 2 ||
        text[open - 1] != ' ')
        return false;
    ProcStat stat;
    if (!ParseUnsigned(text.substr(0, open - 1), stat.pid))
        return false;
    stat.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    std::string parent;
    std::string skipped;
    std::string flags;
    // state is field 3 and must be one character; the four skipped words are fields 5 to 8, so
    // flags is field 9.
    if (!(rest >> state >> parent >> skipped >> skipped >> skipped >> skipped >> flags) || state.size() != 1)
        return false;
    if (!ParseUnsigned(parent, stat.parentPid) || !ParseUnsigned(flags, stat.flags))
        return false;
    stat.state = state[0];
    // Start time (field 22), where the line goes that far: it tells a process from a later
    // one that got the same pid.
    std::string field;
    // index counts fields read so far, 9 after flags; each further word advances it, so the loop
    // stops with field holding field 22. A shorter line, or a start time that fails
    // ParseUnsigned64, leaves startTime at 0.
    int index = 9;
    while (index < 22 && rest >> field)
        ++index;
    if (index == 22)
        ParseUnsigned64(field, stat.startTime);
    out = std::move(stat);
    return true;
}

// Lines come in any order; lines without a colon and unknown keys are skipped. Uid and Gid are
// required and the last occurrence wins; a malformed PPid leaves 0, but one non-numeric word in
// Groups fails the whole parse. An empty Groups line gives no groups. out is untouched on failure.
bool ParseProcStatus(const std::string& text, ProcCredentials& out)
{
    ProcCredentials credentials;
    bool haveUid = false;
    bool haveGid = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // Leading blanks after the colon are dropped; a value of blanks only becomes empty.
        const size_t start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? std::string() : value.substr(start);
        if (key == "Name") {
            credentials.name = value;
        } else if (key == "PPid") {
            FirstNumber(value, credentials.parentPid);
        } else if (key == "Uid") {
            haveUid = FirstNumber(value, credentials.uid);
        } else if (key == "Gid") {
            haveGid = FirstNumber(value, credentials.gid);
        } else if (key == "Groups") {
            std::istringstream words(value);
            std::string word;
            uint32_t group = 0;
            while (words >> word) {
                if (!ParseUnsigned(word, group))
                    return false;
                credentials.groups.push_back(group);
            }
        }
    }
    if (!haveUid || !haveGid)
        return false;
    out = std::move(credentials);
    return true;
}

// Consecutive and trailing NULs add no entries, and a final entry without a terminator is kept:
// "A=1\0\0B=2" gives {"A=1", "B=2"}.
std::vector<std::string> SplitNulSeparated(const std::string& bytes)
{
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        if (end > start)
            entries.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::optional<std::vector<ProcessEntry>> TakeProcessSnapshot()
{
    // Reaping first keeps this layer's own ended children from being listed as zombies.
    ReapDetachedChildren();
    const ScopedDir proc(opendir("/proc"));
    if (!proc)
        return std::nullopt;
    std::vector<uint32_t> pids;
    // Non-numeric entries of /proc such as "self" fail ParseUnsigned and are skipped; pid 0 is
    // never a process.
    while (const dirent* entry = readdir(proc.get())) {
        uint32_t pid = 0;
        if (ParseUnsigned(entry->d_name, pid) && pid != 0)
            pids.push_back(pid);
    }
    // readdir order is unspecified; sorting gives the pid order the header promises.
    std::sort(pids.begin(), pids.end());

    std::vector<ProcessEntry> snapshot;
    snapshot.reserve(pids.size());
    for (uint32_t pid : pids) {
        const auto statText = ReadWholeFile(ProcPath(pid, "stat"));
        const auto statusText = ReadWholeFile(ProcPath(pid, "status"));
        ProcStat stat;
        ProcCredentials credentials;
        if (!statText || !statusText || !ParseProcStat(*statText, stat) ||
            !ParseProcStatus(*statusText, credentials))
            continue;  // ended while we looked
        // Kernel threads carry PF_KTHREAD; Z is a zombie and X a dead process.
        if ((stat.flags & kKernelThreadFlag) != 0 || stat.state == 'Z' || stat.state == 'X')
            continue;
        ProcessEntry row;
        row.pid = pid;
        row.parentPid = stat.parentPid;
        row.uid = credentials.uid;
        // When exe cannot be read, for example another user's process without privilege, both
        // names stay empty but the row is kept.
        if (auto image = GetProcessImagePath(pid)) {
            row.imagePath = *image;
            const size_t slash = image->rfind('/');
            row.exeName = slash == std::string::npos ? *image : image->substr(slash + 1);
        }
        row.startTime = stat.startTime;
        snapshot.push_back(std::move(row));
    }
    // The session fields stay at their defaults here and are filled for the whole list by
    // FillSessionIds.
    FillSessionIds(snapshot);
    return snapshot;
}

std::optional<ProcCredentials> GetProcessCredentials(uint32_t pid)
{
    const auto text = ReadWholeFile(ProcPath(pid, "status"));
    ProcCredentials credentials;
    if (!text || !ParseProcStatus(*text, credentials))
        return std::nullopt;
    return credentials;
}

std::optional<std::vector<std::string>> GetProcessEnvironment(uint32_t pid)
{
    // nullopt only when the file cannot be read; an empty file gives an empty list.
    const auto bytes = ReadWholeFile(ProcPath(pid, "environ"));
    if (!bytes)
        return std::nullopt;
    return SplitNulSeparated(*bytes);
}

// A name is well formed when, before the first '=', it is non-empty, made of letters, digits and
// '_', and starts with no digit. {"PATH=/bin"} gives false; {"renderer --type=x"} gives true,
// since the space spoils the name. An empty list gives true, as none_of over nothing is true.
bool EnvironmentWasOverwritten(const std::vector<std::string>& entries)
{
    auto wellFormed = [](const std::string& entry) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0)
            return false;
        for (size_t i = 0; i < equals; ++i) {
            const char c = entry[i];
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            if (!letter && !(i > 0 && c >= '0' && c <= '9'))
                return false;
        }
        return true;
    };
    return std::none_of(entries.begin(), entries.end(), wellFormed);
}

std::vector<std::string> GetCurrentEnvironment()
{
    std::vector<std::string> entries;
    // environ may be null, which yields an empty list.
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::string GetAccountName(uint32_t uid)
{
    // uid 0 is "SYSTEM" here whatever its passwd name.
    if (uid == 0)
        return "SYSTEM";
    const std::optional<AccountRecord> account = LookUpAccount(uid);
    return account ? account->name : std::string();
}

std::optional<AccountRecord> LookUpAccount(uint32_t uid)
{
    // getpwuid_r keeps the record's strings in caller storage and returns ERANGE when it is short;
    // the buffer doubles from 16 KiB, and an ERANGE at 1 MiB ends in nullopt.
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int result = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A uid without an entry leaves found null with result 0, which also gives nullopt.
        if (result != 0 || !found || !found->pw_name)
            return std::nullopt;
        AccountRecord account;
        account.name = found->pw_name;
        account.uid = found->pw_uid;
        account.gid = found->pw_gid;
        account.home = found->pw_dir ? found->pw_dir : "";
        account.shell = found->pw_shell ? found->pw_shell : "";
        // getgrouplist lists the primary group too; when the buffer is short it says how long
        // it must be (the group file may grow between the calls, hence a few tries).
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        bool listed = false;
        // On a short buffer getgrouplist returns -1 and writes the needed count; the buffer grows
        // to the larger of that count and double its size, for up to four tries. If all fail, the
        // account gets its primary group alone.
        for (int attempt = 0; attempt < 4 && !listed; ++attempt) {
            count = static_cast<int>(groups.size());
            listed = getgrouplist(account.name.c_str(), found->pw_gid, groups.data(), &count) >= 0;
            if (!listed)
                groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
        }
        if (listed)
            account.groups.assign(groups.begin(), groups.begin() + count);
        else
            account.groups = {account.gid};
        return account;
    }
}

// Checks existence only (F_OK), not execute permission; an empty path is false without a system
// call.
bool ExecutableFileExists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid(other.pid), pidfd(std::move(other.pidfd)), reaped(other.reaped), exitStatus(other.exitStatus)
{
    // Zeroing the source's pid makes its Close do nothing with the child, so only this handle
    // detaches or reaps it.
    other.pid = 0;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        // The target's own child is closed first, going to DetachedChildren if not yet reaped.
        Close();
        pid = other.pid;
        pidfd = std::move(other.pidfd);
        reaped = other.reaped;
        exitStatus = other.exitStatus;
        other.pid = 0;
    }
    return *this;
}

ProcessHandle::~ProcessHandle() { Close(); }

void ProcessHandle::Close()
{
    // A child already reaped needs nothing; otherwise it goes to DetachedChildren with its pidfd
    // so it does not stay a zombie.
    if (pid != 0 && !reaped)
        DetachedChildren::Instance().Add(pid, std::move(pidfd));
    pid = 0;
    pidfd.reset();
    reaped = false;
}

bool ProcessHandle::Wait(uint32_t timeoutMs, uint32_t* exitCode)
{
    if (pid == 0)
        return false;
    // The exit status is fetched only once: after reaping, the pid may name another process, so
    // later calls return the stored exitStatus.
    if (!reaped) {
        siginfo_t info{};
        if (pidfd) {
            pollfd ready{pidfd.get(), POLLIN, 0};
            int polled;
            do {
                // poll takes an int, so timeouts above INT32_MAX count as infinite, like
                // 0xFFFFFFFF; EINTR restarts poll.
                polled = poll(&ready, 1,
                              timeoutMs == kInfiniteWait || timeoutMs > static_cast<uint32_t>(INT32_MAX)
                                  ? -1
                                  : static_cast<int>(timeoutMs));
            } while (polled < 0 && errno == EINTR);
            // 0 is a timeout. The pidfd turns readable when the child ends, so the waitid below
            // reaps without blocking.
            if (polled <= 0)
                return false;
            if (waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0)
                return false;
        } else {
            // No pidfd (old kernel): poll the child.
            uint32_t waited = 0;
            // Checks every 10 ms with WNOHANG; waited counts sleeps, not real time. A 25 ms
            // timeout checks at 0, 10, 20 and 30 counted ms and returns false at 30; a 0 timeout
            // checks once.
            for (;;) {
                info = {};
                if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0)
                    return false;
                if (info.si_pid != 0)
                    break;
                if (timeoutMs != kInfiniteWait && waited >= timeoutMs)
                    return false;
                usleep(10000);
                waited += 10;
            }
        }
        reaped = true;
        exitStatus = ExitCodeOf(info);
    }
    if (exitCode)
        *exitCode = exitStatus;
    return true;
}

// The parent learns the outcome from the report pipe: end of file means exec succeeded, since the
// close-on-exec writer vanished with it; a full int is the child's errno.
ProcessHandle StartProcess(const LaunchRequest& request, int* error)
{
    ReapDetachedChildren();
    auto fail = [error](int code) {
        if (error)
            *error = code;
        return ProcessHandle();
    };
    if (request.path.empty())
        return fail(ENOENT);

    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> argStrings;
    argStrings.reserve(request.args.size() + 1);
    argStrings.push_back(request.path);
    argStrings.insert(argStrings.end(), request.args.begin(), request.args.end());
    // argv points into argStrings, which stays unchanged until execve; argv[0] is the path itself.
    std::vector<char*> argv;
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // With no environment requested, this process's current environment is copied for the child.
    std::vector<std::string> envStrings = request.environment ? *request.environment : GetCurrentEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Groups are converted to gid_t before fork, since allocating in the child is not
    // async-signal-safe.
    std::vector<gid_t> groups;
    if (request.credentials)
        groups.assign(request.credentials->groups.begin(), request.credentials->groups.end());

    // O_CLOEXEC keeps this descriptor out of processes that other threads start; in the child,
    // dup2 onto 0-2 clears the flag on the copies.
    ScopedFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull)
        return fail(errno);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return fail(errno);
    ScopedFd reportReader(pipeEnds[0]);
    ScopedFd reportWriter(pipeEnds[1]);

    // The child's standard input, filled and closed behind the data before the child exists.
    ScopedFd input;
    if (request.standardInput) {
        const int code = MakeFilledPipe(*request.standardInput, &input);
        if (code != 0)
            return fail(code);
    }

    const pid_t child = fork();
    if (child < 0)
        return fail(errno);

    if (child == 0) {
        // The child never returns from here, so its copies of the owners never close.
        int reportFd = MoveAboveStandardDescriptors(reportWriter.get());
        const int nullFd = MoveAboveStandardDescriptors(devNull.get());
        const int stdinFd = input ? MoveAboveStandardDescriptors(input.get()) : nullFd;
        if (reportFd < 0 || nullFd < 0 || stdinFd < 0)
            _exit(127);

        // The signal mask and ignored dispositions survive exec, so both are reset; sigaction
        // fails for SIGKILL and SIGSTOP, which is ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            sigaction(signal, &defaults, nullptr);

        if (request.newSession && setsid() < 0)
            FailChild(reportFd);
        // setgroups and setgid need the privilege that setuid gives up, so the uid changes last.
        if (request.credentials) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(request.credentials->gid) != 0 ||
                setuid(request.credentials->uid) != 0)
                FailChild(reportFd);
        }
        // chdir follows the credential change, so the directory must be reachable by the new user.
        if (!request.workingDirectory.empty() && chdir(request.workingDirectory.c_str()) != 0)
            FailChild(reportFd);
        // stdinFd is the filled pipe or /dev/null; output and error always go to /dev/null.
        if (dup2(stdinFd, 0) < 0 || dup2(nullFd, 1) < 0 || dup2(nullFd, 2) < 0)
            FailChild(reportFd);
        // Nothing of this process stays open in the child but the report pipe, which
        // closes on exec.
        const unsigned report = static_cast<unsigned>(reportFd);
        // Closes 3 up to just below reportFd and everything above it, leaving 0-2 and the report
        // pipe: reportFd 7 closes 3-6 and 8 upward, and with reportFd 3 only the second call runs.
        if (report > 3)
            close_range(3, report - 1, 0);
        close_range(report + 1, ~0u, 0);
        // execve returns only on failure, whose errno then goes to the parent.
        execve(request.path.c_str(), argv.data(), envp.data());
        FailChild(reportFd);
    }

    // The parent drops its copies of the child's ends; while reportWriter stayed open, the read
    // below would never see end of file.
    devNull.reset();
    input.reset();
    reportWriter.reset();
    int childError = 0;
    ssize_t got;
    do {
        // Blocks until the child execs (got 0) or reports an errno (got equals sizeof childError).
        got = read(reportReader.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    reportReader.reset();

    ProcessHandle handle;
    handle.pid = static_cast<uint32_t>(child);
    // The child is not yet reaped, so its pid still names it when the pidfd is opened.
    handle.pidfd = OpenPidfd(child);
    // On a reported failure the child has already called _exit(127); it is reaped at once and the
    // handle emptied. A zero errno becomes ECHILD so the caller still sees a failure.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        handle.Wait(kInfiniteWait, nullptr);
        handle.Close();
        return fail(childError != 0 ? childError : ECHILD);
    }
    if (error)
        *error = 0;
    return handle;
}

bool KillProcess(uint32_t pid)
{
    // As pid_t these would be 0 or negative, and kill would then signal a process group or every
    // process.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
        return false;
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::optional<std::string> GetProcessImagePath(uint32_t pid)
{
    std::optional<std::string> image = ReadLink(ProcPath(pid, "exe"));
    const size_t suffix = sizeof kDeletedSuffix - 1;
    // The " (deleted)" suffix is cut, so a deleted executable is returned by its old path.
    if (image && image->size() > suffix && image->compare(image->size() - suffix, suffix, kDeletedSuffix) == 0)
        image->resize(image->size() - suffix);
    return image;
}

bool IsProcessAliveById(uint32_t pid)
{
    // Reaping first makes an ended child of this layer read as gone rather than as a zombie; a
    // missing or unparsable stat file gives false.
    ReapDetachedChildren();
    const auto text = ReadWholeFile(ProcPath(pid, "stat"));
    ProcStat stat;
    if (pid == 0 || !text || !ParseProcStat(*text, stat))
        return false;
    return stat.state != 'Z' && stat.state != 'X';
}

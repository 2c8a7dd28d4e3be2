/*
 * Runs copies of the host as child processes inside a throwaway state root and reads back what
 * they leave. TempRoot creates the folder and points the test process's IVYCLIENTHOST_ROOT and
 * XDG_DATA_HOME at it, and ChildEnvironment hands the same root to children. StartProcess forks
 * and execs; WaitForExit, IsRunning and KillAndReap share the ChildProcess pid, which is set to -1
 * once reaped so later calls do nothing. NotifySocket collects the datagrams a child sends to
 * NOTIFY_SOCKET, and the /proc readers find which processes listen on a TCP port.
 */
#include "tests/host/HostTestSupport.h"
#include <algorithm>
#include <iterator>

#include "foundation/TextHelpers.h"
#include "platform/Session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// nullopt tells an unset variable from one set to "", so RestoreEnv can put back either state.
std::optional<std::string> GetEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void RestoreEnv(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace

TempRoot::TempRoot()
{
    // mkdtemp replaces the X's in place and creates the folder.
    char pattern[] = "/tmp/ivyhost-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
    // Created up front, since XDG_DATA_HOME points there for the test and its children.
    std::filesystem::create_directories(path + "/xdg");
    // Saved before being overwritten so the destructor can put them back; a new root built before
    // the old one is destroyed would save the old root's values.
    savedRoot = GetEnv("IVYCLIENTHOST_ROOT");
    savedDataHome = GetEnv("XDG_DATA_HOME");
    setenv("IVYCLIENTHOST_ROOT", path.c_str(), 1);
    setenv("XDG_DATA_HOME", (path + "/xdg").c_str(), 1);
}

TempRoot::~TempRoot()
{
    // The environment is restored before the folder goes; remove_all errors are ignored, so
    // cleanup never throws from the destructor.
    RestoreEnv("IVYCLIENTHOST_ROOT", savedRoot);
    RestoreEnv("XDG_DATA_HOME", savedDataHome);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::map<std::string, std::string> TempRoot::ChildEnvironment() const
{
    std::map<std::string, std::string> env;
    // Starts from the test's whole environment; entries without '=' are skipped.
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos)
            env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // The assigned-session variable and NOTIFY_SOCKET are removed so a child gets neither unless a
    // test adds them back through extraEnv.
    env.erase(kAssignedSessionVariable);
    env.erase("NOTIFY_SOCKET");
    // With LC_ALL and LC_MESSAGES gone, the LANG set next decides the child's locale, and extraEnv
    // can still override it.
    env.erase("LC_ALL");
    env.erase("LC_MESSAGES");
    env["LANG"] = "C.UTF-8";
    env["IVYCLIENTHOST_ROOT"] = path;
    env["XDG_DATA_HOME"] = path + "/xdg";
    env["IVYCLIENTHOST_EVENTLOG_COPY"] = "1";
    return env;
}

std::string InstallBinaryCopy(const std::string& binary, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    std::string target = folder + "/IVYClientHost";
    std::error_code error;
    // A hard link fails across filesystems or when the target already exists; either way the
    // binary is copied over the target instead.
    std::filesystem::create_hard_link(binary, target, error);
    if (error)
        std::filesystem::copy_file(binary, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

ChildProcess StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment, const std::string& outputFile,
                          const std::vector<int>& passed)
{
    // argv and envp are built before fork so the child allocates nothing; their pointers point
    // into argvStrings and envStrings, which live until execve.
    std::vector<std::string> argvStrings = {program};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    ChildProcess child;
    // On fork failure pid is -1, which WaitForExit, KillAndReap and IsRunning treat as no child.
    child.pid = fork();
    if (child.pid == 0) {
        // The child inherits the signal mask across fork and execve; clearing it lets the tests'
        // SIGTERM and SIGINT reach the host even if the forking thread had them blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // If the file cannot be opened the child keeps the test's stdout and stderr.
        if (!outputFile.empty()) {
            int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        if (!passed.empty()) {
            // Above every target first, then into place; nothing else stays open. No
            // allocation here: another thread may have held the allocator's lock at the fork.
            int moved[64];
            // At most 64 descriptors are passed; later entries are ignored.
            const size_t count = std::min(passed.size(), std::size(moved));
            for (size_t i = 0; i < count; ++i)
                moved[i] = fcntl(passed[i], F_DUPFD, 100);
            for (size_t i = 0; i < count; ++i)
                dup2(moved[i], 3 + static_cast<int>(i));
            // Closes every descriptor from the first unused target up to 1023, including the
            // temporary copies at 100 and above.
            for (int fd = 3 + static_cast<int>(count); fd < 1024; ++fd)
                close(fd);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails, so WaitForExit then reports 127.
        _exit(127);
    }
    return child;
}

std::optional<int> WaitForExit(ChildProcess& child, int timeoutMs)
{
    if (child.pid <= 0)
        return std::nullopt;
    std::optional<int> result;
    WaitUntil(
        [&] {
            int status = 0;
            // WNOHANG keeps each check from blocking, so WaitUntil retries every 20 ms until
            // timeoutMs.
            pid_t done = waitpid(child.pid, &status, WNOHANG);
            if (done == child.pid) {
                // A normal exit gives 0-255; a child killed by SIGKILL (9) gives 128 + 9 = 137.
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // Marks the child reaped so KillAndReap never signals a pid the system may have
                // reused.
                child.pid = -1;
                return true;
            }
            return false;
        },
        timeoutMs);
    // nullopt on time-out, with the pid kept so the caller can still kill and reap it.
    return result;
}

void KillAndReap(ChildProcess& child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        int status = 0;
        // Blocks until the killed child is reaped, so no zombie stays behind.
        waitpid(child.pid, &status, 0);
        child.pid = -1;
    }
}

bool IsRunning(const ChildProcess& child)
{
    if (child.pid <= 0)
        return false;
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped, so a later WaitForExit still gets its status; a
    // failing call, such as for a pid no longer a child, counts as not running.
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // info was zeroed, and si_pid stays 0 when the child has not exited.
    return info.si_pid == 0;
}

std::string ReadTextFile(const std::string& path)
{
    // A missing file yields "", which the tests compare against directly.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string ReadDebugLog(const std::string& binary)
{
    std::string bytes = ReadTextFile(binary + ".log");
    // The log holds UTF-16LE text; the whole byte count goes to the decoder.
    return WideToUtf8(Utf16LEToWide(bytes.data(), bytes.size()));
}

size_t CountOccurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    // Searching resumes after each match, so matches never overlap: "aa" counts once in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

NotifySocket::NotifySocket(const std::string& socketPath) : path(socketPath)
{
    // SOCK_CLOEXEC keeps the descriptor out of children; they reach the socket by the path in
    // NOTIFY_SOCKET.
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than sun_path keeps the zeroed last byte as the terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A file left at the path would make bind fail, so it is removed first; the destructor removes
    // it again.
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind the notification socket");
}

NotifySocket::~NotifySocket()
{
    if (fd >= 0)
        close(fd);
    unlink(path.c_str());
}

std::vector<std::string> NotifySocket::Receive(int timeoutMs, const std::string& until)
{
    // An empty `until` never matches, so the call waits out the whole timeout collecting every
    // datagram.
    auto contains = [&] {
        if (until.empty())
            return false;
        // Searches every datagram kept since construction, so one received by an earlier call ends
        // the wait at once.
        for (const std::string& message : received) {
            if (message.find(until) != std::string::npos)
                return true;
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!contains()) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd entry{fd, POLLIN, 0};
        // A poll time-out or error ends the wait; what was received so far is still returned.
        if (poll(&entry, 1, left) <= 0)
            break;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            received.emplace_back(buffer, static_cast<size_t>(n));
    }
    // All datagrams since construction, not only those of this call.
    return received;
}

bool CanConnect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect to loopback; a refused connection gives false.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

namespace {

// Socket inodes of the IPv4 rows of /proc/net/tcp that listen on `port`.
std::vector<std::string> ListeningInodes(uint16_t port)
{
    std::vector<std::string> inodes;
    std::istringstream table(ReadTextFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The tenth field is the socket inode; the local address has the form hexIP:hexPort.
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        // State 0A is listening; rows in other states, such as established connections, are
        // skipped.
        if (colon == std::string::npos || state != "0A")
            continue;
        // The port is hexadecimal: 10086 appears as 2766 (2·4096 + 7·256 + 6·16 + 6).
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            inodes.push_back(inode);
    }
    return inodes;
}

}  // namespace

bool ProcessListensOn(int pid, uint16_t port)
{
    // Only IPv4 listeners are found, since /proc/net/tcp6 is not read.
    std::vector<std::string> inodes = ListeningInodes(port);
    std::error_code error;
    // If the fd folder cannot be listed, for a process that has ended or that this user may not
    // inspect, the error code leaves the loop empty and the result is false.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        // Each descriptor's link names its object; a socket reads "socket:[<inode>]".
        std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        for (const std::string& inode : inodes) {
            if (target == "socket:[" + inode + "]")
                return true;
        }
    }
    return false;
}

bool PortIsFree(uint16_t port)
{
    // Any IPv4 listener counts, whichever process holds it.
    return ListeningInodes(port).empty();
}

std::string PortHolders(uint16_t port)
{
    std::string holders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        // Only numeric entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        int pid = std::stoi(name);
        if (ProcessListensOn(pid, port)) {
            std::error_code linkError;
            // If the exe link cannot be read the parentheses stay empty.
            holders += name + " (" + std::filesystem::read_symlink(entry.path() / "exe", linkError).string() + ") ";
        }
    }
    // "none" keeps the failure message readable when no holder is found.
    return holders.empty() ? "none" : holders;
}

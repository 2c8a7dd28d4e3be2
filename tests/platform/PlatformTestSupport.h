#pragma once
// Helpers of the tests of the OS layer, shared with the tests above it: a temporary state
// root, a temporary folder, child processes (other users, other login sessions) and polling.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platformtest {

inline bool IsRoot()
{
    return geteuid() == 0;
}

// The whole text of a (small) file; empty when it cannot be read.
inline std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh state root (mode 0755, so other users can reach it) for the test's lifetime.
class TempStateRoot {
public:
    TempStateRoot()
    {
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("ivy-ipc-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        setenv("IVYCLIENTHOST_ROOT", path.c_str(), 1);
    }
    ~TempStateRoot()
    {
        unsetenv("IVYCLIENTHOST_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempStateRoot(const TempStateRoot&) = delete;
    TempStateRoot& operator=(const TempStateRoot&) = delete;
    std::filesystem::path path;
};

// A fresh folder under /tmp (mode 1777: an unprivileged user runs programs and writes there),
// removed with its contents at the end.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/daemon-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "";
        chmod(path.c_str(), 01777);
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// How a child process starts: as whom, in which login session, with which environment.
struct ChildOptions {
    // XDG_SESSION_ID for the child's environment; empty: left out.
    std::optional<std::string> sessionVariable;
    // The uid the child runs as, with `gid` (the same number when not given).
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // Opens a new login session first, as PAM does at login (needs root): the child
    // writes this login uid to /proc/self/loginuid, which gives it a new audit session id,
    // before it drops to `uid`.
    std::optional<uid_t> loginUid;
};

// A child process started with fork + execve; killed and reaped on destruction.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    {
        std::vector<std::string> environment;
        if (const char* root = std::getenv("IVYCLIENTHOST_ROOT"))
            environment.push_back(std::string("IVYCLIENTHOST_ROOT=") + root);
        environment.push_back("PATH=/usr/bin:/bin");
        if (options.sessionVariable)
            environment.push_back("XDG_SESSION_ID=" + *options.sessionVariable);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& entry : environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        const std::string loginUid = options.loginUid ? std::to_string(*options.loginUid) : std::string();
        const std::optional<uid_t> uid = options.uid;
        const gid_t gid = options.gid ? *options.gid : (uid ? static_cast<gid_t>(*uid) : 0);
        pid = fork();
        if (pid == 0) {
            if (!loginUid.empty()) {
                const int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, loginUid.data(), loginUid.size()) != static_cast<ssize_t>(loginUid.size()))
                    _exit(125);
                close(fd);
            }
            if (uid && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                        setresuid(*uid, *uid, *uid) != 0))
                _exit(126);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
    }
    // `sessionId` empty: XDG_SESSION_ID is left out of the child's environment.
    // `uid` set: the child runs as that uid (and gid).
    ChildProcess(const std::vector<std::string>& argv, std::optional<std::string> sessionId,
                 std::optional<uid_t> uid = std::nullopt)
        : ChildProcess(argv, ChildOptions{std::move(sessionId), uid, std::nullopt, std::nullopt})
    {
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Kill(); }
    pid_t Pid() const { return pid; }
    // Exit code, or -1 when it did not end within the time or a signal ended it.
    int Wait(int timeoutMs = 20000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
    void Kill()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            reaped = true;
        }
    }

private:
    pid_t pid = -1;
    bool reaped = false;
};

// Polls `condition` every 10 ms up to `timeoutMs`.
inline bool Eventually(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        usleep(10000);
    }
    return condition();
}

}  // namespace platformtest

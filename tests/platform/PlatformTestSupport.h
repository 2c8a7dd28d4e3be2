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
    // Entries added to the child's environment ("NAME=value").
    std::vector<std::string> environment;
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
        environment.insert(environment.end(), options.environment.begin(), options.environment.end());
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
    // `environment`: entries added to the child's environment. `uid` set: the child runs as
    // that uid (and gid).
    explicit ChildProcess(const std::vector<std::string>& argv, std::vector<std::string> environment = {},
                          std::optional<uid_t> uid = std::nullopt)
        : ChildProcess(argv, ChildOptions{std::move(environment), uid, std::nullopt, std::nullopt})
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

// A login, which makes a session as PAM does (needs root): a root shell writes the login uid
// `owner` to /proc/self/loginuid, which gives it a new audit session, and then starts every
// process of the session on request, so they all share it (bash, which reaps what ended). The destructor ends the session:
// every process it started and the shell itself.
class Login {
public:
    explicit Login(uid_t owner) : m_folder(), m_owner(owner)
    {
        m_fifo = m_folder.File("commands");
        if (!IsRoot() || mkfifo(m_fifo.c_str(), 0600) != 0)
            return;
        // Open for reading and writing: never blocks, and the shell never reads an end.
        m_commands = open(m_fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (m_commands < 0)
            return;
        ChildOptions options;
        options.loginUid = owner;
        m_shell.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec /bin/bash -s < \"$0\"", m_fifo}, options);
        uint32_t session = 0;
        const bool made = Eventually([&] {
            const std::string loginUid = ReadFileText("/proc/" + std::to_string(m_shell->Pid()) + "/loginuid");
            const std::string sessionId = ReadFileText("/proc/" + std::to_string(m_shell->Pid()) + "/sessionid");
            if (loginUid != std::to_string(owner) || sessionId.empty())
                return false;
            session = static_cast<uint32_t>(std::strtoul(sessionId.c_str(), nullptr, 10));
            return session != 0 && session != 4294967295u;
        });
        if (made)
            m_id = session;
    }
    ~Login() { End(); }
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;

    // False when the session could not be made (not root, or logins cannot be made here).
    bool Made() const { return m_id != 0; }
    // The session's id, as /proc/PID/sessionid of its processes says.
    uint32_t Id() const { return m_id; }
    uid_t Owner() const { return m_owner; }
    // The session's first process: the root shell that starts the others.
    pid_t ShellPid() const { return m_shell ? m_shell->Pid() : -1; }

    // Starts `argv` in the session as `uid` (with the group of the same number and no others)
    // with exactly `environment`; its pid, or -1.
    pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, uid_t uid)
    {
        if (!Made())
            return -1;
        const std::string pidFile = m_folder.File("pid" + std::to_string(++m_started));
        std::string command;
        if (uid != 0)
            command += "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                       " --clear-groups -- ";
        command += "/usr/bin/env -i";
        for (const std::string& entry : environment)
            command += " " + Quote(entry);
        for (const std::string& arg : argv)
            command += " " + Quote(arg);
        command += " </dev/null >/dev/null 2>&1 & echo $! > " + Quote(pidFile + ".part") + " && mv " +
                   Quote(pidFile + ".part") + " " + Quote(pidFile) + "\n";
        if (write(m_commands, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
            return -1;
        pid_t pid = -1;
        Eventually([&] {
            const std::string text = ReadFileText(pidFile);
            if (text.empty())
                return false;
            pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
            return true;
        });
        if (pid > 0) {
            // Started once it runs the program (setpriv and env replace themselves).
            Eventually([&] {
                std::error_code error;
                const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
                return !error && image.string() != "/usr/bin/setpriv" && image.string() != "/usr/bin/env";
            });
            m_pids.push_back(pid);
        }
        return pid;
    }
    // Runs `argv` in the session as `uid` with exactly `environment` (standard output into
    // `output` when given) and waits up to `timeoutMs` for its end: its exit code, or nullopt
    // when it could not start or did not end in time.
    std::optional<int> Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           uid_t uid, const std::string& output = "", int timeoutMs = 20000)
    {
        const std::string codeFile = m_folder.File("code" + std::to_string(m_started + 1));
        std::vector<std::string> wrapped{"/bin/sh", "-c",
                                         "out=$1; code=$2; shift 2; if [ -n \"$out\" ]; then \"$@\" > \"$out\"; "
                                         "else \"$@\"; fi; echo $? > \"$code.part\"; mv \"$code.part\" \"$code\"",
                                         "sh", output, codeFile};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        if (Start(wrapped, environment, uid) <= 0)
            return std::nullopt;
        std::optional<int> code;
        Eventually(
            [&] {
                const std::string text = ReadFileText(codeFile);
                if (text.empty())
                    return false;
                code = std::atoi(text.c_str());
                return true;
            },
            timeoutMs);
        return code;
    }
    // Ends the session: its processes and its shell. Nothing when it has ended.
    void End()
    {
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        m_pids.clear();
        m_shell.reset();
        if (m_commands >= 0)
            close(m_commands);
        m_commands = -1;
    }

private:
    static std::string Quote(const std::string& text)
    {
        std::string quoted = "'";
        for (char c : text) {
            if (c == '\'')
                quoted += "'\\''";
            else
                quoted += c;
        }
        return quoted + "'";
    }

    TempDir m_folder;
    uid_t m_owner;
    std::string m_fifo;
    int m_commands = -1;
    std::optional<ChildProcess> m_shell;
    uint32_t m_id = 0;
    int m_started = 0;
    std::vector<pid_t> m_pids;
};


}  // namespace platformtest

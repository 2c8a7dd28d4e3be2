#pragma once
// Helpers for the host tests: a temporary state root, child processes of the real binary,
// and reading what they leave behind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh folder under /tmp, removed with everything in it at the end. While it lives the
// test process's IVYCLIENTHOST_ROOT and XDG_DATA_HOME point into it.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Path() const { return path; }
    std::string Join(const std::string& relative) const { return path + "/" + relative; }
    // The environment a child of the real binary gets: the test's own, without session or
    // systemd variables, with this root, its XDG_DATA_HOME and the event-log copy on.
    std::map<std::string, std::string> ChildEnvironment() const;

private:
    std::string path;
    std::optional<std::string> savedRoot;
    std::optional<std::string> savedDataHome;
};

// Copies (or hard-links) the binary into `folder`, so its debug log lies there too.
std::string InstallBinaryCopy(const std::string& binary, const std::string& folder);

struct ChildProcess {
    int pid = -1;
};

// Starts `program` with `arguments` (argv[1..]) and exactly `environment`; standard output
// and error go to `outputFile` when given.
// `passed` descriptors become 3, 4, ... in the child (the way a service manager passes
// sockets), and no other descriptor above 2 stays open in it then.
ChildProcess StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment,
                          const std::string& outputFile = std::string(), const std::vector<int>& passed = {});
// The exit status (0-255), 128 + signal for a signalled end, or nullopt on time-out.
std::optional<int> WaitForExit(ChildProcess& child, int timeoutMs);
// Kills a child that is still running and reaps it.
void KillAndReap(ChildProcess& child);
// True while the child runs.
bool IsRunning(const ChildProcess& child);

// Polls `condition` every 20 ms until it holds or `timeoutMs` passes.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs);

std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);
// The debug log beside a binary, decoded from UTF-16LE to UTF-8.
std::string ReadDebugLog(const std::string& binary);
// Number of times `needle` occurs in `text`.
size_t CountOccurrences(const std::string& text, const std::string& needle);

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    const std::string& Path() const { return path; }
    // Messages received so far (each datagram one entry), waiting up to timeoutMs for one
    // containing `until` when given.
    std::vector<std::string> Receive(int timeoutMs, const std::string& until = std::string());

private:
    std::string path;
    int fd = -1;
    std::vector<std::string> received;
};

// True when a TCP connection to 127.0.0.1:port succeeds.
bool CanConnect(uint16_t port);
// True when process `pid` itself holds a listening TCP socket on `port` (IPv4).
bool ProcessListensOn(int pid, uint16_t port);
// True when no process listens on `port` (IPv4).
bool PortIsFree(uint16_t port);
// "pid (program)" of every process that listens on `port`, for failure messages.
std::string PortHolders(uint16_t port);

#include <chrono>
#include <thread>

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

#include <deque>
#include <gtest/gtest.h>

// A test that runs a copy of the host in its own state root (`root`; the test installs the
// copy at `binary`) and stops every process it keeps in `children` when it ends.
class HostBinaryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ChildProcess& child : children)
            KillAndReap(child);
    }

    // One run of the installed copy to its end (30 s at most): its exit status.
    std::optional<int> Run(const std::vector<std::string>& arguments)
    {
        ChildProcess child = StartProcess(binary, arguments, root.ChildEnvironment());
        std::optional<int> status = WaitForExit(child, 30000);
        KillAndReap(child);
        return status;
    }

    // Starts `program` with the root's child environment plus `extraEnv`; it stays running
    // until the test ends, its output in <root>/output-<n>.
    ChildProcess& Start(const std::string& program, const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& extraEnv = {})
    {
        auto env = root.ChildEnvironment();
        for (const auto& [name, value] : extraEnv)
            env[name] = value;
        children.push_back(StartProcess(program, arguments, env, root.Join("output-" + std::to_string(children.size()))));
        return children.back();
    }

    TempRoot root;
    std::string binary;
    std::deque<ChildProcess> children;  // stable references
};

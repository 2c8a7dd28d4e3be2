#pragma once
// Helpers of the pipe tests: a temporary state root, a recording callback, raw frames
// over a local pipe, and child processes (other sessions, other users).

#include "ipc/PipeIpc.h"
#include "platform/LocalPipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ipctest {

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
    std::filesystem::path path;
};

struct ReceivedFrame {
    stPipeFrameHeader header;
    std::string payload;
    bool payloadPointerNull = false;
};

// Records every frame its endpoint's callback sees; `answer` (optional) gives the
// bytes to append to the reply.
class Recorder {
public:
    std::function<std::string(const ReceivedFrame&)> answer;

    static int Callback(const stPipeFrameHeader* header, const uint8_t* payload, uint32_t size, IBuffer* reply,
                        void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        ReceivedFrame frame;
        frame.header = *header;
        frame.payloadPointerNull = payload == nullptr;
        if (payload)
            frame.payload.assign(reinterpret_cast<const char*>(payload), size);
        if (self->answer) {
            std::string bytes = self->answer(frame);
            reply->Append(bytes.data(), bytes.size());
        }
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->frames.push_back(frame);
        }
        self->changed.notify_all();
        return 0;
    }

    // Waits until `count` frames arrived; false after `timeoutMs`.
    bool WaitFor(size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return frames.size() >= count; });
    }
    std::vector<ReceivedFrame> Frames()
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ReceivedFrame> frames;
};

inline std::vector<uint8_t> HeaderBytes(const stPipeFrameHeader& header)
{
    std::vector<uint8_t> bytes(PIPE_FRAME_HEADER_SIZE);
    SerializeFrameHeader(header, bytes.data());
    return bytes;
}

// Sends raw bytes to an endpoint, ends the writing side, and returns every byte the
// endpoint writes back before it closes the connection.
inline std::vector<uint8_t> RawExchange(uint16_t session, uint16_t object, const std::vector<uint8_t>& bytes)
{
    LocalPipeConnection connection;
    EXPECT_EQ(ConnectLocalPipe(session, object, 1000, &connection), 0u);
    connection.SetTimeouts(10000, 10000);
    EXPECT_EQ(connection.WriteAll(bytes.data(), bytes.size()), 0u);
    connection.ShutdownWrite();
    std::vector<uint8_t> answer(4096);
    size_t got = 0;
    EXPECT_EQ(connection.ReadFull(answer.data(), answer.size(), &got), 0u);
    answer.resize(got);
    return answer;
}

// A frame as a sender writes it.
inline std::vector<uint8_t> RawFrame(uint32_t kind, uint16_t senderSession, uint16_t senderObject, uint32_t listens,
                                     uint32_t sequence, const std::string& payload)
{
    stPipeFrameHeader header;
    header.kind = kind;
    header.isRequest = 1;
    header.senderSession = senderSession;
    header.senderObject = senderObject;
    header.senderListens = listens;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    header.sequence = sequence;
    std::vector<uint8_t> bytes = HeaderBytes(header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A child process started with fork + execve; killed and reaped on destruction.
class ChildProcess {
public:
    // `sessionId` empty: XDG_SESSION_ID is left out of the child's environment.
    // `uid` set: the child runs as that uid (and gid).
    ChildProcess(const std::vector<std::string>& argv, std::optional<std::string> sessionId,
                 std::optional<uid_t> uid = std::nullopt)
    {
        std::vector<std::string> environment;
        if (const char* root = std::getenv("IVYCLIENTHOST_ROOT"))
            environment.push_back(std::string("IVYCLIENTHOST_ROOT=") + root);
        environment.push_back("PATH=/usr/bin:/bin");
        if (sessionId)
            environment.push_back("XDG_SESSION_ID=" + *sessionId);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& entry : environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                        setresuid(*uid, *uid, *uid) != 0))
                _exit(126);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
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

}  // namespace ipctest

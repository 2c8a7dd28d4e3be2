/*
 * Starts the test helper program as a child process, with one pipe feeding its standard input and
 * another carrying its standard output back. The constructor forks and execs the helper. ReadLine
 * buffers what the child prints and hands it back one line at a time. CloseInput signals the child
 * to finish, and Wait reaps it. The destructor runs these steps in order: close the input, wait up
 * to five seconds, then kill the child and wait again if it has not exited.
 */
#pragma once
// Starts a helper program with pipes on its standard input and output (test support only).

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/Paths.h"
#include "platform/Time.h"

class ChildProcess {
public:
    // Runs foundation_test_helper (beside the test executable) with `args`.
    explicit ChildProcess(const std::vector<std::string>& args)
    {
        std::string program = GetExecutableDir() + "/foundation_test_helper";
        // The program path is also argv[0]. The argv pointers point into the strings in `all`,
        // which stay alive until execv runs in the same scope.
        std::vector<std::string> all {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        // O_CLOEXEC keeps every pipe end out of the exec'd program. The dup2 copies onto
        // descriptors 0 and 1 do not carry the flag, so only those two survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(program.c_str(), argv.data());
            // The child reports 127 when the exec fails. _exit keeps the forked copy from running
            // the test process's exit handlers.
            _exit(127);
        }
        // The parent closes the child's ends. Then reading fromChild sees end-of-file once the
        // child exits, and closing toChild gives the child end-of-file.
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess()
    {
        CloseInput();
        // Wait returns true at once when pid is not positive, so a child that never started skips
        // the kill.
        if (pid > 0 && !Wait(5000)) {
            Kill();
            Wait(5000);
        }
        if (fromChild >= 0)
            close(fromChild);
    }

    bool Started() const { return pid > 0; }
    int Pid() const { return pid; }

    // The next line the child prints, without its newline; empty after `timeoutMs`.
    std::string ReadLine(int timeoutMs)
    {
        // The deadline is computed with unsigned arithmetic. Casting the difference to int gives
        // the time left even across a tick-counter wrap: with a deadline of 5 and a current tick
        // of 4294967290, left is 11.
        uint32_t deadline = GetTickCount() + static_cast<uint32_t>(timeoutMs);
        for (;;) {
            auto newline = pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return line;
            }
            int left = static_cast<int>(deadline - GetTickCount());
            if (left <= 0 || fromChild < 0)
                return {};
            pollfd p {fromChild, POLLIN, 0};
            // A poll timeout or an interrupted poll loops back, and the deadline check then ends
            // the wait.
            if (poll(&p, 1, left) <= 0)
                continue;
            char chunk[256];
            ssize_t n = read(fromChild, chunk, sizeof(chunk));
            // A read of 0 means the child closed its output. An unfinished line stays in `pending`
            // and is not returned.
            if (n <= 0)
                return {};
            pending.append(chunk, static_cast<size_t>(n));
        }
    }

    // Closing the child's input tells it to release what it holds and exit.
    void CloseInput()
    {
        if (toChild >= 0) {
            close(toChild);
            toChild = -1;
        }
    }
    void Kill()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
    // True when the child ended within `timeoutMs`; `status` receives its wait status.
    bool Wait(int timeoutMs, int* status = nullptr)
    {
        if (pid <= 0)
            return true;
        uint32_t start = GetTickCount();
        for (;;) {
            int result = 0;
            pid_t done = waitpid(pid, &result, WNOHANG);
            // ECHILD means the child has already been reaped. It is counted as ended, with a
            // status of 0.
            if (done == pid || (done < 0 && errno == ECHILD)) {
                if (status)
                    *status = result;
                // Setting pid to -1 turns later Kill and Wait calls into no-ops.
                pid = -1;
                return true;
            }
            if (static_cast<int>(GetTickCount() - start) >= timeoutMs)
                return false;
            Sleep(10);
        }
    }

private:
    int pid = -1;
    int toChild = -1;
    int fromChild = -1;
    // Holds the bytes read past the last newline that was handed out.
    std::string pending;
};

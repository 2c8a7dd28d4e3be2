#pragma once
// A child program spoken to over its standard input and output: the PIN entry dialog, the
// certificate chooser, the browser opener.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The full path of `program`: as it stands when it holds a "/", otherwise the first
// executable file of that name in a folder of $PATH. Empty when there is none.
std::string FindProgram(const std::string& program);

class ChildPipe {
public:
    // Starts `path` (run as it stands, no search) with `args` after argv[0], its standard
    // input and output connected to this object, standard error on /dev/null and no other
    // descriptor of this process open in it. Null with an errno-style `error` when the
    // program could not be started (a failing exec included).
    static std::unique_ptr<ChildPipe> Start(const std::string& path, const std::vector<std::string>& args,
                                            int* error = nullptr);

    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;
    // A child still running is killed and reaped.
    ~ChildPipe();

    uint32_t Pid() const { return pid; }
    // Writes all of `bytes` to the child's input; false when the child does not take them
    // within timeoutMs or has closed its input.
    bool Write(std::string_view bytes, uint32_t timeoutMs);
    // Ends the child's input (it reads end of file).
    void CloseInput();
    // Reads what the child has written, up to `size` bytes: the count read, 0 at the end
    // of its output, -1 when nothing came within timeoutMs or on an error.
    long Read(char* buffer, size_t size, uint32_t timeoutMs);
    // Waits up to timeoutMs for the child to end; true with its exit code (128 + signal
    // number when a signal ended it).
    bool Wait(uint32_t timeoutMs, int* exitCode);
    // SIGKILL and reap.
    void Kill();

private:
    ChildPipe() = default;
    int pid = 0;
    int channel = -1;  // our end of the socket that is the child's standard input and output
    bool inputClosed = false;
    bool reaped = false;
    int exitStatus = 0;
};

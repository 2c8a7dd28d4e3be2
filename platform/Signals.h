#pragma once
// The process's control signals: SIGTERM and SIGINT ask it to stop, SIGUSR1 carries a
// user-defined service control. Call BlockControlSignals first thing in main, before any
// thread starts (threads inherit the mask); then one waiter receives them.

#include "platform/ScopedFd.h"

#include <functional>
#include <thread>

enum class ControlSignal {
    Woken,  // Wake() was called
    Stop,   // SIGTERM or SIGINT
    User,   // SIGUSR1
    Error,  // waiting failed
};

// Blocks the control signals for the calling thread and every thread it starts later.
void BlockControlSignals();
// Restores the default mask (for a child process before it runs another program).
void UnblockControlSignals();

// Waits for a blocked control signal. One waiter per process at a time.
class CSignalWaiter {
public:
    CSignalWaiter();
    ~CSignalWaiter();
    CSignalWaiter(const CSignalWaiter&) = delete;
    CSignalWaiter& operator=(const CSignalWaiter&) = delete;

    // Blocks until a control signal arrives or Wake() is called.
    ControlSignal Wait();
    // Makes the current or next Wait return Woken. Thread-safe.
    void Wake();

private:
    ScopedFd signalFd;
    ScopedFd wakeFd;
};

// A thread that calls `handler` for every control signal until it is destroyed.
class CSignalThread {
public:
    explicit CSignalThread(std::function<void(ControlSignal)> handler);
    // Wakes the thread and joins it.
    ~CSignalThread();
    CSignalThread(const CSignalThread&) = delete;
    CSignalThread& operator=(const CSignalThread&) = delete;

private:
    CSignalWaiter waiter;
    std::function<void(ControlSignal)> handler;
    std::thread thread;
};

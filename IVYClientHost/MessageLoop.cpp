/*
 * Lets a thread run a message loop that a stop signal ends. The watcher that QuitLoopOnStopSignal
 * returns posts WM_QUIT to the thread that created it, and PumpMessages on that thread then
 * returns.
 */
#include "IVYClientHost/MessageLoop.h"

#include "platform/MessageQueue.h"
#include "platform/Thread.h"

std::unique_ptr<CSignalThread> QuitLoopOnStopSignal()
{
    // The queue has to exist before another thread can post WM_QUIT to this one.
    EnsureMessageQueue();
    // Captured by value because the watcher's callback runs on another thread.
    uint32_t loopThread = GetCurrentThreadId();
    return std::make_unique<CSignalThread>([loopThread](ControlSignal signal) {
        if (signal == ControlSignal::Stop)
            PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
    });
}

void PumpMessages()
{
    MSG msg;
    // Ends on WM_QUIT (0) or on an error (negative); the messages it takes are not dispatched.
    while (GetMessageW(&msg) > 0) {
    }
}

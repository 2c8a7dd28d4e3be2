#pragma once
// The calling thread's message loop, and its end on SIGINT or SIGTERM.

#include "platform/Signals.h"

#include <memory>

// Gives the calling thread its queue and returns the watcher that posts WM_QUIT to it on a
// stop signal (for as long as the watcher lives).
std::unique_ptr<CSignalThread> QuitLoopOnStopSignal();

// Runs the calling thread's loop until WM_QUIT.
void PumpMessages();

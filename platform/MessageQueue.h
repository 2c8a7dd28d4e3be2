#pragma once
// Per-thread message queues: the message loop of the service thread and of a user copy.
// A thread gets its queue on its first GetMessageW or EnsureMessageQueue; the queue goes
// away when the thread ends. Posting to a thread without a queue fails.

#include <cstdint>

struct MSG {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
inline constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
// Messages a queue holds at most; posting more fails with ERROR_NOT_ENOUGH_QUOTA.
inline constexpr uint32_t MESSAGE_QUEUE_LIMIT = 10000;

// Creates the calling thread's queue if it has none.
void EnsureMessageQueue();
// Waits for the next message of the calling thread: 0 when it is WM_QUIT, 1 otherwise,
// -1 for a null `msg`.
int GetMessageW(MSG* msg);
// Queues a message for the thread. False when the thread has no queue
// (*error = ERROR_INVALID_THREAD_ID) or its queue is full (ERROR_NOT_ENOUGH_QUOTA).
// Thread-safe.
bool PostThreadMessageW(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam,
                        uint32_t* error = nullptr);

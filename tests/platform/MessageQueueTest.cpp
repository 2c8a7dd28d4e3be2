/*
 * Tests a per-thread message queue in the Win32 thread-message style. A thread calls
 * EnsureMessageQueue before others can post to it by thread id. GetMessageW then takes messages in
 * posting order, and the queue goes away when its thread ends. A failed post returns false and can
 * report an error code. ERROR_INVALID_THREAD_ID means the thread has no queue, and
 * ERROR_NOT_ENOUGH_QUOTA means the queue already holds MESSAGE_QUEUE_LIMIT messages.
 */
#include "platform/MessageQueue.h"

#include "platform/Thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

TEST(MessageQueue, PostingNeedsAThreadWithAQueue)
{
    uint32_t error = 0;
    std::atomic<uint32_t> threadId{0};
    std::thread noQueue([&] { threadId = GetCurrentThreadId(); });
    noQueue.join();
    // The thread ended without ever making a queue, so posting to its id fails.
    EXPECT_FALSE(PostThreadMessageW(threadId, WM_USER, 0, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_THREAD_ID);

    // The queue goes away with its thread.
    std::thread withQueue([&] {
        EnsureMessageQueue();
        threadId = GetCurrentThreadId();
    });
    withQueue.join();
    error = 0;
    EXPECT_FALSE(PostThreadMessageW(threadId, WM_USER, 0, 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_THREAD_ID);
}

// Runs `body` on a thread of its own, so its queue goes away with it.
template <typename Body>
void OnOwnThread(Body body)
{
    // Joining at once keeps the test ordered and ensures the thread's queue is gone before the
    // next test.
    std::thread thread(body);
    thread.join();
}

TEST(MessageQueue, MessagesArriveInOrderAndQuitEndsTheLoop)
{
    // A failing ASSERT returns only from this lambda, so the thread still ends normally and takes
    // its queue with it.
    OnOwnThread([] {
    EnsureMessageQueue();
    uint32_t self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 7, -3));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 2, 8, 4));
    // A message posted after WM_QUIT is not dropped; the loop can still take it later.
    ASSERT_TRUE(PostThreadMessageW(self, WM_QUIT, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 3, 0, 0));
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg), 1);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(msg.lParam, -3);
    ASSERT_EQ(GetMessageW(&msg), 1);
    EXPECT_EQ(msg.message, WM_USER + 2);
    // GetMessageW returns 1 for an ordinary message, 0 when it takes WM_QUIT, and -1 when given a
    // null output.
    EXPECT_EQ(GetMessageW(&msg), 0);
    EXPECT_EQ(GetMessageW(&msg), 1);  // what follows WM_QUIT stays queued
    EXPECT_EQ(GetMessageW(nullptr), -1);
    });
}

TEST(MessageQueue, ManyProducersOneLoop)
{
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    std::atomic<uint32_t> loopThread{0};
    std::vector<int> received(kProducers, 0);
    bool inOrder = true;
    std::thread loop([&] {
        EnsureMessageQueue();
        loopThread = GetCurrentThreadId();
        std::vector<uintptr_t> last(kProducers, 0);
        MSG msg;
        // The loop runs until GetMessageW returns 0 (WM_QUIT) or -1. lParam names the producer and
        // wParam counts 1 to kEach, so each message must be exactly one above the last one seen
        // from the same producer.
        while (GetMessageW(&msg) > 0) {
            auto producer = static_cast<size_t>(msg.lParam);
            if (msg.wParam != last[producer] + 1)
                inOrder = false;
            last[producer] = msg.wParam;
            ++received[producer];
        }
    });
    // Producers wait until the loop thread has made its queue and published its id, since a post
    // before that would fail.
    while (loopThread == 0)
        std::this_thread::yield();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 1; i <= kEach; ++i) {
                // A refused post, such as to a full queue, is retried, so every producer still
                // delivers all kEach messages.
                while (!PostThreadMessageW(loopThread, WM_USER, static_cast<uintptr_t>(i), p))
                    std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : producers)
        t.join();
    // WM_QUIT is posted only after every producer has joined, so it lands behind all their
    // messages.
    ASSERT_TRUE(PostThreadMessageW(loopThread, WM_QUIT, 0, 0));
    loop.join();
    EXPECT_TRUE(inOrder);
    for (int p = 0; p < kProducers; ++p)
        EXPECT_EQ(received[p], kEach);
}

TEST(MessageQueue, AFullQueueRefusesMore)
{
    OnOwnThread([] {
    EnsureMessageQueue();
    uint32_t self = GetCurrentThreadId();
    // Filling the queue to MESSAGE_QUEUE_LIMIT makes the next post fail. Taking one message, the
    // first with wParam 0, frees room for exactly one more.
    for (uint32_t i = 0; i < MESSAGE_QUEUE_LIMIT; ++i)
        ASSERT_TRUE(PostThreadMessageW(self, WM_USER, i, 0));
    uint32_t error = 0;
    EXPECT_FALSE(PostThreadMessageW(self, WM_USER, 0, 0, &error));
    EXPECT_EQ(error, ERROR_NOT_ENOUGH_QUOTA);
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg), 1);
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_TRUE(PostThreadMessageW(self, WM_USER, 0, 0));
    });
}

}  // namespace

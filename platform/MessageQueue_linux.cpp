/*
 * Keeps one FIFO of MSG per thread, found by thread id through a process-wide registry. A thread's
 * first GetMessageW or EnsureMessageQueue builds its thread_local ThreadQueue, which registers the
 * queue. PostThreadMessageW looks the id up, appends under the queue's own lock and wakes the
 * reader. Destroying the thread_local at thread exit unregisters the queue.
 */
#include "platform/MessageQueue.h"

#include "platform/Thread.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct MessageQueue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<MSG> messages;
};

struct QueueRegistry {
    std::mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

// Never destroyed: threads may end (and unregister) while the process exits.
QueueRegistry& Registry()
{
    static auto* registry = new QueueRegistry;
    return *registry;
}

// Registers the thread's queue on construction and removes it when the thread ends.
struct ThreadQueue {
    ThreadQueue() : threadId(GetCurrentThreadId()), queue(std::make_shared<MessageQueue>())
    {
        std::lock_guard<std::mutex> hold(Registry().lock);
        Registry().queues[threadId] = queue;
    }
    ~ThreadQueue()
    {
        std::lock_guard<std::mutex> hold(Registry().lock);
        auto found = Registry().queues.find(threadId);
        // Erases only when the entry still holds this queue, so a later thread that reused the id
        // and registered its own queue keeps it.
        if (found != Registry().queues.end() && found->second == queue)
            Registry().queues.erase(found);
    }
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    uint32_t threadId;
    std::shared_ptr<MessageQueue> queue;
};

MessageQueue& CurrentQueue()
{
    thread_local ThreadQueue threadQueue;
    return *threadQueue.queue;
}

}  // namespace

void EnsureMessageQueue()
{
    CurrentQueue();
}

int GetMessageW(MSG* msg)
{
    if (!msg)
        return -1;
    MessageQueue& queue = CurrentQueue();
    std::unique_lock<std::mutex> hold(queue.lock);
    // The predicate guards against spurious wakeups; with nothing posted this blocks for ever.
    queue.ready.wait(hold, [&] { return !queue.messages.empty(); });
    *msg = queue.messages.front();
    queue.messages.pop_front();
    return msg->message == WM_QUIT ? 0 : 1;
}

bool PostThreadMessageW(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam, uint32_t* error)
{
    // Copying the shared_ptr under the registry lock keeps the queue alive even if its thread ends
    // and unregisters before the push below. The registry lock is dropped before the queue lock is
    // taken, so the two are never held together.
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> hold(Registry().lock);
        auto found = Registry().queues.find(threadId);
        if (found != Registry().queues.end())
            queue = found->second;
    }
    if (!queue) {
        if (error)
            *error = ERROR_INVALID_THREAD_ID;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(queue->lock);
        if (queue->messages.size() >= MESSAGE_QUEUE_LIMIT) {
            if (error)
                *error = ERROR_NOT_ENOUGH_QUOTA;
            return false;
        }
        queue->messages.push_back(MSG{message, wParam, lParam});
    }
    queue->ready.notify_one();
    return true;
}

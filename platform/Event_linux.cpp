/*
 * Implements events with one process-wide mutex and a condition variable per waiting thread.
 * WaitForAny registers its waiter with each event it watches, and Set notifies every registered
 * waiter. The woken thread then rescans the events in order under the lock.
 */
#include "platform/Event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

// One thread inside WaitForAny: its own condition, registered with every event it watches.
struct Event::Waiter {
    std::condition_variable wake;
};

namespace {

std::mutex& EventLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

Event::Event(bool manualReset, bool initialState) : manualReset(manualReset), signalled(initialState) {}

Event::~Event() = default;

void Event::Set()
{
    std::lock_guard<std::mutex> guard(EventLock());
    signalled = true;
    for (Waiter* waiter : waiters)
        waiter->wake.notify_one();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> guard(EventLock());
    signalled = false;
}

bool Event::IsSet()
{
    std::lock_guard<std::mutex> guard(EventLock());
    return signalled;
}

uint32_t Event::Wait(uint32_t timeoutMs)
{
    return WaitForAny({this}, timeoutMs);
}

uint32_t WaitForAny(std::initializer_list<Event*> events, uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(EventLock());
    auto firstSet = [&]() -> int {
        int index = 0;
        for (Event* event : events) {
            if (event && event->signalled)
                return index;
            ++index;
        }
        return -1;
    };
    int index = firstSet();
    if (index < 0 && timeoutMs != 0) {
        Event::Waiter waiter;
        for (Event* event : events) {
            if (event)
                event->waiters.push_back(&waiter);
        }
        // The predicate rechecks after every wake and stores the winning index. A thread that
        // loses an auto-reset event to another waiter therefore goes back to waiting.
        auto ready = [&] { return (index = firstSet()) >= 0; };
        // 0xFFFFFFFF waits without limit. A zero timeout skipped this block and only tested the
        // events.
        if (timeoutMs == 0xFFFFFFFF)
            waiter.wake.wait(guard, ready);
        else
            waiter.wake.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
        for (Event* event : events) {
            if (event)
                std::erase(event->waiters, &waiter);
        }
    }
    if (index < 0)
        return WAIT_TIMEOUT;
    Event* event = *(events.begin() + index);
    // Cleared under the same lock that found it set, so one Set of an auto-reset event releases
    // only one waiter. With a and b both set, a wins and b stays set.
    if (!event->manualReset)
        event->signalled = false;
    return WAIT_OBJECT_0 + static_cast<uint32_t>(index);
}

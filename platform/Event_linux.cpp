#include "platform/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {
std::mutex& EventLock()
{
    static std::mutex lock;
    return lock;
}
std::condition_variable& EventChanged()
{
    static std::condition_variable changed;
    return changed;
}
}  // namespace

Event::Event(bool manualReset, bool initialState) : manualReset(manualReset), signalled(initialState) {}

Event::~Event() = default;

void Event::Set()
{
    {
        std::lock_guard<std::mutex> guard(EventLock());
        signalled = true;
    }
    EventChanged().notify_all();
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
    int index = -1;
    auto ready = [&] { return (index = firstSet()) >= 0; };
    if (timeoutMs == 0xFFFFFFFF)
        EventChanged().wait(guard, ready);
    else
        EventChanged().wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
    if (index < 0)
        return WAIT_TIMEOUT;
    Event* event = *(events.begin() + index);
    if (!event->manualReset)
        event->signalled = false;
    return WAIT_OBJECT_0 + static_cast<uint32_t>(index);
}

#pragma once
// Manual- or auto-reset event and a wait over a few of them.

#include <cstdint>
#include <initializer_list>
#include <vector>

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

class Event {
public:
    explicit Event(bool manualReset = false, bool initialState = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    void Set();
    void Reset();
    // WAIT_OBJECT_0 or WAIT_TIMEOUT; an auto-reset event is consumed by the waiter it wakes.
    uint32_t Wait(uint32_t timeoutMs);
    bool IsSet();

private:
    friend uint32_t WaitForAny(std::initializer_list<Event*> events, uint32_t timeoutMs);
    struct Waiter;
    // All events share one lock, so one waiter can watch several at once; Set wakes only
    // the waiters registered with this event.
    bool manualReset;
    bool signalled;
    std::vector<Waiter*> waiters;
};

// Waits until one of the events is set: WAIT_OBJECT_0 + its index, or WAIT_TIMEOUT.
// Where several are set, the lowest index wins.
uint32_t WaitForAny(std::initializer_list<Event*> events, uint32_t timeoutMs);

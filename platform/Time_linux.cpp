/*
 * Implements the tick, sleep and calendar calls over std::chrono and POSIX clocks.
 */
#include "platform/Time.h"

#include <chrono>
#include <thread>
#include <time.h>

uint32_t GetTickCount()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void Sleep(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

LocalTime GetLocalTime()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts {};
    localtime_r(&now.tv_sec, &parts);
    // tm counts years from 1900 and months from 0; the milliseconds come from the same
    // clock_gettime reading.
    return LocalTime {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min,         parts.tm_sec,    static_cast<int>(now.tv_nsec / 1000000)};
}

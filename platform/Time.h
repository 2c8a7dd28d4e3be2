#pragma once
#include <cstdint>

// Monotonic milliseconds cut to 32 bits (wraps after 49.7 days).
uint32_t GetTickCount();
void Sleep(uint32_t milliseconds);

// Local calendar time with milliseconds (the fields of a Windows SYSTEMTIME).
struct LocalTime {
    int year;
    int month;  // 1-12
    int day;
    int hour;
    int minute;
    int second;
    int millisecond;
};
LocalTime GetLocalTime();

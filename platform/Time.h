#pragma once
#include <cstdint>

// Monotonic milliseconds cut to 32 bits (wraps after 49.7 days).
uint32_t GetTickCount();
void Sleep(uint32_t milliseconds);

#pragma once
// Ids of the calling process and thread as the kernel numbers them.

#include <cstdint>

uint32_t GetCurrentProcessId();
// The kernel thread id (gettid), unique across the system while the thread lives.
uint32_t GetCurrentThreadId();

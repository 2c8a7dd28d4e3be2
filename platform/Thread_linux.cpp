/*
 * Wraps getpid and gettid; each thread fetches its id by syscall once and keeps it in a
 * thread_local.
 */
#include "platform/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

uint32_t GetCurrentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

uint32_t GetCurrentThreadId()
{
    static thread_local const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

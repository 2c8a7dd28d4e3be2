#include "platform/ScopedFd.h"

#include <unistd.h>

void ScopedFd::reset(int newFd)
{
    const int old = fd;
    fd = newFd < 0 ? -1 : newFd;
    if (old >= 0 && old != fd)
        close(old);
}

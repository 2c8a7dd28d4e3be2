#include "platform/ScopedFd.h"

#include <cerrno>
#include <unistd.h>

void ScopedFd::reset(int newFd)
{
    const int old = fd;
    fd = newFd < 0 ? -1 : newFd;
    if (old >= 0 && old != fd) {
        const int savedErrno = errno;  // callers read the errno of the call that failed
        close(old);
        errno = savedErrno;
    }
}

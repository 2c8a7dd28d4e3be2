/*
 * Reads a file to its end in fixed chunks, so pseudo-files that report a size of zero are still
 * read fully.
 */
#include "platform/FileRead.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char chunk[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero marks the end of file. A negative result other than EINTR fails the whole read.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

/*
 * Writes debugger text to standard error as one UTF-8 line.
 */
#include "platform/DebugOutput.h"

#include "platform/Utf.h"

#include <cerrno>
#include <unistd.h>

void OutputDebugStringW(const std::wstring& text)
{
    // One write per line, so lines of concurrent writers are not interleaved.
    std::string line = WideToUtf8(text);
    // An empty result for non-empty text marks a failed conversion, so a placeholder is written
    // instead of a blank line.
    if (line.empty() && !text.empty())
        line = "(text not representable in UTF-8)";
    line.push_back('\n');
    const char* cursor = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, cursor, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        cursor += n;
        left -= static_cast<size_t>(n);
    }
}

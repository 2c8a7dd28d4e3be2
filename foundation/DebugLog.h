#pragma once
// Process-wide debug log: callers format a line and queue it; one writer thread
// appends queued lines to a UTF-16LE file beside the executable.
//
// Formats are wide printf formats with glibc's rules: "%ls" for a wide string,
// "%s" for a narrow one.

#include <cstdint>

inline constexpr const wchar_t* LOG_INFO = L"[INFO] ";
inline constexpr const wchar_t* LOG_WARNING = L"[WARNING] ";
inline constexpr const wchar_t* LOG_ERROR = L"[ERROR] ";

struct LogSite {
    const wchar_t* levelTag;    // LOG_INFO, LOG_WARNING or LOG_ERROR
    const wchar_t* sourceFile;  // only its file-name part is printed
    const wchar_t* function;    // qualified function name, carried but not printed
    int32_t line;
};

void WriteLog(const LogSite& site, const wchar_t* format, ...);

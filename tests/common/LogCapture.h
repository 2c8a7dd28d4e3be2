#pragma once
// What the process logs from now on: the debug log file's text added after construction,
// read once every queued line is written. A log cut to its size limit in between is read
// whole.

#include "foundation/DebugLogMgr.h"
#include "foundation/TextHelpers.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

class LogCapture {
public:
    LogCapture() : m_startBytes(LogSize()) {}

    std::wstring Text() const
    {
        std::string bytes = ReadLogBytes();
        size_t start = bytes.size() >= m_startBytes ? m_startBytes : 0;
        start += start % 2;  // whole UTF-16 units
        if (start > bytes.size())
            start = bytes.size();
        return Utf16LEToWide(bytes.data() + start, bytes.size() - start);
    }
    std::string Utf8Text() const { return WideToUtf8(Text()); }

private:
    static std::string LogPath() { return WideToUtf8(CDebugLogMgr::Instance().GetLogPath()); }
    // 0 when there is no log yet.
    static size_t LogSize()
    {
        CDebugLogMgr::Instance().Flush();
        std::error_code error;
        std::uintmax_t size = std::filesystem::file_size(LogPath(), error);
        return error ? 0 : static_cast<size_t>(size);
    }
    static std::string ReadLogBytes()
    {
        CDebugLogMgr::Instance().Flush();
        std::ifstream in(LogPath(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    size_t m_startBytes = 0;
};

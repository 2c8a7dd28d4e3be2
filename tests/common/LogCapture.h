#pragma once
// What the process logs from now on: the debug log file's text added after construction,
// read once every queued line is written. A log cut to its size limit in between is read
// whole.

#include "foundation/DebugLogMgr.h"
#include "foundation/TextHelpers.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

class LogCapture {
public:
    LogCapture() : m_startBytes(ReadLogBytes().size()) {}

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
    static std::string ReadLogBytes()
    {
        CDebugLogMgr::Instance().Flush();
        std::ifstream in(WideToUtf8(CDebugLogMgr::Instance().GetLogPath()), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    size_t m_startBytes = 0;
};

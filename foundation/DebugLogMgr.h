#pragma once
// The debug log's manager and its file. Most code calls WriteLog (DebugLog.h); tests and
// tools construct a manager of their own with an explicit path.

#include "foundation/DebugLog.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LockedFile;  // platform/LogFile.h

// The file the writer appends to. Results are Windows error codes (0 = success).
class CLogFile {
public:
    CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;
    ~CLogFile();

    // 87: empty path; 2: missing and not `write`; 4: a directory; 32: another opener holds
    // it (the only sharing allowed is reading without a lock). With `write` and `writeBom`,
    // a new or empty file gets FF FE, and an existing file that does not start with FF FE
    // (or cannot be read) is reported as 23 (data error).
    uint32_t Open(const std::wstring& path, bool write, bool openAlways, bool createAlways, bool writeBom);
    uint32_t SeekToEnd();
    uint32_t SeekToStart();
    uint32_t Read(void* buffer, uint32_t& count);
    uint32_t Write(const void* bytes, uint32_t& count);
    uint32_t Flush();
    uint32_t SetEnd();
    uint32_t GetSize(uint64_t& size);
    void Close();
    bool IsOpen() const;
    const std::wstring& GetPath() const { return path; }

private:
    std::unique_ptr<LockedFile> handle;
    std::wstring path;
};

class CDebugLogMgr {
public:
    static constexpr uint32_t kDefaultMaxLogSize = 2097152;
    static constexpr uint32_t kDefaultTruncatePercent = 20;
    static constexpr uint32_t kWriterWakeMs = 2000;
    static constexpr size_t kPrefixLimit = 259;

    // The log beside the executable (see LogPathForExecutable).
    CDebugLogMgr();
    CDebugLogMgr(const std::wstring& logPath, uint32_t maxLogSize = kDefaultMaxLogSize,
                 uint32_t truncatePercent = kDefaultTruncatePercent);
    CDebugLogMgr(const CDebugLogMgr&) = delete;
    CDebugLogMgr& operator=(const CDebugLogMgr&) = delete;
    // Stop(): every queued line is written before the writer ends.
    virtual ~CDebugLogMgr();

    // The process-wide manager, made on first use (thread-safe). At exit it is stopped after
    // its queue is written; its memory stays, so a late line from another exit handler goes
    // to the debug output instead of touching a destroyed object.
    static CDebugLogMgr& Instance();

    // Formats one line on the caller's thread and queues it. Null `sourceFile` or `format`:
    // nothing. Thread-safe.
    void Log(const wchar_t* levelTag, const wchar_t* sourceFile, const wchar_t* function, int32_t line,
             const wchar_t* format, va_list args);
    // Blocks until every line queued before the call is in the file (or the debug output).
    void Flush();
    // Writes what is queued, then ends and joins the writer. Later lines go straight to
    // the debug output. Idempotent.
    void Stop();

    const std::wstring& GetLogPath() const { return logPath; }

    // "<dir>/IVYClientHost" -> "<dir>/IVYClientHost.log"; "<dir>/a.exe" -> "<dir>/a.log".
    static std::wstring LogPathForExecutable(const std::wstring& executablePath);
    // Bytes of content kept after the byte-order mark when a file of `size` bytes is cut.
    static uint64_t BytesKeptByTruncation(uint64_t size, uint32_t truncatePercent);
    // The entry text: tag, "[P....] [T....] [date time] [file(line)]: " and the message.
    static std::wstring FormatEntry(const wchar_t* levelTag, const wchar_t* sourceFile, int32_t line,
                                    const wchar_t* format, va_list args);

private:
    void Start();
    void WriterMain();
    void WriteBatch(std::deque<std::wstring>& batch);
    void TruncateIfNeeded(uint64_t size);
    void OpenLogFile();

    std::wstring logPath;
    uint32_t maxLogSize;
    uint32_t truncatePercent;
    CLogFile logFile;  // used by the writer only
    std::thread writerThread;
    uint32_t writerProcessId = 0;

    // The manager's own lock and conditions rather than events, so that nothing it uses
    // at process exit belongs to another object with a shorter life.
    std::mutex queueLock;
    std::condition_variable wake;       // a line was queued, or stop was asked
    std::condition_variable progressed; // a batch was handled, or the writer ended
    // Guarded by queueLock.
    std::deque<std::wstring> queue;
    uint64_t queuedCount = 0;
    uint64_t handledCount = 0;
    bool stopRequested = false;
    bool writerEnded = false;

    std::mutex stopLock;
};

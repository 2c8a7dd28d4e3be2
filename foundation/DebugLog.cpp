/*
 * Moves debug log lines from any thread to one writer thread that appends them to a UTF-16LE file.
 * WriteLog hands the call site to the process-wide CDebugLogMgr, whose Log formats the entry on
 * the caller's thread, queues it under queueLock and signals `wake`. WriterMain swaps the whole
 * queue out, and WriteBatch opens the file, appends each entry followed by a blank-line separator,
 * flushes, truncates the file if it has grown too large, and closes it again. Flush and Stop
 * coordinate with the writer through queuedCount, handledCount and the stop flags. CLogFile wraps
 * the platform LockedFile and reports Windows-style error codes.
 */
#include "foundation/DebugLog.h"

#include "foundation/DebugLogMgr.h"
#include "foundation/TextHelpers.h"
#include "platform/CodePage.h"
#include "platform/DebugOutput.h"
#include "platform/LogFile.h"
#include "platform/Paths.h"
#include "platform/Thread.h"
#include "platform/Time.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <vector>

namespace {

// Files at or above this size are never truncated, because Read takes a 32-bit count.
constexpr uint64_t kFourGiB = 0x100000000ull;
// sizeof would count the literal's trailing NUL too (9 bytes), hence the explicit 8.
const char kEntrySeparator[] = "\r\0\n\0\r\0\n\0";  // "\r\n\r\n" in UTF-16LE
constexpr size_t kEntrySeparatorBytes = 8;
// The UTF-16LE byte-order mark; always written with a count of 2.
const char kByteOrderMark[] = "\xFF\xFE";

// vswprintf into a growing buffer; the message has no length limit of its own. glibc
// answers -1 both for a buffer too small (errno untouched) and for an argument that cannot
// be converted (EILSEQ); only the first is worth a larger buffer.
bool FormatWide(const wchar_t* format, va_list args, std::wstring& out)
{
    // 2^26 wide characters. Capacities run 4096, 16384, … up to 2^26, so at most eight more
    // attempts.
    constexpr size_t kMaxChars = size_t(1) << 26;
    wchar_t small[512];
    va_list copy;
    // A va_list can be walked only once, so every attempt formats from a fresh copy.
    va_copy(copy, args);
    errno = 0;
    int n = std::vswprintf(small, std::size(small), format, copy);
    va_end(copy);
    if (n >= 0) {
        out.assign(small, static_cast<size_t>(n));
        return true;
    }
    if (errno != 0)
        return false;
    // A buffer that cannot be allocated ends the attempt with false instead of throwing into the
    // logger.
    try {
        for (size_t capacity = 4096; capacity <= kMaxChars; capacity *= 4) {
            std::vector<wchar_t> buffer(capacity);
            va_copy(copy, args);
            errno = 0;
            n = std::vswprintf(buffer.data(), capacity, format, copy);
            va_end(copy);
            if (n >= 0) {
                out.assign(buffer.data(), static_cast<size_t>(n));
                return true;
            }
            if (errno != 0)
                return false;
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}

bool FormatWide(std::wstring& out, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = FormatWide(format, args, out);
    va_end(args);
    return ok;
}

// The text after the last '\\', '/' or ':', e.g. "C:\\src\\a.cpp" gives "a.cpp"; a path ending in
// a separator gives an empty name.
const wchar_t* FileNamePart(const wchar_t* path)
{
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':')
            name = p + 1;
    }
    return name;
}

std::string NarrowPath(const std::wstring& path)
{
    return WideToUtf8(path);
}

std::wstring WidePath(const std::string& path)
{
    std::wstring wide = Utf8ToWide(path.c_str());
    // A non-empty path whose UTF-8 conversion yields nothing is retried in the locale's code page.
    if (wide.empty() && !path.empty())
        wide = AnsiToWide(path.c_str(), path.size());
    return wide;
}

}  // namespace

void WriteLog(const LogSite& site, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    CDebugLogMgr::Instance().Log(site.levelTag, site.sourceFile, site.function, site.line, format, args);
    va_end(args);
}

// ---- CLogFile ----

CLogFile::CLogFile() : handle(std::make_unique<LockedFile>()) {}

CLogFile::~CLogFile() = default;

uint32_t CLogFile::Open(const std::wstring& filePath, bool write, bool openAlways, bool createAlways, bool writeBom)
{
    // 87 is ERROR_INVALID_PARAMETER, also returned when the path cannot be narrowed.
    if (filePath.empty())
        return ERROR_INVALID_PARAMETER;
    std::string narrow = NarrowPath(filePath);
    if (narrow.empty())
        return ERROR_INVALID_PARAMETER;
    PathKind kind = GetPathKind(narrow);
    if (!write && kind == PathKind::Missing)
        return ERROR_FILE_NOT_FOUND;
    if (kind == PathKind::Directory)
        return ERROR_TOO_MANY_OPEN_FILES;  // the code the design gives for a folder
    // Closing first also clears `path`, so a failed open leaves the object closed and pathless.
    Close();
    // createAlways wins over openAlways; with neither, the file must already exist.
    FileDisposition disposition = createAlways ? FileDisposition::CreateAlways
                                  : openAlways ? FileDisposition::OpenAlways
                                               : FileDisposition::OpenExisting;
    bool created = false;
    uint32_t rc = handle->Open(narrow, write, disposition, &created);
    if (rc != 0)
        return rc;
    if (write && writeBom) {
        uint64_t size = 0;
        rc = handle->GetSize(size);
        // A file this open just created, or an empty one, gets the mark; any other file must
        // already start with it.
        if (rc == 0 && (created || size == 0)) {
            uint32_t count = 2;
            rc = handle->Write(kByteOrderMark, count);
        } else if (rc == 0) {
            // Appending UTF-16 to a file of another kind would ruin both: call it damaged.
            unsigned char head[2] = {0, 0};
            uint32_t count = 2;
            rc = handle->Seek(0);
            if (rc == 0)
                rc = handle->Read(head, count);
            // A one-byte file (count < 2) or a wrong first pair is reported as ERROR_CRC, which
            // OpenLogFile handles by setting the file aside.
            if (rc == 0 && (count < 2 || head[0] != 0xFF || head[1] != 0xFE))
                rc = ERROR_CRC;
        }
        if (rc != 0) {
            handle->Close();
            return rc;
        }
    }
    // The path is recorded only once the open, and any mark check, has succeeded.
    path = filePath;
    return 0;
}

uint32_t CLogFile::SeekToEnd()
{
    uint64_t size = 0;
    uint32_t rc = handle->GetSize(size);
    return rc != 0 ? rc : handle->Seek(size);
}

uint32_t CLogFile::SeekToStart()
{
    return handle->Seek(0);
}

uint32_t CLogFile::Read(void* buffer, uint32_t& count)
{
    return handle->Read(buffer, count);
}

uint32_t CLogFile::Write(const void* bytes, uint32_t& count)
{
    return handle->Write(bytes, count);
}

uint32_t CLogFile::Flush()
{
    return handle->Flush();
}

uint32_t CLogFile::SetEnd()
{
    return handle->SetEnd();
}

uint32_t CLogFile::GetSize(uint64_t& size)
{
    return handle->GetSize(size);
}

void CLogFile::Close()
{
    handle->Close();
    path.clear();
}

bool CLogFile::IsOpen() const
{
    return handle->IsOpen();
}

// ---- CDebugLogMgr ----

CDebugLogMgr::CDebugLogMgr()
    : CDebugLogMgr(LogPathForExecutable(WidePath(GetExecutablePath())), kDefaultMaxLogSize, kDefaultTruncatePercent)
{
}

// The percentage is clamped to 100 before use.
CDebugLogMgr::CDebugLogMgr(const std::wstring& logPath, uint32_t maxLogSize, uint32_t truncatePercent)
    : logPath(logPath), maxLogSize(maxLogSize), truncatePercent(truncatePercent > 100 ? 100 : truncatePercent)
{
    // Narrow "%s" arguments are converted by the locale's codeset.
    EnsureSystemLocale();
    // The writer thread starts from the constructor; every member it uses is already constructed
    // when the body runs.
    Start();
}

CDebugLogMgr::~CDebugLogMgr()
{
    Stop();
}

CDebugLogMgr& CDebugLogMgr::Instance()
{
    // Allocated and never deleted, so a line logged from a later exit handler still reaches a live
    // object. The atexit handler re-enters Instance only after this initialiser has finished.
    static CDebugLogMgr* const instance = [] {
        auto* manager = new CDebugLogMgr();
        std::atexit([] { CDebugLogMgr::Instance().Stop(); });
        return manager;
    }();
    return *instance;
}

std::wstring CDebugLogMgr::LogPathForExecutable(const std::wstring& executablePath)
{
    if (executablePath.empty())
        return {};
    size_t nameStart = executablePath.find_last_of(L'/');
    nameStart = nameStart == std::wstring::npos ? 0 : nameStart + 1;
    size_t dot = executablePath.rfind(L'.');
    // Only a dot inside the file-name part counts: "/a.b/c" gives "/a.b/c.log", not "/a.log".
    if (dot != std::wstring::npos && dot > nameStart)
        return executablePath.substr(0, dot) + L".log";
    return executablePath + L".log";
}

uint64_t CDebugLogMgr::BytesKeptByTruncation(uint64_t size, uint32_t percent)
{
    // Under two bytes there is nothing beyond the byte-order mark to keep.
    if (size < 2)
        return 0;
    uint64_t content = size - 2;
    // The dropped share counts only the bytes after the mark. For size 1003 at 20%: content 1001,
    // dropped 200 (from 200.2), keep 801, rounded up to 802.
    auto dropped = static_cast<uint64_t>(static_cast<double>(percent) / 100.0 * static_cast<double>(content));
    // Percentages over 100 can reach this static function directly, so the dropped amount is
    // clamped.
    if (dropped > content)
        dropped = content;
    uint64_t keep = content - dropped;
    if (keep % 2 != 0)
        ++keep;  // whole UTF-16 units
    return keep;
}

std::wstring CDebugLogMgr::FormatEntry(const wchar_t* levelTag, const wchar_t* sourceFile, int32_t line,
                                       const wchar_t* format, va_list args)
{
    LocalTime now = GetLocalTime();
    std::wstring entry = levelTag ? levelTag : L"";
    std::wstring prefix;
    FormatWide(prefix, L"[P%04d] [T%04d] [%04d-%02d-%02d %02d:%02d:%02d:%03d] [%ls(%d)]: ",
               static_cast<int>(GetCurrentProcessId()), static_cast<int>(GetCurrentThreadId()), now.year, now.month,
               now.day, now.hour, now.minute, now.second, now.millisecond, FileNamePart(sourceFile),
               static_cast<int>(line));
    // Only the prefix is capped at 259 characters; the message length is not limited.
    if (prefix.size() > kPrefixLimit)
        prefix.resize(kPrefixLimit);
    entry += prefix;
    std::wstring message;
    if (FormatWide(format, args, message))
        entry += message;
    else
        entry += L"(message could not be formatted) " + std::wstring(format);
    return entry;
}

void CDebugLogMgr::Log(const wchar_t* levelTag, const wchar_t* sourceFile, const wchar_t* /*function*/, int32_t line,
                       const wchar_t* format, va_list args)
{
    if (!sourceFile || !format)
        return;
    std::wstring entry = FormatEntry(levelTag, sourceFile, line, format, args);
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // After the writer has ended, the entry stays in `entry` and goes to the debug output
        // below.
        if (!writerEnded) {
            queue.push_back(std::move(entry));
            ++queuedCount;
            // Clearing marks the entry as queued; the test after the lock chooses between waking
            // the writer and the debug output.
            entry.clear();
        }
    }
    if (entry.empty())
        wake.notify_one();
    else
        OutputDebugStringW(entry);  // the writer has ended (process exit)
}

void CDebugLogMgr::Flush()
{
    std::unique_lock<std::mutex> guard(queueLock);
    // Waits only for lines queued before this call; lines queued afterwards don't extend the wait.
    uint64_t target = queuedCount;
    wake.notify_one();
    // Also returns once the writer has ended, so Flush after Stop does not block forever.
    progressed.wait(guard, [&] { return handledCount >= target || writerEnded; });
}

void CDebugLogMgr::Start()
{
    std::lock_guard<std::mutex> guard(queueLock);
    if (writerThread.joinable())
        return;
    // Recorded so Stop can tell it is running in a forked child that has no writer of its own.
    writerProcessId = GetCurrentProcessId();
    writerThread = std::thread([this] { WriterMain(); });
}

void CDebugLogMgr::Stop()
{
    // Serialises concurrent Stop calls; once the thread has been joined it is no longer joinable,
    // so a second call only sets the flag again.
    std::lock_guard<std::mutex> once(stopLock);
    {
        std::lock_guard<std::mutex> guard(queueLock);
        stopRequested = true;
    }
    wake.notify_one();
    // A forked child has no writer thread of its own to join.
    if (writerThread.joinable() && writerProcessId == GetCurrentProcessId())
        writerThread.join();
}

void CDebugLogMgr::WriterMain()
{
    std::unique_lock<std::mutex> guard(queueLock);
    for (;;) {
        // The predicate guards against spurious wakeups; the 2000 ms timeout keeps the loop
        // checking even without a notify.
        wake.wait_for(guard, std::chrono::milliseconds(kWriterWakeMs),
                      [&] { return !queue.empty() || stopRequested; });
        while (!queue.empty()) {
            std::deque<std::wstring> batch;
            // Swapping the queue out lets other threads keep queuing while the batch is written
            // without the lock.
            batch.swap(queue);
            guard.unlock();
            WriteBatch(batch);
            guard.lock();
            // Counted only after the batch is written, so Flush returns only once the lines are in
            // the file or the debug output.
            handledCount += batch.size();
            progressed.notify_all();
        }
        if (stopRequested) {
            // Every line queued before this point is written; later ones go to the debug output.
            writerEnded = true;
            progressed.notify_all();
            return;
        }
    }
}

void CDebugLogMgr::OpenLogFile()
{
    size_t slash = logPath.find_last_of(L'/');
    // Creates the parent directories first; a slash at index 0 (the root) needs none.
    if (slash != std::wstring::npos && slash > 0)
        CreateDirectories(NarrowPath(logPath.substr(0, slash)));
    // Open for writing, created if missing, never emptied, with the byte-order mark check.
    uint32_t rc = logFile.Open(logPath, true, true, false, true);
    if (rc == ERROR_CRC) {
        // A damaged file is set aside under a time-stamped name and a new one is started.
        LocalTime now = GetLocalTime();
        std::wstring suffix;
        FormatWide(suffix, L".%04d.%02d.%02d.%02d.%02d.%02d.%03d", now.year, now.month, now.day, now.hour, now.minute,
                   now.second, now.millisecond);
        // If the rename fails, the second open meets the same damaged file, stays closed, and
        // WriteBatch sends the batch to the debug output.
        RenameFile(NarrowPath(logPath), NarrowPath(logPath + suffix));
        logFile.Open(logPath, true, true, false, true);
    }
}

void CDebugLogMgr::WriteBatch(std::deque<std::wstring>& batch)
{
    // The file is opened for each batch and closed at the end, so it is not held between batches.
    OpenLogFile();
    if (!logFile.IsOpen()) {
        // Held by the other process of the service, or not writable: the debug output.
        for (const std::wstring& line : batch)
            OutputDebugStringW(line);
        return;
    }
    std::string bytes;
    for (const std::wstring& line : batch) {
        // Every entry is followed by "\r\n\r\n", so entries in the file are separated by a blank
        // line.
        bytes += WideToUtf16LE(line);
        bytes.append(kEntrySeparator, kEntrySeparatorBytes);
    }
    uint32_t rc = logFile.SeekToEnd();
    size_t written = 0;
    while (rc == 0 && written < bytes.size()) {
        // Chunks of at most 2^30 bytes, because Write takes a 32-bit count; Write updates `count`
        // to the bytes actually written.
        uint32_t count = static_cast<uint32_t>(std::min<size_t>(bytes.size() - written, 1u << 30));
        rc = logFile.Write(bytes.data() + written, count);
        written += count;
    }
    // On a failed write, the whole batch is repeated on the debug output, including any part
    // already written to the file.
    if (rc != 0) {
        OutputDebugStringW(L"CDebugLogMgr: writing the log file failed (error " + std::to_wstring(rc) +
                           L"); the batch follows");
        for (const std::wstring& line : batch)
            OutputDebugStringW(line);
    }
    logFile.Flush();
    uint64_t size = 0;
    logFile.GetSize(size);
    // Truncation runs after every batch, using the size after the append.
    TruncateIfNeeded(size);
    logFile.Close();
}

void CDebugLogMgr::TruncateIfNeeded(uint64_t size)
{
    // A percentage of 0 turns truncation off. With the defaults, a file over 2 MiB loses about 20%
    // of its content.
    if (truncatePercent == 0 || size <= maxLogSize)
        return;
    if (!logFile.IsOpen()) {
        OutputDebugStringW(L"CDebugLogMgr: 无法打开日志文件, 截断日志失败!!!");
        return;
    }
    if (size >= kFourGiB)
        return;
    std::vector<uint8_t> content;
    try {
        // The whole file is held in memory; if the allocation fails, the file is left as it is.
        content.resize(size);
    } catch (const std::bad_alloc&) {
        return;
    }
    uint32_t count = static_cast<uint32_t>(size);
    // A short or failed read abandons truncation before anything has been rewritten.
    if (logFile.SeekToStart() != 0 || logFile.Read(content.data(), count) != 0 || count != size)
        return;
    uint64_t keep = BytesKeptByTruncation(size, truncatePercent);
    if (logFile.SeekToStart() != 0)
        return;
    uint32_t bomCount = 2;
    uint32_t keepCount = static_cast<uint32_t>(keep);
    logFile.Write(kByteOrderMark, bomCount);
    // Keeps the newest `keep` bytes, so the kept part can start partway through an entry. Size
    // 2,097,154 at 20%: content 2,097,152, dropped 419,430, keep 1,677,722.
    logFile.Write(content.data() + (size - keep), keepCount);
    // Ends the file at the current position, just after the kept bytes, discarding the old tail.
    logFile.SetEnd();
}

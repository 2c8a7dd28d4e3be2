/*
 * Tests the debug log writer. One group of tests formats single entries, and another writes
 * through a log manager to a file in a per-test temporary folder. The written file is read back as
 * raw bytes, checked for the UTF-16LE byte-order mark and the blank-line separator, and decoded to
 * UTF-8 so it can be matched against masks or counted. Other tests check size-limit truncation,
 * the per-thread order of entries, behaviour after Stop, and what happens when the file is held,
 * damaged, empty or missing. Tests that need a second process use ChildProcess to run
 * foundation_test_helper.
 */
#include "foundation/DebugLogMgr.h"
#include "foundation/TextHelpers.h"

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/Paths.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The log text after the byte-order mark, as UTF-8.
std::string LogText(const std::string& bytes)
{
    // Returns a readable placeholder instead of decoding, so that a missing mark shows up in the
    // failure message and not as garbled text.
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0)
        return "<no byte-order mark>";
    return WideToUtf8(Utf16LEToWide(bytes.data() + 2, bytes.size() - 2));
}

void Log(CDebugLogMgr& log, const wchar_t* tag, const wchar_t* source, int line, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // Forwards the va_list to the manager's va_list overload with a fixed function name. The name
    // never appears in the expected text.
    log.Log(tag, source, L"Test::Log", line, format, args);
    va_end(args);
}

std::wstring Entry(const wchar_t* tag, const wchar_t* source, int line, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    // Formats an entry without queueing or writing it, so its exact text and length can be
    // checked.
    std::wstring entry = CDebugLogMgr::FormatEntry(tag, source, line, format, args);
    va_end(args);
    return entry;
}

// True when `text` matches `mask`, where '#' stands for one decimal digit.
bool MatchesMask(const std::string& text, const std::string& mask)
{
    if (text.size() != mask.size())
        return false;
    for (size_t i = 0; i < mask.size(); ++i) {
        bool ok = mask[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == mask[i];
        if (!ok)
            return false;
    }
    return true;
}

std::string Padded(uint32_t id)
{
    char text[16];
    // Pads ids shorter than four digits with zeros (7 becomes "0007"). Longer ids keep all their
    // digits, just as the expected log prefix does.
    std::snprintf(text, sizeof(text), "%04u", id);
    return text;
}

size_t Count(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    // The search restarts one character after each match, so overlapping matches are counted too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class DebugLogTest : public testing::Test {
protected:
    std::string LogPath() const { return dir.File("host.log"); }
    std::wstring WideLogPath() const { return Utf8ToWide(LogPath().c_str()); }

    TempDir dir;
};

}  // namespace

TEST_F(DebugLogTest, FirstLineMakesTheFileWithBomLayoutAndSeparator)
{
    CDebugLogMgr log(WideLogPath());
    Log(log, LOG_ERROR, L"Common\\HttpServer.cpp", 120, L"\u7AEF\u53E3 %ls %s %d", L"w\u00F6rld", "narrow", 5);
    log.Flush();
    std::string bytes = ReadFile(LogPath());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // Each entry ends with "\r\n\r\n", which is eight bytes in UTF-16LE.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\r\0\n\0\r\0\n\0", 8));

    std::string text = LogText(bytes);
    // '#' marks the timestamp digits, which change from run to run. The source path is shortened
    // to its file name after the backslash.
    std::string mask = "[ERROR] [P" + Padded(GetCurrentProcessId()) + "] [T" + Padded(GetCurrentThreadId()) +
                       "] [####-##-## ##:##:##:###] [HttpServer.cpp(120)]: "
                       "\xE7\xAB\xAF\xE5\x8F\xA3 w\xC3\xB6rld narrow 5\r\n\r\n";
    EXPECT_TRUE(MatchesMask(text, mask)) << text;

    // The next batch appends: one mark, two entries.
    Log(log, LOG_INFO, L"src/Module.cpp", 7, L"second");
    log.Flush();
    bytes = ReadFile(LogPath());
    // Appending must not write a second mark.
    EXPECT_EQ(Count(bytes, "\xFF\xFE"), 1u);
    text = LogText(bytes);
    EXPECT_NE(text.find("\r\n\r\n[INFO] [P"), std::string::npos);
    EXPECT_NE(text.find("[Module.cpp(7)]: second\r\n\r\n"), std::string::npos);
}

TEST_F(DebugLogTest, PrefixIsCutTo259CharactersAndTheMessageIsNot)
{
    std::wstring longName(400, L'n');
    std::wstring longMessage(5000, L'm');
    std::wstring entry = Entry(LOG_WARNING, longName.c_str(), 1, L"%ls", longMessage.c_str());
    const std::wstring tag = LOG_WARNING;
    // Past the tag, the prefix is capped at 259 characters when the 400-character source name
    // would make it longer. The message itself is kept whole.
    EXPECT_EQ(entry.size(), tag.size() + 259 + longMessage.size());
    EXPECT_EQ(entry.substr(entry.size() - longMessage.size()), longMessage);
    // With no tag, the entry starts directly with the process field.
    EXPECT_EQ(Entry(nullptr, L"a/b/c.cpp", 3, L"x").find(L"[P"), 0u);  // no tag
    // An argument the codeset cannot convert still leaves a line that says what was logged.
    std::wstring failed = Entry(LOG_ERROR, L"c.cpp", 4, L"bad %s", "\xFF\xFE");
    EXPECT_NE(failed.find(L"[c.cpp(4)]: (message could not be formatted) bad %s"), std::wstring::npos);
}

TEST_F(DebugLogTest, NullSourceOrFormatLogsNothing)
{
    CDebugLogMgr log(WideLogPath());
    Log(log, LOG_INFO, nullptr, 1, L"dropped");
    log.Log(LOG_INFO, L"a.cpp", L"f", 1, nullptr, nullptr);
    log.Flush();
    // Neither call creates the file, so nothing was written.
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(DebugLogTest, LogPathIsBesideTheExecutable)
{
    EXPECT_EQ(CDebugLogMgr::LogPathForExecutable(L"/opt/OAK/RIZOD/IVYClientHost"), L"/opt/OAK/RIZOD/IVYClientHost.log");
    // A final extension is replaced with ".log". A dot in a folder name, as in "v1.2", does not
    // count as an extension, so ".log" is appended instead.
    EXPECT_EQ(CDebugLogMgr::LogPathForExecutable(L"/opt/app/host.bin"), L"/opt/app/host.log");
    EXPECT_EQ(CDebugLogMgr::LogPathForExecutable(L"/opt/v1.2/IVYClientHost"), L"/opt/v1.2/IVYClientHost.log");
    EXPECT_EQ(CDebugLogMgr::LogPathForExecutable(L""), L"");
    EXPECT_EQ(CDebugLogMgr::Instance().GetLogPath(), Utf8ToWide(GetExecutablePath().c_str()) + L".log");
}

TEST_F(DebugLogTest, WriteLogReachesTheProcessLog)
{
    // Another test process may hold the shared log of this executable at this moment; the
    // line then goes to the debug output. Either way it is written exactly once.
    std::string token = "write-log-token-" + std::to_string(GetCurrentProcessId());
    testing::internal::CaptureStderr();
    WriteLog(LogSite {LOG_INFO, L"tests/foundation/DebugLogTest.cpp", L"DebugLogTest::WriteLog", 42}, L"%s",
             token.c_str());
    CDebugLogMgr::Instance().Flush();
    std::string debugOutput = testing::internal::GetCapturedStderr();
    std::string file = LogText(ReadFile(GetExecutablePath() + ".log"));
    // The sum over both outputs must be exactly one, which rules out the line being lost or
    // written to both places.
    EXPECT_EQ(Count(file, token) + Count(debugOutput, token), 1u);
    EXPECT_NE((file + debugOutput).find("[DebugLogTest.cpp(42)]: " + token), std::string::npos);
}

TEST_F(DebugLogTest, ProcessExitWritesWhatIsStillQueued)
{
    std::string token = "exit-token-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    // The helper logs 500 lines of the form "token i" and then exits without flushing explicitly.
    // The lines have to reach its own log, which sits beside its executable.
    ChildProcess child({"logexit", token});
    ASSERT_TRUE(child.Started());
    int status = 0;
    ASSERT_TRUE(child.Wait(20000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text = LogText(ReadFile(GetExecutableDir() + "/foundation_test_helper.log"));
    EXPECT_EQ(Count(text, token + " "), 500u);
    EXPECT_NE(text.find(token + " 499\r\n\r\n"), std::string::npos);
}

TEST(DebugLogTruncation, KeepsTheNewestEightyPercentInWholeUnits)
{
    // 80 percent of 2100000 is 1680000.
    EXPECT_EQ(CDebugLogMgr::BytesKeptByTruncation(2100000, 20), 1680000u);
    EXPECT_EQ(CDebugLogMgr::BytesKeptByTruncation(2097153, 20), 1677722u);  // 2097151 - 419430 = 1677721, made even
    // Two bytes keep nothing, because 80 percent of 2 is below one whole unit.
    EXPECT_EQ(CDebugLogMgr::BytesKeptByTruncation(2, 20), 0u);
}

TEST_F(DebugLogTest, TruncationAtTheLimitAndOneByteOver)
{
    struct Case {
        uint64_t sizeAfterBatch;
        bool truncated;
    };
    // With the default constructor, 2097152 bytes after a batch stays untruncated, and one byte
    // more triggers truncation.
    const Case cases[] = {{2097152, false}, {2097153, true}, {2100000, true}};
    const wchar_t* message = L"entry that crosses the limit";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeAfterBatch);
        std::filesystem::remove(LogPath());
        // The entry's byte count does not depend on the time of day (fixed-width fields).
        uint64_t entryBytes = Entry(LOG_INFO, L"x.cpp", 1, message).size() * 2 + 8;
        std::string old("\xFF\xFE", 2);
        // Fills the old file so that appending exactly one entry brings it to sizeAfterBatch.
        while (old.size() < c.sizeAfterBatch - entryBytes)
            old.push_back(static_cast<char>((old.size() * 7 + 3) % 251));

        WriteFile(LogPath(), old);
        {
            CDebugLogMgr log(WideLogPath());
            Log(log, LOG_INFO, L"x.cpp", 1, message);
        }  // destruction writes what is queued
        std::string now = ReadFile(LogPath());
        if (!c.truncated) {
            EXPECT_EQ(now.size(), c.sizeAfterBatch);
            EXPECT_EQ(now.substr(0, old.size()), old);
            continue;
        }
        uint64_t keep = CDebugLogMgr::BytesKeptByTruncation(c.sizeAfterBatch, 20);
        ASSERT_EQ(now.size(), 2 + keep);
        EXPECT_EQ(now.substr(0, 2), "\xFF\xFE");
        // FF FE, then the last `keep` bytes of the file as it was after the batch.
        uint64_t cut = c.sizeAfterBatch - keep;
        // Everything kept before the new entry must equal the tail of the old contents, starting
        // `cut` bytes into the file as it was after the batch.
        EXPECT_TRUE(now.compare(2, keep - entryBytes, old, cut, keep - entryBytes) == 0);
        EXPECT_NE(LogText(now.substr(0, 2) + now.substr(now.size() - entryBytes)).find("entry that crosses the limit\r\n\r\n"),
                  std::string::npos);
    }
}

TEST_F(DebugLogTest, SmallLimitKeepsCuttingAsTheFileGrows)
{
    // One line per batch: every batch that ends above the limit drops a fifth of the file,
    // so after each batch the file is back within the limit.
    CDebugLogMgr log(WideLogPath(), 4096, 20);
    uint64_t largest = 0;
    for (int i = 0; i < 200; ++i) {
        Log(log, LOG_INFO, L"x.cpp", i, L"line %d", i);
        log.Flush();
        // Records the size after every flush, so that even a momentary overshoot fails the check.
        largest = std::max<uint64_t>(largest, std::filesystem::file_size(LogPath()));
    }
    EXPECT_LE(largest, 4096u);
    std::string bytes = ReadFile(LogPath());
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // An even size means the cut never split a UTF-16 unit.
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_NE(LogText(bytes).find("line 199\r\n\r\n"), std::string::npos);
    // The first line must have been cut away by one of the earlier truncations.
    EXPECT_EQ(LogText(bytes).find("line 0\r\n"), std::string::npos);
}

TEST_F(DebugLogTest, ManyThreadsKeepTheirOwnOrder)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    {
        CDebugLogMgr log(WideLogPath());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    Log(log, LOG_INFO, L"x.cpp", 1, L"thread %d line %d", t, i);
            });
        for (std::thread& thread : threads)
            thread.join();
    }
    std::string text = LogText(ReadFile(LogPath()));
    std::vector<int> next(kThreads, 0);
    bool ordered = true;
    for (size_t at = text.find("]: thread "); at != std::string::npos; at = text.find("]: thread ", at + 1)) {
        int t = -1;
        int i = -1;
        // Each thread's lines must appear in sequence with none missing in between, although lines
        // from different threads may interleave.
        ordered = ordered && std::sscanf(text.c_str() + at, "]: thread %d line %d", &t, &i) == 2 && t >= 0 &&
                  t < kThreads && next[t] == i;
        if (t >= 0 && t < kThreads)
            next[t] = i + 1;
    }
    EXPECT_TRUE(ordered);
    // Every thread reaching kLines shows that no line was lost.
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST_F(DebugLogTest, StopWritesEverythingQueuedAndLaterLinesGoToTheDebugOutput)
{
    CDebugLogMgr log(WideLogPath());
    for (int i = 0; i < 2000; ++i)
        Log(log, LOG_INFO, L"x.cpp", 1, L"queued %d", i);
    log.Stop();
    std::string text = LogText(ReadFile(LogPath()));
    EXPECT_NE(text.find("queued 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("queued 1999\r\n"), std::string::npos);
    // Each entry ends with one blank-line separator, so 2000 separators mean every queued entry
    // was written exactly once.
    EXPECT_EQ(Count(text, "\r\n\r\n"), 2000u);

    testing::internal::CaptureStderr();
    Log(log, LOG_INFO, L"x.cpp", 1, L"after the writer ended");
    log.Flush();  // returns at once
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[x.cpp(1)]: after the writer ended"), std::string::npos);
    // After Stop, the line goes only to stderr and is never written to the file later.
    EXPECT_EQ(LogText(ReadFile(LogPath())).find("after the writer ended"), std::string::npos);
}

TEST_F(DebugLogTest, FileHeldByAnotherProcessSendsTheBatchToTheDebugOutput)
{
    ChildProcess holder({"holdlog", LogPath()});
    ASSERT_TRUE(holder.Started());
    // The helper prints "held" once it has opened the log file and is holding it.
    ASSERT_EQ(holder.ReadLine(10000), "held");

    CDebugLogMgr log(WideLogPath());
    testing::internal::CaptureStderr();
    Log(log, LOG_WARNING, L"x.cpp", 9, L"while held");
    log.Flush();
    std::string debugOutput = testing::internal::GetCapturedStderr();
    EXPECT_NE(debugOutput.find("[WARNING] [P"), std::string::npos);
    EXPECT_NE(debugOutput.find("[x.cpp(9)]: while held"), std::string::npos);

    holder.CloseInput();
    ASSERT_TRUE(holder.Wait(10000));
    Log(log, LOG_INFO, L"x.cpp", 10, L"after release");
    log.Flush();
    std::string text = LogText(ReadFile(LogPath()));
    // A batch sent to stderr while the file was held is not written to the file afterwards.
    EXPECT_EQ(text.find("while held"), std::string::npos);
    EXPECT_NE(text.find("[x.cpp(10)]: after release\r\n\r\n"), std::string::npos);
}

TEST_F(DebugLogTest, DamagedFileIsSetAsideAndANewOneStarted)
{
    WriteFile(LogPath(), "plain text, not UTF-16");
    CDebugLogMgr log(WideLogPath());
    Log(log, LOG_INFO, L"x.cpp", 1, L"fresh start");
    log.Flush();
    EXPECT_NE(LogText(ReadFile(LogPath())).find("fresh start"), std::string::npos);

    std::vector<std::string> aside;
    for (const auto& item : std::filesystem::directory_iterator(dir.Path())) {
        std::string name = item.path().filename().string();
        // The set-aside copy keeps the old name plus a suffix of timestamp digits.
        if (MatchesMask(name, "host.log.####.##.##.##.##.##.###"))
            aside.push_back(item.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), "plain text, not UTF-16");
}

TEST_F(DebugLogTest, EmptyExistingFileIsStartedWithTheMark)
{
    // An existing file of zero bytes is not treated as damaged, so the entry goes into it.
    WriteFile(LogPath(), "");
    CDebugLogMgr log(WideLogPath());
    Log(log, LOG_INFO, L"x.cpp", 1, L"into the empty file");
    log.Flush();
    EXPECT_NE(LogText(ReadFile(LogPath())).find("into the empty file"), std::string::npos);
}

TEST_F(DebugLogTest, MissingFolderIsCreated)
{
    std::string path = dir.File("a/b/host.log");
    CDebugLogMgr log(Utf8ToWide(path.c_str()));
    Log(log, LOG_INFO, L"x.cpp", 1, L"deep");
    log.Flush();
    EXPECT_NE(LogText(ReadFile(path)).find("deep"), std::string::npos);
}

TEST_F(DebugLogTest, LogFileOpenResults)
{
    WriteFile(LogPath(), "\xFF\xFE");
    CLogFile first;
    CLogFile second;
    EXPECT_EQ(first.Open(L"", true, true, false, true), 87u);
    EXPECT_EQ(first.Open(Utf8ToWide(dir.File("missing").c_str()), false, false, false, false), 2u);
    EXPECT_EQ(first.Open(Utf8ToWide(dir.Path().c_str()), true, true, false, false), 4u);
    EXPECT_EQ(first.Open(Utf8ToWide(dir.File("missing").c_str()), true, false, false, false), 2u);  // OPEN_EXISTING
    // None of the failed Open calls leaves the object open.
    EXPECT_FALSE(first.IsOpen());

    ASSERT_EQ(first.Open(WideLogPath(), true, true, false, true), 0u);
    EXPECT_EQ(first.GetPath(), WideLogPath());
    // While `first` holds the file, a second Open fails and `second` records no path.
    EXPECT_EQ(second.Open(WideLogPath(), false, false, false, false), 32u);  // sharing violation
    EXPECT_EQ(second.GetPath(), L"");
    first.Close();
    EXPECT_EQ(first.GetPath(), L"");
    EXPECT_EQ(second.Open(WideLogPath(), false, false, false, false), 0u);
    uint64_t size = 0;
    EXPECT_EQ(second.GetSize(size), 0u);
    // Only the mark written at the start of the test is in the file.
    EXPECT_EQ(size, 2u);
    second.Close();

    // CREATE_ALWAYS empties an existing file and starts it with the mark.
    WriteFile(LogPath(), std::string("\xFF\xFE" "a\0b\0", 6));
    ASSERT_EQ(first.Open(WideLogPath(), true, false, true, true), 0u);
    first.Close();
    // Only the mark remains, so the old contents are gone.
    EXPECT_EQ(ReadFile(LogPath()), "\xFF\xFE");
}

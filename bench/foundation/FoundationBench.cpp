// In-process costs of the foundation, each beside a reference measured in the same run.
#include "foundation/DebugLogMgr.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Deterministic bytes so every run sees the same input: i*131+7 truncated to 8 bits gives 7, 138,
// 13 for i = 0, 1, 2 (269 - 256 = 13).
std::vector<uint8_t> Payload(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// Exact-size growth: one reallocation per append.
void BM_SmartBufferAppend(benchmark::State& state)
{
    // The chunk is built outside the timed loop; each iteration starts from an empty buffer, so at
    // Arg(1024) one iteration moves 64 KiB, matching the bytes-processed formula.
    const auto chunk = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        CSmartBuffer buffer;
        for (int i = 0; i < 64; ++i)
            buffer.Append(chunk.data(), chunk.size());
        benchmark::DoNotOptimize(buffer.GetBuffer());
    }
    state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_SmartBufferAppend)->Arg(16)->Arg(1024);

// Reference: a vector with geometric growth.
void BM_VectorAppendReference(benchmark::State& state)
{
    const auto chunk = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Same loop shape and byte count as the append benchmark above, so the gap between the two
        // measures only the growth policy.
        std::vector<uint8_t> buffer;
        for (int i = 0; i < 64; ++i)
            buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_VectorAppendReference)->Arg(16)->Arg(1024);

void BM_Base64Encode(benchmark::State& state)
{
    const auto data = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64Encode(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 * 1024);

void BM_Base64Decode(benchmark::State& state)
{
    const auto data = Payload(static_cast<size_t>(state.range(0)));
    // The text is encoded once before timing; throughput counts the decoded byte count range(0),
    // not the text length, so it compares directly with encoding.
    const std::wstring text = Base64Encode(data.data(), data.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64Decode(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 * 1024);

// Reference for both: one pass copying the bytes into a wide string.
void BM_WidenReference(benchmark::State& state)
{
    const auto data = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(std::wstring(data.begin(), data.end()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WidenReference)->Arg(64)->Arg(64 * 1024);

void BM_Md5HexOfString(benchmark::State& state)
{
    // Throughput here counts characters, not bytes of wchar_t.
    const std::wstring text(static_cast<size_t>(state.range(0)), L'k');
    for (auto _ : state)
        benchmark::DoNotOptimize(Md5HexOfString(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5HexOfString)->Arg(32)->Arg(4096);

// Reference: the UTF-8 conversion alone, which the digest includes.
void BM_WideToUtf8Reference(benchmark::State& state)
{
    const std::wstring text(static_cast<size_t>(state.range(0)), L'k');
    for (auto _ : state)
        benchmark::DoNotOptimize(WideToUtf8(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WideToUtf8Reference)->Arg(32)->Arg(4096);

// Packs the variadic arguments into a va_list for Log; the level, module, function and line are
// fixed, so every call logs a line from the same source position.
void LogLine(CDebugLogMgr& log, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    log.Log(LOG_INFO, L"Common\\HttpServer", L"CHttpServer::Run", 262, format, args);
    va_end(args);
}

// What a caller pays per line: formatting, one short lock and a wake-up of the writer.
void BM_WriteLogOnCallerThread(benchmark::State& state)
{
    // A per-process folder keeps parallel runs apart; the log object leaves its inner scope before
    // remove_all deletes the folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ivy-bench-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        CDebugLogMgr log((dir / L"bench.log").wstring());
        int i = 0;
        for (auto _ : state)
            LogLine(log, L"request %d from %ls answered %s", ++i, L"127.0.0.1:50123", "200 OK");
        // Flush runs after the timed loop, so its cost is not part of the per-line time.
        log.Flush();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteLogOnCallerThread);

// Reference: formatting the same message alone with vswprintf.
void BM_FormatOnlyReference(benchmark::State& state)
{
    int i = 0;
    // No lock and no writer thread: only formatting into a fixed 512-character buffer, which
    // swprintf will not overrun.
    wchar_t line[512];
    for (auto _ : state) {
        std::swprintf(line, 512, L"request %d from %ls answered %s", ++i, L"127.0.0.1:50123", "200 OK");
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatOnlyReference);

}  // namespace

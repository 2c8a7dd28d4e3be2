// Parse time of a large policy (1000 applications, about 340 KB as UTF-8) through the whole
// parser (LoadFromString + ParsePolicy + ParseNCConfig of the wide text the host receives),
// beside a bare pugixml parse of the same text in the same run:
//   BM_BarePugixmlWide   pugixml alone on the wide text (it converts it itself): the reference
//   BM_BarePugixmlUtf8   pugixml alone on the text's UTF-8 bytes
//   BM_WholePolicyParse  the parser; headerfill:1 gives every tenth application a header line,
//                        which the parser logs (one debug-log line each)
//   BM_PolicyRecordRelease  freeing the parsed record, which happens when a policy is replaced
//
// Instruction counts of one parse, stable on a busy machine:
//   valgrind --tool=callgrind --toggle-collect='*CountedParse*' ./policy_bench --once=whole
//   valgrind --tool=callgrind --toggle-collect='*CountedParse*' ./policy_bench --once=bare-wide
#include "policy/ParseXMLBase.h"
#include "policy/PolicyText.h"
#include "foundation/TextHelpers.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::wstring GeneratePolicy(int applications, bool headerFill)
{
    std::wstring xml =
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><gateway><result errorcode=\"0\"></result><oak_settings>"
        L"<policy_version val=\"3.2\"/><gateway_name val=\"总部网关\"/><gateway_addr url=\"10.1.2.3\">"
        L"<authport port=\"443\"/><proxyport port=\"80\"/></gateway_addr><token val=\"0123456789abcdef\"/>"
        L"</oak_settings><client_settings><update_period>300</update_period><dnsList><dns ip=\"8.8.8.8\"/></dnsList>"
        L"<res_ext_list>doc,pdf,xls</res_ext_list></client_settings><applist>";
    for (int i = 0; i < applications; ++i) {
        std::wstring n = std::to_wstring(i);
        xml += L"<application appname=\"应用" + n + L"\" appflag=\"app" + n + L"\" appdesc=\"resource " + n +
               L"\" protect_type=\"1\" app_type=\"BS\" access_type=\"2\" url=\"/portal/" + n +
               L"\" accessctrl=\"1\" group=\"g" + std::to_wstring(i % 7) +
               L"\" displayOrder=\"" + n + L"\"><appaddress><ip start=\"10.1." + std::to_wstring(i / 250) + L"." +
               std::to_wstring(i % 250 + 1) + L"\" end=\"10.1." + std::to_wstring(i / 250) + L"." +
               std::to_wstring(i % 250 + 1) + L"\"/><tcpports><port start=\"80\" end=\"80\"/>"
               L"<port start=\"443\" end=\"443\"/></tcpports></appaddress>";
        if (headerFill && i % 10 == 0)
            xml += L"<attributes isbase64=\"0\">X-App: " + n + L"</attributes>";
        xml += L"</application>";
    }
    xml += L"</applist><NCProxy><username>bmN1c2Vy</username><password>bmNwYXNz</password><psk/></NCProxy></gateway>";
    return xml;
}

const std::wstring& PolicyText(bool headerFill = false)
{
    static const std::wstring plain = GeneratePolicy(1000, false);
    static const std::wstring withHeaderFill = GeneratePolicy(1000, true);
    return headerFill ? withHeaderFill : plain;
}

const std::string& PolicyUtf8()
{
    static const std::string text = WideToUtf8(PolicyText());
    return text;
}

void SetCounters(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(PolicyUtf8().size()));
    state.counters["kB"] = static_cast<double>(PolicyUtf8().size()) / 1000.0;
}

// One parse of each kind, not inlined, so a profiler (callgrind --toggle-collect) can
// count exactly one of them.
__attribute__((noinline)) int BareParseUtf8(const std::string& text)
{
    pugi::xml_document document;
    pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
    return static_cast<int>(result.status);
}

__attribute__((noinline)) int BareParseWide(const std::wstring& text)
{
    pugi::xml_document document;
    pugi::xml_parse_result result =
        document.load_buffer(text.data(), text.size() * sizeof(wchar_t), pugi::parse_default, pugi::encoding_wchar);
    return static_cast<int>(result.status);
}

// The whole parser as the loader runs it, into a fresh record. Returns the number of
// applications read, or -1 when the policy did not parse.
__attribute__((noinline)) long WholeParse(const std::wstring& text, stGatewayPolicy& policy)
{
    policy.ResetToDefaults();
    policy.strGatewayAddr = L"10.1.2.3";
    policy.strLocalIp = L"192.168.7.9";
    std::wstring error;
    uint32_t result = CParseXMLBase().ParsePolicyText(text, policy, error);
    return result == 0 ? static_cast<long>(policy.mapApp.size()) : -1;
}

// The reference: pugixml alone on the wide text the host holds (pugixml converts it).
void BM_BarePugixmlWide(benchmark::State& state)
{
    const std::wstring& text = PolicyText();
    for (auto _ : state)
        benchmark::DoNotOptimize(BareParseWide(text));
    SetCounters(state);
}
BENCHMARK(BM_BarePugixmlWide)->Unit(benchmark::kMicrosecond);

// pugixml alone on the UTF-8 text.
void BM_BarePugixmlUtf8(benchmark::State& state)
{
    const std::string& text = PolicyUtf8();
    for (auto _ : state)
        benchmark::DoNotOptimize(BareParseUtf8(text));
    SetCounters(state);
}
BENCHMARK(BM_BarePugixmlUtf8)->Unit(benchmark::kMicrosecond);

// The whole parser: LoadFromString, ParsePolicy and ParseNCConfig of the wide text. The
// record is freed outside the timed part (see BM_PolicyRecordRelease).
void BM_WholePolicyParse(benchmark::State& state)
{
    const std::wstring& text = PolicyText(state.range(0) != 0);
    long applications = 0;
    for (auto _ : state) {
        auto policy = std::make_unique<stGatewayPolicy>();
        applications = WholeParse(text, *policy);
        if (applications < 0) {
            state.SkipWithError("the policy did not parse");
            break;
        }
        benchmark::DoNotOptimize(applications);
        state.PauseTiming();
        policy.reset();
        state.ResumeTiming();
    }
    state.counters["apps"] = static_cast<double>(applications);
    SetCounters(state);
}
BENCHMARK(BM_WholePolicyParse)->ArgName("headerfill")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Freeing a parsed record of 1000 applications.
void BM_PolicyRecordRelease(benchmark::State& state)
{
    const std::wstring& text = PolicyText();
    for (auto _ : state) {
        state.PauseTiming();
        auto policy = std::make_unique<stGatewayPolicy>();
        if (WholeParse(text, *policy) < 0) {
            state.SkipWithError("the policy did not parse");
            break;
        }
        state.ResumeTiming();
        policy.reset();
    }
}
BENCHMARK(BM_PolicyRecordRelease)->Unit(benchmark::kMicrosecond);

long ParseOfKind(const char* kind)
{
    if (std::strcmp(kind, "bare") == 0)
        return BareParseUtf8(PolicyUtf8());
    if (std::strcmp(kind, "bare-wide") == 0)
        return BareParseWide(PolicyText());
    if (std::strcmp(kind, "whole") == 0 || std::strcmp(kind, "whole-headerfill") == 0) {
        stGatewayPolicy policy;
        return WholeParse(PolicyText(std::strcmp(kind, "whole-headerfill") == 0), policy);
    }
    return -2;
}

// The second parse of --once: the one to count (callgrind --toggle-collect=*CountedParse*).
__attribute__((noinline)) long CountedParse(const char* kind)
{
    return ParseOfKind(kind);
}

}  // namespace

// "--once=bare|bare-wide|whole|whole-headerfill" parses the text twice that way and does nothing else: a
// warm-up (one-time initialisation, first-touch of memory) and then CountedParse, for
// instruction counts under callgrind. The texts are built before either.
int main(int argc, char** argv)
{
    PolicyText(false);
    PolicyText(true);
    PolicyUtf8();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--once=", 7) != 0)
            continue;
        const char* kind = argv[i] + 7;
        long outcome = ParseOfKind(kind);
        if (outcome >= 0)
            outcome = CountedParse(kind);
        std::printf("%s: %ld\n", kind, outcome);
        return outcome < 0 ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

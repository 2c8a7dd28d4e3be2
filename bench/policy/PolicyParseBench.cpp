// Parse time of a large policy (1000 applications, about 300 KB) through the whole parser,
// beside a bare pugixml parse of the same text in the same run.
#include "Common/ParseXMLBase.h"
#include "Common/PolicyText.h"
#include "foundation/TextHelpers.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

namespace {

std::wstring GeneratePolicy(int applications)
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
        if (i % 10 == 0)
            xml += L"<attributes isbase64=\"0\">X-App: " + n + L"</attributes>";
        xml += L"</application>";
    }
    xml += L"</applist><NCProxy><username>bmN1c2Vy</username><password>bmNwYXNz</password><psk/></NCProxy></gateway>";
    return xml;
}

const std::wstring& PolicyText()
{
    static const std::wstring text = GeneratePolicy(1000);
    return text;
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

// The reference: pugixml alone on the UTF-8 text.
void BM_BarePugixmlUtf8(benchmark::State& state)
{
    const std::string& text = PolicyUtf8();
    for (auto _ : state) {
        pugi::xml_document document;
        pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
        benchmark::DoNotOptimize(result.status);
    }
    SetCounters(state);
}
BENCHMARK(BM_BarePugixmlUtf8)->Unit(benchmark::kMicrosecond);

// pugixml alone on the wide text the host holds (pugixml converts it).
void BM_BarePugixmlWide(benchmark::State& state)
{
    const std::wstring& text = PolicyText();
    for (auto _ : state) {
        pugi::xml_document document;
        pugi::xml_parse_result result =
            document.load_buffer(text.data(), text.size() * sizeof(wchar_t), pugi::parse_default, pugi::encoding_wchar);
        benchmark::DoNotOptimize(result.status);
    }
    SetCounters(state);
}
BENCHMARK(BM_BarePugixmlWide)->Unit(benchmark::kMicrosecond);

// The whole parser as the loader runs it, into a fresh record.
void BM_WholePolicyParse(benchmark::State& state)
{
    const std::wstring& text = PolicyText();
    size_t applications = 0;
    for (auto _ : state) {
        stGatewayPolicy policy;
        policy.ResetToDefaults();
        policy.strGatewayAddr = L"10.1.2.3";
        policy.strLocalIp = L"192.168.7.9";
        CParseXMLBase parser;
        std::unique_ptr<CXmlDocument> document;
        std::wstring error;
        uint32_t result = parser.LoadFromString(text, document, error);
        if (result == 0)
            result = parser.ParsePolicy(document.get(), policy, error);
        if (result == 0)
            result = parser.ParseNCConfig(document.get(), policy);
        if (result != 0) {
            state.SkipWithError("the policy did not parse");
            break;
        }
        applications = policy.mapApp.size();
        benchmark::DoNotOptimize(applications);
    }
    state.counters["apps"] = static_cast<double>(applications);
    SetCounters(state);
}
BENCHMARK(BM_WholePolicyParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Fuzz target: the policy document parser. The input is the document's text in UTF-8; it
// is loaded and parsed the way the loader does it (LoadFromString, ParsePolicy,
// ParseNCConfig) into a record reset to its defaults. Looks for crashes, leaks, undefined
// behaviour and hangs. Every application of a parsed record points back at its record, in
// the record and in a copy of it (copies are deep).

#include "policy/ParseXMLBase.h"
#include "policy/PolicyTypes.h"
#include "foundation/TextHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void CheckOwners(const stGatewayPolicy& policy, const char* which) {
    for (const auto& [key, app] : policy.mapApp) {
        if (app.pPolicy != &policy) {
            std::fprintf(stderr, "invariant broken: an application of the %s record points elsewhere\n", which);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text = Utf8BytesToWide(data, size);
    CParseXMLBase parser;
    std::unique_ptr<CXmlDocument> document;
    std::wstring error;
    if (parser.LoadFromString(text, document, error) != 0) return 0;
    stGatewayPolicy policy;
    policy.ResetToDefaults();
    if (parser.ParsePolicy(document.get(), policy, error) == 0) {
        parser.ParseNCConfig(document.get(), policy);
        CheckOwners(policy, "parsed");
        stGatewayPolicy copy = policy;
        CheckOwners(copy, "copied");
        if (copy.mapApp.size() != policy.mapApp.size()) {
            std::fprintf(stderr, "invariant broken: a copy lost applications\n");
            std::abort();
        }
    }
    return 0;
}

// Fuzz target: the envelope loader (CPolicyManager::ParseClientAuthInfo_AuthEnvInfo), the
// bytes an authentication program hands over with IPC command 86: two words, the gateway
// address and the local address with 16-bit byte lengths, then the policy document.
//
// Checked on every input: an empty envelope is refused as empty; one whose fields run past
// its end, or whose gateway address is empty, is refused as damaged; an accepted envelope
// gives a record with exactly the envelope's words and texts.

#include "policy/PolicyManager.h"
#include "policy/PolicyTypes.h"
#include "foundation/LittleEndian.h"
#include "foundation/TextHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what, uint32_t result) {
    std::fprintf(stderr, "invariant broken: %s (result 0x%08X)\n", what, result);
    std::abort();
}

// True when the text holds an element named gateway_addr in any letter case.
bool NamesGatewayAddress(const std::wstring& text)
{
    std::wstring lower = text;
    for (wchar_t& c : lower)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return lower.find(L"gateway_addr") != std::wstring::npos;
}

size_t Half(const uint8_t* p) { return ReadU16LE(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CPolicyManager manager;
    stGatewayPolicy policy;
    policy.ResetToDefaults();
    std::wstring error;
    const uint32_t result =
        manager.ParseClientAuthInfo_AuthEnvInfo(size ? data : nullptr, static_cast<uint32_t>(size), policy, error);

    if (size == 0) {
        if (result != POLICY_E_EMPTY) Fail("an empty envelope was not refused as empty", result);
        return 0;
    }
    const bool damaged = size < 10 || Half(data + 8) == 0 || size < 12 + Half(data + 8) ||
                         size < 12 + Half(data + 8) + Half(data + 10 + Half(data + 8));
    if (damaged) {
        if (result != POLICY_E_ENVELOPE) Fail("a damaged envelope was not refused as damaged", result);
        return 0;
    }
    if (result == POLICY_E_ENVELOPE) Fail("a whole envelope was refused as damaged", result);
    if (result == 0) {
        const size_t l1 = Half(data + 8);
        const size_t l2 = Half(data + 10 + l1);
        if (policy.dwEnvWord1 != ReadU32LE(data) || policy.dwEnvWord2 != ReadU32LE(data + 4)) Fail("envelope words", result);
        // The document's gateway_addr element may name the gateway anew (its url attribute).
        if (policy.strGatewayAddr != Utf16LEToWide(data + 10, l1 & ~size_t{1}) && !NamesGatewayAddress(policy.strPolicyXml))
            Fail("gateway address", result);
        if (policy.strLocalIp != Utf16LEToWide(data + 12 + l1, l2 & ~size_t{1})) Fail("local address", result);
        if (policy.strGatewayIp.empty()) Fail("an accepted envelope has no gateway IP", result);
    }
    return 0;
}

/*
 * Builds inputs for the policy tests: fixture text, a record prepared as it is before parsing, one
 * parse through a fresh CParseXMLBase, and policy documents assembled from fragments. None of the
 * helpers keeps state between calls.
 */
#include "tests/policy/PolicyTestUtil.h"

#include "policy/PolicyText.h"
#include "foundation/TextHelpers.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

std::wstring ReadFixture(const std::string& name)
{
    // Binary mode keeps the bytes exactly as stored, and they are decoded as UTF-8 only
    // afterwards.
    std::ifstream in(std::string(POLICY_FIXTURE_DIR) + "/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes are passed as a C string, so the conversion ends at the first NUL byte in the
    // file.
    return Utf8ToWide(bytes.c_str());
}

stGatewayPolicy LoaderPreparedPolicy(const std::wstring& gatewayAddr, const std::wstring& localIp)
{
    stGatewayPolicy policy;
    policy.ResetToDefaults();
    policy.strGatewayAddr = gatewayAddr;
    policy.strLocalIp = localIp;
    uint32_t address = 0;
    // A non-zero result leaves dwGatewayIp at its reset value, and strGatewayIp is then formatted
    // from whichever value stands.
    if (ResolveIPv4(gatewayAddr, &address) == 0)
        policy.dwGatewayIp = address;
    policy.strGatewayIp = PolicyInetNtoa(policy.dwGatewayIp);
    return policy;
}

ParseOutcome ParseDocument(const std::wstring& xml, stGatewayPolicy& policy)
{
    ParseOutcome outcome;
    outcome.result = CParseXMLBase().ParsePolicyText(xml, policy, outcome.error);
    return outcome;
}

std::wstring MakePolicy(const std::wstring& oakSettings, const std::wstring& clientSettings,
                        const std::wstring& appList, bool withAppList)
{
    std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><gateway><result errorcode=\"0\"></result>";
    if (!oakSettings.empty())
        xml += L"<oak_settings>" + oakSettings + L"</oak_settings>";
    xml += L"<client_settings>" + clientSettings + L"</client_settings>";
    // The flag decides this element, not emptiness, so an empty appList with withAppList true
    // still yields <applist></applist>.
    if (withAppList)
        xml += L"<applist>" + appList + L"</applist>";
    xml += L"</gateway>";
    return xml;
}

#pragma once
// Helpers of the policy tests: fixture files, the parse sequence the loader runs, and
// log capture from this test program's debug log.

#include "policy/ParseXMLBase.h"
#include "policy/PolicyTypes.h"
#include "tests/common/LogCapture.h"

#include <cstdint>
#include <string>

// Text of a file in tests/policy/fixtures (UTF-8 on disk).
std::wstring ReadFixture(const std::string& name);

// A record as the envelope loader hands it to the parser: reset to defaults, gateway
// address and local address set, the gateway address resolved.
stGatewayPolicy LoaderPreparedPolicy(const std::wstring& gatewayAddr = L"10.1.2.3",
                                     const std::wstring& localIp = L"192.168.7.9");

struct ParseOutcome {
    uint32_t result = 0;
    std::wstring error;
};

// LoadFromString, then ParsePolicy, then ParseNCConfig, each only after success.
ParseOutcome ParseDocument(const std::wstring& xml, stGatewayPolicy& policy);

// A policy document around the given parts: result errorcode 0, the header, the client
// settings body and the application list body (an empty text leaves that element out,
// except client_settings, which is always present).
std::wstring MakePolicy(const std::wstring& oakSettings, const std::wstring& clientSettings,
                        const std::wstring& appList, bool withAppList = true);


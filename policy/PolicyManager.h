#pragma once
// The policy loader: decodes an authentication envelope into a policy record, resolves the
// gateway address and runs the policy document parser over the carried text.
//
// The envelope is read by DecodeAuthEnvelope (policy/AuthEnvelope.h).

#include "policy/PolicyTypes.h"

#include <cstdint>
#include <string>

inline constexpr uint32_t POLICY_E_EMPTY = 0xDA000002;
inline constexpr uint32_t POLICY_E_NO_INSTALL_DIR = 0xDA00000B;
inline constexpr uint32_t POLICY_E_EMPTY_KEY = 0xDA000011;
inline constexpr uint32_t POLICY_E_NO_LOCAL_IP = 0xDA000012;
inline constexpr uint32_t POLICY_E_ENVELOPE = 0xDA000019;
// The gateway's stored policy belongs to another account.
inline constexpr uint32_t POLICY_E_FOREIGN_OWNER = 0xDA00001A;

class CPolicyManager {
public:
    CPolicyManager();
    virtual ~CPolicyManager() = default;

    // Fills `policy` from the envelope. 0, or the code of the first failure (the record is
    // then partly filled and should be discarded); `error` holds its message.
    uint32_t ParseClientAuthInfo_AuthEnvInfo(const uint8_t* envelope, uint32_t length, stGatewayPolicy& policy,
                                             std::wstring& error);

    // <public profile>/OAK/RIZOD. Always 0.
    static uint32_t GetConfigDir(std::wstring& folder);
    // <Program Files>/OAK/RIZOD; 0xDA00000B when Program Files cannot be named.
    static uint32_t GetInstallDir(std::wstring& folder);

    std::wstring strInstallDir;
    std::wstring strConfigDir;
};

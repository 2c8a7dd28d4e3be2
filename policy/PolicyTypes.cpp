/*
 * Gives the policy record value semantics while keeping each application's pPolicy pointing at the
 * record whose mapApp holds it. Copy and move go through the field base, then AdoptApplicationsOf
 * repoints the entries that still name the source.
 */
#include "policy/PolicyTypes.h"

stGatewayPolicy::stGatewayPolicy(const stGatewayPolicy& other) : stGatewayPolicyFields(other)
{
    AdoptApplicationsOf(&other);
}

stGatewayPolicy& stGatewayPolicy::operator=(const stGatewayPolicy& other)
{
    if (this != &other) {
        stGatewayPolicyFields::operator=(other);
        AdoptApplicationsOf(&other);
    }
    return *this;
}

stGatewayPolicy::stGatewayPolicy(stGatewayPolicy&& other) noexcept
    : stGatewayPolicyFields(std::move(other))
{
    // After the move, the map's entries still name `other`, the moved-from record, so they are
    // repointed to this one.
    AdoptApplicationsOf(&other);
}

stGatewayPolicy& stGatewayPolicy::operator=(stGatewayPolicy&& other) noexcept
{
    if (this != &other) {
        stGatewayPolicyFields::operator=(std::move(other));
        AdoptApplicationsOf(&other);
    }
    return *this;
}

void stGatewayPolicy::AdoptApplicationsOf(const stGatewayPolicy* source)
{
    for (auto& entry : mapApp) {
        if (entry.second.pPolicy == source)
            entry.second.pPolicy = this;
    }
}

void stGatewayPolicy::ResetToDefaults()
{
    // Assigning a fresh field set also empties mapApp, so no application is left pointing at this
    // record.
    static_cast<stGatewayPolicyFields&>(*this) = stGatewayPolicyFields{};
    wAuthPort = 443;
    wProxyPort = 80;
    wTransProxyPort = 10086;
    clientSettings.bySingleCertAutoLogon = 1;
    transparentProxy.nReserved1 = -1;
    transparentProxy.nReserved2 = -1;
    nEnvReserved = -1;
}

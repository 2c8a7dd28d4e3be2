// Lifecycle of the policy record: created, reset to defaults, deep-copied.
#include "policy/PolicyTypes.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>

namespace {

// A constructed record and a reset one differ. Construction leaves ports and flags at zero, while
// ResetToDefaults sets non-zero defaults (443, 80, 10086, 1, and -1 for the reserved fields) and
// empties the strings, vectors and map filled before it.
TEST(PolicyRecord, CreatedAndResetValues)
{
    stGatewayPolicy policy;
    EXPECT_EQ(policy.wAuthPort, 0);
    EXPECT_EQ(policy.clientSettings.bySingleCertAutoLogon, 0);
    policy.strToken = L"t";
    policy.byAuthMode = 2;
    policy.clientSettings.nUpdatePeriod = 5;
    policy.clientSettings.vecGwDns.push_back(L"8.8.8.8");
    policy.mapApp[L"K"].strAppFlag = L"f";
    policy.ResetToDefaults();
    EXPECT_TRUE(policy.strToken.empty());
    EXPECT_EQ(policy.byAuthMode, 0);
    EXPECT_EQ(policy.wAuthPort, 443);
    EXPECT_EQ(policy.wProxyPort, 80);
    EXPECT_EQ(policy.wTransProxyPort, 10086);
    EXPECT_EQ(policy.clientSettings.bySingleCertAutoLogon, 1);
    EXPECT_EQ(policy.clientSettings.nUpdatePeriod, 0);
    EXPECT_TRUE(policy.clientSettings.vecGwDns.empty());
    EXPECT_TRUE(policy.mapApp.empty());
    EXPECT_EQ(policy.transparentProxy.nReserved1, -1);
    EXPECT_EQ(policy.transparentProxy.nReserved2, -1);
    EXPECT_EQ(policy.nEnvReserved, -1);
    EXPECT_EQ(policy.transparentProxy.nHighSpeed, 0);
}

TEST(PolicyRecord, CopyIsDeepAndApplicationsFollowTheirRecord)
{
    // The original is held by unique_ptr so it can be destroyed while the copies live on, which
    // exposes any copy that still points into it.
    auto original = std::make_unique<stGatewayPolicy>();
    original->strGatewayAddr = L"gw";
    original->clientSettings.vecKeyId.push_back({L"k", L"p", L"d", L"l", L"c"});
    original->vecBalanceGateway.push_back({});
    original->ncProxy.strNcPsk = L"449954";
    stAppInfo app;
    app.strAppFlag = L"oa";
    app.mapIpRange.emplace(L"a", L"b");
    // The application points back at its own record, and each copy must re-aim this pointer at
    // itself.
    app.pPolicy = original.get();
    original->mapApp.emplace(L"K", app);

    stGatewayPolicy copy(*original);
    stGatewayPolicy assigned;
    assigned = *original;
    // The move takes a separate copy, so the original keeps its contents for the mutation below.
    stGatewayPolicy temporary(*original);
    stGatewayPolicy moved(std::move(temporary));
    original->mapApp.at(L"K").mapIpRange.clear();
    original->clientSettings.vecKeyId.clear();
    original.reset();  // the copies must not refer to it

    for (const stGatewayPolicy* p : std::initializer_list<const stGatewayPolicy*>{&copy, &assigned, &moved}) {
        EXPECT_EQ(p->strGatewayAddr, L"gw");
        ASSERT_EQ(p->clientSettings.vecKeyId.size(), 1u);
        EXPECT_EQ(p->clientSettings.vecKeyId[0].strDllName, L"d");
        EXPECT_EQ(p->vecBalanceGateway.size(), 1u);
        EXPECT_EQ(p->ncProxy.strNcPsk, L"449954");
        const stAppInfo& a = p->mapApp.at(L"K");
        EXPECT_EQ(a.mapIpRange.size(), 1u);
        // The back pointer must equal the checked record's own address, for the copy, the
        // assignment and the move alike.
        EXPECT_EQ(a.pPolicy, p);
    }
}

}  // namespace

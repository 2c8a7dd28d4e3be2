// The gateway balance response inside the header.
#include "tests/policy/PolicyTestUtil.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Tests how the policy parser fills the balance fields of stGatewayPolicy from a
// client_balance_response block placed as the first part of a document built by MakePolicy.
// ParseBalance wraps each fragment, parses it into a loader-prepared record and returns the record
// to the case's check. An empty fragment is replaced by a lone token element, so that document has
// no balance block at all. The table cases cover the exact errorcode rule, merging of the gateway
// list by exact address, the case-sensitive online flag and how numbers are read. FullFixture
// checks the same fields against full.xml.
stGatewayPolicy ParseBalance(const std::wstring& response)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    // An empty response puts a token element where the balance block would go, so the "no
    // response" case parses a document that has no client_balance_response.
    std::wstring oak = response.empty() ? L"<token val=\"t\"/>" : L"<client_balance_response>" + response +
                                                                     L"</client_balance_response>";
    // EXPECT rather than ASSERT: a failed parse is reported, but the record is still returned, so
    // the case's own check runs and shows what was left.
    EXPECT_EQ(ParseDocument(MakePolicy(oak, L"", L""), policy).result, 0u);
    return policy;
}

TEST(BalanceResponse, FullFixture)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ASSERT_EQ(ParseDocument(ReadFixture("full.xml"), policy).result, 0u);
    EXPECT_EQ(policy.strBalanceVersion, L"1.0");
    EXPECT_EQ(policy.bBalanceEnabled, 1);
    EXPECT_EQ(policy.bBalanceFailed, 0);
    EXPECT_TRUE(policy.strBalanceResult.empty());
    EXPECT_EQ(policy.strBalanceName, L"group-a");
    // ASSERT, so the indexed reads below never run past a shorter list.
    ASSERT_EQ(policy.vecBalanceGateway.size(), 2u);
    const stBalanceGateway& first = policy.vecBalanceGateway[0];
    EXPECT_EQ(first.strIp, L"10.0.0.1");
    EXPECT_EQ(first.bOnline, 1);
    EXPECT_EQ(first.nCpuPercent, 37);
    EXPECT_EQ(first.nMemoryPercent, 61);
    EXPECT_EQ(first.nAuthUsers, 12);
    EXPECT_EQ(first.nConnections, 340);
    EXPECT_EQ(first.dwReserved1, 0u);
    EXPECT_EQ(policy.vecBalanceGateway[1].strIp, L"10.0.0.2");
    EXPECT_EQ(policy.vecBalanceGateway[1].bOnline, 0);
}

TEST(BalanceResponse, Cases)
{
    // Each case pairs a balance fragment with a check on the parsed record, and the name feeds
    // SCOPED_TRACE so a failure names its case.
    struct Case {
        const char* name;
        std::wstring response;
        std::function<void(const stGatewayPolicy&)> check;
    } cases[] = {
        {"errorcode 0", L"<result errorcode=\"0\">fine</result>",
         [](const stGatewayPolicy& p) {
             EXPECT_EQ(p.bBalanceEnabled, 1);
             EXPECT_EQ(p.bBalanceFailed, 0);
             EXPECT_TRUE(p.strBalanceResult.empty());
         }},
        {"errorcode 00 is an error", L"<result errorcode=\"00\">balance refused</result>",
         [](const stGatewayPolicy& p) {
             // Only the exact text "0" counts as success: "00" disables balance, sets the failed
             // flag and keeps the element text as the message.
             EXPECT_EQ(p.bBalanceEnabled, 0);
             EXPECT_EQ(p.bBalanceFailed, 1);
             EXPECT_EQ(p.strBalanceResult, L"balance refused");
         }},
        {"errorcode with a blank is an error", L"<RESULT ERRORCODE=\"0 \">x</RESULT>",
         [](const stGatewayPolicy& p) {
             // A trailing blank also fails the exact match, while the upper-case element and
             // attribute names are still found.
             EXPECT_EQ(p.bBalanceFailed, 1);
             EXPECT_EQ(p.strBalanceResult, L"x");
         }},
        {"result without errorcode", L"<result>x</result>",
         [](const stGatewayPolicy& p) {
             // With no errorcode attribute, neither flag is set: a missing code is treated as
             // neither success nor failure.
             EXPECT_EQ(p.bBalanceEnabled, 0);
             EXPECT_EQ(p.bBalanceFailed, 0);
         }},
        {"duplicate member address: the later replaces and moves to the end",
         L"<gateway_list><gateway ip=\"a\"><online>true</online></gateway><gateway ip=\"b\"/>"
         L"<gateway ip=\"a\"><online>false</online></gateway></gateway_list>",
         [](const stGatewayPolicy& p) {
             // Three entries carry two distinct addresses: the second "a" removes the first one
             // and is appended after "b". The order becomes b, a, with the later online value of
             // false.
             ASSERT_EQ(p.vecBalanceGateway.size(), 2u);
             EXPECT_EQ(p.vecBalanceGateway[0].strIp, L"b");
             EXPECT_EQ(p.vecBalanceGateway[1].strIp, L"a");
             EXPECT_EQ(p.vecBalanceGateway[1].bOnline, 0);
         }},
        {"addresses compared with case", L"<gateway_list><gateway ip=\"gw\"/><gateway ip=\"GW\"/></gateway_list>",
         [](const stGatewayPolicy& p) { EXPECT_EQ(p.vecBalanceGateway.size(), 2u); }},
        {"online TRUE is not true", L"<gateway_list><gateway ip=\"a\"><online>TRUE</online></gateway></gateway_list>",
         [](const stGatewayPolicy& p) { EXPECT_EQ(p.vecBalanceGateway.at(0).bOnline, 0); }},
        {"lists accumulate", L"<gateway_list><gateway ip=\"a\"/></gateway_list><gateway_list><gateway ip=\"b\"/></gateway_list>",
         [](const stGatewayPolicy& p) { EXPECT_EQ(p.vecBalanceGateway.size(), 2u); }},
        {"numbers", L"<gateway_list><gateway ip=\"a\"><cpu_percent>37.5</cpu_percent><Memory_Percent> -3</Memory_Percent>"
                    L"<auth_users>x</auth_users></gateway></gateway_list>",
         [](const stGatewayPolicy& p) {
             // Each number is read as a leading integer: 37.5 stops at the dot, the blank before
             // -3 is skipped and the sign is kept, and "x" with no digits gives 0.
             EXPECT_EQ(p.vecBalanceGateway.at(0).nCpuPercent, 37);
             EXPECT_EQ(p.vecBalanceGateway.at(0).nMemoryPercent, -3);
             EXPECT_EQ(p.vecBalanceGateway.at(0).nAuthUsers, 0);
         }},
        {"no response", L"",
         [](const stGatewayPolicy& p) {
             // Without a balance block, enabled stays 0 and both the gateway list and the group
             // name stay empty.
             EXPECT_EQ(p.bBalanceEnabled, 0);
             EXPECT_TRUE(p.vecBalanceGateway.empty());
             EXPECT_TRUE(p.strBalanceName.empty());
         }},
    };
    // Each case parses a fresh record, so no state carries from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(ParseBalance(c.response));
    }
}

}  // namespace

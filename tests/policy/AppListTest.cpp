// The application list: attributes, addresses and ports, header fill, keys and URLs.
#include "tests/policy/PolicyTestUtil.h"

#include "policy/PolicyText.h"
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Parses a document whose applist holds the given applications.
stGatewayPolicy ParseApps(const std::wstring& apps, const std::wstring& gatewayAddr = L"",
                          const std::wstring& localIp = L"192.168.7.9")
{
    stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3", localIp);
    if (!gatewayAddr.empty())
        policy.strGatewayAddr = gatewayAddr;  // as the envelope named it, without a lookup here
    ParseOutcome outcome = ParseDocument(MakePolicy(L"", L"", apps), policy);
    // The outcome's error text is wide, so it is converted to UTF-8 for the failure message.
    EXPECT_EQ(outcome.result, 0u) << WideToUtf8(outcome.error);
    return policy;
}

const stAppInfo& OnlyApp(const stGatewayPolicy& policy)
{
    // The static empty record gives the caller something to read when the map is empty. The size
    // check has already reported that failure.
    static const stAppInfo none;
    EXPECT_EQ(policy.mapApp.size(), 1u);
    return policy.mapApp.empty() ? none : policy.mapApp.begin()->second;
}

std::vector<std::pair<std::wstring, std::wstring>> Ranges(const stAppInfo& app)
{
    // The pairs are copied in the map's own order, so tests compare both the ranges and the order
    // they are kept in.
    return {app.mapIpRange.begin(), app.mapIpRange.end()};
}

TEST(AppList, MissingApplistIsValid)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    // With the last argument false the document has no applist, and parsing still succeeds with
    // result 0.
    ParseOutcome outcome = ParseDocument(MakePolicy(L"", L"", L"", false), policy);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_TRUE(policy.mapApp.empty());
}

TEST(AppList, KeyIsMd5OfGatewayIpAndFlagAndTheFirstApplicationWins)
{
    // The two "oa" entries share one key, so only the first one's name survives. The upper-case
    // APPLICATION tag still counts, and the <other> element adds nothing.
    stGatewayPolicy policy = ParseApps(L"<application appflag=\"oa\" appname=\"first\"/>"
                                       L"<application appflag=\"oa\" appname=\"second\"/>"
                                       L"<APPLICATION appflag=\"mail\" appname=\"third\"/>"
                                       L"<other appflag=\"x\"/>");
    ASSERT_EQ(policy.mapApp.size(), 2u);
    ASSERT_TRUE(policy.mapApp.count(L"E590E89E76365958F63D3AA2A31AB713"));
    ASSERT_TRUE(policy.mapApp.count(L"DD9A017B7D829BE37E0DF693D2084009"));
    const stAppInfo& oa = policy.mapApp.at(L"E590E89E76365958F63D3AA2A31AB713");
    EXPECT_EQ(oa.strAppName, L"first");
    EXPECT_EQ(oa.bValid, 1);
    EXPECT_EQ(oa.pPolicy, &policy);
    EXPECT_EQ(oa.dwLocalIp, PolicyInetAddr(L"192.168.7.9"));
}

TEST(AppList, ApplicationAttributes)
{
    stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3");
    ParseOutcome outcome = ParseDocument(ReadFixture("full.xml"), policy);
    ASSERT_EQ(outcome.result, 0u);
    const stAppInfo& oa = policy.mapApp.at(Md5HexOfString(policy.strGatewayIp + L"oa"));
    EXPECT_EQ(oa.strAppName, L"办公系统");
    EXPECT_EQ(oa.strAppDesc, L"office");
    EXPECT_EQ(oa.byProtectType, 1);
    EXPECT_EQ(oa.byDeploymentType, 2);
    EXPECT_EQ(oa.byAccessType, 2);
    EXPECT_EQ(oa.byAppType, 1);  // access type 2 after app_type CS
    EXPECT_EQ(oa.byProtocolType, 6);
    EXPECT_EQ(oa.byTransMode, 1);
    EXPECT_EQ(oa.bIpHide, 1);
    EXPECT_EQ(oa.byRoleReplace, 1);
    EXPECT_EQ(oa.byAccessCtrl, 1);
    EXPECT_EQ(oa.byOpenFlag, 1);
    EXPECT_EQ(oa.byHideFlag, 0);
    EXPECT_EQ(oa.byResourceAc, 1);
    EXPECT_EQ(oa.strBindType, L"mac");
    EXPECT_EQ(oa.strAppId, L"app-7");
    EXPECT_EQ(oa.strGroup, L"财务");
    EXPECT_EQ(oa.byCommunicateType, 2);
    // The display order is kept in 16 signed bits, so 70000 wraps to 70000 - 65536 = 4464.
    EXPECT_EQ(oa.wDisplayOrder, static_cast<int16_t>(70000 - 65536));
    EXPECT_EQ(oa.nIsDomain, 1);
    EXPECT_EQ(oa.dwRealIp, PolicyInetAddr(L"10.9.8.7"));
    EXPECT_EQ(oa.bDnsParse, 0);
    EXPECT_EQ(oa.strHostName, L"oa-host");
    EXPECT_EQ(oa.byAddrKind, 3);
    EXPECT_EQ(oa.strDomain, L"oa.corp.example");
    EXPECT_EQ(oa.strRootCert, L"ROOTCERT");
    EXPECT_EQ(oa.strStationCert, L"SITECERT");
    EXPECT_EQ(oa.strStationCertPassword, L"pw");
    // Each header from the fixture ends in CR LF, including the last one.
    EXPECT_EQ(oa.strHeaderFill, "X-User: alice\r\nX-Role: admin\r\n");
    EXPECT_EQ(oa.bHasHeaderFill, 1);
    EXPECT_EQ(oa.byProtocolMask, 3);
    // The gateway address came from gateway_addr: localhost.
    EXPECT_EQ(oa.strUrl, L"https://localhost/oa/index?a=1&b=2");
    const stAppInfo& mail = policy.mapApp.at(Md5HexOfString(policy.strGatewayIp + L"mail"));
    EXPECT_EQ(mail.strUrl, L"http://localhost:8080/owa");
    EXPECT_EQ(mail.byAddrKind, 1);
    EXPECT_EQ(mail.strGroup, L"default");
    // The mail application differs from oa in URL form, address kind, group and DNS flag. This
    // shows the defaults apply per application and do not carry over from oa.
    EXPECT_EQ(mail.bDnsParse, 1);
}

TEST(AppList, AttributeConversionCases)
{
    struct Case {
        const char* name;
        std::wstring attributes;
        std::function<void(const stAppInfo&)> check;
    } cases[] = {
        {"app_type bs", L"app_type=\"bs\"", [](const stAppInfo& a) { EXPECT_EQ(a.byAppType, 1); }},
        {"app_type Cs", L"app_type=\"Cs\"", [](const stAppInfo& a) { EXPECT_EQ(a.byAppType, 2); }},
        {"app_type other keeps", L"app_type=\"CS\" app_type=\"XS\"", [](const stAppInfo& a) { EXPECT_EQ(a.byAppType, 2); }},
        {"iphide other than true", L"iphide=\"1\"", [](const stAppInfo& a) { EXPECT_EQ(a.bIpHide, 0); }},
        {"empty plugin_name keeps", L"plugin_name=\"p\" plugin_name=\"\"",
         [](const stAppInfo& a) { EXPECT_EQ(a.strPluginName, L"p"); }},
        {"empty group keeps default", L"group=\"\"", [](const stAppInfo& a) { EXPECT_EQ(a.strGroup, L"default"); }},
        {"names are case-insensitive", L"APPNAME=\"n\" Protect_Type=\"300\" DISPLAYORDER=\"-2\"",
         [](const stAppInfo& a) {
             EXPECT_EQ(a.strAppName, L"n");
             // protect_type is kept in a byte, so 300 becomes 300 % 256 = 44.
             EXPECT_EQ(a.byProtectType, 300 % 256);
             EXPECT_EQ(a.wDisplayOrder, -2);
         }},
        {"conn_timeout ignored, unknown skipped", L"conn_timeout=\"30\" bogus=\"1\" appdesc=\"d\"",
         [](const stAppInfo& a) { EXPECT_EQ(a.strAppDesc, L"d"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from appflag f and protect_type 1, then appends its attributes.
        // Attributes are applied in order, so a later repeat can override an earlier one.
        stGatewayPolicy policy = ParseApps(L"<application appflag=\"f\" protect_type=\"1\" " + c.attributes + L"/>");
        c.check(OnlyApp(policy));
    }
}

TEST(AppList, IpRanges)
{
    struct Case {
        const char* name;
        std::wstring address;
        std::vector<std::pair<std::wstring, std::wstring>> ranges;
    } cases[] = {
        {"same range twice", L"<ip start=\"10.0.0.1\" end=\"10.0.0.9\"/><ip start=\"10.0.0.1\" end=\"10.0.0.9\"/>",
         {{L"10.0.0.1", L"10.0.0.9"}}},
        {"same start, other end", L"<ip start=\"10.0.0.1\" end=\"10.0.0.9\"/><ip start=\"10.0.0.1\" end=\"10.0.0.20\"/>",
         {{L"10.0.0.1", L"10.0.0.9"}, {L"10.0.0.1", L"10.0.0.20"}}},
        {"ends compared without case", L"<ip start=\"a.example\" end=\"A.EXAMPLE\"/><ip start=\"a.example\" end=\"a.example\"/>",
         {{L"a.example", L"A.EXAMPLE"}}},
        {"only the first entry is compared",
         L"<ip start=\"s\" end=\"1\"/><ip start=\"s\" end=\"2\"/><ip start=\"s\" end=\"2\"/>",
         {{L"s", L"1"}, {L"s", L"2"}, {L"s", L"2"}}},
        {"end before start uses the start seen so far", L"<ip end=\"e1\" start=\"s1\"/>", {{L"", L"e1"}}},
        {"several ranges in one element", L"<ip start=\"1.1.1.1\" end=\"1.1.1.2\" start=\"2.2.2.2\" end=\"2.2.2.3\"/>",
         {{L"1.1.1.1", L"1.1.1.2"}, {L"2.2.2.2", L"2.2.2.3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stGatewayPolicy policy =
            ParseApps(L"<application appflag=\"f\" protect_type=\"1\"><appaddress>" + c.address + L"</appaddress></application>");
        // Ranges are keyed by start and can repeat. A new range is dropped only if the first range
        // stored under its start has the same end. This is why the later s/2 pairs both survive.
        EXPECT_EQ(Ranges(OnlyApp(policy)), c.ranges);
    }
}

// Only the first range in key order decides the kind: 1 for an IPv4 literal, 3 for a host name
// (whose start is copied to strDomain), 0 when there are no ranges.
TEST(AppList, AddressKindFromTheFirstRangeInKeyOrder)
{
    struct Case {
        const char* name;
        std::wstring application;
        uint8_t kind;
        const wchar_t* domain;
        uint8_t accessType;
    } cases[] = {
        {"host name", L"protect_type=\"1\"><appaddress><ip start=\"oa.corp\" end=\"oa.corp\"/>", 3, L"oa.corp", 0},
        {"IPv4 literal", L"protect_type=\"1\"><appaddress><ip start=\"10.0.0.1\" end=\"10.0.0.5\"/>", 1, L"", 0},
        {"literal sorts first", L"protect_type=\"1\"><appaddress><ip start=\"b.host\" end=\"b\"/><ip start=\"10.0.0.1\" end=\"x\"/>",
         1, L"", 0},
        {"0.0.0.0 counts as a name", L"protect_type=\"1\"><appaddress><ip start=\"0.0.0.0\" end=\"1.0.0.0\"/>", 3, L"0.0.0.0", 0},
        {"no ranges", L"protect_type=\"1\"><appaddress>", 0, L"", 0},
        {"not protected", L"protect_type=\"0\" access_type=\"2\" deployment_type=\"5\"><appaddress><ip start=\"h\" end=\"h\"/>",
         1, L"", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's text finishes the opening tag itself, and the shared suffix closes
        // appaddress and application.
        stGatewayPolicy policy =
            ParseApps(L"<application appflag=\"f\" " + c.application + L"</appaddress></application>", L"gw");
        const stAppInfo& app = OnlyApp(policy);
        EXPECT_EQ(app.byAddrKind, c.kind);
        EXPECT_EQ(app.strDomain, c.domain);
        EXPECT_EQ(app.byAccessType, c.accessType);
        // An unprotected application gets deployment type 1, access type 1 and no URL, whatever
        // its attributes say.
        if (std::string(c.name) == "not protected") {
            EXPECT_EQ(app.byDeploymentType, 1);
            EXPECT_TRUE(app.strUrl.empty());
        }
    }
}

TEST(AppList, UrlShapes)
{
    struct Case {
        const char* name;
        std::wstring attributes;
        const wchar_t* gatewayAddr;
        const wchar_t* url;
    } cases[] = {
        {"leading slash", L"access_type=\"2\" url=\"/index\"", L"gw", L"https://gw/oa/index"},
        {"no leading slash", L"access_type=\"2\" url=\"index\"", L"gw", L"https://gw/oa/index"},
        {"no url", L"access_type=\"2\"", L"gw", L"https://gw/oa"},
        {"alias first", L"access_type=\"2\" alias=\"portal\" url=\"/x\"", L"gw", L"https://gw/portal/x"},
        {"access type 1 keeps the url", L"access_type=\"1\" url=\"http://a/b\"", L"gw", L"http://a/b"},
        {"127.0.0.1 replaced by the host name", L"url=\"http://127.0.0.1:8080/p?h=127.0.0.1\"", L"gw.example",
         L"http://gw.example:8080/p?h=gw.example"},
        {"127.0.0.1 replaced before the https form", L"access_type=\"2\" url=\"127.0.0.1/x\"", L"gw",
         L"https://gw/oa/gw/x"},
        {"ampersand entity at the start", L"url=\"&amp;amp;a=1&amp;amp;b=2\"", L"gw", L"&a=1&b=2"},
        {"entities in order", L"url=\"&amp;lt;&amp;quot;&amp;apos;&amp;gt;&amp;amp;gt;\"", L"gw", L"<\"'>>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stGatewayPolicy policy =
            ParseApps(L"<application appflag=\"oa\" protect_type=\"1\" " + c.attributes + L"/>", c.gatewayAddr);
        EXPECT_EQ(OnlyApp(policy).strUrl, c.url);
    }
}

TEST(AppList, UrlKeepsLoopbackWithoutAnyGatewayHost)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    policy.strGatewayAddr.clear();
    policy.strGatewayIp.clear();
    ASSERT_EQ(ParseDocument(MakePolicy(L"", L"", L"<application appflag=\"a\" url=\"http://127.0.0.1/\"/>"), policy).result, 0u);
    EXPECT_EQ(OnlyApp(policy).strUrl, L"http://127.0.0.1/");
}

TEST(AppList, HeaderFill)
{
    struct Case {
        const char* name;
        std::wstring element;
        std::string fill;
        uint8_t hasFill;
    } cases[] = {
        {"Base64 of two lines", L"<attributes isbase64=\"1\">WC1BOiAxDQpYLUI6IDI=</attributes>", "X-A: 1\r\nX-B: 2\r\n", 1},
        {"plain text", L"<attributes>X-A: 中</attributes>", "X-A: \xE4\xB8\xAD\r\n", 1},
        {"already ends in CR LF", L"<attributes isbase64=\"1\">WC1BOiAxDQo=</attributes>", "X-A: 1\r\n", 1},
        {"empty element", L"<attributes/>", "\r\n", 0},
        {"isbase64 0", L"<attributes isbase64=\"0\">WC1BOiAx</attributes>", "WC1BOiAx\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stGatewayPolicy policy = ParseApps(L"<application appflag=\"f\">" + c.element + L"</application>");
        EXPECT_EQ(OnlyApp(policy).strHeaderFill, c.fill);
        EXPECT_EQ(OnlyApp(policy).bHasHeaderFill, c.hasFill);
    }
}

TEST(AppList, PortsInNetworkOrder)
{
    // A duplicate 80-80 range is dropped while 80-90 is kept, the same first-entry rule as the IP
    // ranges. 65589 does not fit in 16 bits and wraps to 65589 - 65536 = 53.
    stGatewayPolicy policy = ParseApps(
        L"<application appflag=\"f\" protect_type=\"1\"><appaddress>"
        L"<tcpports><port start=\"80\" end=\"80\"/><port start=\"80\" end=\"80\"/><port start=\"80\" end=\"90\"/></tcpports>"
        L"<udpports><port start=\"65589\" end=\"65589\"/></udpports>"
        L"</appaddress></application>");
    const stAppInfo& app = OnlyApp(policy);
    // Mask 3 records that both TCP and UDP ports were given. TCP and UDP ranges share one map.
    EXPECT_EQ(app.byProtocolMask, 3);
    using Entry = std::pair<uint16_t, std::pair<uint16_t, uint16_t>>;
    std::vector<Entry> ports(app.mapPortRange.begin(), app.mapPortRange.end());
    const uint16_t p80 = PolicyHtons(80), p90 = PolicyHtons(90), p53 = PolicyHtons(53);
    // Keys order by their network-order value: htons(53) = 0x3500 before htons(80) = 0x5000.
    std::vector<Entry> expected{{p53, {p53, p53}}, {p80, {p80, p80}}, {p80, {p80, p90}}};
    EXPECT_EQ(ports, expected);
    // Network byte order as stored: the bytes of 80 are 0x00 0x50.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&p80);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x50);
}

TEST(AppList, ProtocolMaskOnlyForPortChildren)
{
    stGatewayPolicy policy = ParseApps(
        L"<application appflag=\"f\"><appaddress><tcpports/><udpports><port start=\"1\" end=\"2\"/></udpports></appaddress></application>");
    // The empty tcpports element sets no bit, so only UDP's bit, value 2, is set.
    EXPECT_EQ(OnlyApp(policy).byProtocolMask, 2);
}

TEST(AppList, UnresolvableLocalAddressStoresNoApplication)
{
    stGatewayPolicy policy = ParseApps(L"<application appflag=\"a\"/><application appflag=\"b\"/>", L"", L"nohost.invalid");
    // The local address must resolve for any application to be stored, so neither a nor b is kept.
    EXPECT_TRUE(policy.mapApp.empty());
}

TEST(AppList, InsertAppDataDirectly)
{
    CParseXMLBase parser;
    stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3", L"nohost.invalid");
    stAppInfo app;
    app.strAppFlag = L"oa";
    std::map<std::wstring, stAppInfo> map;
    // 11001 is the result when strLocalIp does not resolve, and the map is left untouched.
    EXPECT_EQ(parser.InsertAppData(policy, app, map), 11001u);
    EXPECT_TRUE(map.empty());
    policy.strLocalIp = L"127.0.0.1";
    // dwLocalIp is taken from strLocalIp when the application is inserted, so changing the policy
    // beforehand is enough.
    EXPECT_EQ(parser.InsertAppData(policy, app, map), 0u);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, L"E590E89E76365958F63D3AA2A31AB713");
    EXPECT_EQ(map.begin()->second.dwLocalIp, PolicyInetAddr(L"127.0.0.1"));
}

}  // namespace

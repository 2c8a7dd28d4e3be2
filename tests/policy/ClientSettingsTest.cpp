// The client settings and the transparent proxy block.
#include "tests/policy/PolicyTestUtil.h"

#include "policy/PolicyText.h"
#include "foundation/TextHelpers.h"
#include "platform/Paths.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// Tests the client_settings and transparent_proxy blocks as read into stClientSettings and
// stTransparentProxy. ParseSettings puts a fragment in the second part of a document built by
// MakePolicy and parses it into a loader-prepared record. It returns the settings and, when asked,
// copies out the transparent proxy part through the pointer. The tests cover the parser's own
// defaults on an all-zero record, every field of full.xml, and the list and number rules of single
// elements. They also cover the highspeed value, which comes from a file in the install folder
// unless the document gives one, and how vip and mask become addresses.
stClientSettings ParseSettings(const std::wstring& body, stTransparentProxy* proxy = nullptr)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ParseOutcome outcome = ParseDocument(MakePolicy(L"", body, L""), policy);
    EXPECT_EQ(outcome.result, 0u);
    // The whole transparent proxy struct is copied out, so every value the caller set in it
    // beforehand is replaced.
    if (proxy)
        *proxy = policy.transparentProxy;
    return policy.clientSettings;
}

TEST(ClientSettings, EmptyElementGivesTheDefaults)
{
    stGatewayPolicy policy;  // created: all zero, so only the parser's defaults show
    // An empty body still gives a client_settings element with no children, so each value checked
    // below is one the parser sets on its own.
    ASSERT_EQ(ParseDocument(MakePolicy(L"", L"", L""), policy).result, 0u);
    const stClientSettings& s = policy.clientSettings;
    // The parser turns on single-cert auto logon, the hook proxy and login cert recording. It sets
    // the update, strategy and audit periods to 300 and the idle timeout to 600. The other flags
    // stay 0.
    EXPECT_EQ(s.bySingleCertAutoLogon, 1);
    EXPECT_EQ(s.byOpenHookProxy, 1);
    EXPECT_EQ(s.nUpdatePeriod, 300);
    EXPECT_EQ(s.nStrategyPeriod, 300);
    EXPECT_EQ(s.nAuditPeriod, 300);
    EXPECT_EQ(s.nConnIdleTimeout, 600);
    EXPECT_EQ(s.byRecordLoginCert, 1);
    EXPECT_EQ(s.byCheckKeyType, 0);
    EXPECT_EQ(s.byLogonAsNeed, 0);
    EXPECT_EQ(s.byAutoLogon, 0);
    EXPECT_EQ(s.byInterceptScope, 0);
    EXPECT_EQ(s.byClientLog, 0);
    EXPECT_EQ(s.byKeyInsert, 0);
    EXPECT_EQ(s.byPreventIllegalConnect, 0);
    EXPECT_EQ(s.byBubbleMessage, 0);
    EXPECT_EQ(s.byRunClientUi, 0);
    // All six lists stay empty when no list element is present.
    EXPECT_TRUE(s.vecHookProcess.empty() && s.vecKeyId.empty() && s.vecExpAddr.empty() &&
                s.vecNoMessageAddr.empty() && s.vecGwDns.empty() && s.vecResExt.empty());
}

TEST(ClientSettings, FullFixture)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ASSERT_EQ(ParseDocument(ReadFixture("full.xml"), policy).result, 0u);
    const stClientSettings& s = policy.clientSettings;
    EXPECT_EQ(s.byLogonAsNeed, 1);
    EXPECT_EQ(s.byAutoLogon, 1);
    EXPECT_EQ(s.bySingleCertAutoLogon, 0);
    EXPECT_EQ(s.byOpenHookProxy, 0);
    EXPECT_EQ(s.byInterceptScope, 1);
    EXPECT_EQ(s.vecHookProcess, (std::vector<std::wstring>{L"chrome.exe", L"iexplore.exe"}));
    EXPECT_EQ(s.byRunClientUi, 1);
    EXPECT_EQ(s.byClientLog, 2);
    EXPECT_EQ(s.nUpdatePeriod, 120);
    EXPECT_EQ(s.byKeyInsert, 1);
    EXPECT_EQ(s.byKeyRemove, 2);
    EXPECT_EQ(s.byCheckKeyType, 2);
    ASSERT_EQ(s.vecKeyId.size(), 1u);
    EXPECT_EQ(s.vecKeyId[0].strKeyName, L"KeyA");
    EXPECT_EQ(s.vecKeyId[0].strPidVid, L"0x1234-0x5678");
    EXPECT_EQ(s.vecKeyId[0].strDllName, L"keya.dll");
    EXPECT_EQ(s.vecKeyId[0].strLibType, L"csp");
    EXPECT_EQ(s.vecKeyId[0].strCertType, L"sm2");
    EXPECT_EQ(s.byPreventIllegalConnect, 1);
    ASSERT_EQ(s.vecExpAddr.size(), 1u);
    EXPECT_EQ(s.vecExpAddr[0].strStart, L"10.0.0.1");
    EXPECT_EQ(s.vecExpAddr[0].strEnd, L"10.0.0.254");
    EXPECT_EQ(s.nStrategyPeriod, 60);
    EXPECT_EQ(s.byRecordLoginCert, 0);
    EXPECT_EQ(s.byBubbleMessage, 1);
    ASSERT_EQ(s.vecNoMessageAddr.size(), 1u);
    EXPECT_EQ(s.vecNoMessageAddr[0].strAddress, L"mail.example.com");
    EXPECT_EQ(s.vecNoMessageAddr[0].wPortStart, 25);
    // The expected 70000 - 65536 = 4464 is what a port of 70000 leaves once it is stored in the
    // 16-bit field.
    EXPECT_EQ(s.vecNoMessageAddr[0].wPortEnd, 70000 - 65536);
    EXPECT_EQ(s.vecGwDns, (std::vector<std::wstring>{L"8.8.8.8"}));
    EXPECT_EQ(s.nAuditPeriod, 900);
    // Each extension comes back with a leading dot even when the source text has none, as the
    // splitting cases below show.
    EXPECT_EQ(s.vecResExt, (std::vector<std::wstring>{L".doc", L".pdf", L".xls"}));
    EXPECT_EQ(s.nConnIdleTimeout, 1800);
    // Vip and mask are compared through PolicyInetAddr, so this test does not fix the byte order
    // itself.
    EXPECT_EQ(policy.transparentProxy.dwVip, PolicyInetAddr(L"172.16.0.1"));
    EXPECT_EQ(policy.transparentProxy.dwMask, PolicyInetAddr(L"255.255.0.0"));
}

TEST(ClientSettings, ListCases)
{
    // Each case pairs a client_settings body with a check on the returned settings, and the name
    // feeds SCOPED_TRACE.
    struct Case {
        const char* name;
        std::wstring body;
        std::function<void(const stClientSettings&)> check;
    } cases[] = {
        {"dnsList filters null, 0 and 0.0.0.0", L"<dnsList><dns ip=\"NULL\"/><dns ip=\"0\"/><dns ip=\"0.0.0.0\"/><dns ip=\"8.8.8.8\"/><dns/></dnsList>",
         [](const stClientSettings& s) { EXPECT_EQ(s.vecGwDns, std::vector<std::wstring>{L"8.8.8.8"}); }},
        {"a second dnsList replaces the first",
         L"<dnsList><dns ip=\"1.1.1.1\"/></dnsList><DNSLIST><dns ip=\"9.9.9.9\"/><dns ip=\"8.8.4.4\"/></DNSLIST>",
         [](const stClientSettings& s) { EXPECT_EQ(s.vecGwDns, (std::vector<std::wstring>{L"9.9.9.9", L"8.8.4.4"})); }},
        {"res_ext_list splitting", L"<res_ext_list>doc,.pdf  xls</res_ext_list>",
         [](const stClientSettings& s) { EXPECT_EQ(s.vecResExt, (std::vector<std::wstring>{L".doc", L".pdf", L".xls"})); }},
        {"res_ext_list keeps duplicates and skips empty tokens", L"<res_ext_list> ,,doc, doc ,, </res_ext_list>",
         [](const stClientSettings& s) { EXPECT_EQ(s.vecResExt, (std::vector<std::wstring>{L".doc", L".doc"})); }},
        {"checkkey_type DEVICE", L"<on_key_event checkkey_type=\"DEVICE\"/>",
         [](const stClientSettings& s) { EXPECT_EQ(s.byCheckKeyType, 2); }},
        {"checkkey_type other keeps 1", L"<on_key_event checkkey_type=\"usb\"/>",
         [](const stClientSettings& s) { EXPECT_EQ(s.byCheckKeyType, 1); }},
        {"on_key_event resets key actions", L"<on_key_event key_insert=\"3\"/><on_key_event key_remove=\"4\"/>",
         [](const stClientSettings& s) {
             // Each on_key_event resets both key actions before reading its own attributes. The
             // first element's key_insert of 3 is therefore lost when the second element sets only
             // key_remove.
             EXPECT_EQ(s.byKeyInsert, 0);
             EXPECT_EQ(s.byKeyRemove, 4);
         }},
        {"key id: later name of a pair wins, bad Base64 empty",
         L"<on_key_event><key_id_list><key_id_type type=\"a\" LibType=\"b\" key-dll=\"a2V5YS5kbGw=\" dll-name=\"!!\"/>"
         L"<key_id_type KEY-NAME=\"k2\"/></key_id_list></on_key_event>",
         [](const stClientSettings& s) {
             // Two key_id_type elements give two entries. Where two attribute names fill one
             // field, the later attribute wins, so the bad Base64 in dll-name replaces key-dll and
             // leaves the DLL name empty.
             ASSERT_EQ(s.vecKeyId.size(), 2u);
             EXPECT_EQ(s.vecKeyId[0].strLibType, L"b");
             EXPECT_EQ(s.vecKeyId[0].strDllName, L"");
             EXPECT_EQ(s.vecKeyId[1].strKeyName, L"k2");
         }},
        {"hook lists accumulate",
         L"<hook_process_info><process_list><process name=\"a\" name=\"b\"/></process_list>"
         L"<process_list><Process NAME=\"c\"/><other name=\"x\"/></process_list></hook_process_info>",
         [](const stClientSettings& s) { EXPECT_EQ(s.vecHookProcess, (std::vector<std::wstring>{L"a", L"b", L"c"})); }},
        {"numbers in text: white space, sign, garbage",
         L"<update_period>  -5x</update_period><strategy_period>abc</strategy_period><audit_period>+7</audit_period>"
         L"<logon_as_need>257</logon_as_need>",
         [](const stClientSettings& s) {
             // Each period is read as a leading integer. Blanks are skipped, -5x stops at x, abc
             // gives 0 and +7 keeps its sign. The 257 given to a byte field leaves 257 - 256 = 1.
             EXPECT_EQ(s.nUpdatePeriod, -5);
             EXPECT_EQ(s.nStrategyPeriod, 0);
             EXPECT_EQ(s.nAuditPeriod, 7);
             EXPECT_EQ(s.byLogonAsNeed, 1);
         }},
        {"bubble addresses without ports",
         L"<bubbleMessage><no_message_address_list><address ip=\"1.2.3.4\"/></no_message_address_list></bubbleMessage>",
         [](const stClientSettings& s) {
             // An address with no port attributes is still kept, with port 0, and listing
             // addresses does not turn bubble messages on.
             ASSERT_EQ(s.vecNoMessageAddr.size(), 1u);
             EXPECT_EQ(s.byBubbleMessage, 0);
             EXPECT_EQ(s.vecNoMessageAddr[0].wPortStart, 0);
         }},
        {"element names are case-insensitive", L"<Update_Period>42</Update_Period><CLIENTLOG VAL=\"3\"/>",
         [](const stClientSettings& s) {
             // Lower-case, mixed-case and upper-case element and attribute names all match inside
             // client_settings.
             EXPECT_EQ(s.nUpdatePeriod, 42);
             EXPECT_EQ(s.byClientLog, 3);
         }},
    };
    // Each case parses its own fresh record through ParseSettings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(ParseSettings(c.body));
    }
}

TEST(ClientSettings, HighSpeedFromTheInstallFolderAndTheDocument)
{
    struct Case {
        const char* name;
        bool file;
        std::wstring proxy;
        // The expected highspeed value after parsing, whatever the 77 set before the call.
        int32_t highSpeed;
    } cases[] = {
        {"no file, no element", false, L"<transparent_proxy/>", 0},
        {"file only", true, L"<transparent_proxy/>", 1},
        {"document overrides the file", true, L"<transparent_proxy><highspeed>0</highspeed></transparent_proxy>", 0},
        {"document without the file", false, L"<transparent_proxy><HighSpeed>2</HighSpeed></transparent_proxy>", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TempRoot gives each case its own state root, and the install folder opt/OAK/RIZOD is
        // looked up beneath it, as PolicyManagerFolders also shows.
        TempRoot root;
        if (c.file) {
            std::filesystem::create_directories(root.Join("opt/OAK/RIZOD"));
            // Only the presence of the file matters here: its content is one arbitrary section,
            // yet it yields highspeed 1 when the document has no highspeed element.
            std::ofstream(root.Join("opt/OAK/RIZOD/highspeed.ini")) << "[any]\n";
        }
        stTransparentProxy proxy;
        proxy.nHighSpeed = 77;
        ParseSettings(c.proxy, &proxy);
        // A highspeed element in the document overrides the file in both directions: 0 despite the
        // file, and 2 without it.
        EXPECT_EQ(proxy.nHighSpeed, c.highSpeed);
    }
}

TEST(ClientSettings, TransparentProxyAddresses)
{
    stTransparentProxy proxy;
    ParseSettings(L"<transparent_proxy><vip>10.8.0.1</vip><mask>not-an-address</mask></transparent_proxy>", &proxy);
    EXPECT_EQ(proxy.dwVip, PolicyInetAddr(L"10.8.0.1"));
    // Reading the stored word as bytes checks network order: the first octet, 10, is at the lowest
    // address and the last octet, 1, is at offset 3.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&proxy.dwVip);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 1);
    // The unparsable mask becomes all ones, which is the value inet_addr returns on failure.
    EXPECT_EQ(proxy.dwMask, 0xFFFFFFFFu);
    EXPECT_EQ(proxy.nReserved1, -1);  // untouched since the loader's reset
}

}  // namespace

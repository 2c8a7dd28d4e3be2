// The document as a whole: loading, the result element, the gateway header, the NC block.
#include "tests/policy/PolicyTestUtil.h"

#include "policy/PolicyText.h"
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <unistd.h>

namespace {

// Tests the document parser end to end through ParseDocument, and in places through CParseXMLBase
// directly. Each test builds or reads a document, parses it into a record from
// LoaderPreparedPolicy and checks ParseOutcome's result and error along with record fields.
// Covered are the defaults of a minimal document and the hex errorcode of the result element,
// which becomes the returned code and stops further reading. Also covered are the required
// gateway/result and gateway/client_settings paths, refusal of malformed text before the record
// changes, the oak_settings header children, the NCProxy block with its Base64 fields, and limits
// on external entities and nesting depth.
TEST(ParsePolicy, MinimalDocumentParsesWithDefaultsOnly)
{
    // The address passed here is what ncProxy.strNcServer reports when the document itself names
    // no gateway address.
    stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3");
    ParseOutcome outcome = ParseDocument(ReadFixture("minimal.xml"), policy);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(policy.dwErrorCode, 0u);
    EXPECT_TRUE(policy.strPolicyVersion.empty());
    EXPECT_TRUE(policy.strGatewayName.empty());
    EXPECT_TRUE(policy.strToken.empty());
    // With no port elements in the document, the three ports read 443, 80 and 10086.
    EXPECT_EQ(policy.wAuthPort, 443);
    EXPECT_EQ(policy.wProxyPort, 80);
    EXPECT_EQ(policy.wTransProxyPort, 10086);
    // Set only once oak_settings is found.
    EXPECT_EQ(policy.byAuthMode, 0);
    EXPECT_EQ(policy.byProxyProtocolVersion, 0);
    EXPECT_TRUE(policy.mapApp.empty());
    EXPECT_EQ(policy.ncProxy.strNcServer, L"10.1.2.3");
    EXPECT_TRUE(policy.ncProxy.strNcName.empty());
    EXPECT_EQ(policy.clientSettings.nConnIdleTimeout, 600);
}

TEST(ParsePolicy, GatewayErrorCodeIsHexAndBecomesTheResult)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ParseOutcome outcome = ParseDocument(ReadFixture("gateway_error.xml"), policy);
    // errorcode is read as hex, so the fixture's code comes back as 0x1A in both the returned
    // result and the record, with the element text as the message.
    EXPECT_EQ(outcome.result, 0x1Au);
    EXPECT_EQ(policy.dwErrorCode, 0x1Au);
    EXPECT_EQ(policy.strErrorMsg, L"用户证书已吊销");
    EXPECT_EQ(outcome.error, L"用户证书已吊销");
    // Nothing after the result element is read.
    EXPECT_TRUE(policy.strToken.empty());
    // A value of 0, not the default of 300, shows that client_settings was never reached, because
    // the parser sets that default only while reading the element.
    EXPECT_EQ(policy.clientSettings.nUpdatePeriod, 0);
}

TEST(ParsePolicy, ErrorCodeConversionTable)
{
    // A non-zero code also keeps the element text as the message, and code 0 leaves the message
    // empty.
    struct Case {
        const wchar_t* attribute;
        uint32_t expected;
    } cases[] = {
        {L"errorcode=\"0\"", 0},
        {L"errorcode=\"0x1f\"", 0x1F},
        {L"ErrorCode=\"ff\"", 0xFF},
        {L"errorcode=\"  7zz\"", 7},
        {L"errorcode=\"zz\"", 0},
        {L"errorcode=\"123456789\"", 0xFFFFFFFF},  // beyond 32 bits
        {L"errorcode=\"1\" errorcode2=\"5\"", 1},
    };
    // Leading blanks are skipped and reading stops at the first non-hex character, so 7zz gives 7
    // and zz gives 0. A value beyond 32 bits gives 0xFFFFFFFF, the attribute name matches without
    // case, and errorcode2 is not taken for errorcode.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << WideToUtf8(c.attribute));
        stGatewayPolicy policy = LoaderPreparedPolicy();
        // client_settings follows result, so a code of 0 still parses the whole document.
        std::wstring xml = L"<gateway><result " + std::wstring(c.attribute) + L">msg</result><client_settings/></gateway>";
        ParseOutcome outcome = ParseDocument(xml, policy);
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_EQ(policy.dwErrorCode, c.expected);
        EXPECT_EQ(policy.strErrorMsg, c.expected ? L"msg" : L"");
    }
}

TEST(ParsePolicy, MissingTopLevelElements)
{
    struct Case {
        const char* name;
        std::wstring xml;
        uint32_t result;
        // The expected error is checked as a prefix, because the message goes on with the
        // document's xml.
        const wchar_t* errorPrefix;  // null: no error expected
    } cases[] = {
        {"no result", L"<gateway><client_settings/><applist/></gateway>", POLICY_E_NODE_MISSING,
         L"获取节点//gateway/result失败 <gateway>"},
        {"no client_settings", L"<gateway><result errorcode=\"0\"/><applist/></gateway>", POLICY_E_NODE_MISSING,
         L"获取节点//gateway/client_settings失败 <gateway>"},
        {"result outside gateway", L"<root><result errorcode=\"0\"/><client_settings/></root>", POLICY_E_NODE_MISSING,
         L"获取节点//gateway/result失败 "},
        {"element names are case-sensitive in paths", L"<gateway><Result errorcode=\"0\"/><client_settings/></gateway>",
         POLICY_E_NODE_MISSING, L"获取节点//gateway/result失败 "},
        {"no oak_settings", L"<gateway><result errorcode=\"0\"/><client_settings/><applist/></gateway>", 0, nullptr},
        {"no applist", L"<gateway><result errorcode=\"0\"/><oak_settings/><client_settings/></gateway>", 0, nullptr},
    };
    // Only result and client_settings are required: a missing oak_settings or applist still
    // returns 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stGatewayPolicy policy = LoaderPreparedPolicy();
        ParseOutcome outcome = ParseDocument(c.xml, policy);
        EXPECT_EQ(outcome.result, c.result);
        if (c.errorPrefix) {
            // rfind from position 0 can match only at the start, so this is a starts-with test.
            EXPECT_EQ(outcome.error.rfind(c.errorPrefix, 0), 0u) << WideToUtf8(outcome.error);
        }
    }
}

TEST(ParsePolicy, MissingOakSettingsLeavesHeaderDefaultsUnset)
{
    stGatewayPolicy policy = LoaderPreparedPolicy();
    // This marker value shows that when oak_settings is absent the header step is skipped
    // entirely, so neither this field nor the protocol version default of 1 is written.
    policy.byAuthMode = 9;
    ParseOutcome outcome = ParseDocument(L"<gateway><result errorcode=\"0\"/><client_settings/></gateway>", policy);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(policy.byAuthMode, 9);
    EXPECT_EQ(policy.byProxyProtocolVersion, 0);
}

TEST(ParsePolicy, MalformedXmlIsRefusedAndNothingReachesTheRecord)
{
    // The texts are not XML, empty, cut off before the end, or carry an unterminated attribute
    // value, and one comes from the malformed.xml fixture.
    const std::wstring texts[] = {
        ReadFixture("malformed.xml"),
        L"",
        L"not xml at all",
        L"<gateway><result errorcode=\"1A\">x</result>",
        L"<gateway attr=\"unterminated><client_settings/></gateway>",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(WideToUtf8(text));
        stGatewayPolicy policy = LoaderPreparedPolicy();
        // A copy taken before parsing lets the checks below prove that no field changed.
        const stGatewayPolicy before = policy;
        CParseXMLBase parser;
        std::unique_ptr<CXmlDocument> document;
        std::wstring error = L"stale";
        // The loader alone must refuse the text and replace the stale error with its own message.
        EXPECT_EQ(parser.LoadFromString(text, document, error), POLICY_E_NOT_WELL_FORMED);
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error, L"stale");
        // ParseDocument returns the same refusal code and leaves the record fields equal to the
        // copy taken before.
        ParseOutcome outcome = ParseDocument(text, policy);
        EXPECT_EQ(outcome.result, POLICY_E_NOT_WELL_FORMED);
        EXPECT_EQ(policy.dwErrorCode, before.dwErrorCode);
        EXPECT_EQ(policy.clientSettings.nUpdatePeriod, before.clientSettings.nUpdatePeriod);
        EXPECT_EQ(policy.ncProxy.strNcServer, before.ncProxy.strNcServer);
    }
}

TEST(ParsePolicy, TextEndsAtTheFirstNulCharacter)
{
    // A sender may include the terminating zero; what follows it is not part of the document.
    std::wstring text = ReadFixture("minimal.xml");
    // The pushed zero ends the document, so the unclosed tag after it is never seen and the parse
    // succeeds.
    text.push_back(L'\0');
    text += L"<trailing garbage";
    stGatewayPolicy policy = LoaderPreparedPolicy();
    EXPECT_EQ(ParseDocument(text, policy).result, 0u);
}

TEST(ParsePolicy, FullHeaderIsRead)
{
    // full.xml names its own gateway, so the NC server below follows the document's gateway IP
    // rather than either argument passed here.
    stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3", L"192.168.7.9");
    ParseOutcome outcome = ParseDocument(ReadFixture("full.xml"), policy);
    ASSERT_EQ(outcome.result, 0u) << WideToUtf8(outcome.error);
    EXPECT_EQ(policy.strPolicyVersion, L"3.2.1");
    EXPECT_EQ(policy.byProxyProtocolVersion, 3);
    EXPECT_EQ(policy.strGatewayName, L"总部网关");
    EXPECT_EQ(policy.bDisplayGatewayName, 1);
    EXPECT_EQ(policy.strGatewayAddr, L"localhost");
    EXPECT_EQ(policy.strGatewayIp, L"127.0.0.1");
    EXPECT_EQ(policy.dwGatewayIp, PolicyInetAddr(L"127.0.0.1"));
    EXPECT_EQ(policy.wAuthPort, 8443);
    EXPECT_EQ(policy.wProxyPort, 80);  // 65616 keeps its low 16 bits
    EXPECT_EQ(policy.wTransProxyPort, 10087);
    EXPECT_EQ(policy.strToken, L"tok-123");
    EXPECT_EQ(policy.strUserName, L"张三");
    EXPECT_EQ(policy.strSerialNumber, L"SN-001");
    EXPECT_EQ(policy.strCertType, L"SM2");
    EXPECT_EQ(policy.byAuthMode, 3);
    EXPECT_EQ(policy.ncProxy.strNcServer, L"127.0.0.1");
    EXPECT_EQ(policy.ncProxy.strNcUser, L"ncuser");
    EXPECT_EQ(policy.ncProxy.strNcPassword, L"ncpass");
    EXPECT_EQ(policy.ncProxy.strNcPsk, L"449954");
    // The NC name joins a fixed prefix to the gateway IP.
    EXPECT_EQ(policy.ncProxy.strNcName, L"NC客户端_127.0.0.1");
    // The applist in full.xml yields two entries in mapApp.
    EXPECT_EQ(policy.mapApp.size(), 2u);
}

TEST(ParsePolicy, HeaderChildCases)
{
    // Each fragment goes into oak_settings of a generated document and is parsed against a record
    // prepared with gateway 10.1.2.3.
    struct Case {
        const char* name;
        std::wstring oakSettings;
        std::function<void(stGatewayPolicy&)> check;
    } cases[] = {
        {"displaygatewayname TRUE", L"<displaygatewayname val=\"TRUE\"/>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.bDisplayGatewayName, 1); }},
        {"displaygatewayname yes keeps the value", L"<displaygatewayname val=\"true\"/><displaygatewayname val=\"yes\"/>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.bDisplayGatewayName, 1); }},
        {"displaygatewayname False", L"<displaygatewayname val=\"true\"/><DISPLAYGATEWAYNAME val=\"False\"/>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.bDisplayGatewayName, 0); }},
        {"authport above 65535", L"<gateway_addr url=\"10.1.2.3\"><authport port=\"70000\"/></gateway_addr>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.wAuthPort, 70000 % 65536); }},
        {"ports not given keep the defaults", L"<gateway_addr url=\"10.1.2.3\"/>",
         [](stGatewayPolicy& p) {
             EXPECT_EQ(p.wAuthPort, 443);
             EXPECT_EQ(p.wProxyPort, 80);
             EXPECT_EQ(p.wTransProxyPort, 10086);
         }},
        {"proxy_protocal_version absent", L"<token val=\"t\"/>",
         [](stGatewayPolicy& p) {
             // Once oak_settings is present, a document that gives neither value gets protocol
             // version 1 and auth mode 2. These differ from the 0 that a document without
             // oak_settings leaves.
             EXPECT_EQ(p.byProxyProtocolVersion, 1);
             EXPECT_EQ(p.byAuthMode, 2);
         }},
        {"proxy_protocal_version low 8 bits", L"<proxy_protocal_version> 259 </proxy_protocal_version>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.byProxyProtocolVersion, 3); }},
        {"repeated attribute: last wins", L"<token val=\"a\"/><TOKEN Val=\"b\"/>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.strToken, L"b"); }},
        {"unknown children are skipped", L"<future_thing val=\"x\"/><policy_version val=\"9\"/>",
         [](stGatewayPolicy& p) { EXPECT_EQ(p.strPolicyVersion, L"9"); }},
        {"unresolvable gateway url keeps inet_addr's value",
         L"<gateway_addr url=\"nohost.invalid\"><proxyport port=\"81\"/></gateway_addr>",
         [](stGatewayPolicy& p) {
             // The name is kept as written, inet_addr's failure value 0xFFFFFFFF is stored, and
             // the IP text is that value printed as dotted octets. The port child is still read.
             EXPECT_EQ(p.strGatewayAddr, L"nohost.invalid");
             EXPECT_EQ(p.dwGatewayIp, 0xFFFFFFFFu);
             EXPECT_EQ(p.strGatewayIp, L"255.255.255.255");
             EXPECT_EQ(p.wProxyPort, 81);
         }},
        {"authInfo with bad Base64 and decimal authmode",
         L"<authInfo username=\"\" serialnumber=\"U04tMDAx\" authmode=\"x\" certtype=\"RSA\"/>",
         [](stGatewayPolicy& p) {
             // An empty username gives empty text, serialnumber is Base64 decoded, and authmode is
             // read as decimal, so x gives 0.
             EXPECT_EQ(p.strUserName, L"");
             EXPECT_EQ(p.strSerialNumber, L"SN-001");
             EXPECT_EQ(p.byAuthMode, 0);
             EXPECT_EQ(p.strCertType, L"RSA");
         }},
    };
    // For displaygatewayname, only true or false in any case changes the flag, so yes leaves the
    // earlier 1. An authport of 70000 keeps 70000 % 65536 = 4464. A proxy_protocal_version of 259
    // keeps its low byte, 259 - 256 = 3. Among repeated elements, the later one wins.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3");
        ParseOutcome outcome = ParseDocument(MakePolicy(c.oakSettings, L"", L""), policy);
        ASSERT_EQ(outcome.result, 0u);
        c.check(policy);
    }
}

TEST(ParsePolicy, NcProxyBlock)
{
    struct Case {
        const char* name;
        std::wstring block;
        const wchar_t* user;
        // The expected username and psk after Base64 decoding, or the default key when no psk text
        // is given.
        const wchar_t* psk;
    } cases[] = {
        {"empty psk gets the default key", L"<NCProxy><username>bmN1c2Vy</username><psk/></NCProxy>", L"ncuser",
         L"449954"},
        {"given psk", L"<NCProxy><psk>c2VjcmV0</psk></NCProxy>", L"", L"secret"},
        {"names are case-sensitive", L"<NCProxy><UserName>bmN1c2Vy</UserName></NCProxy>", L"", L"449954"},
        {"decoded text ends at a zero byte", L"<NCProxy><username>YWIAY2Q=</username></NCProxy>", L"ab", L"449954"},
        {"first of two children", L"<NCProxy><psk>Zmlyc3Q=</psk><psk>c2Vjb25k</psk></NCProxy>", L"", L"first"},
    };
    // An empty or missing psk gets the default key and child names match case-sensitively. Decoded
    // text stops at a zero byte, and of two psk children the first is used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3");
        // NCProxy sits after client_settings directly under gateway, with no oak_settings, so
        // server and name come from the prepared address 10.1.2.3.
        std::wstring xml = L"<gateway><result errorcode=\"0\"/><client_settings/>" + c.block + L"</gateway>";
        ASSERT_EQ(ParseDocument(xml, policy).result, 0u);
        EXPECT_EQ(policy.ncProxy.strNcUser, c.user);
        EXPECT_EQ(policy.ncProxy.strNcPsk, c.psk);
        EXPECT_EQ(policy.ncProxy.strNcServer, L"10.1.2.3");
        EXPECT_EQ(policy.ncProxy.strNcName, L"NC客户端_10.1.2.3");
    }
}

TEST(ParsePolicy, ExternalEntityIsNeverRead)
{
    // The entity points at a real temporary file, so a parser that resolved it would put the
    // file's known text into the fields checked below.
    char path[] = "/tmp/ivy-policy-secretXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char secret[] = "TOP-SECRET-CONTENT";
    ASSERT_EQ(write(fd, secret, sizeof secret - 1), static_cast<ssize_t>(sizeof secret - 1));
    close(fd);
    std::wstring widePath = Utf8ToWide(path);
    std::wstring xml = L"<?xml version=\"1.0\"?>\n<!DOCTYPE gateway [\n  <!ENTITY xxe SYSTEM \"file://" + widePath +
                       L"\">\n]>\n<gateway><result errorcode=\"0\"/><oak_settings><token val=\"&xxe;\"/>"
                       L"<gateway_name val=\"a&xxe;b\"/></oak_settings><client_settings/></gateway>";
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ParseOutcome outcome = ParseDocument(xml, policy);
    // The file is removed right after parsing, before any check, so it never outlives the test.
    std::remove(path);
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_EQ(policy.strToken.find(L"TOP-SECRET"), std::wstring::npos);
    EXPECT_EQ(policy.strGatewayName.find(L"TOP-SECRET"), std::wstring::npos);
    EXPECT_EQ(policy.strToken, L"&xxe;");  // the reference stays as written
}

TEST(ParsePolicy, DeeplyNestedDocumentsDoNotExhaustTheStack)
{
    // 200000 nested elements, to show that both parsing and the gathering of text survive depth on
    // this scale.
    const int depth = 200000;
    std::wstring nested;
    for (int i = 0; i < depth; ++i)
        nested += L"<a>";
    nested += L"deep";
    for (int i = 0; i < depth; ++i)
        nested += L"</a>";
    {
        stGatewayPolicy policy = LoaderPreparedPolicy();
        ParseOutcome outcome =
            ParseDocument(L"<gateway><result errorcode=\"5\">" + nested + L"</result><client_settings/></gateway>", policy);
        // Code 5 stops reading after result, and the message is the text found at the bottom of
        // the nesting.
        EXPECT_EQ(outcome.result, 5u);
        EXPECT_EQ(policy.strErrorMsg, L"deep");
    }
    {
        // The missing element's message carries the whole document's xml.
        stGatewayPolicy policy = LoaderPreparedPolicy();
        // client_settings is missing here, so the node-missing message includes the full nested
        // xml, closing tags and all.
        ParseOutcome outcome = ParseDocument(L"<gateway><result errorcode=\"0\"/>" + nested + L"</gateway>", policy);
        EXPECT_EQ(outcome.result, POLICY_E_NODE_MISSING);
        EXPECT_NE(outcome.error.find(L"deep</a>"), std::wstring::npos);
    }
}

TEST(ParsePolicy, ErrorTextIsClearedOnEntry)
{
    CParseXMLBase parser;
    std::unique_ptr<CXmlDocument> document;
    // The stale text shows whether each call clears or sets the error.
    std::wstring error = L"stale";
    ASSERT_EQ(parser.LoadFromString(ReadFixture("minimal.xml"), document, error), 0u);
    EXPECT_TRUE(error.empty());
    error = L"stale";
    stGatewayPolicy policy = LoaderPreparedPolicy();
    // The missing applist leaves its message behind on success.
    EXPECT_EQ(parser.ParsePolicy(document.get(), policy, error), 0u);
    // The message left behind starts with the applist path and a blank, even though the return
    // code is 0.
    EXPECT_EQ(error.rfind(L"获取节点//gateway/applist失败 ", 0), 0u);
    // A null document counts as a missing node, while ParseNCConfig given null returns 0.
    EXPECT_EQ(parser.ParsePolicy(nullptr, policy, error), POLICY_E_NODE_MISSING);
    EXPECT_EQ(parser.ParseNCConfig(nullptr, policy), 0u);
}

}  // namespace

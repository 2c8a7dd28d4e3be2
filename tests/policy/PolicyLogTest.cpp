// Log lines of the parser, read back from this program's debug log.
#include "tests/policy/PolicyTestUtil.h"

#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

size_t Count(const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::wstring UniqueMarker()
{
    return L"marker-" + std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(PolicyLog, MalformedPolicyIsLoggedAsBase64WithTheFailureLine)
{
    std::wstring text = L"<gateway><result errorcode=\"0\">" + UniqueMarker() + L"中</gateway>";
    std::string utf8 = WideToUtf8(text);
    std::wstring encoded = Base64Encode(utf8.data(), utf8.size(), 0, 64);
    LogCapture capture;
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ParseOutcome outcome = ParseDocument(text, policy);
    ASSERT_EQ(outcome.result, 0xDA00000Du);
    std::wstring log = capture.Text();
    EXPECT_EQ(Count(log, L"[WARNING] "), 1u) << WideToUtf8(log);
    EXPECT_NE(log.find(L"错误策略：" + encoded), std::wstring::npos) << WideToUtf8(log);
    EXPECT_NE(log.find(L"错误码：0xDA00000D，错误信息：" + outcome.error), std::wstring::npos);
    EXPECT_NE(log.find(L"ParseXMLBase"), std::wstring::npos);
}

TEST(PolicyLog, MissingElementAndGatewayErrorLines)
{
    LogCapture capture;
    stGatewayPolicy policy = LoaderPreparedPolicy();
    ParseDocument(L"<gateway><result errorcode=\"0\"/></gateway>", policy);
    ParseDocument(L"<gateway><result errorcode=\"2b\">拒绝</result><client_settings/></gateway>", policy);
    std::wstring log = capture.Text();
    EXPECT_NE(log.find(L"错误码：0xDA00000E，错误信息：获取节点//gateway/oak_settings失败 <gateway>"), std::wstring::npos);
    EXPECT_NE(log.find(L"错误码：0xDA00000E，错误信息：获取节点//gateway/client_settings失败 <gateway>"),
              std::wstring::npos);
    EXPECT_NE(log.find(L"错误码：0x2B，错误信息：拒绝"), std::wstring::npos) << WideToUtf8(log);
}

TEST(PolicyLog, ClientSettingsLines)
{
    LogCapture capture;
    stGatewayPolicy policy = LoaderPreparedPolicy();
    std::wstring body =
        L"<dnsList><dns ip=\"null\"/><dns ip=\"0.0.0.0\"/><dns ip=\"8.8.8.8\"/></dnsList>"
        L"<hook_process_info interceptScope=\"0\"><process_list/></hook_process_info>"
        L"<bubbleMessage enable=\"1\"><no_message_address_list><address ip=\"mail.example\" port_start=\"25\" "
        L"port_end=\"26\"/></no_message_address_list></bubbleMessage>";
    ASSERT_EQ(ParseDocument(MakePolicy(L"", body, L""), policy).result, 0u);
    std::wstring log = capture.Text();
    EXPECT_EQ(Count(log, L"解析网关上配置的DNS列表"), 1u);
    EXPECT_EQ(Count(log, L"网关上配置DNS：\r\n"), 2u) << WideToUtf8(log);  // null and 0.0.0.0, logged empty
    EXPECT_EQ(Count(log, L"网关上配置DNS：8.8.8.8"), 1u);
    EXPECT_EQ(Count(log, L"服务端配置的拦截模式为：拦截所有进程"), 1u);
    EXPECT_EQ(Count(log, L"解析允许HOOK进程列表：解析 process 节点"), 1u);
    EXPECT_EQ(Count(log, L"开启客户端气泡弹出功能：TRUE"), 1u);
    EXPECT_EQ(Count(log, L"IP/域名：mail.example, 起始端口：25, 结束端口：26"), 1u);
}

TEST(PolicyLog, ApplicationLines)
{
    LogCapture capture;
    stGatewayPolicy policy = LoaderPreparedPolicy(L"10.1.2.3", L"nohost.invalid");
    std::wstring apps = L"<application appflag=\"a\"><attributes>X-A: 1</attributes></application>"
                        L"<application appflag=\"b\"/>";
    ASSERT_EQ(ParseDocument(MakePolicy(L"", L"", apps), policy).result, 0u);
    EXPECT_TRUE(policy.mapApp.empty());
    std::wstring log = capture.Text();
    EXPECT_EQ(Count(log, L"错误码：0x2AF9，错误信息：解析本机地址（nohost.invalid）失败"), 2u) << WideToUtf8(log);
    EXPECT_EQ(Count(log, L"认证时下发的头代填信息是：WC1BOiAxDQo="), 1u);
}

}  // namespace

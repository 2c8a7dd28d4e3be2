// IVYPolicyDump, run as a program: the JSON it prints and its failures.
#include "foundation/TextHelpers.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RunResult RunDump(const std::string& arguments)
{
    char errPath[] = "/tmp/ivy-policy-dump-errXXXXXX";
    int fd = mkstemp(errPath);
    close(fd);
    std::string command = std::string("'") + POLICY_DUMP_TOOL + "' " + arguments + " 2>'" + errPath + "'";
    RunResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = ReadAll(errPath);
    std::remove(errPath);
    return result;
}

std::string Fixture(const std::string& name)
{
    return std::string("'") + POLICY_FIXTURE_DIR + "/" + name + "'";
}

Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << text;
    return value;
}

TEST(PolicyDumpTool, PrintsTheRecordAsJson)
{
    RunResult run = RunDump("--gateway 10.1.2.3 --local-ip 192.168.7.9 " + Fixture("full.xml"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json::Value v = ParseJson(run.out);
    EXPECT_EQ(v["strGatewayAddr"].asString(), "localhost");
    EXPECT_EQ(v["strGatewayName"].asString(), "总部网关");
    EXPECT_EQ(v["dwGatewayIp"].asString(), "127.0.0.1");
    EXPECT_EQ(v["wAuthPort"].asInt(), 8443);
    EXPECT_EQ(v["bBalanceEnabled"].asInt(), 1);
    EXPECT_EQ(v["vecBalanceGateway"][0]["nCpuPercent"].asInt(), 37);
    EXPECT_EQ(v["clientSettings"]["vecResExt"][2].asString(), ".xls");
    EXPECT_EQ(v["clientSettings"]["vecKeyId"][0]["strDllName"].asString(), "keya.dll");
    EXPECT_EQ(v["transparentProxy"]["dwMask"].asString(), "255.255.0.0");
    EXPECT_EQ(v["ncProxy"]["strNcName"].asString(), "NC客户端_127.0.0.1");
    EXPECT_EQ(v["strLocalIp"].asString(), "192.168.7.9");
    ASSERT_TRUE(v["mapApp"].isObject());
    ASSERT_EQ(v["mapApp"].size(), 2u);
    const Json::Value& oa = v["mapApp"][WideToUtf8(Md5HexOfString(L"127.0.0.1oa"))];
    ASSERT_TRUE(oa.isObject()) << run.out;
    EXPECT_EQ(oa["strUrl"].asString(), "https://localhost/oa/index?a=1&b=2");
    EXPECT_EQ(oa["dwLocalIp"].asString(), "192.168.7.9");
    EXPECT_EQ(oa["dwRealIp"].asString(), "10.9.8.7");
    EXPECT_EQ(oa["strHeaderFill"].asString(), "X-User: alice\r\nX-Role: admin\r\n");
    EXPECT_EQ(oa["mapIpRange"][0][0].asString(), "oa.corp.example");
    // Ports in host order, pairs in map order: the key order of the network-order values,
    // htons(53) = 0x3500 < htons(8000) = 0x401F < htons(80) = 0x5000.
    const Json::Value& ports = oa["mapPortRange"];
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0][0].asInt(), 53);
    EXPECT_EQ(ports[1][0].asInt(), 8000);
    EXPECT_EQ(ports[1][1][0].asInt(), 8000);
    EXPECT_EQ(ports[1][1][1].asInt(), 8100);
    EXPECT_EQ(ports[2][0].asInt(), 80);
    EXPECT_EQ(ports[2][1][1].asInt(), 80);
    EXPECT_EQ(oa["pPolicy"].asString(), "localhost");
}

TEST(PolicyDumpTool, Failures)
{
    struct Case {
        const char* name;
        std::string arguments;
        int exitCode;
        const char* stderrPart;
    } cases[] = {
        {"malformed", Fixture("malformed.xml"), 1, "result: 0xDA00000D"},
        {"gateway error", Fixture("gateway_error.xml"), 1, "result: 0x0000001A\nerror: 用户证书已吊销"},
        {"unresolvable gateway", "--gateway nohost.invalid " + Fixture("minimal.xml"), 1, "result: 0x00002AF9"},
        {"missing file", "/nonexistent/policy.xml", 2, "cannot read"},
        {"no file", "", 2, "Usage:"},
        {"unknown option", "--no-such-option x", 2, "unknown option --no-such-option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = RunDump(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.err.find(c.stderrPart), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
}

TEST(PolicyDumpTool, HelpAndUtf16Input)
{
    RunResult help = RunDump("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: IVYPolicyDump"), std::string::npos);

    std::wstring text = L"<gateway><result errorcode=\"0\"/><oak_settings><gateway_name val=\"网关\"/></oak_settings>"
                        L"<client_settings/></gateway>";
    char path[] = "/tmp/ivy-policy-utf16XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::ofstream(path, std::ios::binary) << std::string("\xFF\xFE") + WideToUtf16LE(text);
    RunResult run = RunDump(std::string("'") + path + "'");
    std::remove(path);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ParseJson(run.out)["strGatewayName"].asString(), "网关");
}

}  // namespace

// The real service serving the policy commands over its pipe (session 0, object 10086), and
// the dump tool reading an envelope file. The service binds 10086 and 10087.

#include "foundation/SmartBuffer.h"
#include "ipc/PipeIpc.h"
#include "tests/common/SanitizerBuild.h"
#include "tests/host/HostTestSupport.h"
#include "tests/policy/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace {

using namespace storetest;

class PolicyServiceTest : public HostBinaryTest {
protected:
    void SetUp() override
    {
        binary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("bin"));
        ASSERT_EQ(Run({"-RegServer"}), std::optional<int>(0));
        service = StartProcess(binary, {}, root.ChildEnvironment(), root.Join("service-output"));
        ASSERT_TRUE(WaitUntil([&] { return Send(91, Utf16(L"warm-up")).size() == 12; }, 20000));
    }
    void TearDown() override
    {
        HostBinaryTest::TearDown();
        KillAndReap(service);
    }

    // One request to the service; the reply payload, empty when none came.
    Bytes Send(uint32_t command, const Bytes& body)
    {
        Bytes message = Message(command, body);
        CSmartBuffer reply;
        if (requester.SendRequest(0, 10086, message.data(), static_cast<uint32_t>(message.size()), &reply, 10000) != 0)
            return {};
        return Bytes(reply.GetData(), reply.GetData() + reply.GetSize());
    }
    Bytes Hand(uint32_t pid, const std::wstring& gateway, const std::wstring& xml,
               const std::wstring& localIp = L"192.168.1.5")
    {
        return Send(86, Envelope(pid, 0, gateway, localIp, xml));
    }
    Bytes AskToken(uint32_t pid, const std::wstring& gateway) { return Send(87, TokenRequest(pid, gateway)); }

    uint32_t Sleeper()
    {
        return static_cast<uint32_t>(Start("/bin/sleep", {"120"}).pid);
    }
    std::string Log() { return ReadDebugLog(binary); }

    ChildProcess service;
    CPipeIpc requester;
};

TEST_F(PolicyServiceTest, TokenRemovalAndMerges)
{
    const uint32_t pid = Sleeper();
    EXPECT_EQ(Hand(pid, L"10.1.1.1", PolicyXml(L"tok-1")), Reply(0));
    EXPECT_EQ(AskToken(pid, L"10.1.1.1"), Reply(0, Utf16(L"tok-1")));
    EXPECT_EQ(AskToken(pid, L"10.9.9.9"), Reply(0)) << "unknown gateway: header only";

    EXPECT_EQ(Send(91, Utf16(L"10.1.1.1")), Reply(0));
    EXPECT_EQ(AskToken(pid, L"10.1.1.1"), Reply(0));

    // By IP while stored under the host name: no second policy, the token stays.
    EXPECT_EQ(Hand(pid, L"localhost", PolicyXml(L"tok-host", L"alice")), Reply(0));
    EXPECT_EQ(Hand(pid, L"127.0.0.1", PolicyXml(L"tok-ip", L"bob")), Reply(0));
    EXPECT_EQ(AskToken(pid, L"localhost"), Reply(0, Utf16(L"tok-host")));
    EXPECT_EQ(AskToken(pid, L"127.0.0.1"), Reply(0));

    // A gateway in two balance groups: the later group in key order gives the token.
    Hand(pid, L"10.0.0.1", PolicyXml(L"tok-A", L"", {{L"10.0.0.9", true}}));
    Hand(pid, L"10.0.0.5", PolicyXml(L"tok-B", L"", {{L"10.0.0.9", true}}));
    EXPECT_EQ(AskToken(pid, L"10.0.0.9"), Reply(0, Utf16(L"tok-B")));

    // A malformed envelope answers result 0 and changes nothing.
    Bytes cut = Envelope(pid, 0, L"10.0.0.1", L"192.168.1.5", PolicyXml(L"tok-new"));
    cut.resize(30);
    EXPECT_EQ(Send(86, cut), Reply(0));
    EXPECT_EQ(Hand(pid, L"10.0.0.1", PolicyXml(L"tok-new"), L"0.0.0.0"), Reply(0));
    EXPECT_EQ(AskToken(pid, L"10.0.0.1"), Reply(0, Utf16(L"tok-A")));

    // The two lines of 87 on the standard output, which never shows the token itself.
    std::string output;
    EXPECT_TRUE(WaitUntil(
        [&] {
            output = ReadTextFile(root.Join("service-output"));
            return output.find("[IVYClientHost:466]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID response:token found\n") !=
                   std::string::npos;
        },
        5000))
        << output;
    EXPECT_NE(output.find("[IVYClientHost:466]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID response:no token\n"),
              std::string::npos);
    EXPECT_NE(output.find("[IVYClientHost:453]- PROTOCOL_IVY_GET_HOST_AUTH_TOKEN_BY_PID\n"), std::string::npos);
    EXPECT_EQ(output.find("tok-"), std::string::npos) << output;
}

TEST_F(PolicyServiceTest, PolicyGoesWhenTheSecondOfTwoProcessesExits)
{
    const uint32_t first = Sleeper();
    const uint32_t second = Sleeper();
    ASSERT_EQ(Hand(first, L"10.3.3.3", PolicyXml(L"tok-3")), Reply(0));
    ASSERT_EQ(AskToken(second, L"10.3.3.3"), Reply(0, Utf16(L"tok-3")));

    KillAndReap(children[0]);
    // Two watch passes later the policy is still there (asking again with the live second
    // process adds nothing new).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(AskToken(second, L"10.3.3.3"), Reply(0, Utf16(L"tok-3")));
    EXPECT_EQ(CountOccurrences(Log(), "认证程序退出，身份认证无效。"), 0u);

    KillAndReap(children[1]);
    EXPECT_TRUE(WaitUntil([&] { return AskToken(second, L"10.3.3.3") == Reply(0); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return CountOccurrences(Log(), "认证程序退出，身份认证无效。") >= 1; }, 6000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(CountOccurrences(Log(), "认证程序退出，身份认证无效。"), 1u);
}

// Many clients at once while registered processes exit: every answer is a whole token of
// the gateway asked for, or nothing once the policy went; the service keeps serving.
TEST_F(PolicyServiceTest, ConcurrentClients)
{
    constexpr int kClients = 8;
    std::vector<uint32_t> pids;
    for (int i = 0; i < 4; ++i)
        pids.push_back(Sleeper());
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            CPipeIpc own;
            const std::wstring gateway = L"10.8.0." + std::to_wstring(c % 4 + 1);
            const std::wstring token = L"tok-" + gateway;
            auto send = [&](uint32_t command, const Bytes& body) {
                Bytes message = Message(command, body);
                CSmartBuffer reply;
                EXPECT_EQ(own.SendRequest(0, 10086, message.data(), static_cast<uint32_t>(message.size()), &reply,
                                          10000),
                          0u);
                return Bytes(reply.GetData(), reply.GetData() + reply.GetSize());
            };
            for (int round = 0; round < 15; ++round) {
                const uint32_t pid = pids[(c + round) % pids.size()];
                EXPECT_EQ(send(86, Envelope(pid, 0, gateway, L"192.168.1.5", PolicyXml(token))), Reply(0));
                Bytes answer = send(87, TokenRequest(pid, gateway));
                if (answer.size() > 12) {
                    EXPECT_EQ(answer, Reply(0, Utf16(token)));
                } else {
                    EXPECT_EQ(answer, Reply(0));
                }
                if (round % 5 == 4) {
                    EXPECT_EQ(send(91, Utf16(gateway)), Reply(0));
                }
            }
        });
    }
    KillAndReap(children[0]);
    KillAndReap(children[2]);
    for (auto& client : clients)
        client.join();
    EXPECT_TRUE(IsRunning(service));
    for (int g = 1; g <= 4; ++g) {
        const std::wstring gateway = L"10.8.0." + std::to_wstring(g);
        Hand(pids[1], gateway, PolicyXml(L"final-" + gateway));
        Bytes answer = AskToken(pids[1], gateway);
        EXPECT_TRUE(answer == Reply(0, Utf16(L"final-" + gateway)) || answer == Reply(0, Utf16(L"tok-" + gateway)))
            << WideToUtf8(gateway);
    }
}

TEST(PolicyDumpEnvelope, LoadsAnEnvelopeFileLikeTheService)
{
    TempRoot root;
    auto run = [&](const Bytes& envelope, const std::vector<std::string>& extra, std::string* out) {
        const std::string path = root.Join("envelope.bin");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(envelope.data()),
                                                    static_cast<std::streamsize>(envelope.size()));
        std::vector<std::string> arguments = extra;
        arguments.push_back("--envelope");
        arguments.push_back(path);
        const std::string output = root.Join("dump-output");
        ChildProcess tool = StartProcess(POLICY_DUMP_TOOL, arguments, root.ChildEnvironment(), output);
        std::optional<int> status = WaitForExit(tool, 30000);
        KillAndReap(tool);
        *out = ReadTextFile(output);
        return status;
    };
    std::string out;
    EXPECT_EQ(run(Envelope(31, 32, L"10.20.30.40", L"192.168.1.5", PolicyXml(L"tok-dump", L"alice")), {}, &out),
              std::optional<int>(0));
    for (const char* expected : {"\"strToken\" : \"tok-dump\"", "\"strGatewayAddr\" : \"10.20.30.40\"",
                                 "\"strLocalIp\" : \"192.168.1.5\"", "\"dwEnvWord1\" : 31", "\"strNcUser\" : \"alice\""})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

    EXPECT_EQ(run(Envelope(1, 2, L"10.20.30.40", L"0.0.0.0", PolicyXml(L"t")), {}, &out), std::optional<int>(1));
    EXPECT_NE(out.find("result: 0xDA000012"), std::string::npos) << out;
    EXPECT_EQ(run({}, {}, &out), std::optional<int>(1));
    EXPECT_NE(out.find("result: 0xDA000002"), std::string::npos) << out;
    EXPECT_EQ(run(Envelope(1, 2, L"a", L"b", L""), {"--gateway", "x"}, &out), std::optional<int>(2));
}

// Attacks from another account (uid 65534, through the pipe send tool): each is refused
// with a log line naming the sender, and the stored policy and token stay as root left
// them. Large envelopes leave the service's memory where it was.
class PolicyServiceAttackTest : public PolicyServiceTest {
protected:
    // Sends `body` as command `command` from uid 65534 as a one-way message; its exit code.
    std::optional<int> SendAsNobody(uint32_t command, const Bytes& body)
    {
        // Outside the state root, which the other account cannot read.
        const std::string file = (std::filesystem::temp_directory_path() /
                                  ("ivy-attack-" + std::to_string(getpid()) + "-" + std::to_string(++attacks)))
                                     .string();
        const Bytes message = Message(command, body);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(message.data()),
                                                     static_cast<std::streamsize>(message.size()));
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        // Every account may reach the service's pipe, as under the real root.
        std::filesystem::permissions(root.Path(), std::filesystem::perms(0755));
        ChildProcess tool = StartProcess("/usr/bin/setpriv",
                                         {"--reuid=65534", "--regid=65534", "--clear-groups", IVY_PIPE_SEND,
                                          "--object", "10086", "--kind", "0", "--file", file},
                                         root.ChildEnvironment());
        std::optional<int> status = WaitForExit(tool, 30000);
        KillAndReap(tool);
        std::filesystem::remove(file);
        return status;
    }
    // Resident memory of the service in KiB (VmRSS).
    long ServiceRssKiB()
    {
        const std::string status = ReadTextFile("/proc/" + std::to_string(service.pid) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }
    int attacks = 0;
};

TEST_F(PolicyServiceAttackTest, AnotherAccountChangesNothing)
{
    const uint32_t pid = Sleeper();
    ASSERT_EQ(Hand(pid, L"10.1.1.1", PolicyXml(L"tok-1", L"alice")), Reply(0));
    struct Attack {
        const char* name;
        uint32_t command;
        Bytes body;
        const char* logged;
    } attacks[] = {
        {"86 over root's policy", 86, Envelope(1, 0, L"10.1.1.1", L"192.168.1.5", PolicyXml(L"evil", L"eve")),
         "Cmd:0x0056 已拒绝"},
        {"86 naming pid 1", 86, Envelope(1, 0, L"10.6.6.6", L"192.168.1.5", PolicyXml(L"evil", L"eve")),
         "Cmd:0x0056 已拒绝"},
        {"91 of root's policy", 91, Utf16(L"10.1.1.1"), "Cmd:0x005B 已拒绝"},
        {"81 for another session", 81, [] {
             Bytes body;
             PutU32(body, 3);
             Bytes url = Utf16(std::wstring(L"http://127.0.0.1:1/") + L'\0');
             PutU32(body, static_cast<uint32_t>(url.size()));
             body.insert(body.end(), url.begin(), url.end());
             return body;
         }(), "Cmd:0x0051 已拒绝"},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        EXPECT_EQ(SendAsNobody(attack.command, attack.body), std::optional<int>(0)) << "the frame itself arrives";
        EXPECT_TRUE(WaitUntil([&] { return Log().find(attack.logged) != std::string::npos; }, 8000)) << Log();
        EXPECT_EQ(AskToken(pid, L"10.1.1.1"), Reply(0, Utf16(L"tok-1")));
        EXPECT_EQ(AskToken(pid, L"10.6.6.6"), Reply(0));
    }
    EXPECT_NE(Log().find("（uid 65534）"), std::string::npos);
    EXPECT_EQ(ReadTextFile(root.Join("service-output")).find("tok-1"), std::string::npos)
        << "no token on the service's output";
}

TEST_F(PolicyServiceAttackTest, LargeMessagesLeaveTheMemoryWhereItWas)
{
    if (kSanitizerBuild)
        GTEST_SKIP() << "memory figures of a sanitizer build say nothing about the program's own";
    const long idle = ServiceRssKiB();
    ASSERT_GT(idle, 0);
    // Envelopes just under the limit, refused for the process they name; and over it.
    const std::wstring padding(7 * 1024 * 1024, L'x');
    for (int round = 0; round < 4; ++round)
        EXPECT_EQ(SendAsNobody(86, Envelope(1, 0, L"10.7.7.7", L"192.168.1.5", padding)), std::optional<int>(0));
    const std::wstring tooLarge(9 * 1024 * 1024, L'y');
    for (int round = 0; round < 2; ++round)
        SendAsNobody(86, Envelope(1, 0, L"10.7.7.8", L"192.168.1.5", tooLarge));
    EXPECT_EQ(AskToken(1, L"10.7.7.7"), Reply(0));
    long after = 0;
    EXPECT_TRUE(WaitUntil([&] { return (after = ServiceRssKiB()) <= idle + 20 * 1024; }, 10000))
        << "idle " << idle << " KiB, after " << after << " KiB";
}

}  // namespace

// The policy commands through the module's router, with exact reply bytes: hand-over and
// merge (86), token lookup (87), removal (91), the auth-process table and its watch.

#include "policy/PolicyContainer.h"
#include "IVYClientHost/IVYModuleBase.h"
#include "foundation/SmartBuffer.h"
#include "tests/common/LogCapture.h"
#include "tests/host/HostTestSupport.h"
#include "tests/policy/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace storetest;

constexpr uint32_t kLocalPid = 4242;

class PolicyCommandTest : public ::testing::Test {
protected:
    void SetUp() override { module.UsePolicyStore(store); }

    Bytes Route(uint32_t command, const Bytes& body)
    {
        Bytes message = Message(command, body);
        CSmartBuffer reply;
        EXPECT_EQ(CIVYModuleBase::RouteMessageCallBackProc(nullptr, message.data(),
                                                           static_cast<uint32_t>(message.size()), &reply, &module),
                  0);
        return Bytes(reply.GetData(), reply.GetData() + reply.GetSize());
    }
    Bytes Hand(uint32_t pid, const std::wstring& gateway, const std::wstring& xml,
               const std::wstring& localIp = L"192.168.1.5")
    {
        return Route(86, Envelope(pid, 0, gateway, localIp, xml));
    }
    Bytes AskToken(uint32_t pid, const std::wstring& gateway) { return Route(87, TokenRequest(pid, gateway)); }
    Bytes Drop(const std::wstring& gateway) { return Route(91, Utf16(gateway)); }

    std::set<uint32_t> Processes(const std::wstring& gateway)
    {
        return module.AuthProcesses().ProcessesOf(gateway);
    }
    bool HasEntry(const std::wstring& gateway) { return module.AuthProcesses().HasEntry(gateway); }
    std::vector<std::wstring> Keys()
    {
        std::vector<std::wstring> keys;
        auto iterator = store.CreateIterator();
        for (iterator->First(); !iterator->IsDone(); iterator->Next())
            keys.push_back(iterator->GetKey());
        return keys;
    }

    TempRoot root;
    CIVYModuleBase module;
    CPolicyContainer store;
};

TEST_F(PolicyCommandTest, HandOverThenTokenThenRemove)
{
    EXPECT_EQ(Hand(kLocalPid, L"10.1.1.1", PolicyXml(L"tok-ABC")), Reply(0));
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"10.1.1.1"});
    EXPECT_EQ(Processes(L"10.1.1.1"), std::set<uint32_t>{kLocalPid});

    EXPECT_EQ(AskToken(77, L"10.1.1.1"), Reply(0, Utf16(L"tok-ABC"))) << "UTF-16, no terminator";
    EXPECT_EQ(Processes(L"10.1.1.1"), (std::set<uint32_t>{77, kLocalPid}));
    EXPECT_EQ(AskToken(77, L"10.1.1.1").size(), 12u + 14u) << "a process is remembered once";
    EXPECT_EQ(Processes(L"10.1.1.1").size(), 2u);

    // Unknown gateway: an empty body, the process is not remembered.
    EXPECT_EQ(AskToken(78, L"10.9.9.9"), Reply(0));
    EXPECT_FALSE(HasEntry(L"10.9.9.9"));

    EXPECT_EQ(Drop(L"10.1.1.1"), Reply(0));
    EXPECT_TRUE(Keys().empty());
    EXPECT_TRUE(HasEntry(L"10.1.1.1")) << "the entry stays, emptied";
    EXPECT_TRUE(Processes(L"10.1.1.1").empty());
    EXPECT_EQ(AskToken(77, L"10.1.1.1"), Reply(0));

    // 91 for a gateway without a policy still empties its set.
    AskToken(5, L"10.9.9.9");
    Hand(6, L"10.8.8.8", PolicyXml(L"t8"), L"0.0.0.0");
    EXPECT_EQ(Processes(L"10.8.8.8"), std::set<uint32_t>{6});
    EXPECT_EQ(Drop(L"10.8.8.8"), Reply(0));
    EXPECT_TRUE(Processes(L"10.8.8.8").empty());
}

TEST_F(PolicyCommandTest, TokenRequestTakesTheAddressByItsSize)
{
    Hand(1, L"10.1.1.1", PolicyXml(L"tok"));
    // A terminating zero the sender includes is part of the address: no such gateway.
    EXPECT_EQ(AskToken(2, std::wstring(L"10.1.1.1") + L'\0'), Reply(0));
    // An odd size drops the last byte.
    Bytes odd = TokenRequest(3, L"10.1.1.1");
    odd[4] += 1;
    odd.push_back(0x41);
    EXPECT_EQ(Route(87, odd), Reply(0, Utf16(L"tok")));
    // A 91 body with an odd length, likewise.
    Bytes drop = Utf16(L"10.1.1.1");
    drop.push_back(0x20);
    EXPECT_EQ(Route(91, drop), Reply(0));
    EXPECT_TRUE(Keys().empty());
}

// Rejected or short bodies answer result 0 and leave the store as it was. A body that names
// its requester still registers it; one that ends before the address registers nothing.
TEST_F(PolicyCommandTest, RejectedBodiesChangeNothing)
{
    Hand(1, L"10.1.1.1", PolicyXml(L"keep", L"alice"));
    Bytes cutEnvelope = Envelope(9, 0, L"10.2.2.2", L"192.168.1.5", PolicyXml(L"x"));
    cutEnvelope.resize(20);
    Bytes shortToken = TokenRequest(9, L"10.1.1.1");
    shortToken.resize(shortToken.size() - 2);

    // The requester named in each body is process 9 of gateway 10.2.2.2 or 10.1.1.1.
    Bytes noLocalAddress = Envelope(9, 0, L"10.2.2.2", L"", PolicyXml(L"x"));
    noLocalAddress.resize(noLocalAddress.size() - 2 - WideToUtf16LE(PolicyXml(L"x")).size());
    struct Case {
        const char* name;
        uint32_t command;
        Bytes body;
        const wchar_t* registeredGateway;  // null: nothing registered
    } cases[] = {
        {"local address 0.0.0.0", 86, Envelope(9, 0, L"10.1.1.1", L"0.0.0.0", PolicyXml(L"new", L"bob")), L"10.1.1.1"},
        {"malformed document", 86, Envelope(9, 0, L"10.1.1.1", L"192.168.1.5", L"<gateway"), L"10.1.1.1"},
        {"ends before the local address size", 86, noLocalAddress, L"10.2.2.2"},
        {"cut inside the gateway address", 86, cutEnvelope, nullptr},
        {"shorter than the envelope's numbers", 86, Bytes{1, 2, 3, 4, 5}, nullptr},
        {"empty 86", 86, Bytes{}, nullptr},
        {"token request cut inside the address", 87, shortToken, nullptr},
        {"token request without the size", 87, Bytes{9, 0, 0, 0, 2}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIVYModuleBase fresh;  // an auth-process table of its own
        fresh.UsePolicyStore(store);
        Bytes message = Message(c.command, c.body);
        CSmartBuffer reply;
        CIVYModuleBase::RouteMessageCallBackProc(nullptr, message.data(), static_cast<uint32_t>(message.size()),
                                                 &reply, &fresh);
        EXPECT_EQ(Bytes(reply.GetData(), reply.GetData() + reply.GetSize()), Reply(0));
        EXPECT_EQ(Keys(), std::vector<std::wstring>{L"10.1.1.1"});
        auto stored = store.GetCopy(L"10.1.1.1");
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->strToken, L"keep");
        EXPECT_EQ(stored->ncProxy.strNcUser, L"alice");
        for (const wchar_t* gateway : {L"10.1.1.1", L"10.2.2.2"}) {
            const bool registered = c.registeredGateway && std::wstring(gateway) == c.registeredGateway;
            EXPECT_EQ(fresh.AuthProcesses().ProcessesOf(gateway),
                      registered ? std::set<uint32_t>{9} : std::set<uint32_t>{})
                << WideToUtf8(gateway);
        }
    }
}

TEST_F(PolicyCommandTest, SameGatewayByIpUpdatesOnlyTheNcBlock)
{
    Hand(1, L"localhost", PolicyXml(L"tok-host", L"alice"));
    PolicyPtr stored = store.Find(L"localhost");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->strGatewayIp, L"127.0.0.1");

    LogCapture log;
    EXPECT_EQ(Hand(2, L"127.0.0.1", PolicyXml(L"tok-ip", L"bob")), Reply(0));
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"localhost"});
    EXPECT_EQ(store.Find(L"localhost"), stored);
    auto copy = store.GetCopy(L"localhost");
    EXPECT_EQ(copy->ncProxy.strNcUser, L"bob");
    EXPECT_EQ(copy->strToken, L"tok-host") << "only the NC block is replaced";
    EXPECT_EQ(Processes(L"127.0.0.1"), std::set<uint32_t>{2});
    std::string text = log.Utf8Text();
    EXPECT_EQ(CountOccurrences(text, "ParsePolicy start"), 1u) << text;
    EXPECT_EQ(CountOccurrences(text, "ParsePolicy end"), 1u) << text;
}

TEST_F(PolicyCommandTest, SameGatewayByNameWhileStoredUnderItsIpChangesNothing)
{
    Hand(1, L"127.0.0.1", PolicyXml(L"tok-ip", L"alice"));
    Hand(2, L"localhost", PolicyXml(L"tok-host", L"bob"));
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"127.0.0.1"});
    auto copy = store.GetCopy(L"127.0.0.1");
    EXPECT_EQ(copy->ncProxy.strNcUser, L"alice");
    EXPECT_EQ(copy->strToken, L"tok-ip");
}

TEST_F(PolicyCommandTest, BalanceGroupsMerge)
{
    const std::vector<Member> groupOfOne = {{L"10.0.0.2", true}};
    // The new gateway is a member of a stored gateway's group (both in a group).
    Hand(1, L"10.0.0.1", PolicyXml(L"t1", L"alice", groupOfOne));
    LogCapture log;
    Hand(2, L"10.0.0.2", PolicyXml(L"t2", L"bob", {{L"10.0.0.5", true}}, L"grp-b"));
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"10.0.0.1"});
    EXPECT_EQ(store.GetCopy(L"10.0.0.1")->ncProxy.strNcUser, L"bob");
    EXPECT_EQ(store.GetCopy(L"10.0.0.1")->strToken, L"t1");
    EXPECT_EQ(CountOccurrences(log.Utf8Text(), "10.0.0.2 是自负载 [10.0.0.1] 的成员，名称为 [grp-b] 更新其网关地址及应用信息。"),
              1u)
        << log.Utf8Text();

    // A stored gateway is a member of the new gateway's group.
    Hand(3, L"10.0.0.3", PolicyXml(L"t3", L"carol"));
    Hand(4, L"10.0.0.4", PolicyXml(L"t4", L"dave", {{L"10.0.0.3", false}}));
    EXPECT_EQ(Keys(), (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.3"}));
    EXPECT_EQ(store.GetCopy(L"10.0.0.3")->ncProxy.strNcUser, L"dave");

    // Listed in a group, but the new gateway is in none: stored on its own.
    Hand(5, L"10.0.0.2", PolicyXml(L"t5", L"erin"));
    EXPECT_EQ(Keys(), (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"}));
    EXPECT_EQ(store.GetCopy(L"10.0.0.1")->ncProxy.strNcUser, L"bob");
}

TEST_F(PolicyCommandTest, TokenFromTheLastOnlineBalanceGroupInKeyOrder)
{
    Hand(1, L"10.0.0.1", PolicyXml(L"tok-A", L"", {{L"10.0.0.9", true}}));
    Hand(1, L"10.0.0.5", PolicyXml(L"tok-B", L"", {{L"10.0.0.8", false}, {L"10.0.0.9", true}}));
    Hand(1, L"10.0.0.7", PolicyXml(L"tok-C", L"", {{L"10.0.0.9", false}}));
    Hand(1, L"10.0.0.6", PolicyXml(L"tok-D", L""));
    ASSERT_EQ(Keys().size(), 4u);

    LogCapture log;
    EXPECT_EQ(AskToken(55, L"10.0.0.9"), Reply(0, Utf16(L"tok-B")));
    EXPECT_EQ(Processes(L"10.0.0.9"), std::set<uint32_t>{55});
    EXPECT_EQ(CountOccurrences(log.Utf8Text(), "在自负载列表中找到网关 10.0.0.9 的 Token 信息"), 2u);
    EXPECT_EQ(AskToken(56, L"10.0.0.8"), Reply(0)) << "offline members give no token";
    EXPECT_FALSE(HasEntry(L"10.0.0.8"));
    EXPECT_EQ(AskToken(57, L"10.0.0.5"), Reply(0, Utf16(L"tok-B"))) << "its own token first";
}

// A balance response that carries a gateway error code puts the gateway in no group: the
// members it lists get no token from it, and it merges with none of them.
TEST_F(PolicyCommandTest, BalanceResponseWithAnErrorCodeHandsOutNoToken)
{
    std::wstring failedGroup = PolicyXml(L"tok-F", L"", {{L"10.0.0.9", true}, {L"10.0.0.2", true}});
    const std::wstring ok = L"<result errorcode=\"0\">ok</result><balance_name>";
    ASSERT_NE(failedGroup.find(ok), std::wstring::npos);
    failedGroup.replace(failedGroup.find(ok), ok.size(), L"<result errorcode=\"5\">busy</result><balance_name>");
    Hand(1, L"10.0.0.1", failedGroup);
    ASSERT_EQ(Keys(), std::vector<std::wstring>{L"10.0.0.1"});

    EXPECT_EQ(AskToken(55, L"10.0.0.9"), Reply(0));
    EXPECT_FALSE(HasEntry(L"10.0.0.9"));
    Hand(2, L"10.0.0.2", PolicyXml(L"tok-2", L"bob", {{L"10.0.0.7", true}}));
    EXPECT_EQ(Keys(), (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2"}));
    EXPECT_EQ(AskToken(56, L"10.0.0.1"), Reply(0, Utf16(L"tok-F"))) << "its own token still answers";
}

// The same gateway handed over again under another spelling of its stored name (its IP,
// or its name with a stray odd byte) is one gateway: its NC block is replaced, nothing added.
TEST_F(PolicyCommandTest, HandOverUnderAnotherSpellingMerges)
{
    Hand(1, L"localhost", PolicyXml(L"tok-host", L"alice"));
    PolicyPtr stored = store.Find(L"localhost");
    ASSERT_NE(stored, nullptr);

    Bytes stray = Envelope(2, 0, L"localhost", L"192.168.1.5", PolicyXml(L"tok-2", L"bob"));
    stray[8] += 1;  // L1 one byte longer: the address keeps its text, the stray byte is dropped
    stray.insert(stray.begin() + 10 + 18, 0x41);
    EXPECT_EQ(Route(86, stray), Reply(0));
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"localhost"});
    EXPECT_EQ(store.GetCopy(L"localhost")->ncProxy.strNcUser, L"bob");

    EXPECT_EQ(Hand(3, L"127.0.0.1", PolicyXml(L"tok-3", L"carol")), Reply(0));
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"localhost"});
    EXPECT_EQ(store.Find(L"localhost"), stored);
    EXPECT_EQ(stored->ncProxy.strNcUser, L"carol");
    EXPECT_EQ(stored->strToken, L"tok-host");
    EXPECT_EQ(Processes(L"localhost"), (std::set<uint32_t>{1, 2}));
}

TEST_F(PolicyCommandTest, WatchDropsAPolicyWhenItsLastProcessExits)
{
    auto env = root.ChildEnvironment();
    ChildProcess first = StartProcess("/bin/sleep", {"60"}, env);
    ChildProcess second = StartProcess("/bin/sleep", {"60"}, env);
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    Hand(static_cast<uint32_t>(first.pid), L"10.3.3.3", PolicyXml(L"tok-3"));
    EXPECT_EQ(AskToken(static_cast<uint32_t>(second.pid), L"10.3.3.3"), Reply(0, Utf16(L"tok-3")));
    // A policy without registered processes, and one whose set 91 emptied, are kept.
    store.SetPolicy(L"10.4.4.4", std::make_shared<stGatewayPolicy>());
    Hand(static_cast<uint32_t>(first.pid), L"10.5.5.5", PolicyXml(L"tok-5"));
    module.AuthProcesses().Forget(L"10.5.5.5");

    LogCapture log;
    module.SpyAuthProcessPass();
    EXPECT_EQ(Keys(), (std::vector<std::wstring>{L"10.3.3.3", L"10.4.4.4", L"10.5.5.5"}));

    KillAndReap(first);
    module.SpyAuthProcessPass();
    EXPECT_EQ(Processes(L"10.3.3.3"), std::set<uint32_t>{static_cast<uint32_t>(second.pid)});
    EXPECT_EQ(Keys(), (std::vector<std::wstring>{L"10.3.3.3", L"10.4.4.4", L"10.5.5.5"}));

    KillAndReap(second);
    module.SpyAuthProcessPass();
    module.SpyAuthProcessPass();
    EXPECT_EQ(Keys(), (std::vector<std::wstring>{L"10.4.4.4", L"10.5.5.5"}));
    EXPECT_TRUE(Processes(L"10.3.3.3").empty());
    std::string text = log.Utf8Text();
    EXPECT_EQ(CountOccurrences(text, "认证程序退出，身份认证无效。"), 1u) << text;
    EXPECT_NE(text.find("[IVYClientHost(1759)]: 认证程序退出，身份认证无效。"), std::string::npos) << text;
}

// 86, 87 and 91 from many threads while the watch runs and registered processes exit.
// Every gateway's record stays whole; run under the address and thread sanitizers.
TEST_F(PolicyCommandTest, ConcurrentCommandsAndWatch)
{
    auto env = root.ChildEnvironment();
    std::vector<ChildProcess> children;
    std::vector<uint32_t> pids;
    for (int i = 0; i < 4; ++i) {
        children.push_back(StartProcess("/bin/sleep", {"60"}, env));
        pids.push_back(static_cast<uint32_t>(children.back().pid));
    }

    std::atomic<bool> stop{false};
    std::thread watch([&] {
        while (!stop)
            module.SpyAuthProcessPass();
    });
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            const std::wstring gateway = L"10.7.0." + std::to_wstring(t + 1);
            const std::wstring token = L"token-" + std::to_wstring(t) + std::wstring(40, L'x');
            const uint32_t pid = pids[t % pids.size()];
            for (int round = 0; round < kRounds; ++round) {
                EXPECT_EQ(Hand(pid, gateway, PolicyXml(token, L"u" + std::to_wstring(round))), Reply(0));
                Bytes answer = AskToken(pid, gateway);
                // Gone meanwhile (watch or 91 of another round) or whole, never anything else.
                if (answer.size() > 12) {
                    EXPECT_EQ(answer, Reply(0, Utf16(token)));
                } else {
                    EXPECT_EQ(answer, Reply(0));
                }
                if (round % 7 == 3) {
                    EXPECT_EQ(Drop(gateway), Reply(0));
                }
            }
        });
    }
    for (size_t i = 0; i < children.size(); i += 2)
        KillAndReap(children[i]);
    for (auto& client : clients)
        client.join();
    stop = true;
    watch.join();

    auto iterator = store.CreateIterator();
    for (iterator->First(); !iterator->IsDone(); iterator->Next()) {
        const stGatewayPolicy& policy = *iterator->GetPolicy();
        EXPECT_EQ(policy.strGatewayAddr, iterator->GetKey());
        EXPECT_EQ(policy.strToken.substr(0, 6), L"token-");
        EXPECT_EQ(policy.strToken.size(), 47u);
    }
    // Gateways of the surviving processes end with their last hand-over stored.
    for (int t = 1; t < kThreads; t += 2) {
        const std::wstring gateway = L"10.7.0." + std::to_wstring(t + 1);
        EXPECT_NE(store.Find(gateway), nullptr) << WideToUtf8(gateway);
    }
    for (auto& child : children)
        KillAndReap(child);
}

}  // namespace

// The router judges every message by the credentials of the connection it came on: URL
// reports only from copies of this program for their own session, policies and tokens
// only for the account that handed the policy over. Processes of other accounts are real
// (forked children that drop to uid 65534 or 65533).

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/PipeTrust.h"
#include "ipc/PipeProtocol.h"
#include "policy/PolicyContainer.h"

#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "platform/Session.h"
#include "tests/common/LogCapture.h"
#include "tests/host/HostTestSupport.h"
#include "tests/policy/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace {

using namespace storetest;

constexpr uint32_t kOwner = 65534;
constexpr uint32_t kStranger = 65533;

// A process that runs `sleep 60` as `uid`.
ChildProcess SleeperAs(uid_t uid)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(90);
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(91);
    }
    return ChildProcess{pid};
}

// A child that is this program (forked, not executed) and waits to be killed. It makes only
// system calls (the test process may have other threads) and first lets go of every inherited
// descriptor: the log writer may hold the locked log file at the moment of the fork.
ChildProcess CopyOfThisProgram()
{
    pid_t pid = fork();
    if (pid == 0) {
        close_range(3, ~0U, 0);
        for (;;)
            pause();
    }
    return ChildProcess{pid};
}

stPipeFrameHeader FrameFrom(uint32_t pid, uint32_t uid)
{
    stPipeFrameHeader frame;
    frame.peer = PeerCredentials{pid, uid, uid};
    return frame;
}

Bytes UrlReport(uint32_t session, const std::wstring& url)
{
    return EncodeSessionUrlReport(SessionUrlReport{session, url});
}

class PipeTrustTest : public ::testing::Test {
protected:
    void SetUp() override { module.UsePolicyStore(store); }

    // The reply to `body` as command `command` from `frame` (null: this process itself).
    Bytes Route(const stPipeFrameHeader* frame, uint32_t command, const Bytes& body)
    {
        Bytes message = Message(command, body);
        CSmartBuffer reply;
        EXPECT_EQ(CIVYModuleBase::RouteMessageCallBackProc(frame, message.data(), static_cast<uint32_t>(message.size()),
                                                           &reply, &module),
                  0);
        return Bytes(reply.GetData(), reply.GetData() + reply.GetSize());
    }
    Bytes Hand(const stPipeFrameHeader* frame, uint32_t envelopePid, const std::wstring& gateway,
               const std::wstring& token, const std::wstring& ncUser)
    {
        return Route(frame, IPC_CMD_SET_POLICY,
                     Envelope(envelopePid, 0, gateway, L"192.168.1.5", PolicyXml(token, ncUser)));
    }

    TempRoot root;
    CIVYModuleBase module;
    CPolicyContainer store;
};

TEST_F(PipeTrustTest, UrlReportsOnlyFromCopiesOfThisProgramForTheirOwnSession)
{
    // This test program stands for "this program": a child that is a copy of it (forked, not
    // executed) and that it started for a session is a session copy; one it started for none
    // is not, though it runs the same program.
    ChildProcess copy = CopyOfThisProgram();
    ChildProcess unrecorded = CopyOfThisProgram();
    ASSERT_GT(copy.pid, 0);
    ASSERT_GT(unrecorded.pid, 0);
    const auto self = static_cast<uint32_t>(copy.pid);
    AssignProcessSession(self, 7000);
    uint32_t ownSession = 0;  // 7000, unless a login of this test's own outranks it
    ASSERT_TRUE(ProcessIdToSessionId(self, &ownSession));
    uint32_t unrecordedSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<uint32_t>(unrecorded.pid), &unrecordedSession));
    ChildProcess other = SleeperAs(kOwner);
    ASSERT_GT(other.pid, 0);
    uint32_t otherSession = 0;
    ASSERT_TRUE(WaitUntil([&] { return ProcessIdToSessionId(static_cast<uint32_t>(other.pid), &otherSession); }, 2000));

    const stPipeFrameHeader noCredentials;
    const stPipeFrameHeader rootSender = FrameFrom(4321, 0);
    const stPipeFrameHeader ownCopy = FrameFrom(self, kOwner);
    const stPipeFrameHeader unrecordedCopy = FrameFrom(static_cast<uint32_t>(unrecorded.pid), kOwner);
    const stPipeFrameHeader otherProgram = FrameFrom(static_cast<uint32_t>(other.pid), kOwner);
    const std::wstring longest(512, L'u');  // 1 KiB of URL
    struct Case {
        const char* name;
        const stPipeFrameHeader* frame;
        uint32_t session;
        std::wstring url;
        bool accepted;
    } cases[] = {
        {"root names any session", &rootSender, ownSession + 40, L"http://127.0.0.1:1/", true},
        {"a copy for its own session", &ownCopy, ownSession, L"http://127.0.0.1:2/", true},
        {"a copy naming another session", &ownCopy, ownSession + 41, L"http://127.0.0.1:3/", false},
        {"this program started for no session", &unrecordedCopy, unrecordedSession, L"http://127.0.0.1:6/", false},
        {"another program in its own session", &otherProgram, otherSession, L"http://127.0.0.1:4/", false},
        {"no credentials", &noCredentials, ownSession, L"http://127.0.0.1:5/", false},
        {"1 KiB of URL", &rootSender, ownSession + 42, longest, true},
        {"more than 1 KiB of URL", &rootSender, ownSession + 43, longest + L"v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        for (uint32_t command : {IPC_CMD_REPORT_HTTP_URL, IPC_CMD_REPORT_HTTPS_URL}) {
            const bool https = command == IPC_CMD_REPORT_HTTPS_URL;
            const SessionUrlList before = module.SessionUrls(https);
            EXPECT_EQ(Route(c.frame, command, UrlReport(c.session, c.url)), Reply(c.accepted ? 0 : 0xDB000001));
            const SessionUrlList& after = module.SessionUrls(https);
            if (c.accepted) {
                EXPECT_EQ(after.back(), std::make_pair(c.session, c.url));
            } else {
                EXPECT_EQ(after, before);
            }
        }
        if (!c.accepted && c.frame->peer) {
            const std::string refusal =
                "已拒绝，发送方进程 " + std::to_string(c.frame->peer->pid) + "（uid " + std::to_string(c.frame->peer->uid);
            EXPECT_EQ(CountOccurrences(log.Utf8Text(), refusal), 2u) << log.Utf8Text();
        }
    }
    KillAndReap(other);
    ForgetProcessSession(self);
    KillAndReap(copy);
    KillAndReap(unrecorded);
}

TEST_F(PipeTrustTest, APolicyBelongsToTheAccountThatHandedItOver)
{
    ChildProcess owner = SleeperAs(kOwner);
    ChildProcess stranger = SleeperAs(kStranger);
    ASSERT_GT(owner.pid, 0);
    ASSERT_GT(stranger.pid, 0);
    const auto ownerPid = static_cast<uint32_t>(owner.pid);
    const auto strangerPid = static_cast<uint32_t>(stranger.pid);
    // Each child has dropped to its account before it is named.
    ASSERT_TRUE(WaitUntil([&] { return IsLiveProcessOf(ownerPid, kOwner) && IsLiveProcessOf(strangerPid, kStranger); },
                          5000));
    const stPipeFrameHeader fromOwner = FrameFrom(ownerPid, kOwner);
    const stPipeFrameHeader fromStranger = FrameFrom(strangerPid, kStranger);
    const stPipeFrameHeader fromRoot = FrameFrom(1, 0);

    EXPECT_EQ(Hand(&fromOwner, ownerPid, L"10.1.1.1", L"tok-owner", L"alice"), Reply(0));
    ASSERT_NE(store.Find(L"10.1.1.1"), nullptr);
    EXPECT_EQ(store.Find(L"10.1.1.1")->dwOwnerUid, kOwner);
    const std::set<uint32_t> registered{ownerPid};
    EXPECT_EQ(module.AuthProcesses().ProcessesOf(L"10.1.1.1"), registered);

    // Refused, each changing nothing: the stored policy, its token and its processes stay.
    LogCapture log;
    struct Attempt {
        const char* name;
        std::function<Bytes()> send;
        const char* refusedFor;  // the uid named in the refusal line
    } attempts[] = {
        {"86 over another account's policy", [&] { return Hand(&fromStranger, strangerPid, L"10.1.1.1", L"x", L"eve"); },
         "uid 65533"},
        {"86 naming another account's process", [&] { return Hand(&fromStranger, ownerPid, L"10.6.6.6", L"x", L"eve"); },
         "uid 65533"},
        {"86 naming pid 1", [&] { return Hand(&fromOwner, 1, L"10.6.6.7", L"x", L"eve"); }, "uid 65534"},
        {"91 of another account's policy", [&] { return Route(&fromStranger, IPC_CMD_REMOVE_POLICY, Utf16(L"10.1.1.1")); },
         "uid 65533"},
        {"87 for another account's policy",
         [&] { return Route(&fromStranger, IPC_CMD_GET_TOKEN, storetest::TokenRequest(strangerPid, L"10.1.1.1")); }, "uid 65533"},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        const size_t refusalsBefore = CountOccurrences(log.Utf8Text(), std::string("（") + attempt.refusedFor + "）");
        EXPECT_EQ(attempt.send(), Reply(0)) << "answered like a failed request, without a token";
        EXPECT_EQ(CountOccurrences(log.Utf8Text(), std::string("（") + attempt.refusedFor + "）"), refusalsBefore + 1)
            << log.Utf8Text();
        auto kept = store.GetCopy(L"10.1.1.1");
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->ncProxy.strNcUser, L"alice");
        EXPECT_EQ(kept->dwOwnerUid, kOwner);
        EXPECT_EQ(store.GetCount(), 1u);
        EXPECT_EQ(module.AuthProcesses().ProcessesOf(L"10.1.1.1"), registered);
        EXPECT_FALSE(module.AuthProcesses().HasEntry(L"10.6.6.6"));
        EXPECT_FALSE(module.AuthProcesses().HasEntry(L"10.6.6.7"));
    }

    // The owner and root are answered; the owner may replace and drop its policy.
    EXPECT_EQ(Route(&fromOwner, IPC_CMD_GET_TOKEN, storetest::TokenRequest(ownerPid, L"10.1.1.1")), Reply(0, Utf16(L"tok-owner")));
    EXPECT_EQ(Route(&fromRoot, IPC_CMD_GET_TOKEN, storetest::TokenRequest(1, L"10.1.1.1")), Reply(0, Utf16(L"tok-owner")));
    EXPECT_EQ(Hand(&fromOwner, ownerPid, L"10.1.1.1", L"tok-2", L"bob"), Reply(0));
    EXPECT_EQ(store.GetCopy(L"10.1.1.1")->ncProxy.strNcUser, L"bob");
    EXPECT_EQ(Route(&fromOwner, IPC_CMD_REMOVE_POLICY, Utf16(L"10.1.1.1")), Reply(0));
    EXPECT_EQ(store.GetCount(), 0u);
    EXPECT_TRUE(module.AuthProcesses().ProcessesOf(L"10.1.1.1").empty());

    // Root may name any process and replace any account's policy.
    EXPECT_EQ(Hand(&fromOwner, ownerPid, L"10.2.2.2", L"t", L"carol"), Reply(0));
    EXPECT_EQ(Hand(&fromRoot, strangerPid, L"10.2.2.2", L"t", L"dave"), Reply(0));
    EXPECT_EQ(store.GetCopy(L"10.2.2.2")->ncProxy.strNcUser, L"dave");
    EXPECT_EQ(module.AuthProcesses().ProcessesOf(L"10.2.2.2"), (std::set<uint32_t>{ownerPid, strangerPid}));
    KillAndReap(owner);
    KillAndReap(stranger);
}

}  // namespace

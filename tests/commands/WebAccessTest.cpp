// The access rules of the web commands on their own: the configuration file, accounts,
// origins, and how the user's answers are kept.

#include "IVYClientHost/HostConfig.h"
#include "IVYClientHost/WebAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(HostConfig, ReadsOriginsAndThePinentryProgram)
{
    // Only well-formed allow_origin values survive. Spaces and CR are trimmed, and a repeat, a
    // value without scheme, one with a path, and "null" are dropped. Unknown keys and lines
    // without '=' are ignored. The pinentry value keeps its inner spaces.
    const HostConfig config = ParseHostConfig(
        "# comment\n"
        "\n"
        "allow_origin = https://portal.example.com\r\n"
        "  allow_origin=https://*.corp.example:8443  \n"
        "allow_origin = https://portal.example.com\n"  // a repeat
        "allow_origin = portal.example.com\n"          // no scheme
        "allow_origin = https://x.example/path\n"
        "allow_origin = null\n"
        "colour = blue\n"
        "just words\n"
        "pinentry = /usr/local/bin/ask me\n");
    EXPECT_EQ(config.allowedOrigins,
              (std::vector<std::string>{"https://portal.example.com", "https://*.corp.example:8443"}));
    EXPECT_EQ(config.pinentryProgram, "/usr/local/bin/ask me");
    EXPECT_TRUE(ParseHostConfig("").allowedOrigins.empty());
}

TEST(WebAccess, CallersOfTheOwnAccountAndRoot)
{
    // copy knows its own account is 1000, and unknownSelf does not know its own account. Root is
    // served by both, 1000 only by copy, and an unknown caller by neither.
    CWebAccess copy({}, 1000, nullptr);
    CWebAccess unknownSelf({}, std::nullopt, nullptr);
    struct Case {
        std::optional<uint32_t> caller;
        bool copyServes;
        bool unknownSelfServes;
    };
    const std::vector<Case> cases = {
        {1000, true, false}, {0, true, true}, {65534, false, false}, {1001, false, false}, {std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copy.CallerAllowed(c.caller), c.copyServes) << c.caller.value_or(999999);
        EXPECT_EQ(unknownSelf.CallerAllowed(c.caller), c.unknownSelfServes) << c.caller.value_or(999999);
    }
}

// Counts every question and sleeps 20 ms so concurrent requests overlap while one question is
// pending. answer is read at each call, so a test can change it between requests.
struct ScriptedApprover {
    ApprovalAnswer answer = ApprovalAnswer::Refused;
    std::atomic<int> asked{0};
    CWebAccess::Approver Get()
    {
        return [this](const std::string&, const std::string&) {
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return answer;
        };
    }
};

TEST(WebAccess, AnswersAreKeptPerOriginButAFailedQuestionIsNot)
{
    ScriptedApprover approver;
    HostConfig config;
    config.allowedOrigins = {"https://portal.example.com"};
    CWebAccess access(config, 1000, approver.Get());

    // A listed origin and a loopback http origin are allowed without a question. The opaque "null"
    // origin is refused without one.
    EXPECT_TRUE(access.GuardedCommandAllowed("https://portal.example.com", "p7sign"));
    EXPECT_TRUE(access.GuardedCommandAllowed("http://127.0.0.1:9000", "p7sign"));
    EXPECT_FALSE(access.GuardedCommandAllowed("null", "p7sign"));
    EXPECT_EQ(approver.asked.load(), 0) << "listed, loopback and opaque origins are never asked about";

    // NotAsked is not remembered, so the next request asks again. The stored Approved covers every
    // command of that origin, which is why changepincode passes while the answer is Refused.
    // Refused is stored too: b.example is asked once for two requests, so the count reaches 3.
    approver.answer = ApprovalAnswer::NotAsked;
    EXPECT_FALSE(access.GuardedCommandAllowed("https://a.example", "p7sign"));
    approver.answer = ApprovalAnswer::Approved;
    EXPECT_TRUE(access.GuardedCommandAllowed("https://a.example", "p7sign"));
    EXPECT_EQ(approver.asked.load(), 2) << "a question that could not be asked is asked again";
    approver.answer = ApprovalAnswer::Refused;
    EXPECT_TRUE(access.GuardedCommandAllowed("https://a.example", "changepincode"));
    EXPECT_FALSE(access.GuardedCommandAllowed("https://b.example", "p7sign"));
    EXPECT_FALSE(access.GuardedCommandAllowed("https://b.example", "p7sign"));
    EXPECT_EQ(approver.asked.load(), 3);
    // OriginAllowed reports the stored answer without asking.
    EXPECT_TRUE(access.OriginAllowed("https://a.example"));
    EXPECT_FALSE(access.OriginAllowed("https://b.example"));
}

TEST(WebAccess, ConcurrentRequestsOfOneOriginAskOnce)
{
    ScriptedApprover approver;
    approver.answer = ApprovalAnswer::Approved;
    CWebAccess access({}, 1000, approver.Get());
    std::atomic<int> allowed{0};
    std::vector<std::thread> requests;
    // All eight requests start at once. One question must serve them all, so the later requests
    // wait for the pending answer instead of asking again.
    for (int i = 0; i < 8; ++i)
        requests.emplace_back([&] { allowed += access.GuardedCommandAllowed("https://a.example", "p1sign") ? 1 : 0; });
    for (std::thread& request : requests)
        request.join();
    EXPECT_EQ(allowed.load(), 8);
    EXPECT_EQ(approver.asked.load(), 1);
}

TEST(WebAccess, TheQuestionNamesOriginAndCommand)
{
    const std::string question = ApprovalQuestion("https://a.example", "p7sign");
    EXPECT_NE(question.find("https://a.example"), std::string::npos);
    // The command must appear inside double quotes.
    EXPECT_NE(question.find("\"p7sign\""), std::string::npos);
}

}  // namespace

// The service and a user copy started by hand for a session find each other: the copy
// reports its URLs over the pipe, and a browser stand-in (curl) in that login session asks
// the service's fixed ports for them. Binds 10086 and 10087.

#include "tests/host/HostTestSupport.h"

#include "platform/Session.h"
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>

namespace {

// The port of "<scheme>://127.0.0.1:<port>/", or "" when the text is not such a URL.
std::string PortOfLoopbackUrl(const std::string& url, const std::string& scheme)
{
    const std::string prefix = scheme + "://127.0.0.1:";
    if (url.compare(0, prefix.size(), prefix) != 0 || url.size() < prefix.size() + 2 || url.back() != '/')
        return "";
    std::string port = url.substr(prefix.size(), url.size() - prefix.size() - 1);
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return "";
    return port;
}

class RouterProcessTest : public HostBinaryTest {
protected:
    void SetUp() override
    {
        // Root's logins: the service starts no copy of its own for them.
        login = std::make_unique<platformtest::Login>(0);
        otherLogin = std::make_unique<platformtest::Login>(0);
        if (!login->Made() || !otherLogin->Made())
            GTEST_SKIP() << "logins cannot be made here";
        binary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("bin"));
        ASSERT_EQ(Run({"-RegServer"}), std::optional<int>(0));
    }
    // The installed copy, told `session` when one is given.
    ChildProcess& StartInSession(const std::vector<std::string>& arguments, std::optional<uint32_t> session)
    {
        std::map<std::string, std::string> extraEnv;
        if (session)
            extraEnv[kAssignedSessionVariable] = std::to_string(*session);
        return Start(binary, arguments, extraEnv);
    }

    // POSTs `body` with curl running in `session`; the answer body, or "<curl failed>".
    std::string Post(const std::string& url, const std::string& body, platformtest::Login& session)
    {
        std::vector<std::string> environment;
        for (const auto& [name, value] : root.ChildEnvironment())
            environment.push_back(name + "=" + value);
        std::string output = root.Join("curl-" + std::to_string(++posts));
        const std::optional<int> status = session.Run(
            {"/usr/bin/curl", "-s", "-k", "--max-time", "10", "--data-binary", body, url}, environment, 0, output,
            15000);
        if (status != std::optional<int>(0))
            return "<curl failed>";
        return ReadTextFile(output);
    }

    // Asks the service until the session's copy has reported (or the time is up).
    std::string QueryUntilReported(const std::string& serviceUrl, platformtest::Login& session,
                                   const std::string& unlike = std::string())
    {
        std::string answer;
        WaitUntil(
            [&] {
                answer = Post(serviceUrl, "QueryService", session);
                return !answer.empty() && answer != "<curl failed>" && answer != unlike;
            },
            20000);
        return answer;
    }

    int posts = 0;
    std::unique_ptr<platformtest::Login> login;
    std::unique_ptr<platformtest::Login> otherLogin;
};

TEST_F(RouterProcessTest, ASessionCopyIsFoundThroughTheServiceAndReplacedWhenItRestarts)
{
    ChildProcess& service = StartInSession({}, std::nullopt);
    const uint32_t session = login->Id();
    ASSERT_TRUE(WaitUntil([] { return CanConnect(10086) && CanConnect(10087); }, 20000));

    ChildProcess* copy = &StartInSession({"-UserProcess"}, session);
    std::string httpUrl = QueryUntilReported("http://127.0.0.1:10086/", *login);
    std::string httpsUrl = QueryUntilReported("https://127.0.0.1:10087/", *login);
    std::string httpPort = PortOfLoopbackUrl(httpUrl, "http");
    std::string httpsPort = PortOfLoopbackUrl(httpsUrl, "https");
    ASSERT_NE(httpPort, "") << httpUrl;
    ASSERT_NE(httpsPort, "") << httpsUrl;
    EXPECT_NE(httpPort, "10086");
    EXPECT_NE(httpPort, httpsPort);

    // Another session has no copy: the answer is empty, on either port.
    EXPECT_EQ(Post("http://127.0.0.1:10086/", "QueryService", *otherLogin), "");
    EXPECT_EQ(Post("https://127.0.0.1:10087/", "QueryService", *otherLogin), "");

    // The copy itself answers commands on the URLs it reported.
    for (const std::string& url : {httpUrl, httpsUrl}) {
        std::string answer = Post(url, "getlasterror:{}", *login);
        EXPECT_NE(answer.find("\"value\""), std::string::npos) << url << ": " << answer;
    }

    // A restarted copy replaces its session's URLs: the answer names the new copy, which serves.
    KillAndReap(*copy);
    copy = &StartInSession({"-UserProcess"}, session);
    std::string newHttpUrl = QueryUntilReported("http://127.0.0.1:10086/", *login, httpUrl);
    ASSERT_NE(PortOfLoopbackUrl(newHttpUrl, "http"), "") << newHttpUrl;
    EXPECT_NE(newHttpUrl, httpUrl);
    EXPECT_NE(Post(newHttpUrl, "getlasterror:{}", *login).find("\"value\""), std::string::npos);
    std::string newHttpsUrl = QueryUntilReported("https://127.0.0.1:10087/", *login, httpsUrl);
    EXPECT_NE(newHttpsUrl, httpsUrl);
    EXPECT_TRUE(IsRunning(service));

    // The service logged both reports of each copy through its router. Lines reach the
    // shared log file within the writer's period, or the service's debug output when a copy
    // held the file at that moment.
    auto reportsLogged = [&](const std::string& line) {
        std::string text = ReadDebugLog(binary) + ReadTextFile(root.Join("output-0"));
        return CountOccurrences(text, line) >= 2;
    };
    EXPECT_TRUE(WaitUntil([&] { return reportsLogged("IPC消息：Cmd:0x0051, 响应结果：0x0"); }, 6000));
    EXPECT_TRUE(WaitUntil([&] { return reportsLogged("IPC消息：Cmd:0x0053, 响应结果：0x0"); }, 6000));
}

}  // namespace

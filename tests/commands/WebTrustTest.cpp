// Who may use a host process's web commands, over real loopback connections to the module's
// servers: the caller's account, the page's origin (configuration, loopback, the user's
// answer through a scripted pinentry) and the private-network preflight. The component is a
// recording one, so a refused command shows as no call at all.
//
// The process reads its configuration once, so the whole suite shares one state root with
// one configuration file, made before the first request.

#include "http/HttpServer.h"
#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/WebAccess.h"
#include "IVYClientHost/WebCommand.h"
#include "platform/Process.h"
#include "platform/Session.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tests/commands/RecordingClient.h"
#include "tests/host/HostTestSupport.h"
#include "tests/http/ForeignClient.h"
#include "tests/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string DEFAULT_TEXT = "{\n   \"value\" : \"\"\n}\n";

// The state root of the suite, its configuration and a pinentry that approves pages whose
// origin holds "approve" and refuses every other, writing each question to a log.
class TrustEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        root = std::make_unique<TempRoot>();
        std::filesystem::create_directories(root->Join("etc/IVYClientHost"));
        pinentryLog = root->Join("pinentry.log");
        const std::string script = root->Join("pinentry-script");
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo 'OK Pleased to meet you'\n"
                                 "desc=''\n"
                                 "while read -r command rest; do\n"
                                 "  case \"$command\" in\n"
                                 "    SETDESC) desc=\"$rest\"; echo OK ;;\n"
                                 "    CONFIRM) echo \"$desc\" >> '" + pinentryLog + "'\n"
                                 "      case \"$desc\" in\n"
                                 "        *approve*) echo OK ;;\n"
                                 "        *) echo 'ERR 83886179 Operation cancelled <Pinentry>' ;;\n"
                                 "      esac ;;\n"
                                 "    BYE) echo OK; exit 0 ;;\n"
                                 "    *) echo OK ;;\n"
                                 "  esac\n"
                                 "done\n";
        chmod(script.c_str(), 0755);
        std::ofstream(root->Join("etc/IVYClientHost/IVYClientHost.conf"))
            << "# pages allowed to sign\n"
               "allow_origin = https://portal.example.com\n"
               "allow_origin = https://*.corp.example\n"
               "allow_origin = not an origin\n"
               "pinentry = " << script << "\n";
    }
    void TearDown() override { root.reset(); }

    std::unique_ptr<TempRoot> root;
    std::string pinentryLog;
};

TrustEnvironment* environment = nullptr;

std::vector<std::string> PinentryQuestions()
{
    std::vector<std::string> questions;
    std::ifstream log(environment->pinentryLog);
    for (std::string line; std::getline(log, line);)
        questions.push_back(line);
    return questions;
}

std::string Request(uint16_t port, const std::string& body, const std::string& origin = "")
{
    std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!origin.empty())
        request += "Origin: " + origin + "\r\n";
    return request + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of a response, or "<no response>".
std::string BodyOf(const std::string& response)
{
    size_t headEnd = response.find("\r\n\r\n");
    return headEnd == std::string::npos ? "<no response>" : response.substr(headEnd + 4);
}

class WebTrust : public testing::Test {
protected:
    void SetUp() override
    {
        g_IVYClientObj = &recorder;
        recorder.SetTextAnswer(L"answer");
        module = std::make_unique<CIVYModuleBase>();
        uint32_t session = 0;
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
        module->ReportSessionUrl(false, session, L"http://127.0.0.1:5000/");
        module->ReportSessionUrl(true, session, L"https://127.0.0.1:5001/");
        module->m_httpServer->port = 0;
        module->m_httpServer->callback = &HttpRequestCallBackProc;
        module->m_httpServer->userData = &module->m_httpContext;
        module->m_httpServer->originAllowed = &IsWebOriginAllowed;
        module->m_httpServer->Start();
        port = module->m_httpServer->GetPort();
        ASSERT_NE(port, 0xFFFF);
    }
    // A worker of an earlier request may still read the flag when the next case sets it.
    void SetUserProcess(int32_t userProcess)
    {
        std::atomic_ref<int32_t>(module->m_bUserProcess).store(userProcess);
    }
    void TearDown() override
    {
        module.reset();
        g_IVYClientObj = nullptr;
    }

    std::string Post(const std::string& body, const std::string& origin = "")
    {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        if (!fd || !SendText(fd.get(), Request(port, body, origin)))
            return "<no connection>";
        return BodyOf(ReadResponse(fd.get()));
    }

    CRecordingClient recorder;
    std::unique_ptr<CIVYModuleBase> module;
    uint16_t port = 0;
};

const std::string SIGN = "p1sign:{\"strValueBase64\":\"aGk=\"}";
const std::string SIGNED = "{\n   \"value\" : \"answer\"\n}\n";

TEST_F(WebTrust, GuardedCommandsRunOnlyForAllowedOrigins)
{
    struct Case {
        const char* origin;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"", true},                             // a local program, no browser
        {"http://127.0.0.1:8000", true},        // a loopback page
        {"http://localhost:3000", true},
        {"https://portal.example.com", true},   // listed
        {"https://portal.example.com:443", true},
        {"https://team.corp.example", true},    // under a listed wildcard
        {"https://a.b.corp.example", true},
        {"http://portal.example.com", false},   // listed, but another scheme
        {"https://portal.example.com:8443", false},
        {"https://corp.example", false},        // the wildcard's own domain
        {"https://evil.example", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        recorder.ClearCalls();
        EXPECT_EQ(Post(SIGN, c.origin), c.runs ? SIGNED : DEFAULT_TEXT) << c.origin;
        if (c.runs) {
            EXPECT_EQ(recorder.CommandCalls(), (std::vector<RecordedCall>{{25, {std::wstring(L"aGk=")}}})) << c.origin;
        } else {
            EXPECT_TRUE(recorder.Calls().empty()) << c.origin << ": nothing at all is called";
        }
    }
}

TEST_F(WebTrust, OpenCommandsRunForEveryPage)
{
    EXPECT_EQ(Post("getclientversion:{}", "https://evil.example"), SIGNED);
    EXPECT_EQ(recorder.CommandCalls(), (std::vector<RecordedCall>{{7, {}}}));
    recorder.ClearCalls();
    EXPECT_EQ(Post("getlasterror:{}", "https://evil.example"), "{\n   \"value\" : \"0\"\n}\n");
    EXPECT_EQ(recorder.CommandCalls(), (std::vector<RecordedCall>{{32, {}}}));
    EXPECT_EQ(Post("QueryService", "https://evil.example"), "http://127.0.0.1:5000/");
}

TEST_F(WebTrust, TheUsersAnswerIsAskedOnceAndKept)
{
    const size_t asked = PinentryQuestions().size();
    EXPECT_EQ(Post(SIGN, "https://approve.example"), SIGNED);
    EXPECT_EQ(Post("changepincode:{\"strCertSn\":\"1\",\"lPinCodeType\":1,\"strCurPinCode\":\"a\",\"strNewPinCode\":\"b\"}",
                   "https://approve.example"),
              "{\n   \"value\" : 0\n}\n");
    EXPECT_EQ(recorder.CommandCalls().size(), 2u);

    recorder.ClearCalls();
    EXPECT_EQ(Post(SIGN, "https://refused.example"), DEFAULT_TEXT);
    EXPECT_EQ(Post("gwlogout:{\"strServerIP\":\"1.2.3.4\"}", "https://refused.example"), "{\n   \"value\" : 0\n}\n");
    EXPECT_TRUE(recorder.Calls().empty());

    // One question per origin, naming the page and the command.
    std::vector<std::string> questions = PinentryQuestions();
    ASSERT_EQ(questions.size(), asked + 2);
    EXPECT_NE(questions[asked].find("https://approve.example"), std::string::npos) << questions[asked];
    EXPECT_NE(questions[asked].find("\"p1sign\""), std::string::npos) << questions[asked];
    EXPECT_NE(questions[asked + 1].find("https://refused.example"), std::string::npos) << questions[asked + 1];

    // An approved page passes the private-network preflight from now on; a refused one not.
    EXPECT_TRUE(IsWebOriginAllowed(nullptr, "https://approve.example"));
    EXPECT_FALSE(IsWebOriginAllowed(nullptr, "https://refused.example"));
}

TEST_F(WebTrust, PrivateNetworkPreflight)
{
    auto preflight = [&](const std::string& origin) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        SendText(fd.get(), "OPTIONS / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nOrigin: " + origin +
                               "\r\nAccess-Control-Request-Method: POST\r\n"
                               "Access-Control-Request-Private-Network: true\r\n\r\n");
        return ReadResponse(fd.get());
    };
    for (const char* origin : {"https://portal.example.com", "https://x.corp.example", "http://127.0.0.1:8000"}) {
        const std::string answer = preflight(origin);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: " + std::string(origin) + "\r\n"), std::string::npos);
        EXPECT_NE(answer.find("Access-Control-Allow-Private-Network: true\r\n"), std::string::npos);
        EXPECT_NE(answer.find("Access-Control-Allow-Methods: POST\r\n"), std::string::npos);
    }
    EXPECT_EQ(preflight("https://evil.example"), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(recorder.Calls().empty());
    // The preflight never asks the user.
    EXPECT_EQ(preflight("https://approve-me-later.example").rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(WebTrust, ForgedHostReachesNothing)
{
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
    std::string request = Request(port, SIGN);
    request.replace(request.find("127.0.0.1:"), 9, "attacker.example");
    ASSERT_TRUE(SendText(fd.get(), request));
    EXPECT_EQ(ReadResponse(fd.get()), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(recorder.Calls().empty());
}

// A user's copy serves its own account and root only; the service answers "QueryService" to
// everyone but runs commands for root alone.
TEST_F(WebTrust, CallersOfAnotherAccount)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another account";
    struct Case {
        int32_t userProcess;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, "getclientversion:{}", DEFAULT_TEXT},
        {1, SIGN, DEFAULT_TEXT},
        {1, "QueryService", ""},
        {1, "nosuchcommand:{}", "null\n"},
        {0, SIGN, DEFAULT_TEXT},
        {0, "getclientversion:{}", DEFAULT_TEXT},
        {0, "setupclient:{\"strURL\":\"u\",\"strHashValue\":\"h\",\"bSync\":true,\"bOnlySSO\":false}", "{\n   \"value\" : 0\n}\n"},
    };
    for (const Case& c : cases) {
        SetUserProcess(c.userProcess);
        recorder.ClearCalls();
        EXPECT_EQ(BodyOf(RequestAsAccount(NOBODY_UID, port, Request(port, c.body))), c.expected)
            << c.body << (c.userProcess ? " to a copy" : " to the service");
        EXPECT_TRUE(recorder.Calls().empty()) << c.body;
    }
    // The service tells a foreign caller where its own session's copy is (none here: the
    // child runs in this process's session, whose URL is listed).
    SetUserProcess(0);
    EXPECT_EQ(BodyOf(RequestAsAccount(NOBODY_UID, port, Request(port, "QueryService"))), "http://127.0.0.1:5000/");
    // Root is served by both.
    for (int32_t userProcess : {0, 1}) {
        SetUserProcess(userProcess);
        EXPECT_EQ(Post(SIGN), SIGNED);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    environment = static_cast<TrustEnvironment*>(testing::AddGlobalTestEnvironment(new TrustEnvironment));
    return RUN_ALL_TESTS();
}

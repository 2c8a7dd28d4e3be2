// The module's request callback, and the whole road over real loopback sockets: curl posts
// to the module's web servers, which answer from the reference component and the URL lists.

#include "http/HttpServer.h"
#include "http/TlsBundle.h"
#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/WebCommand.h"
#include "component/ComponentLoader.h"
#include "foundation/SmartBuffer.h"
#include "platform/Process.h"
#include "platform/Session.h"
#include "platform/Thread.h"
#include "tests/commands/RecordingClient.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string CURL = "/usr/bin/curl";

// A request of a root caller without an Origin header.
std::string CallBack(void* userData, uint32_t callerPid, const std::string& body)
{
    CSmartBuffer response;
    HttpRequest request;
    // A callerUid of 0 marks the caller as root, and no Origin header is set on the request.
    request.callerUid = 0;
    // The callback must return 0 even when it writes nothing; an empty response buffer becomes an
    // empty string, so callers cannot tell a missing reply from an empty one.
    EXPECT_EQ(HttpRequestCallBackProc(userData, callerPid, request, reinterpret_cast<const uint8_t*>(body.data()),
                                      static_cast<uint32_t>(body.size()), &response),
              0);
    if (response.GetSize() == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(response.GetData()), response.GetSize());
}

// This process was started for session `id` while the object lives.
class SessionOfThisProcess {
public:
    // Saves any earlier value so the destructor can restore it; the third argument of setenv, 1,
    // overwrites an existing value.
    explicit SessionOfThisProcess(const char* id)
    {
        if (const char* old = std::getenv(kAssignedSessionVariable))
            previous = old;
        setenv(kAssignedSessionVariable, id, 1);
    }
    // Restores or removes the variable so that one test's session does not carry into the next.
    ~SessionOfThisProcess()
    {
        if (previous)
            setenv(kAssignedSessionVariable, previous->c_str(), 1);
        else
            unsetenv(kAssignedSessionVariable);
    }

private:
    std::optional<std::string> previous;
};

class ModuleCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = std::make_unique<CIVYModuleBase>();
        // Sessions 2 and 7 each get an HTTP and an HTTPS URL, reported in mixed order, so the
        // answer must depend on the server that was asked and not on the order of the reports.
        module->ReportSessionUrl(false, 2, L"http://127.0.0.1:2000/");
        module->ReportSessionUrl(false, 7, L"http://127.0.0.1:7000/");
        module->ReportSessionUrl(true, 7, L"https://127.0.0.1:7001/");
        module->ReportSessionUrl(true, 2, L"https://127.0.0.1:2001/");
    }
    // g_IVYClientObj is a global that tests point at local or created objects; clearing it keeps a
    // stale pointer out of the next test.
    void TearDown() override { g_IVYClientObj = nullptr; }

    TempRoot root;
    std::unique_ptr<CIVYModuleBase> module;
};

TEST_F(ModuleCallback, QueryServiceAnswersFromTheListOfTheServerThatWasAsked)
{
    SessionOfThisProcess session("7");
    uint32_t self = GetCurrentProcessId();
    // The caller pid is this process, whose assigned session was just set to 7.
    EXPECT_EQ(CallBack(&module->m_httpContext, self, "QueryService"), "http://127.0.0.1:7000/");
    EXPECT_EQ(CallBack(&module->m_httpsContext, self, "QueryService"), "https://127.0.0.1:7001/");
    // Command names are matched exactly, so the lowercase spelling gets no answer.
    EXPECT_EQ(CallBack(&module->m_httpContext, self, "queryservice"), "");
}

TEST_F(ModuleCallback, WithoutModuleOrBodyNothingIsAnswered)
{
    CRecordingClient recorder;
    g_IVYClientObj = &recorder;
    // A context with no module gets an empty reply, as does a null userData, and neither reaches
    // the recorder.
    stHttpContext noModule{nullptr, 1};
    EXPECT_EQ(CallBack(&noModule, 1, "getclientversion:{}"), "");
    EXPECT_EQ(CallBack(nullptr, 1, "getclientversion:{}"), "");
    // An empty body also gets no reply.
    EXPECT_EQ(CallBack(&module->m_httpContext, 1, ""), "");
    EXPECT_TRUE(recorder.Calls().empty());
    // Over the HTTPS context, getversion reaches the component as command 45 with no arguments,
    // and its empty value comes back inside a one-key JSON object.
    EXPECT_EQ(CallBack(&module->m_httpsContext, 1, "getversion:{}"), "{\n   \"value\" : \"\"\n}\n");
    EXPECT_EQ(recorder.CommandCalls(), (std::vector<RecordedCall>{{45, {}}}));
}

TEST_F(ModuleCallback, InitIVYClientCreatesTheShippedComponent)
{
    // This sets g_IVYClientObj to a newly created component; the test releases it itself because
    // TearDown only clears the pointer.
    module->InitIVYClient();
    ASSERT_NE(g_IVYClientObj, nullptr);
    EXPECT_EQ(CallBack(&module->m_httpContext, 1, "getclientversion:{}"),
              "{\n   \"value\" : \"" IVY_PROJECT_VERSION "\"\n}\n");
    g_IVYClientObj->Release();
}

// curl as the browser: a real process on the other end of a real loopback connection.
class WebEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When SetUp skips, TearDown still runs, which is why it checks client for null.
        if (!std::filesystem::exists(CURL))
            GTEST_SKIP() << "curl is not installed";
        ASSERT_EQ(CreateIVYClient(&client), S_OK);
        g_IVYClientObj = client;
        module = std::make_unique<CIVYModuleBase>();
        module->ReportSessionUrl(false, 5, L"http://127.0.0.1:5000/");
        module->ReportSessionUrl(true, 5, L"https://127.0.0.1:5001/");
        // What Init would do: an identity for the HTTPS server (made in memory here).
        const std::optional<TlsIdentity> identity = MakeTlsIdentity();
        ASSERT_TRUE(identity && UseTlsIdentity(*module->m_httpsServer, *identity));
        for (auto [server, context] : {std::pair{module->m_httpServer.get(), &module->m_httpContext},
                                       std::pair{module->m_httpsServer.get(), &module->m_httpsContext}}) {
            // Port 0 lets the system pick a free port; GetPort after Start reads the bound port,
            // which the URLs below use.
            server->port = 0;
            server->callback = &HttpRequestCallBackProc;
            server->userData = context;
            server->Start();
        }
        httpUrl = "http://127.0.0.1:" + std::to_string(module->m_httpServer->GetPort()) + "/";
        httpsUrl = "https://127.0.0.1:" + std::to_string(module->m_httpsServer->GetPort()) + "/";
    }
    void TearDown() override
    {
        module.reset();  // stops the servers before the component goes
        g_IVYClientObj = nullptr;
        if (client)
            client->Release();
    }

    // Posts `body` with curl from a process that this process started for `session` (none:
    // for no session); the response body, or nullopt when curl failed. The process waits
    // until its session is recorded before curl replaces it.
    std::optional<std::string> Post(const std::string& url, const std::string& body,
                                    const std::optional<uint32_t>& session = std::nullopt)
    {
        // Numbering each post gives it its own reply file and go file under the temporary root.
        const std::string name = std::to_string(++posts);
        std::filesystem::path output = root.Join("reply-" + name);
        std::filesystem::path go = root.Join("go-" + name);
        LaunchRequest request;
        request.path = "/bin/sh";
        // sh -c takes the first argument after the script as $0, here the go path, and "$@" as the
        // rest, curl and its options; the shell loops until the go file exists and then execs curl
        // under the same pid.
        request.args = {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$@\"", go.string(), CURL,
                        "--silent", "--show-error", "--insecure", "--noproxy", "*", "--max-time", "20",
                        "--output", output.string(), "--data-binary", body, url};
        ProcessHandle curl = StartProcess(request);
        if (!curl)
            return std::nullopt;
        if (session)
            AssignProcessSession(curl.Pid(), *session);
        // Creating the go file releases the waiting shell, so it must come after the session is
        // recorded; otherwise curl could connect before its pid belongs to a session.
        std::ofstream{go};
        uint32_t exitCode = 1;
        // The wait of 30 s is longer than curl's 20 s --max-time; a timeout or a nonzero exit
        // returns nullopt.
        if (!curl.Wait(30000, &exitCode) || exitCode != 0)
            return std::nullopt;
        std::ifstream file(output, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    TempRoot root;
    IIVYClient* client = nullptr;
    std::unique_ptr<CIVYModuleBase> module;
    std::string httpUrl;
    std::string httpsUrl;
    int posts = 0;
};

TEST_F(WebEndToEnd, CurlGetsTheClientVersionOverHttpAndHttps)
{
    for (const std::string& url : {httpUrl, httpsUrl}) {
        SCOPED_TRACE(url);
        std::optional<std::string> reply = Post(url, "getclientversion:{}");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, "{\n   \"value\" : \"" IVY_PROJECT_VERSION "\"\n}\n");
        Json::Value parsed;
        ASSERT_TRUE(Json::Reader().parse(*reply, parsed));
        EXPECT_EQ(parsed["value"].asString(), IVY_PROJECT_VERSION);
    }
}

TEST_F(WebEndToEnd, CurlRunsCommandsAgainstTheReferenceComponent)
{
    // "!!" is not valid Base64, so P7Sign returns an empty value and leaves the error message that
    // the next call reads; the two posts depend on this order.
    EXPECT_EQ(Post(httpsUrl, "P7Sign:{\"strValueBase64\":\"!!\",\"isDetach\":true,\"isIncludeCert\":true}"),
              "{\n   \"value\" : \"\"\n}\n");
    EXPECT_EQ(Post(httpsUrl, "getlasterrormessage:"), "{\n   \"value\" : \"The data is not valid Base64\"\n}\n");
    // An unknown command is answered with JSON null, and a body without a colon gets an empty
    // body.
    EXPECT_EQ(Post(httpUrl, "nosuchcommand:{}"), "null\n");
    EXPECT_EQ(Post(httpUrl, "no colon here"), "");
}

TEST_F(WebEndToEnd, QueryServiceFindsTheCallersSessionFromItsConnection)
{
    EXPECT_EQ(Post(httpUrl, "QueryService", 5), "http://127.0.0.1:5000/");
    EXPECT_EQ(Post(httpsUrl, "QueryService", 5), "https://127.0.0.1:5001/");
    // Session 6 has no reported URLs, so nothing comes back.
    EXPECT_EQ(Post(httpUrl, "QueryService", 6), "");
    EXPECT_EQ(Post(httpUrl, "queryservice", 5), "");
}

}  // namespace

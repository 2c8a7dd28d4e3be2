// The web server over real loopback sockets on system-chosen ports.

#include "http/HttpServer.h"
#include "foundation/SmartBuffer.h"
#include "platform/Event.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "tests/http/ForeignClient.h"
#include "tests/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

struct Calls {
    std::mutex lock;
    std::vector<uint32_t> callerPids;
    std::vector<std::string> bodies;
    std::string answerPrefix = "got:";
};

int RecordingCallback(void* userData, uint32_t callerPid, HttpRequest, const uint8_t* body, uint32_t bodyLength,
                      CSmartBuffer* response)
{
    Calls* calls = static_cast<Calls*>(userData);
    std::string text(reinterpret_cast<const char*>(body), body == nullptr ? 0 : bodyLength);
    std::lock_guard<std::mutex> guard(calls->lock);
    calls->callerPids.push_back(callerPid);
    calls->bodies.push_back(text);
    if (!text.empty()) {
        std::string answer = calls->answerPrefix + text;
        response->Append(answer.data(), answer.size());
    }
    return 0;
}

class HttpServerTest : public testing::Test {
protected:
    uint16_t StartServer(HttpRequestCallback callback = RecordingCallback)
    {
        server.port = 0;
        server.callback = callback;
        server.userData = &calls;
        server.Start();
        uint16_t port = server.GetPort();
        EXPECT_NE(port, 0);
        EXPECT_NE(port, 0xFFFF);
        return port;
    }
    Calls calls;
    CHttpServer server;
};

TEST_F(HttpServerTest, KeepAliveRequestsGetExactResponses)
{
    uint16_t port = StartServer();
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
    ASSERT_TRUE(fd.valid());

    ASSERT_TRUE(SendText(fd.get(), "POST /cmd HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:hello"));
    // Second request on the same connection, with an empty answer.
    ASSERT_TRUE(SendText(fd.get(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(ReadResponse(fd.get()),
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\n"
              "Content-Type: text/html;charset=UTF-8\r\n\r\n");
    // Pipelined: both sent before either answer is read.
    ASSERT_TRUE(SendText(fd.get(), "POST / HTTP/1.1\r\ncontent-length: 1\r\n\r\naPOST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nb"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:a"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:b"));
    fd.reset();

    std::lock_guard<std::mutex> guard(calls.lock);
    ASSERT_EQ(calls.callerPids.size(), 4u);
    for (uint32_t pid : calls.callerPids)
        EXPECT_EQ(pid, GetCurrentProcessId()) << "this process opened the connection";
}

TEST_F(HttpServerTest, BannerWithoutCallback)
{
    uint16_t port = StartServer(nullptr);
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
    ASSERT_TRUE(SendText(fd.get(), "OPTIONS / HTTP/1.1\r\nOrigin: http://page\r\n\r\n"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("Oak Test HttpServer"));
}

TEST_F(HttpServerTest, ChildProcessIsTheCaller)
{
    uint16_t port = StartServer();
    // The client prints its own pid once it has its answer.
    const std::string pidFile = GetExecutableDir() + "/http_test_client." + std::to_string(port) + ".pid";
    const std::string command = GetExecutableDir() + "/http_test_client " + std::to_string(port) + " > " + pidFile;
    ASSERT_EQ(std::system(command.c_str()), 0);
    uint32_t childPid = 0;
    std::ifstream(pidFile) >> childPid;
    std::remove(pidFile.c_str());
    ASSERT_NE(childPid, 0u);

    std::lock_guard<std::mutex> guard(calls.lock);
    ASSERT_EQ(calls.callerPids.size(), 1u);
    EXPECT_EQ(calls.callerPids[0], childPid);
    EXPECT_NE(calls.callerPids[0], GetCurrentProcessId());
    EXPECT_EQ(calls.bodies[0], "ping");
}

// Both ends of 513 connections live in this process: make room for them.
bool RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

TEST_F(HttpServerTest, ConnectionCapLeavesTheServerServing)
{
    if (!RaiseDescriptorLimit(1200))
        GTEST_SKIP() << "needs 1200 open descriptors";
    server.maxConnectionsPerCaller = 1000;  // all 513 come from this account
    uint16_t port = StartServer();
    std::vector<ScopedFd> open;
    for (int i = 0; i < 512; ++i) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(fd.valid()) << i;
        ASSERT_TRUE(SendText(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"));
        ASSERT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:x")) << "connection " << i;
        open.push_back(std::move(fd));
    }
    // One over the cap: accepted and closed without an answer.
    ScopedFd extra = SocketConnectIPv4("127.0.0.1", port);
    ASSERT_TRUE(extra.valid());
    SendText(extra.get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\ny");
    EXPECT_EQ(ReadResponse(extra.get()), "");
    extra.reset();

    // The open connections still work, and a freed place is taken by a new one.
    ASSERT_TRUE(SendText(open[0].get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nz"));
    EXPECT_EQ(ReadResponse(open[0].get()), ExpectedResponse("got:z"));
    open.pop_back();
    std::string answer;
    for (int attempt = 0; attempt < 500 && answer.empty(); ++attempt) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(fd.valid());
        if (SendText(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nw"))
            answer = ReadResponse(fd.get());
        fd.reset();
        if (answer.empty())
            Sleep(10);  // the closed connection's worker has not ended yet
    }
    EXPECT_EQ(answer, ExpectedResponse("got:w"));
}

TEST(HttpServerLifetime, PortTakenGivesNoPort)
{
    CHttpServer first;
    first.port = 0;
    first.Start();
    uint16_t port = first.GetPort();
    ASSERT_NE(port, 0xFFFF);

    CHttpServer second;
    second.port = port;
    second.Start();
    EXPECT_EQ(second.GetPort(), 0xFFFF);
}

struct SlowCall {
    Event entered{true, false};
    std::atomic<bool> finished{false};
};

int SlowCallback(void* userData, uint32_t, HttpRequest, const uint8_t*, uint32_t, CSmartBuffer*)
{
    SlowCall* slow = static_cast<SlowCall*>(userData);
    slow->entered.Set();
    Sleep(300);
    slow->finished.store(true);
    return 0;
}

// Destroying a server closes its listener and open connections and waits for every worker,
// a callback in progress included.
TEST(HttpServerLifetime, DestructionWaitsForWorkersAndClosesConnections)
{
    SlowCall slow;
    ScopedFd busy;
    ScopedFd idle;
    uint16_t port = 0;
    {
        CHttpServer server;
        server.port = 0;
        server.callback = SlowCallback;
        server.userData = &slow;
        server.Start();
        port = server.GetPort();
        ASSERT_NE(port, 0xFFFF);
        idle = SocketConnectIPv4("127.0.0.1", port);
        busy = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(SendText(busy.get(), "GET / HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(slow.entered.Wait(10000), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(slow.finished.load());
    char byte = 0;
    EXPECT_EQ(SocketRecv(idle.get(), &byte, 1), 0) << "the idle connection was closed";
    EXPECT_FALSE(SocketConnectIPv4("127.0.0.1", port).valid()) << "nothing listens any more";
}

// The server's own refusals over a real connection: the exact answer, then the connection
// is closed and nothing after the refused request reaches the callback.
TEST_F(HttpServerTest, RefusedRequestsAreAnsweredAndClosed)
{
    uint16_t port = StartServer();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"forged Host", "POST / HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\nContent-Length: 1\r\n\r\nx",
         "403 Forbidden"},
        {"chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         "501 Not Implemented"},
        {"signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\nx", "400 Bad Request"},
        {"length with letters", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1abc\r\n\r\nx", "400 Bad Request"},
        {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
         "400 Bad Request"},
    };
    for (const Case& c : cases) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(fd.valid());
        ASSERT_TRUE(SendText(fd.get(), c.request + "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nnext"));
        EXPECT_EQ(ReadResponse(fd.get()), "HTTP/1.1 " + c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            << c.name;
        char byte = 0;
        EXPECT_EQ(SocketRecv(fd.get(), &byte, 1), 0) << c.name << ": the connection is closed";
    }
    std::lock_guard<std::mutex> guard(calls.lock);
    EXPECT_TRUE(calls.bodies.empty());
}

// A slow client is dropped by the deadline of the phase it is in; one that keeps to them is
// served.
TEST_F(HttpServerTest, SlowClientsAreDroppedAtTheirDeadline)
{
    server.deadlines = HttpDeadlines{400, 600, 800};
    uint16_t port = StartServer();
    struct Case {
        const char* name;
        std::string sent;       // then silence
        int trickleMs;          // > 0: the head is sent a byte at a time with this gap
        int minMs, maxMs;
    };
    const std::vector<Case> cases = {
        {"idle", "", 0, 750, 3000},
        {"half a head", "POST / HTTP/1.1\r\nContent-Le", 0, 350, 2500},
        {"head trickled byte by byte", "POST / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a'), 20, 350, 2500},
        {"half a body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0, 550, 2500},
    };
    for (const Case& c : cases) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(fd.valid());
        const uint32_t start = GetTickCount();
        bool closedEarly = false;
        if (c.trickleMs > 0) {
            for (char byte : c.sent) {
                if (!SendText(fd.get(), std::string(1, byte))) {
                    closedEarly = true;
                    break;
                }
                Sleep(static_cast<uint32_t>(c.trickleMs));
            }
        } else {
            SendText(fd.get(), c.sent);
        }
        ASSERT_EQ(SocketWait(fd.get(), false, 10000), WaitStatus::Ready) << c.name;
        char byte = 0;
        EXPECT_LE(SocketRecv(fd.get(), &byte, 1), 0) << c.name;
        const uint32_t elapsed = GetTickCount() - start;
        EXPECT_GE(elapsed, static_cast<uint32_t>(c.minMs)) << c.name;
        EXPECT_LE(elapsed, static_cast<uint32_t>(c.maxMs)) << c.name;
        (void)closedEarly;
    }
    // Within the limits: two requests with a pause shorter than the idle limit between them.
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
    ASSERT_TRUE(SendText(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\na"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:a"));
    Sleep(500);
    ASSERT_TRUE(SendText(fd.get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nb"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:b"));
}

// One account holding its maximum of connections (and trying hundreds more) leaves the
// server to the others.
TEST_F(HttpServerTest, ConnectionCapPerAccount)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another account";
    if (!RaiseDescriptorLimit(1400))
        GTEST_SKIP() << "needs 1400 open descriptors";
    uint16_t port = StartServer();
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";

    ForeignConnections nobody(NOBODY_UID, port, 600, request);
    EXPECT_EQ(nobody.Answered(), 64) << "the account's 65th and later connections are closed";

    std::vector<ScopedFd> own;
    for (int i = 0; i < 64; ++i) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(SendText(fd.get(), request));
        ASSERT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:x")) << "connection " << i << " of root";
        own.push_back(std::move(fd));
    }
    ScopedFd extra = SocketConnectIPv4("127.0.0.1", port);
    SendText(extra.get(), request);
    EXPECT_EQ(ReadResponse(extra.get()), "") << "root's 65th";

    // Places come back when connections close.
    nobody.Release();
    own.pop_back();
    std::string answer;
    for (int attempt = 0; attempt < 200 && answer.empty(); ++attempt) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        if (SendText(fd.get(), request))
            answer = ReadResponse(fd.get());
        if (answer.empty())
            Sleep(10);
    }
    EXPECT_EQ(answer, ExpectedResponse("got:x"));
}

}  // namespace

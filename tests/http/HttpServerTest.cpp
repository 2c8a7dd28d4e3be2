// The web server over real loopback sockets on system-chosen ports.

#include "http/HttpServer.h"
#include "foundation/SmartBuffer.h"
#include "platform/Event.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "platform/Time.h"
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

// Shared by the server's worker threads, which append from the callback, and the test thread,
// which reads after its requests are answered; every access holds `lock`.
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
    // A null body is read as length 0, so the pointer is never dereferenced.
    std::string text(reinterpret_cast<const char*>(body), body == nullptr ? 0 : bodyLength);
    std::lock_guard<std::mutex> guard(calls->lock);
    calls->callerPids.push_back(callerPid);
    calls->bodies.push_back(text);
    // An empty body appends nothing, so the server answers with Content-Length 0, as the second
    // keep-alive request expects.
    if (!text.empty()) {
        std::string answer = calls->answerPrefix + text;
        response->Append(answer.data(), answer.size());
    }
    return 0;
}

class HttpServerTest : public testing::Test {
protected:
    // Port 0 lets the system choose; GetPort then reports the chosen port, or 0xFFFF when nothing
    // listens. `userData` points at `calls` even when `callback` is null.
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
    // Declared before `server`, so the server is destroyed first and waits for its workers while
    // `calls` is still alive.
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
    // ReadResponse stops at the end of the first declared body, so the bytes of "got:b" are left
    // for the next read. The lower-case content-length in the first pipelined request must be
    // honoured too.
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:a"));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("got:b"));
    fd.reset();

    std::lock_guard<std::mutex> guard(calls.lock);
    // Four calls are expected, for hello, the empty GET, a and b; requests with empty bodies are
    // recorded as well.
    ASSERT_EQ(calls.callerPids.size(), 4u);
    for (uint32_t pid : calls.callerPids)
        EXPECT_EQ(pid, GetCurrentProcessId()) << "this process opened the connection";
}

TEST_F(HttpServerTest, BannerWithoutCallback)
{
    // With no callback, even an OPTIONS request is answered with the server's banner as its body.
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
    // std::system waits for the client; a nonzero result means it could not connect or send, or
    // did not get a whole 200 response.
    ASSERT_EQ(std::system(command.c_str()), 0);
    uint32_t childPid = 0;
    // An unreadable or empty file leaves childPid at 0, which the next assertion rejects.
    std::ifstream(pidFile) >> childPid;
    std::remove(pidFile.c_str());
    ASSERT_NE(childPid, 0u);

    std::lock_guard<std::mutex> guard(calls.lock);
    ASSERT_EQ(calls.callerPids.size(), 1u);
    EXPECT_EQ(calls.callerPids[0], childPid);
    // The recorded pid belongs to the connecting peer, not to the process running the server.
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
    // Example: soft 1024, hard 4096, wanted 1200 gives a soft limit of 1200; with a hard limit of
    // 1000 the soft limit becomes 1000 and the function returns false.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

TEST_F(HttpServerTest, ConnectionCapLeavesTheServerServing)
{
    if (!RaiseDescriptorLimit(1200))
        GTEST_SKIP() << "needs 1200 open descriptors";
    uint16_t port = StartServer();
    std::vector<ScopedFd> open;
    // Each connection is answered before the next opens, so all 512 are live on the server side
    // before the extra one arrives.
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
    // The result is ignored because the server may close the socket before or during the send.
    SendText(extra.get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\ny");
    EXPECT_EQ(ReadResponse(extra.get()), "");
    extra.reset();

    // The open connections still work, and a freed place is taken by a new one.
    ASSERT_TRUE(SendText(open[0].get(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nz"));
    EXPECT_EQ(ReadResponse(open[0].get()), ExpectedResponse("got:z"));
    // Closing the last connection frees a place only once its server-side worker ends, so the loop
    // retries for up to about 500 × 10 ms.
    open.pop_back();
    std::string answer;
    for (int attempt = 0; attempt < 500 && answer.empty(); ++attempt) {
        ScopedFd fd = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(fd.valid());
        // The send can fail on a connection the server closed at once; `answer` then stays empty
        // and the loop retries.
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
    // Binding the port the first server holds fails, and GetPort reports 0xFFFF.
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
    // The callback sleeps so that the server is destroyed while the call is in progress;
    // `finished` being true afterwards shows that destruction waited.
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
        // `idle` never sends, so its worker is only waiting for a request when the server goes
        // away.
        idle = SocketConnectIPv4("127.0.0.1", port);
        busy = SocketConnectIPv4("127.0.0.1", port);
        ASSERT_TRUE(SendText(busy.get(), "GET / HTTP/1.1\r\n\r\n"));
        // Leaving the scope only after the callback has started makes the destructor meet a
        // callback in progress.
        ASSERT_EQ(slow.entered.Wait(10000), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(slow.finished.load());
    char byte = 0;
    // A receive result of 0 is an orderly close seen from the client side.
    EXPECT_EQ(SocketRecv(idle.get(), &byte, 1), 0) << "the idle connection was closed";
    EXPECT_FALSE(SocketConnectIPv4("127.0.0.1", port).valid()) << "nothing listens any more";
}

}  // namespace

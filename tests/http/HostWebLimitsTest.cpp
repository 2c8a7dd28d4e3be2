// The real IVYClientHost (service mode on 10086/10087, in a temporary state root) under the
// attacks on its web ports: its memory read from /proc/PID/status while several large
// bodies arrive at once, a forged Host, and a caller of another account.

#include "platform/Socket.h"
#include "tests/common/SanitizerBuild.h"
#include "tests/host/HostTestSupport.h"
#include "tests/http/ForeignClient.h"
#include "tests/http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t HTTP_PORT = 10086;
constexpr uint64_t MiB = 1024 * 1024;

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
uint64_t StatusBytes(int pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream value(line.substr(field.size() + 1));
            uint64_t kib = 0;
            value >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

std::string Post(const std::string& body, const std::string& extraHeaders = "")
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:10086\r\n" + extraHeaders + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostWebLimits : public HostBinaryTest {
protected:
    void SetUp() override
    {
        binary = InstallBinaryCopy(IVY_HOST_BINARY, root.Join("bin"));
        ASSERT_TRUE(WaitUntil([] { return PortIsFree(10086) && PortIsFree(10087); }, 60000))
            << "10086 or 10087 is held by another process";
        ASSERT_EQ(Run({"-RegServer"}), std::optional<int>(0));
        host = &Start(binary, {});
        ASSERT_TRUE(WaitUntil([&] { return ProcessListensOn(host->pid, 10086); }, 20000)) << ReadDebugLog(binary);
    }

    // Sends every request on its own connection at once; the status line of each answer.
    static std::vector<std::string> SendAtOnce(const std::vector<std::string>& requests)
    {
        std::vector<std::string> statuses(requests.size());
        std::vector<std::thread> senders;
        for (size_t i = 0; i < requests.size(); ++i) {
            senders.emplace_back([&, i] {
                ScopedFd fd = SocketConnectIPv4("127.0.0.1", HTTP_PORT);
                // The server may answer (503) and close before it has all of a refused body.
                SendText(fd.get(), requests[i]);
                std::string response = ReadResponse(fd.get());
                statuses[i] = response.substr(0, response.find("\r\n"));
            });
        }
        for (std::thread& sender : senders)
            sender.join();
        return statuses;
    }

    // Runs `attack` while sampling the host's resident memory; the highest sample.
    template <typename Attack>
    uint64_t PeakDuring(Attack attack)
    {
        std::atomic<bool> done{false};
        std::atomic<uint64_t> peak{0};
        std::thread sampler([&] {
            while (!done.load()) {
                uint64_t rss = StatusBytes(host->pid, "VmRSS");
                if (rss > peak.load())
                    peak.store(rss);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        attack();
        done.store(true);
        sampler.join();
        return peak.load();
    }

    ChildProcess* host = nullptr;
};

TEST_F(HostWebLimits, ConcurrentLargeBodiesStayWithinTheBudget)
{
    if (kSanitizerBuild)
        GTEST_SKIP() << "memory figures of a sanitizer build say nothing about the program's own";
    // Warm up: one small command, so the idle figure includes a worker's first use.
    ASSERT_EQ(SendAtOnce({Post("getclientversion:{}")})[0], "HTTP/1.1 200 OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t idle = StatusBytes(host->pid, "VmRSS");
    ASSERT_GT(idle, 0u);

    const std::string plainBody(60 * MiB, 'b');
    const std::string filterBody = "addfilter:{\"ulType\":1,\"strValue\":\"" + std::string(60 * MiB, 'f') + "\"}";
    struct Attack {
        const char* name;
        std::vector<std::string> requests;
    };
    const std::vector<Attack> attacks = {
        {"six 60 MiB bodies", std::vector<std::string>(6, Post(plainBody))},
        {"four 60 MiB addfilter values", std::vector<std::string>(4, Post(filterBody))},
    };
    for (const Attack& attack : attacks) {
        std::vector<std::string> statuses;
        const uint64_t peak = PeakDuring([&] { statuses = SendAtOnce(attack.requests); });
        EXPECT_LT(peak, 400 * MiB) << attack.name << ": peak " << peak / MiB << " MiB";
        size_t served = 0;
        size_t refused = 0;
        for (const std::string& status : statuses) {
            served += status == "HTTP/1.1 200 OK";
            refused += status == "HTTP/1.1 503 Service Unavailable";
        }
        EXPECT_EQ(served + refused, statuses.size()) << attack.name;
        EXPECT_GE(served, 1u) << attack.name;
        EXPECT_LE(served, 4u) << attack.name << ": at most four 60 MiB bodies fit 256 MiB";
        std::cout << attack.name << ": peak " << peak / MiB << " MiB, idle " << idle / MiB << " MiB, " << served
                  << " served, " << refused << " refused\n";
    }
    // The memory goes back once the bodies are gone.
    uint64_t after = 0;
    EXPECT_TRUE(WaitUntil([&] { return (after = StatusBytes(host->pid, "VmRSS")) <= idle + 20 * MiB; }, 5000))
        << "idle " << idle / MiB << " MiB, after " << after / MiB << " MiB";
    // A value over 1 MiB is refused even when it fits the budget.
    const std::string twoMiB = "addfilter:{\"ulType\":1,\"strValue\":\"" + std::string(2 * MiB, 'f') + "\"}";
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", HTTP_PORT);
    ASSERT_TRUE(SendText(fd.get(), Post(twoMiB)));
    EXPECT_EQ(ReadResponse(fd.get()), ExpectedResponse("{\n   \"value\" : 0\n}\n"));
}

TEST_F(HostWebLimits, ForeignHostsAndAccountsReachNoCommand)
{
    ScopedFd fd = SocketConnectIPv4("127.0.0.1", HTTP_PORT);
    ASSERT_TRUE(SendText(fd.get(), "POST / HTTP/1.1\r\nHost: rebind.example:10086\r\nContent-Length: 19\r\n\r\n"
                                   "getclientversion:{}"));
    EXPECT_EQ(ReadResponse(fd.get()), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another account";
    // The service runs component commands for root only: another account gets the default.
    const std::string foreign =
        RequestAsAccount(NOBODY_UID, HTTP_PORT, Post("setupclient:{\"strURL\":\"u\",\"strHashValue\":\"h\","
                                                     "\"bSync\":true,\"bOnlySSO\":false}"));
    EXPECT_EQ(foreign, ExpectedResponse("{\n   \"value\" : 0\n}\n"));
    const std::string version = RequestAsAccount(NOBODY_UID, HTTP_PORT, Post("getclientversion:{}"));
    EXPECT_EQ(version, ExpectedResponse("{\n   \"value\" : \"\"\n}\n"));
    // The log writer catches up on its own thread.
    EXPECT_TRUE(WaitUntil([&] { return ReadDebugLog(binary).find("调用者账户无权使用本进程的组件") != std::string::npos; },
                          5000));
}

}  // namespace

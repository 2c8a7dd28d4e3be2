// What one pipe client can take from an endpoint: a frame must be whole within 10 s of its
// first byte, one account holds at most 8 connections at once, a reply goes only to an
// endpoint of the requester's own account, and unclaimed replies are kept up to 64.
// Other accounts are real: forked children that drop to uid 65534 or 65533.

#include "platform/Session.h"
#include "IpcTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <thread>

namespace {

using ipctest::ChildProcess;
using ipctest::RawFrame;
using ipctest::Recorder;

class PipeLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv(kAssignedSessionVariable); }

    static void StartAt(CPipeIpc& endpoint, uint16_t object, Recorder& recorder)
    {
        endpoint.SetObjectId(object);
        ASSERT_EQ(endpoint.Start(&Recorder::Callback, &recorder, 4000, 1), 0u);
    }

    ipctest::TempStateRoot root;
};

// The other accounts' clients are forked children of this multi-threaded process. Another
// thread may hold an allocator lock at the moment of the fork (the sanitizer builds'
// allocator does not take its locks across a fork), so a child only makes system calls on
// what the parent prepared: no allocation, no library object that allocates.

// The address of an endpoint, made in the parent.
struct PipeAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

PipeAddress AddressOf(uint16_t object)
{
    PipeAddress prepared;
    const std::string path = LocalPipePath(0, object);
    prepared.address.sun_family = AF_UNIX;
    if (!path.empty() && path.size() < sizeof prepared.address.sun_path) {
        std::memcpy(prepared.address.sun_path, path.c_str(), path.size() + 1);
        prepared.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    return prepared;
}

// In the child: a connection to `to` with 5 s send and receive time-outs; -1 on failure.
int ConnectFromChild(const PipeAddress& to)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (to.length == 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteFromChild(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// In the child: true when the endpoint acknowledges the frame completed by `rest` with result 0.
bool AcknowledgedInChild(int fd, const uint8_t* rest, size_t size)
{
    if (!WriteFromChild(fd, rest, size))
        return false;
    uint8_t ack[PIPE_FRAME_HEADER_SIZE];
    size_t got = 0;
    while (got < sizeof ack) {
        const ssize_t read = recv(fd, ack + got, sizeof ack - got, 0);
        if (read <= 0)
            return false;
        got += static_cast<size_t>(read);
    }
    return ParseFrameHeader(ack).result == 0;
}

// Runs `body` in a forked child as `uid`; the child's exit code is what `body` returns.
pid_t ForkAs(uid_t uid, const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(120);
        _exit(body());
    }
    return pid;
}

int ExitCodeOf(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Sends one whole frame to `object` from a child running as `uid`: its exit code, 0 when
// the frame was acknowledged with result 0.
int SendFrameAs(uid_t uid, uint16_t object, const std::vector<uint8_t>& frame)
{
    const PipeAddress to = AddressOf(object);
    return ExitCodeOf(ForkAs(uid, [&] {
        const int fd = ConnectFromChild(to);
        if (fd < 0)
            return 101;
        return AcknowledgedInChild(fd, frame.data(), frame.size()) ? 0 : 102;
    }));
}

TEST_F(PipeLimitsTest, ADribblingClientIsCutOffTenSecondsAfterItsFirstByte)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5040, recorder);
    LocalPipeConnection connection;
    ASSERT_EQ(ConnectLocalPipe(0, 5040, 1000, &connection), 0u);
    connection.SetTimeouts(1500, 1500);
    const std::vector<uint8_t> frame = RawFrame(PIPE_KIND_MESSAGE, 0, 1, 0, 0, "slow");
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> answer;
    // One byte every 1.5 s: each read on its own is quick enough, the frame is not.
    for (size_t sent = 0; sent < frame.size() && answer.empty(); ++sent) {
        if (connection.WriteAll(frame.data() + sent, 1) != 0)
            break;
        uint8_t bytes[PIPE_FRAME_HEADER_SIZE];
        size_t got = 0;
        connection.ReadFull(bytes, sizeof bytes, &got);
        answer.assign(bytes, bytes + got);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(answer.size(), PIPE_FRAME_HEADER_SIZE);
    EXPECT_EQ(static_cast<uint32_t>(ParseFrameHeader(answer.data()).result), PIPE_E_SHORT_HEADER);
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 13.5);
    EXPECT_TRUE(recorder.Frames().empty());
}

// Ten slow connections of uid 65534: eight are served, the others closed at once; uid
// 65533 still gets through while the eight are held.
TEST_F(PipeLimitsTest, OneAccountHoldsAtMostEightConnections)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5041, recorder);
    const std::vector<uint8_t> frame = RawFrame(PIPE_KIND_MESSAGE, 0, 1, 0, 0, "flood");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const PipeAddress to = AddressOf(5041);
    pid_t flood = ForkAs(65534, [&] {
        int connections[10];
        for (int& connection : connections) {
            connection = ConnectFromChild(to);
            if (connection < 0)
                return 101;
            // The server may already have closed a connection past the account's eighth.
            WriteFromChild(connection, frame.data(), 10);
            usleep(50000);
        }
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            return 102;
        usleep(1500000);  // held while the other account sends
        int acknowledged = 0;
        for (int connection : connections)
            acknowledged += AcknowledgedInChild(connection, frame.data() + 10, frame.size() - 10) ? 1 : 0;
        return acknowledged;
    });
    ASSERT_GT(flood, 0);
    close(ready[1]);
    char byte = 0;
    pollfd waitReady{ready[0], POLLIN, 0};
    const bool flooding = poll(&waitReady, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!flooding)
        kill(flood, SIGKILL);
    ASSERT_TRUE(flooding) << "the flooding child did not get its connections (exit " << ExitCodeOf(flood) << ")";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendFrameAs(65533, 5041, RawFrame(PIPE_KIND_MESSAGE, 0, 2, 0, 0, "other")), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5)
        << "answered while the flood holds its connections";
    EXPECT_EQ(ExitCodeOf(flood), 8);
    ASSERT_TRUE(recorder.WaitFor(9));
}

// uid 65534 asks with a sender address that names root's endpoint: the answer is not
// delivered there. Root asking for itself still gets its answer.
TEST_F(PipeLimitsTest, AReplyGoesOnlyToAnEndpointOfTheRequestersAccount)
{
    Recorder server;
    server.answer = [](const ipctest::ReceivedFrame&) { return std::string("secret"); };
    CPipeIpc endpoint;
    StartAt(endpoint, 5042, server);
    Recorder victim;
    CPipeIpc victimEndpoint;
    StartAt(victimEndpoint, 5043, victim);

    EXPECT_EQ(SendFrameAs(65534, 5042, RawFrame(PIPE_KIND_REQUEST, 0, 5043, 1, 77, "ask")), 0);
    ASSERT_TRUE(server.WaitFor(1));
    CSmartBuffer stolen;
    EXPECT_EQ(victimEndpoint.WaitForReply(77, &stolen, 1500), PIPE_E_REPLY_TIMEOUT);
    EXPECT_EQ(stolen.GetSize(), 0u);

    CSmartBuffer answer;
    EXPECT_EQ(victimEndpoint.SendRequest(0, 5042, "ask", 3, &answer, 5000), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.GetData()), answer.GetSize()), "secret");
}

TEST_F(PipeLimitsTest, UnclaimedRepliesAreKeptUpToSixtyFourTheOldestGoingFirst)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5044, recorder);
    CPipeIpc sender;
    for (uint32_t sequence = 1; sequence <= 70; ++sequence)
        ASSERT_EQ(sender.SendReply(0, 5044, sequence, "r", 1), 0u) << sequence;
    CSmartBuffer reply;
    EXPECT_EQ(endpoint.WaitForReply(6, &reply, 200), PIPE_E_REPLY_TIMEOUT);
    EXPECT_EQ(endpoint.WaitForReply(1, &reply, 200), PIPE_E_REPLY_TIMEOUT);
    EXPECT_EQ(endpoint.WaitForReply(7, &reply, 200), 0u);
    EXPECT_EQ(endpoint.WaitForReply(70, &reply, 200), 0u);
}

}  // namespace

/*
 * Drives CPipeIpc endpoints end to end over local pipes, each test inside its own temporary state
 * root. A test starts endpoints at fixed object ids with a Recorder as callback, then reaches them
 * either through a second CPipeIpc or with raw frames from RawFrame and RawExchange. The Recorder
 * keeps every frame the callback saw and can supply bytes to append to the reply. The tests check
 * acknowledgements, sequence matching of replies, the reply list and its cleaner, session
 * addressing, instance limits, error codes and shutdown. Each test uses its own object ids, so no
 * two tests ask for the same endpoint name.
 */
#include "ipc/PipeIpc.h"

#include "IpcTestSupport.h"
#include "platform/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using ipctest::RawExchange;
using ipctest::RawFrame;
using ipctest::ReceivedFrame;
using ipctest::Recorder;

namespace {

// Copies size bytes from the buffer's data, so payloads holding zero bytes or bytes above 127
// compare exactly.
std::string Text(const IBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

// Takes the text by value and reverses that copy; answering callbacks use it as a transform whose
// result is easy to check, e.g. "hello" gives "olleh".
std::string Reversed(std::string text)
{
    std::reverse(text.begin(), text.end());
    return text;
}

class PipeIpcTest : public ::testing::Test {
protected:
    // A test may set the session variable to place an endpoint in another session; clearing it
    // here makes endpoints built without it resolve to session 0, which is where every test
    // addresses them by default.
    void SetUp() override { unsetenv(kAssignedSessionVariable); }

    // Starts `endpoint` at `object` of the current session with `recorder` as callback.
    static void StartAt(CPipeIpc& endpoint, uint16_t object, Recorder& recorder, uint32_t instances = 15)
    {
        // The object id is set before Start, since Start creates the endpoint under that id; the
        // default of 15 instances is the count the sixteen-client test relies on.
        endpoint.SetObjectId(object);
        endpoint.SetInstanceCount(instances);
        ASSERT_EQ(endpoint.Start(&Recorder::Callback, &recorder, 4000, 1), 0u);
    }

    // SendErrors restores IVYCLIENTHOST_ROOT to this root's path, so endpoint names are resolved
    // under a folder of this test alone.
    ipctest::TempStateRoot root;
};

}  // namespace

TEST_F(PipeIpcTest, AcknowledgementOfAHundredByteMessageByteForByte)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5001, recorder);

    // Byte i is i * 7 cut to a char, so the payload holds a zero byte (i = 0) and values above 127
    // (i = 20 gives 140), which a text-only path would damage.
    std::string payload(100, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7);
    // The frame claims sender session 3, object 0x1234, listening. RawExchange ends its writing
    // side after the frame and reads to the end of the connection, so a second answer or trailing
    // bytes would show up in answer.
    std::vector<uint8_t> answer = RawExchange(0, 5001, RawFrame(PIPE_KIND_MESSAGE, 3, 0x1234, 1, 0, payload));
    const std::vector<uint8_t> expected = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,
                                           0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(answer, expected) << "exactly one 28-byte acknowledgement, then the end of the connection";

    // The acknowledgement can be read before the callback has run, so the test waits for the frame
    // before looking at it.
    ASSERT_TRUE(recorder.WaitFor(1));
    ReceivedFrame frame = recorder.Frames()[0];
    EXPECT_EQ(frame.payload, payload);
    // The callback is handed the header of the acknowledgement (isRequest 0, payloadLength 0),
    // while the payload argument still holds all 100 bytes.
    EXPECT_EQ(frame.header.isRequest, 0u);
    EXPECT_EQ(frame.header.payloadLength, 0u) << "the callback sees the acknowledged copy";
    EXPECT_EQ(frame.header.senderObject, 0x1234);
}

TEST_F(PipeIpcTest, FrameWithoutPayloadIsOneHeaderAndOneAcknowledgement)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5002, recorder);
    // With an empty payload the whole frame is just the header, 28 bytes.
    std::vector<uint8_t> frame = RawFrame(PIPE_KIND_BROADCAST, 0, 777, 0, 0, "");
    ASSERT_EQ(frame.size(), 28u);
    std::vector<uint8_t> answer = RawExchange(0, 5002, frame);
    ASSERT_EQ(answer.size(), 28u);
    stPipeFrameHeader ack = ParseFrameHeader(answer.data());
    EXPECT_EQ(ack.kind, PIPE_KIND_BROADCAST);
    EXPECT_EQ(ack.result, 0);
    ASSERT_TRUE(recorder.WaitFor(1));
    // An empty payload reaches the callback as a null pointer, not as a pointer to zero bytes; the
    // Recorder keeps that difference in payloadPointerNull.
    EXPECT_TRUE(recorder.Frames()[0].payloadPointerNull);
    EXPECT_EQ(recorder.Frames()[0].payload, "");
}

TEST_F(PipeIpcTest, RequestGetsTheReplyMatchingItsSequence)
{
    Recorder destination;
    // The server answers each request with its payload reversed, so the reply shows which request
    // it belongs to.
    destination.answer = [](const ReceivedFrame& frame) { return Reversed(frame.payload); };
    CPipeIpc server;
    StartAt(server, 5003, destination);
    Recorder requesterRecorder;
    CPipeIpc requester;
    StartAt(requester, 5004, requesterRecorder);

    // A stray reply with another sequence number sits in the list without being taken.
    std::vector<uint8_t> stray = RawExchange(0, 5004, RawFrame(PIPE_KIND_REPLY, 0, 5003, 1, 999, "stray"));
    // Even a reply frame is answered with one header-only acknowledgement.
    ASSERT_EQ(stray.size(), 28u);

    CSmartBuffer reply;
    // The reply buffer starts with a prefix, so the test can see that SendRequest appends to it
    // rather than replacing its contents.
    reply.Append("prefix:", 7);
    stPipeFrameHeader ack;
    // ack receives the acknowledgement of the request itself: it keeps the request's kind, has
    // isRequest cleared and carries the sequence the reply is matched by.
    ASSERT_EQ(requester.SendRequest(0, 5003, "hello", 5, &reply, 5000, &ack), 0u);
    EXPECT_EQ(Text(reply), "prefix:olleh") << "the reply is appended";
    EXPECT_EQ(ack.result, 0);
    EXPECT_EQ(ack.isRequest, 0u);
    EXPECT_EQ(ack.kind, PIPE_KIND_REQUEST);

    ReceivedFrame seen = destination.Frames().at(0);
    EXPECT_EQ(seen.header.kind, PIPE_KIND_REQUEST);
    EXPECT_EQ(seen.header.senderObject, 5004);
    // The requester was started, so its frames say it listens, which lets the server send the
    // reply back.
    EXPECT_EQ(seen.header.senderListens, 1u);
    EXPECT_EQ(seen.header.sequence, ack.sequence);
    // The reply came back as a frame to the requester's endpoint, yet its Recorder stayed empty.
    EXPECT_TRUE(requesterRecorder.Frames().empty()) << "replies never reach the callback";

    CSmartBuffer strayPayload;
    // A time-out of 0 only takes a reply already in the list; the stray one with sequence 999 is
    // still there.
    EXPECT_EQ(requester.WaitForReply(999, &strayPayload, 0), 0u);
    EXPECT_EQ(Text(strayPayload), "stray");
}

TEST_F(PipeIpcTest, AnswersDependOnKindAndOnTheSenderListening)
{
    // Both ends handle one frame at a time, so answers arrive in the order of the frames.
    Recorder destination;
    destination.answer = [](const ReceivedFrame& frame) {
        // rfind from position 0 is a prefix test: only payloads that begin with "answer" make the
        // callback append bytes, and all others leave the reply empty.
        return frame.payload.rfind("answer", 0) == 0 ? "re:" + frame.payload : std::string();
    };
    CPipeIpc server;
    // One instance on each end is what keeps frames and their answers in order, as the comment
    // above relies on.
    StartAt(server, 5005, destination, 1);
    Recorder sender;
    CPipeIpc client;
    StartAt(client, 5006, sender, 1);

    auto send = [&](uint32_t kind, uint32_t listens, uint32_t sequence, const std::string& payload) {
        // Every frame gets one header-only acknowledgement with result 0, whether or not it is
        // answered afterwards.
        std::vector<uint8_t> ack = RawExchange(0, 5005, RawFrame(kind, 0, 5006, listens, sequence, payload));
        ASSERT_EQ(ack.size(), 28u);
        EXPECT_EQ(ParseFrameHeader(ack.data()).result, 0);
    };
    send(PIPE_KIND_REQUEST, 0, 501, "answer-not-wanted");   // handled, not answered
    send(PIPE_KIND_ANSWERED_MESSAGE, 1, 0, "quiet");         // callback appends nothing: no answer
    send(PIPE_KIND_MESSAGE, 1, 0, "answer-kind-0");          // kind 0 is never answered
    send(PIPE_KIND_ANSWERED_MESSAGE, 1, 0, "answer-me");     // answered with a kind-0 message
    send(PIPE_KIND_REQUEST, 1, 502, "answer-request");       // answered with a kind-4 reply

    CSmartBuffer reply;
    ASSERT_EQ(client.WaitForReply(502, &reply, 5000), 0u);
    EXPECT_EQ(Text(reply), "re:answer-request");
    // Request 501 was sent with listens 0, so no reply for it was ever sent.
    EXPECT_EQ(client.WaitForReply(501, &reply, 0), PIPE_E_REPLY_TIMEOUT);

    // All five frames reached the server's callback; of its answers exactly one goes to the
    // client's callback, since the kind-4 reply went to the reply list instead.
    ASSERT_TRUE(destination.WaitFor(5));
    ASSERT_TRUE(sender.WaitFor(1));
    std::vector<ReceivedFrame> answers = sender.Frames();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].header.kind, PIPE_KIND_MESSAGE);
    EXPECT_EQ(answers[0].header.senderObject, 5005);
    EXPECT_EQ(answers[0].header.sequence, 0u);
    EXPECT_EQ(answers[0].payload, "re:answer-me");
}

TEST_F(PipeIpcTest, KindFourFramesGoToTheReplyListNeverToTheCallback)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5007, recorder, 1);
    CPipeIpc sender;
    // sender was never started; the reply goes to the endpoint's reply list.
    ASSERT_EQ(sender.SendReply(0, 5007, 77, "for-77", 6), 0u);
    // A message sent after the reply to the same one-instance endpoint; it is the only frame the
    // callback should see.
    ASSERT_EQ(sender.SendMessage(0, 5007, "marker", 6), 0u);
    ASSERT_TRUE(recorder.WaitFor(1));
    CSmartBuffer reply;
    ASSERT_EQ(endpoint.WaitForReply(77, &reply, 5000), 0u);
    EXPECT_EQ(Text(reply), "for-77");
    std::vector<ReceivedFrame> frames = recorder.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "marker");
    // WaitForReply removes the reply it returns, so the second call with time-out 0 finds nothing.
    EXPECT_EQ(endpoint.WaitForReply(77, &reply, 0), PIPE_E_REPLY_TIMEOUT) << "a reply is claimed once";
}

TEST_F(PipeIpcTest, CleanerRemovesRepliesNobodyClaimed)
{
    Recorder recorder;
    // Built with non-default settings (200, 50) under which the unclaimed reply is gone within the
    // 700 ms sleep below; the default-built endpoint still holds its copy after that time.
    CPipeIpc fastCleaned(200, 50);
    StartAt(fastCleaned, 5008, recorder);
    CPipeIpc defaultCleaned;
    // Both endpoints share one Recorder; that is harmless here because kind-4 frames never reach a
    // callback.
    StartAt(defaultCleaned, 5009, recorder);
    CPipeIpc sender;
    ASSERT_EQ(sender.SendReply(0, 5008, 5, "late", 4), 0u);
    ASSERT_EQ(sender.SendReply(0, 5009, 5, "late", 4), 0u);
    usleep(700000);
    CSmartBuffer reply;
    EXPECT_EQ(fastCleaned.WaitForReply(5, &reply, 0), PIPE_E_REPLY_TIMEOUT);
    EXPECT_EQ(defaultCleaned.WaitForReply(5, &reply, 0), 0u);
    EXPECT_EQ(Text(reply), "late");
}

TEST_F(PipeIpcTest, SameObjectIdInTwoSessionsAreTwoEndpoints)
{
    // A process started for session 1 makes session 1 a logon session.
    ipctest::ChildProcess sessionOne({"/bin/sleep", "30"});
    AssignProcessSession(static_cast<uint32_t>(sessionOne.Pid()), 1);
    Recorder inSession0, inSession1;
    inSession0.answer = [](const ReceivedFrame&) { return std::string("s0"); };
    inSession1.answer = [](const ReceivedFrame&) { return std::string("s1"); };
    CPipeIpc endpoint0, endpoint1;
    // The session is taken when the object id is set, so the variable only needs to be present
    // around SetObjectId; GetSessionId confirms 1 and 0.
    setenv(kAssignedSessionVariable, "1", 1);
    endpoint1.SetObjectId(4242);
    unsetenv(kAssignedSessionVariable);
    endpoint0.SetObjectId(4242);
    ASSERT_EQ(endpoint1.GetSessionId(), 1);
    ASSERT_EQ(endpoint0.GetSessionId(), 0);
    ASSERT_EQ(endpoint0.Start(&Recorder::Callback, &inSession0, 4000, 1), 0u);
    ASSERT_EQ(endpoint1.Start(&Recorder::Callback, &inSession1, 4000, 1), 0u);

    CPipeIpc requester;
    CSmartBuffer reply0, reply1;
    // One requester in session 0 reaches both endpoints by naming the session explicitly, and each
    // answers with its own text.
    ASSERT_EQ(requester.SendRequest(0, 4242, "q", 1, &reply0, 5000), 0u);
    ASSERT_EQ(requester.SendRequest(1, 4242, "q", 1, &reply1, 5000), 0u);
    EXPECT_EQ(Text(reply0), "s0");
    EXPECT_EQ(Text(reply1), "s1");
    EXPECT_EQ(inSession0.Frames().size(), 1u);
    EXPECT_EQ(inSession1.Frames().size(), 1u);

    // A reply to every session arrives as a kind-3 frame in each.
    ASSERT_TRUE(ipctest::Eventually([&] {
        uint32_t session = 0;
        return ProcessIdToSessionId(static_cast<uint32_t>(sessionOne.Pid()), &session) && session == 1;
    }));
    // The frame to every session is delivered to each endpoint's callback as its second frame,
    // kind broadcast and sequence 0, rather than going to a reply list.
    EXPECT_EQ(requester.SendReply(PIPE_ALL_SESSIONS, 4242, 9, "all", 3), 0u);
    ASSERT_TRUE(inSession0.WaitFor(2));
    ASSERT_TRUE(inSession1.WaitFor(2));
    for (Recorder* recorder : {&inSession0, &inSession1}) {
        ReceivedFrame frame = recorder->Frames().at(1);
        EXPECT_EQ(frame.header.kind, PIPE_KIND_BROADCAST);
        EXPECT_EQ(frame.header.sequence, 0u);
        EXPECT_EQ(frame.payload, "all");
    }
}

// Frames carry a session in 16 bits. A longer session id is never cut to another session's:
// a process in one has no endpoint name, and a reply to every session skips it.
TEST_F(PipeIpcTest, SessionIdsBeyondSixteenBitsNameNoEndpoint)
{
    // Each of these ids, including 65535, the largest 16-bit value, leaves the endpoint with
    // PIPE_ALL_SESSIONS as its session id.
    for (const char* id : {"65535", "65537", "4294967294"}) {
        setenv(kAssignedSessionVariable, id, 1);
        CPipeIpc endpoint;
        endpoint.SetObjectId(4243);
        EXPECT_EQ(endpoint.GetSessionId(), PIPE_ALL_SESSIONS) << id;
    }
    unsetenv(kAssignedSessionVariable);

    // Session 65537 has a process, session 1 none: a reply to every session reaches no
    // endpoint of session 1 (65537 cut to 16 bits).
    ipctest::ChildProcess beyond({"/bin/sleep", "30"});
    AssignProcessSession(static_cast<uint32_t>(beyond.Pid()), 65537);
    Recorder inSession1;
    CPipeIpc endpoint1;
    setenv(kAssignedSessionVariable, "1", 1);
    endpoint1.SetObjectId(4244);
    unsetenv(kAssignedSessionVariable);
    ASSERT_EQ(endpoint1.GetSessionId(), 1);
    ASSERT_EQ(endpoint1.Start(&Recorder::Callback, &inSession1, 4000, 1), 0u);
    Recorder inSession0;
    CPipeIpc endpoint0;
    endpoint0.SetObjectId(4244);
    // The endpoint in session 0 receives the frame to every session and shows that it was sent.
    ASSERT_EQ(endpoint0.Start(&Recorder::Callback, &inSession0, 4000, 1), 0u);
    ASSERT_TRUE(ipctest::Eventually([&] {
        uint32_t session = 0;
        return ProcessIdToSessionId(static_cast<uint32_t>(beyond.Pid()), &session) && session == 65537;
    }));

    CPipeIpc requester;
    EXPECT_EQ(requester.SendReply(PIPE_ALL_SESSIONS, 4244, 9, "all", 3), 0u);
    ASSERT_TRUE(inSession0.WaitFor(1));
    // After session 0 got its frame, another 300 ms gives a frame wrongly sent to session 1 time
    // to arrive before the check.
    usleep(300000);
    EXPECT_TRUE(inSession1.Frames().empty());
    // Removes the session assigned to the child, so it does not outlive this test.
    ForgetProcessSession(static_cast<uint32_t>(beyond.Pid()));
}

TEST_F(PipeIpcTest, SixteenClientsAtOnceAgainstFifteenInstances)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5010, recorder);

    // Fifteen clients hold every instance with half a header ...
    std::vector<LocalPipeConnection> stalled(15);
    std::vector<uint8_t> frame = RawFrame(PIPE_KIND_MESSAGE, 0, 1, 0, 0, "x");
    for (LocalPipeConnection& connection : stalled) {
        ASSERT_EQ(ConnectLocalPipe(0, 5010, 1000, &connection), 0u);
        // 14 bytes is half of the 28-byte header, so each of the 15 instances stays busy reading a
        // header.
        ASSERT_EQ(connection.WriteAll(frame.data(), 14), 0u);
    }
    // ... while a sixteenth sends a whole frame; it gets through once they finish.
    std::atomic<uint32_t> sixteenth{0xFFFFFFFF};
    std::thread late([&] {
        CPipeIpc client;
        // This client needs an instance, and all 15 are taken, so its send cannot finish before
        // one of them frees up.
        sixteenth = client.SendMessage(0, 5010, "sixteenth", 9);
    });
    // Gives the sixteenth client time to start waiting before the instances are released.
    usleep(200000);
    for (LocalPipeConnection& connection : stalled) {
        connection.SetTimeouts(10000, 10000);
        // Completes each stalled frame and reads its acknowledgement, which frees the instance for
        // the waiting client.
        ASSERT_EQ(connection.WriteAll(frame.data() + 14, frame.size() - 14), 0u);
        uint8_t ack[PIPE_FRAME_HEADER_SIZE];
        size_t got = 0;
        ASSERT_EQ(connection.ReadFull(ack, sizeof(ack), &got), 0u);
        ASSERT_EQ(got, sizeof(ack));
        EXPECT_EQ(ParseFrameHeader(ack).result, 0);
    }
    late.join();
    EXPECT_EQ(sixteenth.load(), 0u);
    // 15 stalled frames plus the sixteenth make 16.
    ASSERT_TRUE(recorder.WaitFor(16));
}

TEST_F(PipeIpcTest, TwoHundredConcurrentRequestsCarryDistinctSequencesAndGetTheirOwnReplies)
{
    Recorder destination;
    destination.answer = [](const ReceivedFrame& frame) { return frame.payload + "|" + Reversed(frame.payload); };
    CPipeIpc server;
    StartAt(server, 5011, destination);
    Recorder unused;
    CPipeIpc requester;
    StartAt(requester, 5012, unused);

    constexpr int kRequests = 200;
    // Each thread writes only its own slot, so the vectors need no lock; 0xFFFFFFFF marks a thread
    // that never stored a result.
    std::vector<uint32_t> results(kRequests, 0xFFFFFFFF);
    std::vector<std::string> replies(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            std::string payload = "request-" + std::to_string(i);
            CSmartBuffer reply;
            // All 200 threads share one requester; the long time-out allows for the server
            // handling them with 15 instances.
            results[i] = requester.SendRequest(0, 5011, payload.data(), static_cast<uint32_t>(payload.size()), &reply,
                                               30000);
            replies[i] = Text(reply);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kRequests; ++i) {
        std::string payload = "request-" + std::to_string(i);
        EXPECT_EQ(results[i], 0u) << i;
        EXPECT_EQ(replies[i], payload + "|" + Reversed(payload)) << i;
    }
    // 200 distinct sequences seen by the server prove no two concurrent requests were given the
    // same number, which is what lets each thread get its own reply.
    std::set<uint32_t> sequences;
    for (const ReceivedFrame& frame : destination.Frames())
        sequences.insert(frame.header.sequence);
    EXPECT_EQ(sequences.size(), static_cast<size_t>(kRequests));
}

TEST_F(PipeIpcTest, RequestFromANeverStartedObjectStartsIt)
{
    Recorder destination;
    destination.answer = [](const ReceivedFrame&) { return std::string("pong"); };
    CPipeIpc server;
    StartAt(server, 5013, destination);

    CPipeIpc requester;
    EXPECT_FALSE(requester.IsRunning());
    CSmartBuffer reply;
    // A request needs an endpoint for the reply, so SendRequest starts one on a requester that was
    // never started.
    ASSERT_EQ(requester.SendRequest(0, 5013, "ping", 4, &reply, 5000), 0u);
    EXPECT_EQ(Text(reply), "pong");
    EXPECT_TRUE(requester.IsRunning());
    // An object id assigned this way is 30000 or more.
    EXPECT_GE(requester.GetObjectId(), 30000);
    EXPECT_TRUE(CPipeIpc::PipeExists(0, requester.GetObjectId()));
    ReceivedFrame seen = destination.Frames().at(0);
    EXPECT_EQ(seen.header.senderObject, requester.GetObjectId());
    EXPECT_EQ(seen.header.senderListens, 1u);

    // Its sequence numbers go on from where they were.
    ASSERT_EQ(requester.SendRequest(0, 5013, "ping", 4, &reply, 5000), 0u);
    // The restarted requester keeps counting: its second request carries the first one's sequence
    // plus one.
    EXPECT_EQ(destination.Frames().at(1).header.sequence, seen.header.sequence + 1);
}

TEST_F(PipeIpcTest, SendErrors)
{
    Recorder recorder;
    CPipeIpc server;
    StartAt(server, 5014, recorder);
    CPipeIpc requester;
    StartAt(requester, 5015, recorder);
    CSmartBuffer reply;

    // 5999 has no endpoint, so both sends fail with the file-not-found code.
    EXPECT_EQ(requester.SendRequest(0, 5999, "x", 1, &reply, 5000), PIPE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(requester.SendMessage(0, 5999, "x", 1), PIPE_ERROR_FILE_NOT_FOUND);
    // With a time-out of 0 the request is still sent; only the wait for its reply ends at once.
    EXPECT_EQ(requester.SendRequest(0, 5014, "x", 1, &reply, 0), PIPE_E_REPLY_TIMEOUT);
    ASSERT_TRUE(recorder.WaitFor(1)) << "the request itself was delivered";

    CPipeIpc objectZero;
    objectZero.SetObjectId(0);
    // An object id of 0 makes even a send fail with PIPE_E_NO_NAME.
    EXPECT_EQ(objectZero.SendMessage(0, 5014, "x", 1), PIPE_E_NO_NAME);
    // A root over 100 characters pushes the endpoint path past the 108 bytes a Linux socket
    // address holds.
    setenv("IVYCLIENTHOST_ROOT", ("/tmp/" + std::string(100, 'n')).c_str(), 1);
    EXPECT_EQ(requester.SendMessage(0, 5014, "x", 1), PIPE_E_NO_NAME) << "no name fits a socket address";
    // Puts the root back, so later code in this test's scope resolves names under the temporary
    // folder again.
    setenv("IVYCLIENTHOST_ROOT", root.path.c_str(), 1);
}

TEST_F(PipeIpcTest, StartAndStopLifecycle)
{
    Recorder first, second;
    CPipeIpc endpoint;
    StartAt(endpoint, 5016, first);
    // Start on a running endpoint returns 0 but keeps the first callback, as the next lines check.
    EXPECT_EQ(endpoint.Start(&Recorder::Callback, &second, 4000, 1), 0u) << "a running endpoint stays as it is";
    CPipeIpc client;
    ASSERT_EQ(client.SendMessage(0, 5016, "m", 1), 0u);
    ASSERT_TRUE(first.WaitFor(1));
    EXPECT_TRUE(second.Frames().empty());

    CPipeIpc sameName;
    sameName.SetObjectId(5016);
    // A second endpoint cannot take a name in use; its Start fails and it stays stopped.
    EXPECT_EQ(sameName.Start(&Recorder::Callback, &second, 400, 1), PIPE_E_NOT_READY);
    EXPECT_FALSE(sameName.IsRunning());
    ASSERT_EQ(client.SendMessage(0, 5016, "m", 1), 0u) << "the first holder still serves";
    ASSERT_TRUE(first.WaitFor(2));

    CPipeIpc objectZero;
    objectZero.SetObjectId(0);
    // Object 0 has no name, so Start fails with the same code.
    EXPECT_EQ(objectZero.Start(&Recorder::Callback, &second, 400, 1), PIPE_E_NOT_READY);

    // Stop frees the name: it no longer exists and sends to it fail as for a missing endpoint.
    endpoint.Stop();
    EXPECT_FALSE(endpoint.IsRunning());
    EXPECT_FALSE(CPipeIpc::PipeExists(0, 5016));
    EXPECT_EQ(client.SendMessage(0, 5016, "m", 1), PIPE_ERROR_FILE_NOT_FOUND);
    // Started again, it serves again.
    ASSERT_EQ(endpoint.Start(&Recorder::Callback, &second, 4000, 1), 0u);
    ASSERT_EQ(client.SendMessage(0, 5016, "m", 1), 0u);
    ASSERT_TRUE(second.WaitFor(1));

    CPipeIpc neverStarted;
    // Stop on a never-started endpoint is allowed and leaves it stopped.
    neverStarted.Stop();
    EXPECT_FALSE(neverStarted.IsRunning());
}

TEST_F(PipeIpcTest, StopWakesARequesterWaitingForItsReply)
{
    Recorder unused;
    CPipeIpc requester;
    StartAt(requester, 5018, unused);
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
        CSmartBuffer reply;
        result = requester.WaitForReply(12345, &reply, 20000);
    });
    // Lets the waiter block before Stop, so Stop has to wake a waiting thread.
    usleep(100000);
    requester.Stop();
    waiter.join();
    // Stop ends the wait with PIPE_E_REPLY_WAIT_FAILED long before the 20 s time-out.
    EXPECT_EQ(result.load(), PIPE_E_REPLY_WAIT_FAILED);
}

TEST_F(PipeIpcTest, MalformedFramesAreAcknowledgedWithTheirCodesAndTheEndpointKeepsServing)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5019, recorder);

    std::vector<uint8_t> shortPayload = RawFrame(PIPE_KIND_MESSAGE, 0, 9, 0, 0, std::string(100, 'p'));
    // The header still claims 100 bytes but only 50 follow before the writer ends.
    shortPayload.resize(PIPE_FRAME_HEADER_SIZE + 50);
    stPipeFrameHeader huge;
    huge.isRequest = 1;
    huge.senderObject = 9;
    // A header alone, claiming one byte more than the largest payload; it is refused with the same
    // code as a payload cut short.
    huge.payloadLength = PIPE_MAX_PAYLOAD_LENGTH + 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t code;
    };
    const Case cases[] = {
        {"short header", std::vector<uint8_t>(10, 0x01), PIPE_E_SHORT_HEADER},
        {"short payload", shortPayload, PIPE_E_SHORT_PAYLOAD},
        {"payloadLength above 64 MiB", ipctest::HeaderBytes(huge), PIPE_E_SHORT_PAYLOAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> answer = RawExchange(0, 5019, c.bytes);
        // Every malformed frame still gets one header-only acknowledgement with its error code in
        // result.
        ASSERT_EQ(answer.size(), 28u);
        stPipeFrameHeader ack = ParseFrameHeader(answer.data());
        EXPECT_EQ(static_cast<uint32_t>(ack.result), c.code);
        EXPECT_EQ(ack.isRequest, 0u);
        EXPECT_EQ(ack.payloadLength, 0u);
    }
    CPipeIpc client;
    EXPECT_EQ(client.SendMessage(0, 5019, "still here", 10), 0u);
    ASSERT_TRUE(recorder.WaitFor(1));
    std::vector<ReceivedFrame> frames = recorder.Frames();
    // Only the well-formed message after the three malformed frames reached the callback.
    ASSERT_EQ(frames.size(), 1u) << "malformed frames never reach the callback";
    EXPECT_EQ(frames[0].payload, "still here");
}

TEST_F(PipeIpcTest, TransactToAMissingOrOverloadedEndpoint)
{
    CPipeIpc client;
    stPipeFrameHeader header;
    CSmartBuffer scratch;
    for (uint32_t timeoutMs : {0u, 3000u}) {
        SCOPED_TRACE(timeoutMs);
        // Nothing listens: the first failed attempt ends it with 2.
        EXPECT_EQ(client.Transact(0, 5998, &header, "x", 1, &scratch, timeoutMs), PIPE_ERROR_FILE_NOT_FOUND);
    }

    // A listener whose queue is full and never drained stays busy past the pipe's default
    // wait: the wait's time-out is the result.
    LocalPipeListener busy;
    ASSERT_EQ(busy.Create(0, 5020, 0), 0u);
    std::vector<LocalPipeConnection> fillers;
    // Fills the listener's queue: connections are made until one fails, at most four, and at least
    // one must succeed.
    for (int i = 0; i < 4; ++i) {
        LocalPipeConnection connection;
        if (ConnectLocalPipe(0, 5020, 0, &connection) != 0)
            break;
        fillers.push_back(std::move(connection));
    }
    ASSERT_FALSE(fillers.empty());
    LocalPipeConnection refused;
    EXPECT_EQ(ConnectLocalPipe(0, 5020, 0, &refused), PIPE_ERROR_BUSY);
    // Transact with time-out 0 reports the pipe's wait time-out here, while a missing endpoint
    // above gave the file-not-found code.
    EXPECT_EQ(client.Transact(0, 5020, &header, "x", 1, &scratch, 0), PIPE_ERROR_SEM_TIMEOUT);

    // Room made while the sender waits lets its frame through.
    std::thread drain([&] {
        usleep(300000);
        LocalPipeConnection accepted;
        // The first Accept takes the oldest queued connection, a filler; the second then takes the
        // client's frame.
        busy.Accept(&accepted);  // the filler's connection: frees a place in the queue
        LocalPipeConnection frame;
        if (busy.Accept(&frame) == 0) {
            // Header plus the one byte of "x": 29 bytes.
            uint8_t bytes[PIPE_FRAME_HEADER_SIZE + 1];
            size_t got = 0;
            frame.ReadFull(bytes, sizeof(bytes), &got);
            // Answers like an endpoint: the parsed header turned into an acknowledgement with
            // result 0.
            stPipeFrameHeader ack = MakeAcknowledgement(ParseFrameHeader(bytes), 0);
            std::vector<uint8_t> ackBytes = ipctest::HeaderBytes(ack);
            frame.WriteAll(ackBytes.data(), ackBytes.size());
        }
    });
    // The frame gets through because the drain thread frees a place in the queue after 300 ms,
    // within the 5 s time-out.
    EXPECT_EQ(client.Transact(0, 5020, &header, "x", 1, &scratch, 5000), 0u);
    EXPECT_EQ(header.isRequest, 0u);
    drain.join();
}

TEST_F(PipeIpcTest, AnotherUserCannotTakeEndpointNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    Recorder service;
    service.answer = [](const ReceivedFrame&) { return std::string("ok"); };
    CPipeIpc endpoint;
    StartAt(endpoint, 10086, service);
    // Session 7's folder is prepared for uid and gid 0, so uid 65534 has no right to create names
    // in it.
    ASSERT_TRUE(PreparePipeSessionFolder(7, 0, 0));

    struct Case {
        const char* name;
        std::optional<std::string> session;
        const char* object;
        int exitCode;
    };
    const Case cases[] = {
        {"the service's own name", std::nullopt, "10086", 1},
        {"a free name in session 0", std::nullopt, "6001", 1},
        {"a session folder of another user", "7", "6002", 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> environment;
        if (c.session)
            environment.push_back(std::string(kAssignedSessionVariable) + "=" + *c.session);
        // The probe runs as uid 65534; exit code 1 means its Start failed with a non-zero code.
        ipctest::ChildProcess probe({IPC_ENDPOINT_PROBE, "create", c.object}, environment, 65534);
        EXPECT_EQ(probe.Wait(), c.exitCode) << c.name;
    }
    // The failed attempts left no endpoint behind.
    EXPECT_FALSE(CPipeIpc::PipeExists(0, 6001));
    EXPECT_FALSE(CPipeIpc::PipeExists(7, 6002));

    // Everyone may connect, and the service's endpoint still answers.
    ipctest::ChildProcess sender({IPC_ENDPOINT_PROBE, "send", "0", "10086"}, {}, 65534);
    EXPECT_EQ(sender.Wait(), 0);
    CPipeIpc client;
    CSmartBuffer reply;
    ASSERT_EQ(client.SendRequest(0, 10086, "q", 1, &reply, 5000), 0u);
    EXPECT_EQ(Text(reply), "ok");

    // Once the folder is that user's, the user may create endpoints in it.
    ASSERT_TRUE(PreparePipeSessionFolder(7, 65534, 65534));
    ipctest::ChildProcess owner({IPC_ENDPOINT_PROBE, "create", "6002"}, {std::string(kAssignedSessionVariable) + "=7"},
                               65534);
    EXPECT_EQ(owner.Wait(), 0);
}

TEST_F(PipeIpcTest, SenderOfAnOversizedPayloadReadsTheRefusal)
{
    Recorder recorder;
    CPipeIpc endpoint;
    StartAt(endpoint, 5021, recorder);
    // One byte more than the largest payload.
    std::vector<uint8_t> huge(PIPE_MAX_PAYLOAD_LENGTH + 1, 0x5A);
    CPipeIpc client;
    stPipeFrameHeader header;
    CSmartBuffer scratch;
    // The sender still reads the endpoint's refusal, PIPE_E_SHORT_PAYLOAD, instead of failing on
    // the write.
    EXPECT_EQ(client.Transact(0, 5021, &header, huge.data(), static_cast<uint32_t>(huge.size()), &scratch, 10000),
              PIPE_E_SHORT_PAYLOAD);
    // The endpoint keeps serving, and only "after" reaches its callback.
    EXPECT_EQ(client.SendMessage(0, 5021, "after", 5), 0u);
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Frames().size(), 1u);
}

TEST_F(PipeIpcTest, DestroyingABusyEndpointStopsEveryThreadAndFreesItsName)
{
    Recorder recorder;
    recorder.answer = [](const ReceivedFrame& frame) {
        usleep(20000);  // a slow handler, so frames are queued and in hand when it goes
        return frame.payload;
    };
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    {
        CPipeIpc endpoint;
        // Two instances with a slow handler keep frames queued and in hand when the endpoint is
        // destroyed.
        StartAt(endpoint, 5022, recorder, 2);
        for (int i = 0; i < 8; ++i) {
            senders.emplace_back([&] {
                CPipeIpc client;
                CSmartBuffer reply;
                for (int n = 0; n < 5; ++n)
                    client.SendRequest(0, 5022, "busy", 4, &reply, 2000);
                ++finished;
            });
        }
        EXPECT_TRUE(recorder.WaitFor(2));  // no ASSERT: the senders must still be joined
    }
    // Destroying the endpoint at the end of the block freed its name while the senders were still
    // running.
    EXPECT_FALSE(CPipeIpc::PipeExists(0, 5022));
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(finished.load(), 8);
    // Counts the frames handled so far; a callback still running would raise the count within the
    // next 100 ms.
    size_t handled = recorder.Frames().size();
    usleep(100000);
    EXPECT_EQ(recorder.Frames().size(), handled) << "no callback runs after the endpoint is gone";
}

/*
 * Checks how pipe messages are routed into the module's per-session URL lists and how the IPC
 * bodies are encoded and decoded. RouterTest builds wire messages with storetest::Message around
 * UrlBody bodies and passes them through CIVYModuleBase::RouteMessageCallBackProc with its module
 * as context. It then compares the returned code, the reply bytes and the lists read back from
 * SessionUrls, where false gives the list fed by command 81 and true the one fed by 83. The
 * IpcCodec tests hold each encoder to hand-built bytes and each decoder to refusing short or
 * over-announced bodies. The last test answers QueryService from the stored lists.
 */
#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/WebCommand.h"

#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "tests/host/HostTestSupport.h"
#include "tests/policy/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using storetest::Bytes;
using storetest::Message;
using storetest::PutU32;
using storetest::Reply;

// Body of 81/83 as a user copy sends it: the URL with its terminating zero.
Bytes UrlBody(uint32_t session, const std::wstring& url, bool withTerminator = true)
{
    std::string text = WideToUtf16LE(url);
    // The terminator is two zero bytes, one UTF-16 unit; leaving it out lets a test build a body
    // and then set its size byte by hand.
    if (withTerminator)
        text.append(2, '\0');
    Bytes out;
    PutU32(out, session);
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

class RouterTest : public ::testing::Test {
protected:
    // Calls the callback as the pipe layer would, with a null first argument and an empty reply
    // buffer, and returns the code together with whatever bytes the callback appended.
    std::pair<int, Bytes> Route(const Bytes& message, void* context)
    {
        CSmartBuffer reply;
        int result = CIVYModuleBase::RouteMessageCallBackProc(nullptr, message.data(),
                                                              static_cast<uint32_t>(message.size()), &reply, context);
        return {result, Bytes(reply.GetData(), reply.GetData() + reply.GetSize())};
    }

    // Declared before module, so it is constructed first and destroyed last, and the root exists
    // for the module's whole life.
    TempRoot root;  // the named mutex of the URL lists lives under the state root
    CIVYModuleBase module;
};

TEST_F(RouterTest, RepliesAndResultCodes)
{
    struct Case {
        const char* name;
        Bytes message;
        int returned;
        Bytes reply;
    };
    // One byte too few for a header (DecodeIpcCommandHeader refuses 11 bytes below); unreadable
    // messages make the router return 2, not 0.
    Bytes eleven(11, 0x51);
    const Case cases[] = {
        {"message shorter than the header", eleven, 2, Reply(0xDB000001)},
        {"empty message", {}, 2, Reply(0xDB000001)},
        {"command without a handler", Message(82, {}), 0, Reply(0xDB000010)},
        {"unknown command with a body", Message(0x1234, Bytes(40, 7)), 0, Reply(0xDB000010)},
        {"http URL report", Message(81, UrlBody(3, L"http://127.0.0.1:4000/")), 0, Reply(0)},
        {"URL size beyond the message", Message(81, [] {
             // Byte 4 is the low byte of the size field. 0xFF there announces far more than the 20
             // text bytes carried, so the report is refused while the call itself still returns 0.
             Bytes body = UrlBody(9, L"http://x/");
             body[4] = 0xFF;  // announces 255 bytes
             return body;
         }()), 0, Reply(0xDB000001)},
        {"body shorter than its numbers", Message(83, Bytes(7, 0)), 0, Reply(0xDB000001)},
    };
    // All cases share one module, so the checks after the loop see the effect of every message
    // together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [returned, reply] = Route(c.message, &module);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(reply, c.reply);
    }
    // Only the well-formed report was stored.
    ASSERT_EQ(module.SessionUrls(false).size(), 1u);
    // Session 3 from the http report is the only entry; the 83 list stays empty because its one
    // message was too short.
    EXPECT_EQ(module.SessionUrls(false).front().first, 3u);
    EXPECT_TRUE(module.SessionUrls(true).empty());
}

TEST_F(RouterTest, WithoutAModuleNothingIsDoneAndNothingReplied)
{
    // With a null context there is no module: the callback returns 1 and appends nothing, not even
    // an error reply.
    auto [returned, reply] = Route(Message(81, UrlBody(3, L"http://a/")), nullptr);
    EXPECT_EQ(returned, 1);
    EXPECT_TRUE(reply.empty());
}

TEST_F(RouterTest, OneEntryPerSessionInEachList)
{
    // Session 3 reports twice on 81; the later report replaces the earlier, so each list keeps one
    // entry per session.
    Route(Message(81, UrlBody(3, L"http://127.0.0.1:1000/")), &module);
    Route(Message(81, UrlBody(5, L"http://127.0.0.1:5000/")), &module);
    Route(Message(81, UrlBody(3, L"http://127.0.0.1:2000/")), &module);
    Route(Message(83, UrlBody(3, L"https://127.0.0.1:2001/")), &module);

    // Stored text keeps the one-unit terminator that UrlBody sent, so each expected URL ends in
    // L'\0'.
    std::wstring terminator(1, L'\0');
    SessionUrlList expectedHttp{{3, L"http://127.0.0.1:2000/" + terminator}, {5, L"http://127.0.0.1:5000/" + terminator}};
    EXPECT_EQ(module.SessionUrls(false), expectedHttp);
    SessionUrlList expectedHttps{{3, L"https://127.0.0.1:2001/" + terminator}};
    EXPECT_EQ(module.SessionUrls(true), expectedHttps);
}

TEST_F(RouterTest, TextIsTakenAsSentWithAnOddByteDropped)
{
    Bytes body = UrlBody(4, L"http://h/", false);
    body.push_back(0x41);  // a stray byte: size is odd
    // 9 units give 18 text bytes, plus the stray byte 19; body.size() is 27, so body[4] = 27 - 8 =
    // 19. The odd last byte cannot form a UTF-16 unit and is dropped, and with no terminator sent
    // none is stored.
    body[4] = static_cast<uint8_t>(body.size() - 8);
    Route(Message(83, body), &module);
    ASSERT_EQ(module.SessionUrls(true).size(), 1u);
    EXPECT_EQ(module.SessionUrls(true).front().second, L"http://h/");
}

// Each body is encoded to exactly the bytes a sender writes by hand, and decodes back.
TEST(IpcCodec, RoundTripsMatchTheWireBytes)
{
    // The terminator sits inside the wstring, so encoding gives exactly the bytes UrlBody appends
    // with its default terminator.
    const std::wstring url = std::wstring(L"http://127.0.0.1:4000/") + L'\0';
    const Bytes urlBody = EncodeSessionUrlReport(SessionUrlReport{3, url});
    EXPECT_EQ(urlBody, UrlBody(3, L"http://127.0.0.1:4000/"));
    auto report = DecodeSessionUrlReport(urlBody.data(), urlBody.size());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sessionId, 3u);
    EXPECT_EQ(report->url, url) << "the terminating zero stays";

    const Bytes tokenBody = EncodeTokenRequest(TokenRequest{77, L"网关.example"});
    EXPECT_EQ(tokenBody, storetest::TokenRequest(77, L"网关.example"));
    auto request = DecodeTokenRequest(tokenBody.data(), tokenBody.size());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->processId, 77u);
    EXPECT_EQ(request->gateway, L"网关.example");

    // The remove-policy body is bare UTF-16 text with no size field before it.
    const Bytes dropBody = EncodeRemovePolicy(L"10.1.1.1");
    EXPECT_EQ(dropBody, storetest::Utf16(L"10.1.1.1"));
    EXPECT_EQ(DecodeRemovePolicy(dropBody.data(), dropBody.size()), L"10.1.1.1");

    // The header carries a result field starting at 0 and a length equal to the body's size.
    const Bytes message = EncodeIpcMessage(87, tokenBody);
    EXPECT_EQ(message, Message(87, tokenBody));
    auto header = DecodeIpcCommandHeader(message.data(), message.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, 87u);
    EXPECT_EQ(header->result, 0u);
    EXPECT_EQ(header->bodyLength, tokenBody.size());

    CSmartBuffer reply;
    AppendTokenReply(&reply, L"tok-ABC");
    const Bytes replyBytes(reply.GetData(), reply.GetData() + reply.GetSize());
    EXPECT_EQ(replyBytes, Reply(0, storetest::Utf16(L"tok-ABC")));
    EXPECT_EQ(DecodeTokenReply(replyBytes.data(), replyBytes.size()), std::optional<std::wstring>(L"tok-ABC"));
    // An empty token adds no text: the reply is only a header with result 0.
    CSmartBuffer empty;
    AppendTokenReply(&empty, L"");
    EXPECT_EQ(Bytes(empty.GetData(), empty.GetData() + empty.GetSize()), Reply(0));
}

// A body that announces more text than it carries is refused whole, never read past.
TEST(IpcCodec, SizesBeyondTheBodyAreRefused)
{
    const Bytes urlBody = UrlBody(3, L"http://127.0.0.1:4000/");
    const Bytes tokenBody = storetest::TokenRequest(5, L"10.1.1.1");
    // Adding 1, 2 or 6 to the size's low byte announces that many bytes past the body; 1 also
    // makes the size odd. Both decoders refuse each case.
    for (size_t extra : {1u, 2u, 6u}) {
        SCOPED_TRACE(extra);
        Bytes longerUrl = urlBody;
        longerUrl[4] = static_cast<uint8_t>(longerUrl[4] + extra);
        EXPECT_FALSE(DecodeSessionUrlReport(longerUrl.data(), longerUrl.size()));
        Bytes longerToken = tokenBody;
        longerToken[4] = static_cast<uint8_t>(longerToken[4] + extra);
        EXPECT_FALSE(DecodeTokenRequest(longerToken.data(), longerToken.size()));
        // Cut short by the same amount instead of announcing more: likewise.
        EXPECT_FALSE(DecodeSessionUrlReport(urlBody.data(), urlBody.size() - extra));
    }
    // Seven bytes cannot hold the two 32-bit numbers, and eleven cannot hold the message header.
    EXPECT_FALSE(DecodeSessionUrlReport(urlBody.data(), 7));
    EXPECT_FALSE(DecodeTokenRequest(tokenBody.data(), 7));
    EXPECT_FALSE(DecodeIpcCommandHeader(urlBody.data(), 11));

    // A reply whose body is cut short, or one that reports a failure, gives no token.
    Bytes cutReply = Reply(0, storetest::Utf16(L"tok"));
    cutReply.pop_back();
    EXPECT_FALSE(DecodeTokenReply(cutReply.data(), cutReply.size()));
    // A nonzero result gives no token even though the text is whole.
    const Bytes failed = Reply(0xDB000001, storetest::Utf16(L"tok"));
    EXPECT_FALSE(DecodeTokenReply(failed.data(), failed.size()));
}

TEST_F(RouterTest, UrlReportLongerThanItsBodyChangesNoList)
{
    // A valid report for session 4 comes first, so the test can show the refused one leaves it
    // unchanged: still port 4001 and the only entry on the 83 list.
    Route(Message(83, UrlBody(4, L"https://127.0.0.1:4001/")), &module);
    Bytes body = UrlBody(4, L"https://127.0.0.1:9999/");
    body[4] = static_cast<uint8_t>(body[4] + 2);  // two bytes more than it carries
    auto [returned, reply] = Route(Message(83, body), &module);
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(reply, Reply(0xDB000001));
    SessionUrlList expected{{4, std::wstring(L"https://127.0.0.1:4001/") + L'\0'}};
    EXPECT_EQ(module.SessionUrls(true), expected);
    EXPECT_TRUE(module.SessionUrls(false).empty());
}

TEST_F(RouterTest, SessionUrlListsHoldAtMost256Sessions)
{
    // Filled through ReportSessionUrl directly, sessions 1 up to the limit in order, so index 4
    // below is session 5.
    for (uint32_t session = 1; session <= SESSION_URL_LIST_LIMIT; ++session)
        ASSERT_TRUE(module.ReportSessionUrl(false, session, L"http://127.0.0.1:1/"));
    // A new session once the list is full is refused with 0xDB000001 and the count stays at the
    // limit.
    auto [returned, reply] = Route(Message(81, UrlBody(9999, L"http://127.0.0.1:2/")), &module);
    EXPECT_EQ(reply, Reply(0xDB000001));
    EXPECT_EQ(module.SessionUrls(false).size(), SESSION_URL_LIST_LIMIT);
    // A session already listed is still replaced; the other list has its own room.
    EXPECT_EQ(Route(Message(81, UrlBody(5, L"http://127.0.0.1:3/")), &module).second, Reply(0));
    // Session 5's entry now holds the routed URL, terminator included, in place of the one from
    // ReportSessionUrl.
    EXPECT_EQ(std::next(module.SessionUrls(false).begin(), 4)->second, std::wstring(L"http://127.0.0.1:3/") + L'\0');
    // Session 9999 is accepted on the 83 list, which is still empty.
    EXPECT_EQ(Route(Message(83, UrlBody(9999, L"https://127.0.0.1:4/")), &module).second, Reply(0));
}

// Passed to HandleWebCommand as the caller-to-session lookup; it always succeeds and maps an id to
// the same number.
bool SessionOfCaller(uint32_t pid, uint32_t* session)
{
    *session = pid;  // the tests name the session by the caller id
    return true;
}

TEST_F(RouterTest, QueryServiceAnswersTheReportedUrlOfTheMatchingList)
{
    Route(Message(81, UrlBody(3, L"http://127.0.0.1:1000/")), &module);
    Route(Message(83, UrlBody(3, L"https://127.0.0.1:1001/")), &module);
    // Answers a QueryService body against one list for the given session and returns the response
    // bytes as text.
    auto query = [&](const SessionUrlList& list, uint32_t session) {
        CSmartBuffer response;
        const std::string body = "QueryService";
        HandleWebCommand(list, session, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                         &response, &SessionOfCaller);
        return std::string(reinterpret_cast<const char*>(response.GetData()), response.GetSize());
    };
    // The terminating zero the copy sends is not part of the answer.
    EXPECT_EQ(query(module.SessionUrls(false), 3), "http://127.0.0.1:1000/");
    EXPECT_EQ(query(module.SessionUrls(true), 3), "https://127.0.0.1:1001/");
    // Session 4 has no entry, so the answer is empty rather than an error.
    EXPECT_EQ(query(module.SessionUrls(false), 4), "");
}

}  // namespace

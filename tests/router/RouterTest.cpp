#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/WebCommand.h"

#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "tests/host/HostTestSupport.h"
#include "tests/store/StoreTestSupport.h"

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
    std::pair<int, Bytes> Route(const Bytes& message, void* context)
    {
        CSmartBuffer reply;
        int result = CIVYModuleBase::RouteMessageCallBackProc(nullptr, message.data(),
                                                              static_cast<uint32_t>(message.size()), &reply, context);
        return {result, Bytes(reply.GetData(), reply.GetData() + reply.GetSize())};
    }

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
    Bytes eleven(11, 0x51);
    const Case cases[] = {
        {"message shorter than the header", eleven, 2, Reply(0xDB000001)},
        {"empty message", {}, 2, Reply(0xDB000001)},
        {"command without a handler", Message(82, {}), 0, Reply(0xDB000010)},
        {"unknown command with a body", Message(0x1234, Bytes(40, 7)), 0, Reply(0xDB000010)},
        {"http URL report", Message(81, UrlBody(3, L"http://127.0.0.1:4000/")), 0, Reply(0)},
        {"URL size beyond the message", Message(81, [] {
             Bytes body = UrlBody(9, L"http://x/");
             body[4] = 0xFF;  // announces 255 bytes
             return body;
         }()), 0, Reply(0xDB000001)},
        {"body shorter than its numbers", Message(83, Bytes(7, 0)), 0, Reply(0xDB000001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [returned, reply] = Route(c.message, &module);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(reply, c.reply);
    }
    // Only the well-formed report was stored.
    ASSERT_EQ(module.m_listHttpUrl.size(), 1u);
    EXPECT_EQ(module.m_listHttpUrl.front().first, 3u);
    EXPECT_TRUE(module.m_listHttpsUrl.empty());
}

TEST_F(RouterTest, WithoutAModuleNothingIsDoneAndNothingReplied)
{
    auto [returned, reply] = Route(Message(81, UrlBody(3, L"http://a/")), nullptr);
    EXPECT_EQ(returned, 1);
    EXPECT_TRUE(reply.empty());
}

TEST_F(RouterTest, OneEntryPerSessionInEachList)
{
    Route(Message(81, UrlBody(3, L"http://127.0.0.1:1000/")), &module);
    Route(Message(81, UrlBody(5, L"http://127.0.0.1:5000/")), &module);
    Route(Message(81, UrlBody(3, L"http://127.0.0.1:2000/")), &module);
    Route(Message(83, UrlBody(3, L"https://127.0.0.1:2001/")), &module);

    std::wstring terminator(1, L'\0');
    SessionUrlList expectedHttp{{3, L"http://127.0.0.1:2000/" + terminator}, {5, L"http://127.0.0.1:5000/" + terminator}};
    EXPECT_EQ(module.m_listHttpUrl, expectedHttp);
    SessionUrlList expectedHttps{{3, L"https://127.0.0.1:2001/" + terminator}};
    EXPECT_EQ(module.m_listHttpsUrl, expectedHttps);
}

TEST_F(RouterTest, TextIsTakenAsSentWithAnOddByteDropped)
{
    Bytes body = UrlBody(4, L"http://h/", false);
    body.push_back(0x41);  // a stray byte: size is odd
    body[4] = static_cast<uint8_t>(body.size() - 8);
    Route(Message(83, body), &module);
    ASSERT_EQ(module.m_listHttpsUrl.size(), 1u);
    EXPECT_EQ(module.m_listHttpsUrl.front().second, L"http://h/");
}

bool SessionOfCaller(uint32_t pid, uint32_t* session)
{
    *session = pid;  // the tests name the session by the caller id
    return true;
}

TEST_F(RouterTest, QueryServiceAnswersTheReportedUrlOfTheMatchingList)
{
    Route(Message(81, UrlBody(3, L"http://127.0.0.1:1000/")), &module);
    Route(Message(83, UrlBody(3, L"https://127.0.0.1:1001/")), &module);
    auto query = [&](const SessionUrlList& list, uint32_t session) {
        CSmartBuffer response;
        const std::string body = "QueryService";
        HandleWebCommand(list, session, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                         &response, &SessionOfCaller);
        return std::string(reinterpret_cast<const char*>(response.GetData()), response.GetSize());
    };
    // The terminating zero the copy sends is not part of the answer.
    EXPECT_EQ(query(module.m_listHttpUrl, 3), "http://127.0.0.1:1000/");
    EXPECT_EQ(query(module.m_listHttpsUrl, 3), "https://127.0.0.1:1001/");
    EXPECT_EQ(query(module.m_listHttpUrl, 4), "");
}

}  // namespace

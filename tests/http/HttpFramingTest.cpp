// The request loop over an in-memory stream: every request is also fed split at every byte
// position, so no result may depend on how the bytes arrive.

#include "http/HttpServerStream.h"
#include "foundation/SmartBuffer.h"
#include "platform/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An in-memory transport. Each Read hands out at most the front chunk and never joins two chunks,
// so the chunk list decides exactly where reads split the input.
class MemoryStream : public IByteStream {
public:
    explicit MemoryStream(std::vector<std::string> chunks) : chunks(chunks.begin(), chunks.end()) {}
    int Read(void* buffer, size_t capacity) override
    {
        ++reads;
        if (chunks.empty())
            return 0;  // the peer closed
        std::string& next = chunks.front();
        // A chunk larger than the reader's buffer is served over several calls. With a 4096-byte
        // capacity, a 10000-byte chunk comes back as 4096, 4096 and 1808.
        size_t n = std::min(capacity, next.size());
        std::memcpy(buffer, next.data(), n);
        next.erase(0, n);
        if (next.empty())
            chunks.pop_front();
        return static_cast<int>(n);
    }
    int Write(const void* bytes, size_t count) override
    {
        // With failWrites set, every write reports -1, which lets a test check that the server
        // stops after a failed write.
        if (failWrites)
            return -1;
        // Accept at most 7 bytes per call, so the writer has to loop.
        size_t n = std::min<size_t>(count, 7);
        written.append(static_cast<const char*>(bytes), n);
        return static_cast<int>(n);
    }
    std::deque<std::string> chunks;
    std::string written;
    bool failWrites = false;
    int reads = 0;
};

// A caller lookup that always stores pid 4242 and succeeds or fails as known says; calls counts
// how often the server asked.
class FixedLookup : public ICallerLookup {
public:
    bool Lookup(uint32_t* callerPid) override
    {
        ++calls;
        *callerPid = 4242;
        return known;
    }
    bool known = true;
    int calls = 0;
};

// What EchoCallback saw for one request. bodyIsNull keeps a request with no body, which has a null
// pointer, apart from one with an empty body.
struct Seen {
    std::string head;
    bool bodyIsNull = false;
    std::string body;
    uint32_t callerPid = 0;
    void* userData = nullptr;
};

struct Recorder {
    std::vector<Seen> requests;
};

// Records each request into the Recorder given as userData and answers "echo:" plus the body, so
// the written bytes show which body each request got. userData must be a Recorder whenever this
// callback is actually reached.
int EchoCallback(void* userData, uint32_t callerPid, HttpRequest request, const uint8_t* body, uint32_t bodyLength,
                 CSmartBuffer* response)
{
    Recorder* recorder = static_cast<Recorder*>(userData);
    // Every input here uses CRLF line ends, so the separator the server found must be "\r\n".
    EXPECT_EQ(request.separator, "\r\n");
    Seen seen;
    seen.head = request.head;
    seen.bodyIsNull = body == nullptr;
    // For a null body the length is ignored and an empty string is stored.
    seen.body.assign(reinterpret_cast<const char*>(body), body == nullptr ? 0 : bodyLength);
    seen.callerPid = callerPid;
    seen.userData = userData;
    recorder->requests.push_back(seen);
    std::string answer = "echo:" + seen.body;
    response->Append(answer.data(), answer.size());
    return 0;
}

// The exact bytes the server writes for a callback's answer, with the headers in this order. For
// example, "echo:ok" gives Content-Length: 7.
std::string Response(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/html;charset=UTF-8\r\n\r\n" + body;
}

// Every way of cutting `input` into two pieces, and one byte at a time.
std::vector<std::vector<std::string>> Splits(const std::string& input)
{
    // An input of n bytes yields n + 1 two-way cuts plus the byte-by-byte split. For "ab" that is
    // {"ab"}, {"a","b"}, {"ab"}, {"a","b"}. An empty input yields two empty chunk lists.
    std::vector<std::vector<std::string>> splits;
    for (size_t at = 0; at <= input.size(); ++at) {
        std::vector<std::string> chunks;
        if (at > 0)
            chunks.push_back(input.substr(0, at));
        if (at < input.size())
            chunks.push_back(input.substr(at));
        splits.push_back(chunks);
    }
    std::vector<std::string> bytes;
    for (char c : input)
        bytes.emplace_back(1, c);
    splits.push_back(bytes);
    return splits;
}

struct FramingCase {
    const char* name;
    std::string input;
    // (head, body or "<null>") per request the callback must see, in order.
    std::vector<std::pair<std::string, std::string>> requests;
};

// Marks, in FramingCase.requests, a request whose callback must get a null body pointer rather
// than an empty body.
const std::string NULL_BODY = "<null>";

std::vector<FramingCase> FramingCases()
{
    const std::string big(10000, 'b');
    const std::string getHead = "GET /index?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string postLower = "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\n";
    const std::string postBig = "POST /big HTTP/1.1\r\nContent-Length: 10000\r\n\r\n";
    // The header name is in mixed case and the value has tabs and spaces on both sides. The head
    // reaches the callback unchanged, and only the digits give a 3-byte body.
    const std::string blanksAround = "POST / HTTP/1.1\r\nX-A: 1\r\nCONTENT-LENGTH:\t 3 \t\r\n\r\n";
    // "Content-Length" appears only inside the target and inside another header's value, never at
    // a line start. So this request has no body, and the GET after it is read as the second
    // request.
    const std::string notAHeader = "POST /?Content-Length:9 HTTP/1.1\r\nX-Note: Content-Length: 4\r\n\r\n";
    // Two equal lengths count as one, giving a 2-byte body.
    const std::string twoEqualLengths = "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n";
    const std::string options = "OPTIONS / HTTP/1.1\r\nOrigin: http://a\r\nConnection: close\r\n\r\n";
    // A lone blank line is still a complete head of four bytes, and it reaches the callback.
    const std::string bareTerminator = "\r\n\r\n";
    return {
        {"NoContentLength", getHead, {{getHead, NULL_BODY}}},
        {"LowerCaseName", postLower + "hello", {{postLower, "hello"}}},
        {"TenThousandByteBody", postBig + big, {{postBig, big}}},
        {"TwoPipelined", postLower + "hello" + getHead, {{postLower, "hello"}, {getHead, NULL_BODY}}},
        {"BlanksAroundLength", blanksAround + "abc", {{blanksAround, "abc"}}},
        {"NameOnlyAtLineStart", notAHeader + getHead, {{notAHeader, NULL_BODY}, {getHead, NULL_BODY}}},
        {"EqualLengthsTwice", twoEqualLengths + "ab" + getHead, {{twoEqualLengths, "ab"}, {getHead, NULL_BODY}}},
        // The Connection header changes nothing: the next request is still served.
        {"ConnectionCloseIgnored", options + getHead, {{options, NULL_BODY}, {getHead, NULL_BODY}}},
        {"BareTerminator", bareTerminator, {{bareTerminator, NULL_BODY}}},
    };
}

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, SameRequestsAndResponsesAtEverySplit)
{
    const FramingCase& c = GetParam();
    std::string expectedOutput;
    // The expected output is one Response per request, in order; a null body echoes as "echo:"
    // alone.
    for (const auto& [head, body] : c.requests)
        expectedOutput += Response("echo:" + (body == NULL_BODY ? std::string() : body));

    // Every split must give the same callbacks and the same written bytes, so no result may depend
    // on how the reads are cut.
    for (const std::vector<std::string>& chunks : Splits(c.input)) {
        MemoryStream stream(chunks);
        FixedLookup lookup;
        Recorder recorder;
        ServeConnection(stream, EchoCallback, &recorder, lookup);

        // Names the split by its piece count and the size of its first piece, so a failure points
        // at the cut that broke it.
        const std::string where = std::string(c.name) + " in " + std::to_string(chunks.size()) + " pieces, first " +
                                  std::to_string(chunks.empty() ? 0 : chunks[0].size());
        ASSERT_EQ(recorder.requests.size(), c.requests.size()) << where;
        for (size_t i = 0; i < c.requests.size(); ++i) {
            const Seen& seen = recorder.requests[i];
            EXPECT_EQ(seen.head, c.requests[i].first) << where;
            if (c.requests[i].second == NULL_BODY) {
                EXPECT_TRUE(seen.bodyIsNull) << where;
            } else {
                EXPECT_FALSE(seen.bodyIsNull) << where;
                EXPECT_EQ(seen.body, c.requests[i].second) << where;
            }
            EXPECT_EQ(seen.callerPid, 4242u);
            EXPECT_EQ(seen.userData, &recorder);
        }
        ASSERT_EQ(stream.written, expectedOutput) << where;
        // A successful lookup is made once per connection; UnknownPeerSkipsCallbackAndAnswersEmpty
        // shows that a failed one is tried again.
        EXPECT_EQ(lookup.calls, 1) << "the caller is looked up once per connection";
    }
}

// Test names come from each case's name, so those names must be unique and valid as test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Requests, Framing, testing::ValuesIn(FramingCases()),
                         [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// A peer that goes away inside a request gets nothing, at any point of the head or body.
TEST(FramingTruncated, PeerClosingMidRequestGetsNoResponse)
{
    const std::string full = "GET /first HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef";
    const size_t firstEnd = std::string("GET /first HTTP/1.1\r\n\r\n").size();
    // Cuts run from one byte past the GET to one byte short of the whole input. The GET is
    // therefore always complete, and the POST always lacks part of its head or body.
    for (size_t cut = firstEnd + 1; cut < full.size(); ++cut) {
        MemoryStream stream({full.substr(0, cut)});
        FixedLookup lookup;
        Recorder recorder;
        ServeConnection(stream, EchoCallback, &recorder, lookup);
        ASSERT_EQ(recorder.requests.size(), 1u) << "cut at " << cut;
        // Only the GET reaches the callback, and its response is the only thing written.
        EXPECT_EQ(stream.written, Response("echo:")) << "cut at " << cut;
    }
}

TEST(FramingResponse, BannerWithoutCallbackIsExact)
{
    MemoryStream stream({"GET / HTTP/1.1\r\n\r\n", "OPTIONS / HTTP/1.1\r\n\r\n"});
    FixedLookup lookup;
    // With no callback, every request gets a fixed 19-byte banner, OPTIONS included, and the
    // caller is never looked up.
    ServeConnection(stream, nullptr, nullptr, lookup);
    const std::string banner =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 19\r\n"
        "Content-Type: text/html;charset=UTF-8\r\n\r\nOak Test HttpServer";
    EXPECT_EQ(stream.written, banner + banner);
    EXPECT_EQ(lookup.calls, 0);
}

TEST(FramingResponse, UnknownPeerSkipsCallbackAndAnswersEmpty)
{
    MemoryStream stream({"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "GET / HTTP/1.1\r\n\r\n"});
    FixedLookup lookup;
    lookup.known = false;
    Recorder recorder;
    ServeConnection(stream, EchoCallback, &recorder, lookup);
    EXPECT_TRUE(recorder.requests.empty());
    // While the lookup fails, each request skips the callback and gets an empty 200 response.
    EXPECT_EQ(stream.written, Response("") + Response(""));
    EXPECT_EQ(lookup.calls, 2) << "a failed lookup is tried again on the next request";
}

TEST(FramingResponse, FailedWriteEndsTheConnection)
{
    MemoryStream stream({"GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"});
    stream.failWrites = true;
    FixedLookup lookup;
    Recorder recorder;
    ServeConnection(stream, EchoCallback, &recorder, lookup);
    // The first request reaches the callback, but writing its response fails, so the second chunk
    // is never read.
    EXPECT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(stream.chunks.size(), 1u) << "nothing more is read after a failed write";
}

int ThrowingCallback(void*, uint32_t, HttpRequest, const uint8_t*, uint32_t, CSmartBuffer*)
{
    throw std::runtime_error("handler failed");
}

TEST(FramingResponse, ThrowingCallbackEndsOnlyItsConnection)
{
    MemoryStream stream({"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"});
    FixedLookup lookup;
    // The callback's exception must not leave ServeConnection. The connection just ends with
    // nothing written, and the second request is never served.
    EXPECT_NO_THROW(ServeConnection(stream, ThrowingCallback, nullptr, lookup));
    EXPECT_TRUE(stream.written.empty());
}

// The caps, seen through the reader's own status.
TEST(FramingCaps, HeadAndBodyLimits)
{
    struct Case {
        const char* name;
        std::string input;
        RequestStatus expected;
    };
    const std::string request = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string terminator = "\r\n\r\n";
    // Pads X-Pad so the whole head, terminator included, is exactly size bytes. size must be at
    // least 27: 23 bytes of request line and header name, plus 4 of terminator.
    auto headOfSize = [&](size_t size) {
        return request + std::string(size - request.size() - terminator.size(), 'p') + terminator;
    };
    // The two length cases sit either side of the 67108864-byte cap. At the cap the reader goes on
    // to read the body and ends as Closed when the peer stops after three bytes. One byte over is
    // refused before any body is read.
    const std::vector<Case> cases = {
        {"head at the cap", headOfSize(HTTP_MAX_HEAD_BYTES), RequestStatus::Complete},
        {"head one over the cap", headOfSize(HTTP_MAX_HEAD_BYTES + 1), RequestStatus::TooLarge},
        {"endless head", request + std::string(200000, 'p'), RequestStatus::TooLarge},
        // At the cap the body is read (here the peer stops sending: closed, not refused).
        {"length at the cap", "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nabc", RequestStatus::Closed},
        {"length over the cap", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\nabc", RequestStatus::TooLarge},
        {"length overflowing 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         RequestStatus::TooLarge},
        {"closed mid-head", "GET / HTTP/1.1\r\nHost", RequestStatus::Closed},
        {"nothing at all", "", RequestStatus::Closed},
    };
    for (const Case& c : cases) {
        MemoryStream stream({c.input});
        CRequestReader reader(stream);
        std::string head;
        std::vector<uint8_t> body;
        // Each case gets a fresh stream and reader, and only the returned status is checked.
        EXPECT_EQ(reader.ReadRequest(head, body), c.expected) << c.name;
    }
}

TEST(FramingCaps, OversizeRequestGetsNoResponse)
{
    // The head passes the cap before its terminator arrives in the second chunk. The request is
    // refused, and the server writes nothing at all, not even an error status.
    MemoryStream stream({"GET / HTTP/1.1\r\n" + std::string(HTTP_MAX_HEAD_BYTES, 'x'), "\r\n\r\n"});
    FixedLookup lookup;
    Recorder recorder;
    ServeConnection(stream, EchoCallback, &recorder, lookup);
    EXPECT_TRUE(recorder.requests.empty());
    EXPECT_TRUE(stream.written.empty());
}

// A head without the header declares 0, and nullopt means refused. Only digits, with optional
// blanks around them, are read; signs, letters, inner spaces, hex and empty values are refused.
// Repeated headers must agree in value, so 19 and 019 pass. A name with a space before the colon,
// or with extra letters, is not the header. Lengths over the cap come back as cap + 1 and are not
// refused here.
TEST(FramingLength, DeclaredBodyLengthTable)
{
    struct Case {
        std::string head;
        std::optional<uint64_t> expected;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
        {"POST / HTTP/1.1\r\nContent-Length:12\r\n\r\n", 12},
        {"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh:    7 \r\n\r\n", 7},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: +19\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 19abc\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 1 9\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 19\r\nContent-Length: 20\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 19\r\nContent-Length: 019\r\n\r\n", 19},
        {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Lengthy: 5\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n", HTTP_MAX_CONTENT_LENGTH},
        {"POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", HTTP_MAX_CONTENT_LENGTH + 1},
        // A value longer than any buffer is still read whole, not cut.
        {"POST / HTTP/1.1\r\nContent-Length: " + std::string(300, '0') + "9\r\n\r\n", 9},
        {"POST / HTTP/1.1\r\nContent-Length: " + std::string(300, '9') + "\r\n\r\n", HTTP_MAX_CONTENT_LENGTH + 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeclaredBodyLength(c.head), c.expected) << c.head;
}

// Requests the server answers itself, before (and instead of) the callback: at every split,
// the answer is exact, nothing after it is read, and the callback sees only the requests
// before the refused one.
struct RefusalCase {
    const char* name;
    std::string input;
    std::string written;      // everything the server writes
    size_t callbacks;         // requests that reached the callback
};

// The port a Host header must name; the WrongPort case's 10087 fails against it.
const uint16_t SERVER_PORT = 10086;

// The origin check given to the rules; only this exact origin passes.
bool AllowsExampleOrigin(void*, const std::string& origin)
{
    return origin == "https://portal.example.com";
}

// The body-less answer the server writes when it refuses a request itself and closes.
std::string StatusOnly(const std::string& status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::vector<RefusalCase> RefusalCases()
{
    // Placed after each refused request. The server closes after refusing, so this request never
    // reaches the callback and adds nothing to the output.
    const std::string after = "GET /after HTTP/1.1\r\n\r\n";  // never read
    const std::string first = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
    const std::string bad = StatusOnly("400 Bad Request");
    const std::string forbidden = StatusOnly("403 Forbidden");
    // A private-network preflight without its Origin line and blank line; each case appends those.
    const std::string preflight = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:10086\r\nAccess-Control-Request-Method: POST\r\n"
                                  "Access-Control-Request-Private-Network: true\r\n";
    return {
        {"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + after,
         StatusOnly("501 Not Implemented"), 0},
        {"AnyTransferEncodingAfterARequest", first + "POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n" + after,
         Response("echo:ok") + StatusOnly("501 Not Implemented"), 1},
        {"PlusSign", "POST / HTTP/1.1\r\nContent-Length: +19\r\n\r\n" + after, bad, 0},
        {"TrailingLetters", "POST / HTTP/1.1\r\nContent-Length: 19abc\r\n\r\n" + after, bad, 0},
        {"Negative", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n" + after, bad, 0},
        {"TwoDifferentLengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd" + after, bad, 0},
        {"ForeignHost", "GET / HTTP/1.1\r\nHost: attacker.example:10086\r\n\r\n" + after, forbidden, 0},
        {"WrongPort", "GET / HTTP/1.1\r\nHost: 127.0.0.1:10087\r\n\r\n" + after, forbidden, 0},
        {"HostWithoutPort", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + after, forbidden, 0},
        {"TwoHosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:10086\r\nHost: evil:10086\r\n\r\n" + after, forbidden, 0},
        {"ForeignHostAfterAGoodOne", first + "GET / HTTP/1.1\r\nHost: 10.0.0.1:10086\r\n\r\n" + after,
         Response("echo:ok") + forbidden, 1},
        {"PreflightFromUnlistedOrigin", preflight + "Origin: https://evil.example\r\n\r\n" + after, forbidden, 0},
        {"PreflightWithoutOrigin", preflight + "\r\n" + after, forbidden, 0},
        {"PreflightFromAllowedOrigin", preflight + "Origin: https://portal.example.com\r\n\r\n" + first,
         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://portal.example.com\r\n"
         "Access-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Private-Network: true\r\nVary: Origin\r\n"
         "Content-Length: 0\r\n\r\n" + Response("echo:ok"),
         1},
        // Our own names in any letter case, and a plain OPTIONS, go on to the callback.
        {"OurHostNames", "GET / HTTP/1.1\r\nHost: LocalHost:10086\r\n\r\nGET / HTTP/1.1\r\nhost: 127.0.0.1:10086\r\n\r\n",
         Response("echo:") + Response("echo:"), 2},
        {"PlainOptions", "OPTIONS / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", Response("echo:"), 1},
    };
}

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnsweredByTheServerAndClosed)
{
    const RefusalCase& c = GetParam();
    // The rules carry the port and the origin check, passed as a fifth argument; the framing tests
    // above use ServeConnection without them.
    HttpConnectionRules rules;
    rules.serverPort = SERVER_PORT;
    rules.originAllowed = AllowsExampleOrigin;
    for (const std::vector<std::string>& chunks : Splits(c.input)) {
        MemoryStream stream(chunks);
        FixedLookup lookup;
        Recorder recorder;
        ServeConnection(stream, EchoCallback, &recorder, lookup, rules);
        const std::string where = std::string(c.name) + " in " + std::to_string(chunks.size()) + " pieces";
        ASSERT_EQ(stream.written, c.written) << where;
        ASSERT_EQ(recorder.requests.size(), c.callbacks) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, Refusals, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(FramingOrigins, PreflightWithoutACheckAllowsLoopbackOnly)
{
    const std::string preflight = "OPTIONS / HTTP/1.1\r\nAccess-Control-Request-Private-Network: true\r\nOrigin: ";
    MemoryStream loopback({preflight + "http://localhost:8000\r\n\r\n"});
    MemoryStream other({preflight + "https://portal.example.com\r\n\r\n"});
    FixedLookup lookup;
    // With empty rules there is no origin check, so a loopback origin is allowed and echoed and
    // any other origin gets 403. The server answers both preflights itself, so EchoCallback never
    // sees the null userData.
    ServeConnection(loopback, EchoCallback, nullptr, lookup, {});
    ServeConnection(other, EchoCallback, nullptr, lookup, {});
    EXPECT_NE(loopback.written.find("Access-Control-Allow-Origin: http://localhost:8000\r\n"), std::string::npos);
    EXPECT_EQ(other.written, StatusOnly("403 Forbidden"));
}

// The budget counts a body from its head until the request is answered: a body that would
// pass it is refused with 503, and its share comes back afterwards.
TEST(FramingBudget, OverBudgetBodyIsRefusedAndSharesComeBack)
{
    // A budget of 10 with 4 already taken leaves 6: a 6-byte body fits and is echoed, while a
    // 7-byte one gets 503.
    CBodyBudget budget(10);
    ASSERT_TRUE(budget.Take(4));  // another connection's body
    HttpConnectionRules rules;
    rules.budget = &budget;
    struct Case {
        std::string input;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nsixsix", Response("echo:sixsix")},
        {"POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\nsevenxx", StatusOnly("503 Service Unavailable")},
    };
    for (const Case& c : cases) {
        MemoryStream stream({c.input, "GET / HTTP/1.1\r\n\r\n"});
        FixedLookup lookup;
        Recorder recorder;
        ServeConnection(stream, EchoCallback, &recorder, lookup, rules);
        // Only the first response is compared; after a 503 the connection closes, so the GET is
        // never answered.
        EXPECT_EQ(stream.written.substr(0, c.written.size()), c.written) << c.input;
        // The share is back to the outside 4 after each connection, whether its body was served or
        // refused.
        EXPECT_EQ(budget.InUse(), 4u) << "the connection gave its share back";
    }
    budget.Give(4);

    // While a request is being handled its body still counts.
    CBodyBudget tight(5);
    // A reader holds its body's share from ReadRequest until ReleaseBody, so with 5 of 5 in use
    // even one more byte is refused.
    MemoryStream stream({"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"});
    CRequestReader reader(stream, {}, &tight);
    std::string head;
    std::vector<uint8_t> body;
    ASSERT_EQ(reader.ReadRequest(head, body), RequestStatus::Complete);
    EXPECT_EQ(tight.InUse(), 5u);
    EXPECT_FALSE(tight.Take(1));
    reader.ReleaseBody();
    EXPECT_EQ(tight.InUse(), 0u);
}

// A transport whose reads time out: the reader gives up once its deadline passes, also while
// bytes keep trickling in.
class TrickleStream : public IByteStream {
public:
    // Each Read sleeps gapMs and then returns one byte, or returns STREAM_READ_TIMED_OUT once the
    // bytes run out, so the reader sees a silent peer rather than a close.
    TrickleStream(std::string bytes, uint32_t gapMs) : bytes(std::move(bytes)), gapMs(gapMs) {}
    int Read(void* buffer, size_t) override
    {
        Sleep(gapMs);
        if (next >= bytes.size())
            return STREAM_READ_TIMED_OUT;  // the peer is silent
        static_cast<char*>(buffer)[0] = bytes[next++];
        return 1;
    }
    // Writes are dropped but reported as fully done.
    int Write(const void*, size_t count) override { return static_cast<int>(count); }
    std::string bytes;
    uint32_t gapMs;
    size_t next = 0;
};

TEST(FramingDeadlines, EachPhaseHasItsOwnLimit)
{
    // The case bounds show which phase each deadline limits. An idle connection gives up near 400
    // ms, a trickling head near 200 ms, and an unfinished body near 300 ms.
    HttpDeadlines deadlines{200, 300, 400};
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t gapMs;
        uint32_t minMs, maxMs;  // when the reader gives up, from its start
    };
    const std::string headOnly = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    const std::vector<Case> cases = {
        {"idle connection", "", 20, 380, 1500},
        {"head trickling a byte at a time", "GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a'), 10, 190, 1200},
        {"head with bare line feeds", "GET / HTTP/1.1\n\nGET / HTTP/1.1\n\n", 5, 190, 1200},
        {"body never completed", headOnly + "abc", 1, 290, 1500},
    };
    for (const Case& c : cases) {
        TrickleStream stream(c.bytes, c.gapMs);
        CRequestReader reader(stream, deadlines);
        std::string head;
        std::vector<uint8_t> body;
        const uint32_t start = GetTickCount();
        EXPECT_EQ(reader.ReadRequest(head, body), RequestStatus::TimedOut) << c.name;
        // Unsigned tick subtraction gives the right elapsed time even if the counter wraps between
        // the two reads.
        const uint32_t elapsed = GetTickCount() - start;
        EXPECT_GE(elapsed, c.minMs) << c.name;
        EXPECT_LE(elapsed, c.maxMs) << c.name;
    }
}

}  // namespace

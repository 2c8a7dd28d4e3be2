#pragma once
// The web server's protocol layer, independent of the transport: a byte-stream interface
// (socket, TLS session, or memory in tests), the buffered request reader with its framing
// rules, limits and deadlines, the fixed response and the request loop of one connection.

#include "http/HttpRequest.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What Read answers when the transport's receive time-out passed without data: the reader
// then looks at its deadlines and reads again or gives up.
inline constexpr int STREAM_READ_TIMED_OUT = -2;

class IByteStream {
public:
    virtual ~IByteStream() = default;
    // Bytes read (> 0), 0 when the peer closed, STREAM_READ_TIMED_OUT when nothing came
    // within the transport's time-out, another value < 0 on failure.
    virtual int Read(void* buffer, size_t capacity) = 0;
    // Bytes written (> 0); 0 or less on failure.
    virtual int Write(const void* bytes, size_t count) = 0;
};

inline constexpr size_t HTTP_MAX_HEAD_BYTES = 64 * 1024;
inline constexpr uint64_t HTTP_MAX_CONTENT_LENGTH = 64ull * 1024 * 1024;
inline constexpr uint64_t HTTP_BODY_BUDGET_BYTES = 256ull * 1024 * 1024;

// How long a connection may take, in milliseconds.
struct HttpDeadlines {
    uint32_t headMs = 10000;   // from the first byte of a request to its blank line
    uint32_t bodyMs = 30000;   // from the end of the head to the last byte of the body
    uint32_t idleMs = 60000;   // waiting for the first byte of a request
};

// The bytes of the request bodies being read or handled at once, shared by every connection
// that is given it. Thread-safe.
class CBodyBudget {
public:
    explicit CBodyBudget(uint64_t limitBytes) : limit(limitBytes) {}
    // False (and nothing taken) when `bytes` more would pass the limit.
    bool Take(uint64_t bytes);
    void Give(uint64_t bytes);
    uint64_t InUse() const { return used.load(); }

private:
    const uint64_t limit;
    std::atomic<uint64_t> used{0};
};

// The budget every server of this process shares unless it is given its own.
CBodyBudget& ProcessBodyBudget();

// The body length a head declares. nullopt for a framing the server refuses: a
// "Content-Length" value (name in any letter case) that is not plain decimal digits
// (blanks around it allowed), or two such lines with different values. 0 without the
// header; values above HTTP_MAX_CONTENT_LENGTH come back as HTTP_MAX_CONTENT_LENGTH + 1.
std::optional<uint64_t> DeclaredBodyLength(std::string_view head);

// The value of the head's header line `name` (any letter case), blanks around it removed.
// nullopt when there is no such line; `count` (when given) receives how many there are.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name, size_t* count = nullptr);

// "HTTP/1.1 200 OK" with the four designed header lines and the body.
std::string ComposeResponse(const uint8_t* body, size_t bodyLength);

enum class RequestStatus {
    Complete,          // head and body read
    Closed,            // the peer closed or a read failed before the request was complete
    TooLarge,          // the head or the declared body is over its cap
    TimedOut,          // a deadline passed
    BadLength,         // Content-Length malformed or contradictory
    TransferEncoding,  // a Transfer-Encoding header (never supported)
    OverBudget,        // the body would pass the shared budget
};

enum class ReadPhase { Idle, Head, Body };

// Reads requests from a stream through a buffer. Bytes that arrive after one request stay in
// the buffer for the next, exactly as reading byte by byte would leave them. A Complete
// request with a body holds its share of the budget until the next ReadRequest or the
// reader's end.
class CRequestReader {
public:
    CRequestReader(IByteStream& stream, const HttpDeadlines& deadlines = {}, CBodyBudget* budget = nullptr);
    ~CRequestReader();
    CRequestReader(const CRequestReader&) = delete;
    CRequestReader& operator=(const CRequestReader&) = delete;

    // head: from the request line through the blank line; body: the declared bytes.
    RequestStatus ReadRequest(std::string& head, std::vector<uint8_t>& body);
    // Gives the budget share of the last request back (its body must be gone by then).
    void ReleaseBody();
    // What the last ReadRequest was waiting for when it ended.
    ReadPhase Phase() const { return phase; }

private:
    enum class ReadResult { Data, Closed, TimedOut };
    // Reads up to `capacity` bytes, waiting at most until `limitMs` after `startTick`.
    ReadResult ReadWithin(void* into, size_t capacity, uint32_t startTick, uint32_t limitMs, size_t* count);
    ReadResult Fill(uint32_t startTick, uint32_t limitMs);

    IByteStream& stream;
    HttpDeadlines deadlines;
    CBodyBudget* budget;
    uint64_t heldBytes = 0;
    ReadPhase phase = ReadPhase::Idle;
    std::vector<uint8_t> buffer;
    size_t begin = 0;
    size_t end = 0;
};

bool WriteAll(IByteStream& stream, const void* bytes, size_t count);

// Finds the process on the other end of the connection. Called at most until it succeeds:
// the answer is kept for every later request on the connection.
class ICallerLookup {
public:
    virtual ~ICallerLookup() = default;
    // False when the peer's address is unknown (the request then gets an empty answer
    // without a callback); otherwise true with the pid, 0 when no owner was found.
    virtual bool Lookup(uint32_t* callerPid) = 0;
};

// Whether a page origin may be answered a private-network preflight.
using HttpOriginCheck = bool (*)(void* userData, const std::string& origin);

// What the server checks around its callback on one connection.
struct HttpConnectionRules {
    HttpDeadlines deadlines;
    CBodyBudget* budget = nullptr;          // null: no budget
    uint16_t serverPort = 0;                // the port the connection reached; 0: no Host check
    std::optional<uint32_t> callerUid;      // handed to the callback with every request
    HttpOriginCheck originAllowed = nullptr;  // null: loopback origins only
};

// The request loop of one connection: read a request, call the callback (or answer the
// banner when there is none), write the response; until the peer closes, a read or a write
// fails, a deadline passes or a request is refused (over a cap: closed without a response;
// bad framing, a foreign Host, an over-budget body: an error status, then closed). Never
// throws.
void ServeConnection(IByteStream& stream, HttpRequestCallback callback, void* userData,
                     ICallerLookup& callerLookup, const HttpConnectionRules& rules = {});

/*
 * Handles the HTTP side of each connection over any IByteStream. CRequestReader pulls bytes
 * through a 16 KiB buffer and splits them into a head, up to the blank line, and a body sized by
 * Content-Length, under separate idle, head and body deadlines and a process-wide body memory
 * budget. ServeConnection loops over the requests on one connection. A failed read or a failed
 * Host check becomes a refusal with an optional status reply, a private-network preflight is
 * answered directly, and every other request goes to the callback, whose output is wrapped in a
 * 200 response. Bytes left over from one request stay in the reader's buffer and begin the next.
 */
#include "http/HttpServerStream.h"

#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"
#include "http/Origin.h"
#include "platform/Memory.h"
#include "platform/Time.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// Size of the reader's buffer. A rest of the body at least this large is read straight into the
// body vector, in chunks of up to four times this size.
constexpr size_t READ_BUFFER_BYTES = 16 * 1024;
// Kept lower case because EqualsNoCase folds only its first argument.
constexpr std::string_view CONTENT_LENGTH_NAME = "content-length";
// Sent as the body of every response when no callback is set.
constexpr std::string_view BANNER = "Oak Test HttpServer";
constexpr const wchar_t* LOG_SOURCE = L"Common\\HttpServer";
constexpr const wchar_t* LOG_FUNCTION = L"CHttpServer::WorkerThread";
// A body this large is worth handing its memory back to the system once it is gone.
constexpr size_t TRIM_AFTER_BODY_BYTES = 1024 * 1024;

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only text is folded, so lower must already be lower case. For example, "Content-Length" matches
// "content-length", but "content-length" never matches a second argument of "CONTENT-LENGTH".
bool EqualsNoCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < lower.size(); ++i) {
        if (LowerAscii(text[i]) != lower[i])
            return false;
    }
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Plain decimal digits; nullopt for anything else (a sign, a suffix, nothing at all).
std::optional<uint64_t> ParseLengthValue(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Accumulation stops once the value passes HTTP_MAX_CONTENT_LENGTH, so a very long run of
        // digits cannot overflow. Such a value comes back clamped to the maximum plus one, which
        // the reader treats as too large.
        if (length <= HTTP_MAX_CONTENT_LENGTH)
            length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return std::min(length, HTTP_MAX_CONTENT_LENGTH + 1);
}

// Calls visit(name, value) for each header line of the head (the request line left out).
template <typename Visit>
void ForEachHeader(std::string_view head, Visit visit)
{
    // Scanning starts after the first CRLF, which skips the request line. It stops at the blank
    // line, where lineEnd equals lineStart, or when no further CRLF exists. Lines without a colon
    // are skipped.
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos || lineEnd == lineStart)
            return;
        std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            visit(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
        lineStart = lineEnd;
    }
}

std::string_view RequestMethod(std::string_view head)
{
    // Everything before the first space, or the whole head when there is no space.
    return head.substr(0, head.find(' '));
}

std::string StatusResponse(std::string_view status)
{
    std::string response = "HTTP/1.1 ";
    response += status;
    // Refusals close the connection after the reply, which the Connection: close header announces.
    response += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return response;
}

void LogRefusal(int line, const wchar_t* format, const std::string& detail)
{
    WriteLog(LogSite{LOG_WARNING, LOG_SOURCE, LOG_FUNCTION, line}, format, detail.c_str());
}

// A Host header, when there is one, must name the loopback address or localhost with the
// port the connection reached: anything else is a page of another name reaching us (DNS
// rebinding).
bool HostIsOurs(std::string_view head, uint16_t serverPort)
{
    size_t count = 0;
    std::optional<std::string_view> host = HeaderValue(head, "host", &count);
    // The count separates a missing Host from a repeated one: no Host passes, and two or more
    // fail.
    if (count == 0)
        return true;
    if (count > 1)
        return false;
    const std::string port = ":" + std::to_string(serverPort);
    for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
        if (host->size() == name.size() + port.size() && EqualsNoCase(host->substr(0, name.size()), name) &&
            host->substr(name.size()) == port)
            return true;
    }
    return false;
}

std::string PrivateNetworkPreflightAnswer(const std::string& origin)
{
    // Echoes the single allowed origin and allows only POST. There is no Connection: close,
    // because the connection stays open for the real request.
    return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: " + origin +
           "\r\nAccess-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Private-Network: true\r\n"
           "Vary: Origin\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

bool CBodyBudget::Take(uint64_t bytes)
{
    // Compare-and-swap loop: bytes are reserved only if used + bytes stays within limit. The check
    // is written as current > limit - bytes so the sum cannot overflow. A lost race reloads
    // current and checks again. For example, with limit 100 and used 70, Take(30) succeeds and
    // Take(31) fails.
    uint64_t current = used.load();
    do {
        if (bytes > limit || current > limit - bytes)
            return false;
    } while (!used.compare_exchange_weak(current, current + bytes));
    return true;
}

void CBodyBudget::Give(uint64_t bytes)
{
    // Must return exactly what Take granted; the reader tracks this in heldBytes.
    used.fetch_sub(bytes);
}

CBodyBudget& ProcessBodyBudget()
{
    // One budget is shared by every connection in the process and is built on first use.
    static CBodyBudget budget(HTTP_BODY_BUDGET_BYTES);
    return budget;
}

std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name, size_t* count)
{
    std::optional<std::string_view> found;
    size_t seen = 0;
    // Keeps the first matching header's trimmed value and counts all matches; name must be lower
    // case.
    ForEachHeader(head, [&](std::string_view headerName, std::string_view value) {
        if (EqualsNoCase(headerName, name)) {
            if (seen++ == 0)
                found = value;
        }
    });
    if (count != nullptr)
        *count = seen;
    return found;
}

std::optional<uint64_t> DeclaredBodyLength(std::string_view head)
{
    std::optional<uint64_t> declared = 0;
    bool seen = false;
    ForEachHeader(head, [&](std::string_view name, std::string_view value) {
        // Once the length is invalid, later headers are ignored. No Content-Length means 0. A
        // repeated "5" gives 5, while "5" then "6", or any value that is not digits, gives
        // nullopt.
        if (!declared || !EqualsNoCase(name, CONTENT_LENGTH_NAME))
            return;
        std::optional<uint64_t> length = ParseLengthValue(value);
        if (!length || (seen && *length != *declared))
            declared = std::nullopt;
        else
            declared = length;
        seen = true;
    });
    return declared;
}

std::string ComposeResponse(const uint8_t* body, size_t bodyLength)
{
    std::string response;
    // The 128 bytes cover the fixed header lines, so appending the body does not reallocate.
    response.reserve(128 + bodyLength);
    response += "HTTP/1.1 200 OK\r\n";
    response += "Access-Control-Allow-Origin: *\r\n";
    response += "Content-Length: ";
    response += std::to_string(bodyLength);
    response += "\r\n";
    response += "Content-Type: ";
    response += "text/html;charset=UTF-8";
    response += "\r\n";
    response += "\r\n";
    // The exact body length is declared, which keeps responses framed on a connection that stays
    // open.
    if (bodyLength > 0)
        response.append(reinterpret_cast<const char*>(body), bodyLength);
    return response;
}

CRequestReader::CRequestReader(IByteStream& stream, const HttpDeadlines& deadlines, CBodyBudget* budget)
    : stream(stream), deadlines(deadlines), budget(budget), buffer(READ_BUFFER_BYTES)
{
}

CRequestReader::~CRequestReader()
{
    ReleaseBody();
}

void CRequestReader::ReleaseBody()
{
    // Gives back the body bytes reserved from the budget. This runs before every read and in the
    // destructor, so budget is never held for a body already handled.
    if (budget != nullptr && heldBytes > 0)
        budget->Give(heldBytes);
    heldBytes = 0;
}

CRequestReader::ReadResult CRequestReader::ReadWithin(void* into, size_t capacity, uint32_t startTick,
                                                      uint32_t limitMs, size_t* count)
{
    for (;;) {
        // The deadline is checked before every read and measured from startTick; unsigned
        // subtraction stays correct across tick wraparound. Any result other than data or
        // STREAM_READ_TIMED_OUT, 0 included, counts as closed.
        if (GetTickCount() - startTick >= limitMs)
            return ReadResult::TimedOut;
        int n = stream.Read(into, capacity);
        if (n > 0) {
            *count = static_cast<size_t>(n);
            return ReadResult::Data;
        }
        if (n != STREAM_READ_TIMED_OUT)
            return ReadResult::Closed;
    }
}

CRequestReader::ReadResult CRequestReader::Fill(uint32_t startTick, uint32_t limitMs)
{
    size_t n = 0;
    ReadResult result = ReadWithin(buffer.data(), buffer.size(), startTick, limitMs, &n);
    // The window moves only on data; on failure begin and end keep their old, empty values.
    if (result == ReadResult::Data) {
        begin = 0;
        end = n;
    }
    return result;
}

RequestStatus CRequestReader::ReadRequest(std::string& head, std::vector<uint8_t>& body)
{
    ReleaseBody();
    head.clear();
    body.clear();

    // Waiting for the first byte is idleness; from there the head has its own deadline.
    if (begin == end) {
        phase = ReadPhase::Idle;
        ReadResult result = Fill(GetTickCount(), deadlines.idleMs);
        if (result != ReadResult::Data)
            return result == ReadResult::TimedOut ? RequestStatus::TimedOut : RequestStatus::Closed;
    }
    phase = ReadPhase::Head;
    const uint32_t headStart = GetTickCount();
    for (;;) {
        if (begin == end) {
            ReadResult result = Fill(headStart, deadlines.headMs);
            if (result != ReadResult::Data)
                return result == ReadResult::TimedOut ? RequestStatus::TimedOut : RequestStatus::Closed;
        }
        size_t oldSize = head.size();
        head.append(reinterpret_cast<const char*>(buffer.data() + begin), end - begin);
        // The search starts three bytes before the new data so that a terminator split across
        // reads is found. For example, a head ending in "\r\n\r" followed by a new "\n" matches at
        // oldSize - 3.
        size_t terminator = head.find("\r\n\r\n", oldSize >= 3 ? oldSize - 3 : 0);
        if (terminator == std::string::npos) {
            begin = end;
            // A head that has reached HTTP_MAX_HEAD_BYTES without a terminator is refused;
            // otherwise reading continues under the same head deadline.
            if (head.size() >= HTTP_MAX_HEAD_BYTES)
                return RequestStatus::TooLarge;
            if (GetTickCount() - headStart >= deadlines.headMs)
                return RequestStatus::TimedOut;
            continue;
        }
        size_t headSize = terminator + 4;
        if (headSize > HTTP_MAX_HEAD_BYTES)
            return RequestStatus::TooLarge;
        // Only the part of this buffer up to the terminator belongs to the head, and the rest
        // stays for the body or the next request. For example, with oldSize 10 and the terminator
        // at 20, headSize is 24, so begin advances 14 bytes.
        begin += headSize - oldSize;
        head.resize(headSize);
        break;
    }

    // Any Transfer-Encoding is refused, whatever its value, because only Content-Length bodies are
    // read.
    if (HeaderValue(head, "transfer-encoding"))
        return RequestStatus::TransferEncoding;
    std::optional<uint64_t> declared = DeclaredBodyLength(head);
    if (!declared)
        return RequestStatus::BadLength;
    if (*declared > HTTP_MAX_CONTENT_LENGTH)
        return RequestStatus::TooLarge;
    if (*declared == 0)
        return RequestStatus::Complete;
    if (budget != nullptr) {
        // The whole declared length is reserved before any body byte is read, so concurrent
        // connections cannot exceed the budget together.
        if (!budget->Take(*declared))
            return RequestStatus::OverBudget;
        heldBytes = *declared;
    }

    size_t remaining = static_cast<size_t>(*declared);
    // The budget already counts the whole body, so its room is taken at once (the pages
    // stay untouched until the bytes arrive).
    body.reserve(remaining);
    phase = ReadPhase::Body;
    const uint32_t bodyStart = GetTickCount();
    while (remaining > 0) {
        if (begin == end) {
            if (remaining >= buffer.size()) {
                // Large rest: read straight into the body.
                size_t oldSize = body.size();
                // Reads up to four buffers' worth straight into the body, then shrinks the vector
                // back to the bytes actually received.
                body.resize(oldSize + std::min(remaining, buffer.size() * 4));
                size_t n = 0;
                ReadResult result =
                    ReadWithin(body.data() + oldSize, body.size() - oldSize, bodyStart, deadlines.bodyMs, &n);
                body.resize(oldSize + n);
                if (result != ReadResult::Data)
                    return result == ReadResult::TimedOut ? RequestStatus::TimedOut : RequestStatus::Closed;
                remaining -= n;
                continue;
            }
            ReadResult result = Fill(bodyStart, deadlines.bodyMs);
            if (result != ReadResult::Data)
                return result == ReadResult::TimedOut ? RequestStatus::TimedOut : RequestStatus::Closed;
        }
        // Copies only what this request still needs; bytes beyond its body stay in the buffer for
        // the next request.
        size_t take = std::min(remaining, end - begin);
        body.insert(body.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                    buffer.begin() + static_cast<std::ptrdiff_t>(begin + take));
        begin += take;
        remaining -= take;
        if (remaining > 0 && GetTickCount() - bodyStart >= deadlines.bodyMs)
            return RequestStatus::TimedOut;
    }
    return RequestStatus::Complete;
}

bool WriteAll(IByteStream& stream, const void* bytes, size_t count)
{
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        // Partial writes are looped over. Any result of 0 or less aborts, and the caller cannot
        // tell how much was sent.
        int n = stream.Write(next, count);
        if (n <= 0)
            return false;
        next += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// The answer to a request the server refuses before its callback, and the log line that
// says why; empty when the request may go on.
struct Refusal {
    std::string response;
    // Defaults to closing; only the preflight answer keeps the connection open.
    bool closes = true;
};

std::optional<Refusal> RefuseRead(RequestStatus status, const CRequestReader& reader, const HttpDeadlines& deadlines)
{
    const int line = __LINE__;
    switch (status) {
    case RequestStatus::Complete:
        return std::nullopt;
    case RequestStatus::Closed:
        // The peer is gone, so there is no reply and no log line.
        return Refusal{};
    case RequestStatus::TooLarge:
        LogRefusal(line, L"请求超过大小上限（头部 %s 字节，正文 64 MiB），关闭连接", std::to_string(HTTP_MAX_HEAD_BYTES));
        return Refusal{};
    case RequestStatus::TimedOut:
        switch (reader.Phase()) {
        case ReadPhase::Idle:
            LogRefusal(line, L"连接空闲超过 %s 毫秒，关闭连接", std::to_string(deadlines.idleMs));
            break;
        case ReadPhase::Head:
            LogRefusal(line, L"请求头未在 %s 毫秒内收完，关闭连接", std::to_string(deadlines.headMs));
            break;
        case ReadPhase::Body:
            LogRefusal(line, L"请求正文未在 %s 毫秒内收完，关闭连接", std::to_string(deadlines.bodyMs));
            break;
        }
        return Refusal{};
    case RequestStatus::BadLength:
        LogRefusal(line, L"Content-Length 无效或重复不一致，回应 %s 并关闭连接", "400");
        return Refusal{StatusResponse("400 Bad Request")};
    case RequestStatus::TransferEncoding:
        LogRefusal(line, L"不支持 Transfer-Encoding，回应 %s 并关闭连接", "501");
        return Refusal{StatusResponse("501 Not Implemented")};
    case RequestStatus::OverBudget:
        LogRefusal(line, L"同时读取的请求正文超过内存预算，回应 %s 并关闭连接", "503");
        return Refusal{StatusResponse("503 Service Unavailable")};
    }
    return Refusal{};
}

// The Host check and the private-network preflight, which the server answers itself.
std::optional<Refusal> AnswerBeforeCallback(const std::string& head, const HttpConnectionRules& rules,
                                            void* userData)
{
    // A serverPort of 0 turns the Host check off.
    if (rules.serverPort != 0 && !HostIsOurs(head, rules.serverPort)) {
        std::optional<std::string_view> host = HeaderValue(head, "host");
        LogRefusal(__LINE__, L"Host 头 \"%s\" 不是本机回环地址和本端口，回应 403 并关闭连接",
                   std::string(host.value_or("")));
        return Refusal{StatusResponse("403 Forbidden")};
    }
    // Only OPTIONS requests that carry Access-Control-Request-Private-Network: true are answered
    // here; any other OPTIONS request reaches the callback.
    if (RequestMethod(head) != "OPTIONS")
        return std::nullopt;
    std::optional<std::string_view> privateNetwork = HeaderValue(head, "access-control-request-private-network");
    if (!privateNetwork || !EqualsNoCase(*privateNetwork, "true"))
        return std::nullopt;
    const std::string origin(HeaderValue(head, "origin").value_or(""));
    // Without a rules hook, IsLoopbackOrigin decides. An empty origin is refused even when the
    // hook accepts it.
    const bool allowed = rules.originAllowed != nullptr ? rules.originAllowed(userData, origin)
                                                        : IsLoopbackOrigin(origin);
    if (!allowed || origin.empty()) {
        LogRefusal(__LINE__, L"来源 \"%s\" 未获允许，私有网络预检回应 403 并关闭连接", origin);
        return Refusal{StatusResponse("403 Forbidden")};
    }
    return Refusal{PrivateNetworkPreflightAnswer(origin), false};
}

}  // namespace

void ServeConnection(IByteStream& stream, HttpRequestCallback callback, void* userData,
                     ICallerLookup& callerLookup, const HttpConnectionRules& rules)
{
    // Large bodies leave free heap behind; it goes back to the system once they are gone.
    struct TrimOnExit {
        bool needed = false;
        // Covers early returns and exceptions after a large body, so its freed memory is still
        // released.
        ~TrimOnExit()
        {
            if (needed)
                ReleaseFreeMemory();
        }
    };
    try {
        TrimOnExit trim;
        CRequestReader reader(stream, rules.deadlines, rules.budget);
        std::string head;
        std::vector<uint8_t> body;
        // The caller is looked up on the first request that reaches the callback. A failed lookup
        // is retried on the next request, and until one succeeds the callback is skipped.
        bool callerKnown = false;
        uint32_t callerPid = 0;
        for (;;) {
            const RequestStatus status = reader.ReadRequest(head, body);
            if (body.capacity() >= TRIM_AFTER_BODY_BYTES)
                trim.needed = true;
            std::optional<Refusal> refusal = RefuseRead(status, reader, rules.deadlines);
            if (!refusal)
                refusal = AnswerBeforeCallback(head, rules, userData);
            if (refusal) {
                // An empty refusal response, such as after a timeout or a closed read, ends the
                // connection without writing anything.
                if (!refusal->response.empty() && !WriteAll(stream, refusal->response.data(), refusal->response.size()))
                    return;
                if (refusal->closes)
                    return;
                continue;
            }
            CSmartBuffer response;
            if (callback != nullptr) {
                if (!callerKnown)
                    callerKnown = callerLookup.Lookup(&callerPid);
                // With an unknown caller, an empty 200 is still sent, so the client gets an
                // answer.
                if (callerKnown) {
                    HttpRequest request;
                    request.head = head;
                    request.callerUid = rules.callerUid;
                    callback(userData, callerPid, std::move(request), body.empty() ? nullptr : body.data(),
                             static_cast<uint32_t>(body.size()), &response);
                }
            } else {
                response.Append(BANNER.data(), BANNER.size());
            }
            // After a large body, the vector's memory is freed, the budget is returned and the
            // heap is trimmed before replying, so an idle connection holds none of it.
            if (body.capacity() >= TRIM_AFTER_BODY_BYTES) {
                std::vector<uint8_t>().swap(body);
                reader.ReleaseBody();
                ReleaseFreeMemory();
                trim.needed = false;
            }
            std::string bytes = ComposeResponse(response.GetData(), response.GetSize());
            // A failed write ends the connection; otherwise the loop waits for the next request on
            // the same stream.
            if (!WriteAll(stream, bytes.data(), bytes.size()))
                return;
        }
    } catch (const std::exception& error) {
        // Out of memory or a throwing callback: this connection ends, the server goes on.
        WriteLog(LogSite{LOG_ERROR, LOG_SOURCE, LOG_FUNCTION, __LINE__}, L"处理请求时发生异常，关闭连接: %s",
                 error.what());
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, LOG_SOURCE, LOG_FUNCTION, __LINE__}, L"处理请求时发生未定义的错误，关闭连接");
    }
}

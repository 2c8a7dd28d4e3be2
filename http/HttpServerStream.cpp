#include "http/HttpServerStream.h"

#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

constexpr size_t READ_BUFFER_BYTES = 16 * 1024;
constexpr std::string_view CONTENT_LENGTH_NAME = "content-length:";
constexpr std::string_view BANNER = "Oak Test HttpServer";

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix)
{
    if (text.size() < lowerPrefix.size())
        return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i])
            return false;
    }
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

uint64_t ParseLengthValue(std::string_view value)
{
    size_t i = 0;
    while (i < value.size() && IsBlank(value[i]))
        ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        if (value[i] == '-')
            return 0;  // a negative length reads no body
        ++i;
    }
    uint64_t length = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        length = length * 10 + static_cast<uint64_t>(value[i] - '0');
        if (length > HTTP_MAX_CONTENT_LENGTH)
            return HTTP_MAX_CONTENT_LENGTH + 1;
    }
    return length;
}

}  // namespace

uint64_t DeclaredBodyLength(std::string_view head)
{
    // Header lines start after the request line; the head's blank line ends the search.
    size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos) {
        lineStart += 2;
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos || lineEnd == lineStart)
            return 0;
        std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        if (StartsWithNoCase(line, CONTENT_LENGTH_NAME))
            return ParseLengthValue(line.substr(CONTENT_LENGTH_NAME.size()));
        lineStart = lineEnd;
    }
    return 0;
}

std::string ComposeResponse(const uint8_t* body, size_t bodyLength)
{
    std::string response;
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
    if (bodyLength > 0)
        response.append(reinterpret_cast<const char*>(body), bodyLength);
    return response;
}

CRequestReader::CRequestReader(IByteStream& stream) : stream(stream), buffer(READ_BUFFER_BYTES) {}

bool CRequestReader::Fill()
{
    int n = stream.Read(buffer.data(), buffer.size());
    if (n <= 0)
        return false;
    begin = 0;
    end = static_cast<size_t>(n);
    return true;
}

RequestStatus CRequestReader::ReadRequest(std::string& head, std::vector<uint8_t>& body)
{
    head.clear();
    body.clear();

    for (;;) {
        if (begin == end && !Fill())
            return RequestStatus::Closed;
        size_t oldSize = head.size();
        head.append(reinterpret_cast<const char*>(buffer.data() + begin), end - begin);
        size_t terminator = head.find("\r\n\r\n", oldSize >= 3 ? oldSize - 3 : 0);
        if (terminator == std::string::npos) {
            begin = end;
            if (head.size() >= HTTP_MAX_HEAD_BYTES)
                return RequestStatus::TooLarge;
            continue;
        }
        size_t headSize = terminator + 4;
        if (headSize > HTTP_MAX_HEAD_BYTES)
            return RequestStatus::TooLarge;
        begin += headSize - oldSize;
        head.resize(headSize);
        break;
    }

    uint64_t declared = DeclaredBodyLength(head);
    if (declared > HTTP_MAX_CONTENT_LENGTH)
        return RequestStatus::TooLarge;
    size_t remaining = static_cast<size_t>(declared);
    // Grow with what arrives rather than trusting the declared size up front.
    body.reserve(std::min(remaining, READ_BUFFER_BYTES * 4));
    while (remaining > 0) {
        if (begin == end) {
            if (remaining >= buffer.size()) {
                size_t oldSize = body.size();
                body.resize(oldSize + std::min(remaining, buffer.size() * 4));
                int n = stream.Read(body.data() + oldSize, body.size() - oldSize);
                if (n <= 0)
                    return RequestStatus::Closed;
                body.resize(oldSize + static_cast<size_t>(n));
                remaining -= static_cast<size_t>(n);
                continue;
            }
            if (!Fill())
                return RequestStatus::Closed;
        }
        size_t take = std::min(remaining, end - begin);
        body.insert(body.end(), buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                    buffer.begin() + static_cast<std::ptrdiff_t>(begin + take));
        begin += take;
        remaining -= take;
    }
    return RequestStatus::Complete;
}

bool WriteAll(IByteStream& stream, const void* bytes, size_t count)
{
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        int n = stream.Write(next, count);
        if (n <= 0)
            return false;
        next += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

void ServeConnection(IByteStream& stream, HttpRequestCallback callback, void* userData,
                     ICallerLookup& callerLookup)
{
    try {
        CRequestReader reader(stream);
        std::string head;
        std::vector<uint8_t> body;
        bool callerKnown = false;
        uint32_t callerPid = 0;
        for (;;) {
            if (reader.ReadRequest(head, body) != RequestStatus::Complete)
                return;
            CSmartBuffer response;
            if (callback != nullptr) {
                if (!callerKnown)
                    callerKnown = callerLookup.Lookup(&callerPid);
                if (callerKnown) {
                    HttpRequest request;
                    request.head = head;
                    callback(userData, callerPid, std::move(request), body.empty() ? nullptr : body.data(),
                             static_cast<uint32_t>(body.size()), &response);
                }
            } else {
                response.Append(BANNER.data(), BANNER.size());
            }
            std::string bytes = ComposeResponse(response.GetData(), response.GetSize());
            if (!WriteAll(stream, bytes.data(), bytes.size()))
                return;
        }
    } catch (const std::exception& error) {
        // Out of memory or a throwing callback: this connection ends, the server goes on.
        WriteLog(LogSite{LOG_ERROR, L"Common\\HttpServer", L"CHttpServer::WorkerThread", __LINE__},
                 L"处理请求时发生异常，关闭连接: %s", error.what());
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, L"Common\\HttpServer", L"CHttpServer::WorkerThread", __LINE__},
                 L"处理请求时发生未定义的错误，关闭连接");
    }
}

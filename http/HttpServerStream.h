#pragma once
// The web server's protocol layer, independent of the transport: a byte-stream interface
// (socket, TLS session, or memory in tests), the buffered request reader, the fixed response
// and the request loop of one connection.

#include "http/HttpRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IByteStream {
public:
    virtual ~IByteStream() = default;
    // Bytes read (> 0), 0 when the peer closed, < 0 on failure.
    virtual int Read(void* buffer, size_t capacity) = 0;
    // Bytes written (> 0); 0 or less on failure.
    virtual int Write(const void* bytes, size_t count) = 0;
};

inline constexpr size_t HTTP_MAX_HEAD_BYTES = 64 * 1024;
inline constexpr uint64_t HTTP_MAX_CONTENT_LENGTH = 64ull * 1024 * 1024;

// The body length a head declares: the value of its first "Content-Length:" header line
// (name in any letter case), read like atoi: leading blanks, an optional sign, digits up to
// the first other character. 0 without such a line or for a negative or non-numeric value;
// values above HTTP_MAX_CONTENT_LENGTH come back as HTTP_MAX_CONTENT_LENGTH + 1.
uint64_t DeclaredBodyLength(std::string_view head);

// "HTTP/1.1 200 OK" with the four designed header lines and the body.
std::string ComposeResponse(const uint8_t* body, size_t bodyLength);

enum class RequestStatus {
    Complete,   // head and body read
    Closed,     // the peer closed or a read failed before the request was complete
    TooLarge,   // the head or the declared body is over its cap
};

// Reads requests from a stream through a buffer. Bytes that arrive after one request stay in
// the buffer for the next, exactly as reading byte by byte would leave them.
class CRequestReader {
public:
    explicit CRequestReader(IByteStream& stream);
    // head: from the request line through the blank line; body: the declared bytes.
    RequestStatus ReadRequest(std::string& head, std::vector<uint8_t>& body);

private:
    bool Fill();

    IByteStream& stream;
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

// The request loop of one connection: read a request, call the callback (or answer the
// banner when there is none), write the response; until the peer closes, a read or a write
// fails or a request is over a cap. Never throws.
void ServeConnection(IByteStream& stream, HttpRequestCallback callback, void* userData,
                     ICallerLookup& callerLookup);

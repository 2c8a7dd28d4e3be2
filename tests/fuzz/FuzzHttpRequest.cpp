// Fuzz target: the web server's request loop over one connection (ServeConnection) fed from
// memory in uneven pieces, with a callback that echoes the body.
//
// Checked on every input: each callback sees a head that ends with the blank line, fits the
// head cap and declares exactly the body length it got; the bytes written back are exactly
// one fixed response per callback, in order, followed at most by one refusal (400, 403, 501)
// that ends the connection; nothing reads beyond the input.

#include "http/HttpServerStream.h"
#include "foundation/SmartBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Hands out the input in pieces of 1 to 13 bytes, in a fixed cycle, so that request
// boundaries fall everywhere in the reader's buffer.
class MemoryStream : public IByteStream {
public:
    MemoryStream(const uint8_t* data, size_t size) : data(data), size(size) {}

    int Read(void* buffer, size_t capacity) override {
        if (offset >= size) return 0;
        size_t piece = 1 + (reads++ % 13);
        size_t count = std::min({piece, capacity, size - offset});
        std::memcpy(buffer, data + offset, count);
        offset += count;
        return static_cast<int>(count);
    }

    int Write(const void* bytes, size_t count) override {
        written.append(static_cast<const char*>(bytes), count);
        return static_cast<int>(count);
    }

    std::string written;

private:
    const uint8_t* data;
    size_t size;
    size_t offset = 0;
    size_t reads = 0;
};

class FixedCaller : public ICallerLookup {
public:
    bool Lookup(uint32_t* callerPid) override {
        *callerPid = 4242;
        return true;
    }
};

struct Seen {
    std::string expectedOutput;
};

int EchoBody(void* userData, uint32_t callerPid, HttpRequest request, const uint8_t* body, uint32_t bodyLength,
             CSmartBuffer* response) {
    auto* seen = static_cast<Seen*>(userData);
    if (callerPid != 4242) Fail("caller pid not passed through");
    const std::string& head = request.head;
    if (request.separator != "\r\n") Fail("separator");
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) Fail("head does not end with the blank line");
    if (head.size() > HTTP_MAX_HEAD_BYTES) Fail("head over its cap reached the callback");
    if (head.find("\r\n\r\n") != head.size() - 4) Fail("head holds more than one blank line");
    if (DeclaredBodyLength(head) != std::optional<uint64_t>(bodyLength)) Fail("body length differs from the declared length");
    if ((body == nullptr) != (bodyLength == 0)) Fail("null body iff no body");
    if (bodyLength > 0) response->Append(body, bodyLength);
    seen->expectedOutput += ComposeResponse(body, bodyLength);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryStream stream(data, size);
    FixedCaller caller;
    Seen seen;
    HttpConnectionRules rules;
    rules.originAllowed = [](void*, const std::string&) { return false; };  // every preflight refused
    ServeConnection(stream, &EchoBody, &seen, caller, rules);
    if (stream.written.compare(0, seen.expectedOutput.size(), seen.expectedOutput) != 0)
        Fail("written bytes differ from one response per request");
    const std::string tail = stream.written.substr(std::min(stream.written.size(), seen.expectedOutput.size()));
    bool knownTail = tail.empty();
    for (const char* status : {"400 Bad Request", "403 Forbidden", "501 Not Implemented"})
        knownTail = knownTail || tail == std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (!knownTail) Fail("more than one refusal, or an unknown one, after the responses");
    return 0;
}

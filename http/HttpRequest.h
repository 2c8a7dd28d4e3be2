#pragma once
// What the local web server hands to its request callback.

#include <cstdint>
#include <optional>
#include <string>

class CSmartBuffer;

struct HttpRequest {
    std::string separator = "\r\n";  // line separator of the head
    std::string head;                // request line and headers up to and including the blank line
    // The account that opened the connection (the owner of its client socket); nullopt when
    // it could not be told.
    std::optional<uint32_t> callerUid;
};

// userData: as given to the server; callerPid: the browser process on the other end of the
// connection (0 when unknown); body: null when there is none; response: empty on entry,
// the callee appends the response body. The result is ignored.
using HttpRequestCallback = int (*)(void* userData, uint32_t callerPid, HttpRequest request,
                                    const uint8_t* body, uint32_t bodyLength, CSmartBuffer* response);

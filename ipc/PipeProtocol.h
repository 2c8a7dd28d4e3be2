#pragma once
// The pipe frame: addressing, the 28-byte header, kinds and result codes.
//
// An endpoint is addressed by (session id, object id). One unit of transfer is a frame: a
// 28-byte little-endian header followed by `payloadLength` payload bytes. The receiver
// answers every frame on the same connection with an acknowledgement: the header it read
// with `isRequest` 0, `payloadLength` 0 and `result` set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/LocalPipe.h"

inline constexpr size_t PIPE_FRAME_HEADER_SIZE = 28;

// The largest payload a reader accepts; a larger `payloadLength` fails the read like a
// short payload.
inline constexpr uint32_t PIPE_MAX_PAYLOAD_LENGTH = 64u * 1024u * 1024u;

// As a destination session, every session.
inline constexpr uint16_t PIPE_ALL_SESSIONS = 0xFFFF;
// The largest session a frame or an endpoint name can carry; a longer session id has no
// endpoint rather than one cut to another session's.
inline constexpr uint32_t PIPE_MAX_SESSION_ID = 0xFFFE;

// Frame kinds.
inline constexpr uint32_t PIPE_KIND_MESSAGE = 0;          // no answer
inline constexpr uint32_t PIPE_KIND_ANSWERED_MESSAGE = 1; // answer, if any, as a kind-0 message
inline constexpr uint32_t PIPE_KIND_REQUEST = 2;          // answer as a kind-4 reply
inline constexpr uint32_t PIPE_KIND_BROADCAST = 3;        // sent to every session, no answer
inline constexpr uint32_t PIPE_KIND_REPLY = 4;            // reply to a kind-2 request

// Result codes of the pipe layer. Other codes are system error codes passed through
// (2: no endpoint listens under the name; 231: every instance busy; 5: access denied).
inline constexpr uint32_t PIPE_E_NO_NAME = 0xE0010001;          // no name, or local object id 0
inline constexpr uint32_t PIPE_E_SHORT_HEADER = 0xE0010002;     // fewer than 28 header bytes
inline constexpr uint32_t PIPE_E_SHORT_PAYLOAD = 0xE0010003;    // payload shorter than announced
inline constexpr uint32_t PIPE_E_REPLY_TIMEOUT = 0xE0010005;    // no reply within the time-out
inline constexpr uint32_t PIPE_E_SENDER_NOT_READY = 0xE0010006; // sending endpoint did not come up
inline constexpr uint32_t PIPE_E_REPLY_WAIT_FAILED = 0xE0010007;
inline constexpr uint32_t PIPE_E_NOT_READY = 0xE0010008;        // server thread not ready in time

// The frame header, field by field. Bytes on the wire are made by SerializeFrameHeader
// and read by ParseFrameHeader, never by copying this struct.
struct stPipeFrameHeader {
    uint32_t kind = 0;
    uint32_t isRequest = 0;      // 1 in every frame a sender writes, 0 in the acknowledgement
    uint16_t senderSession = 0;  // offsets 8..15: the sending endpoint's address block
    uint16_t senderObject = 0;
    uint32_t senderListens = 0;  // 1 when the sender has a callback and so a listening pipe
    int32_t result = 0;          // 0 from senders; the receiver's outcome in the acknowledgement
    uint32_t payloadLength = 0;
    uint32_t sequence = 0;       // kind 2: the requester's number; kind 4: the number answered

    // Not on the wire: who sent a received frame, as the kernel told the receiving server
    // when it accepted the connection. Empty in frames this side writes.
    std::optional<PeerCredentials> peer;
};

void SerializeFrameHeader(const stPipeFrameHeader& header, uint8_t out[PIPE_FRAME_HEADER_SIZE]);
stPipeFrameHeader ParseFrameHeader(const uint8_t bytes[PIPE_FRAME_HEADER_SIZE]);

// The acknowledgement of a received header: the same header with isRequest 0,
// payloadLength 0 and `result`.
stPipeFrameHeader MakeAcknowledgement(const stPipeFrameHeader& received, uint32_t result);

// The endpoint's name as the design prints it, for messages:
// "\\.\Pipe\OAKPipeIPC\SessionID_<session>_ObjectID_<object>".
std::wstring MakePipeName(uint16_t session, uint16_t object);

// Where frame bytes come from: a socket, or memory in tests.
class IPipeByteSource {
public:
    // Reads up to `capacity` bytes into `buffer`. Returns 0 with *received > 0 for data,
    // 0 with *received == 0 at the end of the stream (or when the peer stays silent past
    // the connection's time-out), otherwise a system error code.
    virtual uint32_t Read(void* buffer, size_t capacity, size_t* received) = 0;

protected:
    ~IPipeByteSource() = default;
};

class IBuffer;

// Reads one frame: 28 header bytes, then the announced payload into `payload` (replaced).
// Returns 0, PIPE_E_SHORT_HEADER, PIPE_E_SHORT_PAYLOAD (also for a payloadLength above
// PIPE_MAX_PAYLOAD_LENGTH or one that cannot be allocated, without reading further), or
// the source's system error. `header` holds whatever header bytes arrived (zeros for the
// rest), so a failure can be acknowledged; *headerBytes, when given, says how many did.
// `maxPayload` lowers the largest payload accepted below PIPE_MAX_PAYLOAD_LENGTH.
uint32_t ReadFrame(IPipeByteSource& source, stPipeFrameHeader* header, IBuffer* payload,
                   size_t* headerBytes = nullptr, uint32_t maxPayload = PIPE_MAX_PAYLOAD_LENGTH);

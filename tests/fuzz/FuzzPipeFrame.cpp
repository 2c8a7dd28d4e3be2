// Fuzz target: the pipe frame reader (ReadFrame) over a stream of frames from memory, fed
// in uneven pieces, and the header's byte layout.
//
// Checked on every input: a header serialises back to the bytes it was read from; a frame
// read whole has exactly the announced payload, taken from the input right after its
// header; a payload over the cap is refused; an acknowledgement keeps the address and
// sequence and carries no payload; nothing reads beyond the input.

#include "foundation/SmartBuffer.h"
#include "ipc/PipeProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

class MemorySource : public IPipeByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint32_t Read(void* buffer, size_t capacity, size_t* received) override {
        size_t piece = 1 + (reads++ % 31);
        size_t count = std::min({piece, capacity, size - offset});
        if (count > 0) std::memcpy(buffer, data + offset, count);
        offset += count;
        *received = count;
        return 0;
    }

    const uint8_t* data;
    size_t size;
    size_t offset = 0;

private:
    size_t reads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= PIPE_FRAME_HEADER_SIZE) {
        stPipeFrameHeader header = ParseFrameHeader(data);
        uint8_t again[PIPE_FRAME_HEADER_SIZE];
        SerializeFrameHeader(header, again);
        if (std::memcmp(again, data, PIPE_FRAME_HEADER_SIZE) != 0) Fail("header does not round-trip");
        stPipeFrameHeader ack = MakeAcknowledgement(header, 0xE0010003);
        if (ack.isRequest != 0 || ack.payloadLength != 0 || static_cast<uint32_t>(ack.result) != 0xE0010003 ||
            ack.kind != header.kind || ack.sequence != header.sequence || ack.senderSession != header.senderSession ||
            ack.senderObject != header.senderObject) {
            Fail("acknowledgement fields");
        }
    }

    MemorySource source(data, size);
    for (int frames = 0; frames < 64; ++frames) {
        size_t start = source.offset;
        stPipeFrameHeader header;
        CSmartBuffer payload;
        uint32_t result = ReadFrame(source, &header, &payload);
        if (result != 0) {
            if (source.size - start >= PIPE_FRAME_HEADER_SIZE && result == PIPE_E_SHORT_HEADER) {
                Fail("a whole header was reported short");
            }
            break;
        }
        if (source.size - start < PIPE_FRAME_HEADER_SIZE) Fail("a frame was read from a short header");
        if (header.payloadLength > PIPE_MAX_PAYLOAD_LENGTH) Fail("a payload over the cap was read");
        if (payload.GetSize() != header.payloadLength) Fail("payload size differs from payloadLength");
        if (source.offset - start != PIPE_FRAME_HEADER_SIZE + header.payloadLength) {
            Fail("the reader took more or fewer bytes than the frame");
        }
        if (header.payloadLength > 0 &&
            std::memcmp(payload.GetData(), data + start + PIPE_FRAME_HEADER_SIZE, header.payloadLength) != 0) {
            Fail("payload bytes differ from the input");
        }
    }
    return 0;
}

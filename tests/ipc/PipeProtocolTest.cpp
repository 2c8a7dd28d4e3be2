/*
 * Tests the pipe frame layer: header serialization and parsing, building acknowledgements, pipe
 * names, and ReadFrame over a byte source. Serialize turns a header into a byte vector so headers
 * can be compared byte by byte, and ExampleRequest gives one fixed request that several tests
 * start from. ChunkedSource and FailingSource implement IPipeByteSource, so ReadFrame can be fed
 * any chunk size, a stream cut at any point, or a failing read. The ReadFrame tests check both the
 * returned code and what ReadFrame leaves in the header and the payload buffer.
 */
#include "foundation/SmartBuffer.h"
#include "ipc/PipeProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Serialize(const stPipeFrameHeader& header)
{
    std::vector<uint8_t> bytes(PIPE_FRAME_HEADER_SIZE);
    SerializeFrameHeader(header, bytes.data());
    return bytes;
}

stPipeFrameHeader ExampleRequest()
{
    stPipeFrameHeader header;
    header.kind = PIPE_KIND_REQUEST;
    header.isRequest = 1;
    header.senderSession = 1;
    header.senderObject = 10086;
    header.senderListens = 1;
    header.payloadLength = 40;
    header.sequence = 7;
    return header;
}

// Feeds bytes in chunks of a fixed size, then ends the stream; counts what was taken.
class ChunkedSource : public IPipeByteSource {
public:
    ChunkedSource(std::vector<uint8_t> bytes, size_t chunk) : bytes(std::move(bytes)), chunk(chunk) {}
    uint32_t Read(void* buffer, size_t capacity, size_t* received) override
    {
        // Takes the smallest of the caller's capacity, the chunk size and the bytes left; once
        // offset reaches the end, n is 0 and the read still succeeds with zero bytes, which is how
        // the stream ends.
        size_t n = std::min({capacity, chunk, bytes.size() - offset});
        // The offset is cast to long only for the iterator arithmetic; the copy stays within the
        // bytes left because n was capped above.
        std::copy_n(bytes.begin() + static_cast<long>(offset), n, static_cast<uint8_t*>(buffer));
        offset += n;
        *received = n;
        return 0;
    }
    // Lets a test see how far ReadFrame read, for example that it stopped right after the header.
    size_t consumed() const { return offset; }

private:
    std::vector<uint8_t> bytes;
    size_t chunk;
    size_t offset = 0;
};

class FailingSource : public IPipeByteSource {
public:
    uint32_t Read(void*, size_t, size_t* received) override
    {
        *received = 0;
        return 109;  // broken pipe
    }
};

}  // namespace

TEST(PipeFrameHeader, ExampleRequestHasTheDesignedBytes)
{
    // A fixed byte image of ExampleRequest; any change to the order, width or byte order of the
    // header fields makes this comparison fail.
    const std::vector<uint8_t> expected = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                           0x66, 0x27, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x28, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(Serialize(ExampleRequest()), expected);
}

TEST(PipeFrameHeader, ParsesEveryFieldBackIncludingHighBitsAndNegativeResults)
{
    stPipeFrameHeader header;
    header.kind = 0x01020304;
    header.isRequest = 0xA0B0C0D0;
    header.senderSession = 0xFFFE;
    header.senderObject = 0x8001;
    header.senderListens = 0x11223344;
    // The cast gives a negative int32, so this checks that the sign of a failure code survives the
    // round trip.
    header.result = static_cast<int32_t>(0xE0010003);
    header.payloadLength = 0xFFFFFFFF;
    header.sequence = 0x80000000;
    std::vector<uint8_t> bytes = Serialize(header);
    // Byte 0 holds the low byte of kind 0x01020304; byte 19 holds the high byte of result, so
    // result ends at byte 19.
    EXPECT_EQ(bytes[0], 0x04);  // little-endian
    EXPECT_EQ(bytes[19], 0xE0);
    stPipeFrameHeader back = ParseFrameHeader(bytes.data());
    // Re-serializing the parsed header must reproduce every byte, which covers all fields at once,
    // including the high bits set above.
    EXPECT_EQ(Serialize(back), bytes);
    EXPECT_EQ(back.result, header.result);
    EXPECT_EQ(back.senderSession, 0xFFFE);
}

TEST(PipeFrameHeader, AcknowledgementKeepsAddressClearsRequestAndLength)
{
    stPipeFrameHeader received = ExampleRequest();
    received.payloadLength = 100;
    std::vector<uint8_t> ack = Serialize(MakeAcknowledgement(received, 0));
    std::vector<uint8_t> sent = Serialize(received);
    // Bytes 8 to 15 hold senderSession, senderObject and senderListens; the acknowledgement must
    // carry them over unchanged.
    EXPECT_TRUE(std::equal(ack.begin() + 8, ack.begin() + 16, sent.begin() + 8));  // sender address block
    // Bytes 4 to 7 hold isRequest, which the acknowledgement clears.
    EXPECT_EQ(std::vector<uint8_t>(ack.begin() + 4, ack.begin() + 8), std::vector<uint8_t>(4, 0));
    // With result 0, bytes 16 to 23 (result and payload length) are all zero, so the announced
    // length of 100 is not carried into the acknowledgement.
    EXPECT_EQ(std::vector<uint8_t>(ack.begin() + 16, ack.begin() + 24), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(ParseFrameHeader(ack.data()).sequence, 7u);
    // A nonzero result passed to MakeAcknowledgement comes back unchanged from the result field.
    EXPECT_EQ(ParseFrameHeader(Serialize(MakeAcknowledgement(received, 0xE0010002)).data()).result,
              static_cast<int32_t>(0xE0010002));
}

TEST(PipeFrameHeader, PipeNameNamesSessionThenObject)
{
    EXPECT_EQ(MakePipeName(0, 10086), L"\\\\.\\Pipe\\OAKPipeIPC\\SessionID_0_ObjectID_10086");
    // The session is written in decimal with no padding, up to the largest 16-bit value.
    EXPECT_EQ(MakePipeName(65535, 1), L"\\\\.\\Pipe\\OAKPipeIPC\\SessionID_65535_ObjectID_1");
}

TEST(ReadFrame, WholeFrameArrivesWhateverTheChunking)
{
    stPipeFrameHeader sent = ExampleRequest();
    std::string payload = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    std::vector<uint8_t> bytes = Serialize(sent);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // The frame is 28 header bytes plus 40 payload bytes, so chunk sizes from 1 to 68 split the
    // header and the payload at every possible point.
    for (size_t chunk = 1; chunk <= bytes.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        ChunkedSource source(bytes, chunk);
        stPipeFrameHeader header;
        CSmartBuffer buffer;
        ASSERT_EQ(ReadFrame(source, &header, &buffer), 0u);
        EXPECT_EQ(Serialize(header), Serialize(sent));
        ASSERT_EQ(buffer.GetSize(), payload.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()), payload);
    }
}

TEST(ReadFrame, StreamCutAtEveryPositionGivesShortHeaderOrShortPayload)
{
    stPipeFrameHeader sent = ExampleRequest();
    sent.payloadLength = 5;
    std::vector<uint8_t> whole = Serialize(sent);
    whole.insert(whole.end(), {1, 2, 3, 4, 5});
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        ChunkedSource source(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)), 3);
        stPipeFrameHeader header;
        CSmartBuffer buffer;
        // With a 5-byte payload, cuts 0 to 27 end inside the header; cuts 28 to 32 leave the
        // header whole but the payload short.
        uint32_t expected = cut < PIPE_FRAME_HEADER_SIZE ? PIPE_E_SHORT_HEADER : PIPE_E_SHORT_PAYLOAD;
        EXPECT_EQ(ReadFrame(source, &header, &buffer), expected);
        // The kind field is the first 4 bytes, so from cut 4 on it has already arrived.
        if (cut >= 4) {
            EXPECT_EQ(header.kind, PIPE_KIND_REQUEST);  // what arrived is kept for the acknowledgement
        }
    }
}

TEST(ReadFrame, PayloadLengthLimitAndSourceErrors)
{
    struct Case {
        uint32_t payloadLength;
        size_t payloadBytesPresent;
        uint32_t expected;
    };
    // A zero length succeeds with an empty buffer. Both the limit plus one and 0xFFFFFFFF are
    // refused, even though 16 payload bytes are there to read.
    const Case cases[] = {
        {0, 0, 0},
        {PIPE_MAX_PAYLOAD_LENGTH + 1, 16, PIPE_E_SHORT_PAYLOAD},
        {0xFFFFFFFF, 16, PIPE_E_SHORT_PAYLOAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadLength);
        stPipeFrameHeader sent = ExampleRequest();
        sent.payloadLength = c.payloadLength;
        std::vector<uint8_t> bytes = Serialize(sent);
        bytes.resize(bytes.size() + c.payloadBytesPresent, 0xAB);
        ChunkedSource source(bytes, 4096);
        stPipeFrameHeader header;
        CSmartBuffer buffer;
        EXPECT_EQ(ReadFrame(source, &header, &buffer), c.expected);
        EXPECT_EQ(buffer.GetSize(), 0u);
        // An oversized announcement is refused before any payload byte is read.
        EXPECT_EQ(source.consumed(), PIPE_FRAME_HEADER_SIZE);
    }

    // Every read fails, so ReadFrame has to pass the source's own error code back unchanged.
    FailingSource failing;
    stPipeFrameHeader header;
    CSmartBuffer buffer;
    EXPECT_EQ(ReadFrame(failing, &header, &buffer), 109u);
}

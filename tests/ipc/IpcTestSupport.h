#pragma once
// Helpers of the pipe tests: a temporary state root, a recording callback, raw frames
// over a local pipe, and child processes (other sessions, other users).

#include "ipc/PipeIpc.h"
#include "platform/LocalPipe.h"
#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ipctest {

using platformtest::ChildProcess;
using platformtest::Eventually;
using platformtest::TempStateRoot;

struct ReceivedFrame {
    stPipeFrameHeader header;
    std::string payload;
    bool payloadPointerNull = false;
};

// Records every frame its endpoint's callback sees; `answer` (optional) gives the
// bytes to append to the reply.
class Recorder {
public:
    std::function<std::string(const ReceivedFrame&)> answer;

    static int Callback(const stPipeFrameHeader* header, const uint8_t* payload, uint32_t size, IBuffer* reply,
                        void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        ReceivedFrame frame;
        frame.header = *header;
        frame.payloadPointerNull = payload == nullptr;
        if (payload)
            frame.payload.assign(reinterpret_cast<const char*>(payload), size);
        if (self->answer) {
            std::string bytes = self->answer(frame);
            reply->Append(bytes.data(), bytes.size());
        }
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->frames.push_back(frame);
        }
        self->changed.notify_all();
        return 0;
    }

    // Waits until `count` frames arrived; false after `timeoutMs`.
    bool WaitFor(size_t count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return frames.size() >= count; });
    }
    std::vector<ReceivedFrame> Frames()
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<ReceivedFrame> frames;
};

inline std::vector<uint8_t> HeaderBytes(const stPipeFrameHeader& header)
{
    std::vector<uint8_t> bytes(PIPE_FRAME_HEADER_SIZE);
    SerializeFrameHeader(header, bytes.data());
    return bytes;
}

// Sends raw bytes to an endpoint, ends the writing side, and returns every byte the
// endpoint writes back before it closes the connection.
inline std::vector<uint8_t> RawExchange(uint16_t session, uint16_t object, const std::vector<uint8_t>& bytes)
{
    LocalPipeConnection connection;
    EXPECT_EQ(ConnectLocalPipe(session, object, 1000, &connection), 0u);
    connection.SetTimeouts(10000, 10000);
    EXPECT_EQ(connection.WriteAll(bytes.data(), bytes.size()), 0u);
    connection.ShutdownWrite();
    std::vector<uint8_t> answer(4096);
    size_t got = 0;
    EXPECT_EQ(connection.ReadFull(answer.data(), answer.size(), &got), 0u);
    answer.resize(got);
    return answer;
}

// A frame as a sender writes it.
inline std::vector<uint8_t> RawFrame(uint32_t kind, uint16_t senderSession, uint16_t senderObject, uint32_t listens,
                                     uint32_t sequence, const std::string& payload)
{
    stPipeFrameHeader header;
    header.kind = kind;
    header.isRequest = 1;
    header.senderSession = senderSession;
    header.senderObject = senderObject;
    header.senderListens = listens;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    header.sequence = sequence;
    std::vector<uint8_t> bytes = HeaderBytes(header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace ipctest

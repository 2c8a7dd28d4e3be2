#pragma once
// CPipeIpc: one IPC endpoint addressed by (session id, object id).
//
// Server side: listens on the endpoint's local pipe with `instanceCount` reader threads,
// acknowledges every frame, queues it and hands it to the registered callback on
// `instanceCount` queue workers, sending the callback's answer back when the frame asks
// for one (kind 2 -> kind-4 reply, kind 1 -> kind-0 message). Kind-4 replies go to the
// reply list, where the requester that waits for their sequence number takes them.
// Client side: Transact (one frame and its acknowledgement), SendRequest and friends.
//
// Thread-safety: every public method may be called from any thread. Stop joins every
// thread the endpoint started; it must not be called from inside the callback.

#include "foundation/SmartBuffer.h"
#include "ipc/PipeProtocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class LocalPipeListener;
class LocalPipeConnection;

// Called on a queue worker for every frame of kind 0 to 3. `header` is the acknowledged
// copy (isRequest and payloadLength 0), `payload` null when `size` is 0, `reply` empty on
// entry: what the callback appends is the answer. The result is not used. The callback
// runs on up to `instanceCount` threads at once.
typedef int (*PipeMessageCallback)(const stPipeFrameHeader* header, const uint8_t* payload, uint32_t size,
                                   IBuffer* reply, void* context);

// One received frame.
struct stPipeTaskQueue {
    uint32_t pipe = 0;  // the instance (reader) it came in on
    stPipeFrameHeader header;
    uint32_t receivedTick = 0;
    CSmartBuffer payload;
    CSmartBuffer reply;
};

class CPipeIpc {
public:
    static constexpr uint32_t kMaxInstances = 15;
    static constexpr uint32_t kDefaultReplyMaxAgeMs = 120000;   // unclaimed replies older than this go
    static constexpr uint32_t kDefaultCleanPeriodMs = 600000;   // the cleaner looks this often
    static constexpr uint32_t kAnswerTimeoutMs = 10000;
    // A whole frame must arrive within this time of its first byte.
    static constexpr uint32_t kFrameDeadlineMs = 10000;
    // Connections of one uid (but root) served at once; more are closed as they come.
    static constexpr uint32_t kMaxConnectionsPerUid = 8;
    // Replies nobody waits for that are kept; the oldest goes first.
    static constexpr size_t kMaxUnclaimedReplies = 64;

    // Provisional address: the current session and a random object id in [30000, 65000).
    explicit CPipeIpc(uint32_t replyMaxAgeMs = kDefaultReplyMaxAgeMs, uint32_t cleanPeriodMs = kDefaultCleanPeriodMs);
    CPipeIpc(const CPipeIpc&) = delete;
    CPipeIpc& operator=(const CPipeIpc&) = delete;
    // Stops the endpoint; frames still queued are discarded.
    ~CPipeIpc();

    // Sets the object id and takes the session of the current process (0xFFFF when it
    // cannot be read). Call before Start.
    void SetObjectId(uint16_t objectId);
    uint16_t GetSessionId() const;
    uint16_t GetObjectId() const;
    bool IsRunning() const { return running.load(); }
    // Number of listening instances and of threads in each pool, 1..15 (15 by default).
    // Takes effect at the next Start.
    void SetInstanceCount(uint32_t count);
    // The largest payload this endpoint reads (at most PIPE_MAX_PAYLOAD_LENGTH); a larger
    // frame fails like a short one.
    void SetMaxPayload(uint32_t bytes);

    // Registers the callback (null: a sending-only endpoint that still receives replies)
    // and starts listening. 0 at once when already running; PIPE_E_NOT_READY when the
    // endpoint did not become ready within timeoutMs / 2 (bad address, name in use, no
    // permission: the reason goes to the debugger output). With keepObjectId 0 a free
    // object id of at least 30000 is chosen first.
    uint32_t Start(PipeMessageCallback callback, void* context, uint32_t timeoutMs, int keepObjectId);
    // Stops listening and joins every thread. Without effect on an endpoint never started.
    void Stop();

    // One frame to (session, object) and its acknowledgement. The frame's kind and
    // sequence come from *header; the rest is filled in here. On return *header holds the
    // acknowledgement; a payload the acknowledgement carries replaces replyBuffer.
    // Returns the acknowledgement's result or an error. timeoutMs 0: at most six
    // connection attempts. With `endpointOwner`, the frame goes only to an endpoint made by
    // that uid (PIPE_ERROR_ACCESS_DENIED otherwise, nothing sent).
    uint32_t Transact(uint16_t session, uint16_t object, stPipeFrameHeader* header, const void* data,
                      uint32_t size, IBuffer* replyBuffer, uint32_t timeoutMs,
                      std::optional<uint32_t> endpointOwner = std::nullopt);
    // Kind-2 request; waits for the kind-4 reply with its sequence number and appends the
    // reply's payload to replyBuffer. Starts the endpoint (one instance, a free object id)
    // when it is not running. `acknowledgement`, when given, receives the acknowledgement.
    uint32_t SendRequest(uint16_t session, uint16_t object, const void* data, uint32_t size, IBuffer* replyBuffer,
                         uint32_t timeoutMs, stPipeFrameHeader* acknowledgement = nullptr);
    // Waits for the reply to `sequence` (looking through the reply list before every
    // wait), removes it and appends its payload. PIPE_E_REPLY_TIMEOUT, or
    // PIPE_E_REPLY_WAIT_FAILED when the endpoint is not running or stops meanwhile.
    uint32_t WaitForReply(uint32_t sequence, IBuffer* replyBuffer, uint32_t timeoutMs);
    // Kind-0 message, time-out 10 s. Session 0xFFFF: Broadcast. `endpointOwner`: as Transact.
    uint32_t SendMessage(uint16_t session, uint16_t object, const void* data, uint32_t size,
                         std::optional<uint32_t> endpointOwner = std::nullopt);
    // Kind-4 reply carrying `sequence`, time-out 10 s. Session 0xFFFF: Broadcast.
    uint32_t SendReply(uint16_t session, uint16_t object, uint32_t sequence, const void* data, uint32_t size,
                       std::optional<uint32_t> endpointOwner = std::nullopt);
    // Kind-3 frame to `object` in every session where it listens (and, with `endpointOwner`,
    // was made by that uid); returns 0.
    uint32_t Broadcast(uint16_t object, const void* data, uint32_t size,
                       std::optional<uint32_t> endpointOwner = std::nullopt);
    // True when an endpoint listens at (session, object), checked without connecting; also
    // true when no name can be made or `object` is 0.
    static bool PipeExists(uint16_t session, uint16_t object);

private:
    struct AddressBlock {
        uint16_t sessionId;
        uint16_t objectId;
        uint32_t listens;
    };
    AddressBlock GetAddress() const;
    uint16_t ChooseFreeObjectId();

    void ServerThread();
    void ReaderThread(uint32_t instance);
    void WorkerThread();
    void CleanerThread();
    void HandleConnection(uint32_t instance, LocalPipeConnection& connection);
    // Counts a connection of `uid` in; false (nothing counted) when it has its fill.
    bool AdmitConnection(uint32_t uid);
    void ReleaseConnection(uint32_t uid);
    // Sends the callback's answer to a frame back to its sender.
    void Answer(const stPipeTaskQueue& entry);
    void ReportListenerFailure(const std::shared_ptr<LocalPipeListener>& failed);
    // Stops and joins; the caller holds the lifecycle.
    void StopLocked();

    mutable std::mutex addressLock;
    uint16_t sessionId = 0;
    uint16_t objectId = 0;
    uint32_t listens = 0;

    std::thread serverThread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> stopGeneration{0};
    PipeMessageCallback callback = nullptr;
    void* context = nullptr;

    // Started-state handshake between Start and the server thread.
    std::mutex stateLock;
    std::condition_variable stateChanged;  // readiness, failure, stop, listener failure
    bool stopRequested = false;
    bool ready = false;
    bool serverEnded = false;
    uint32_t serverResult = 0;
    std::shared_ptr<LocalPipeListener> listener;
    std::shared_ptr<LocalPipeListener> failedListener;

    std::mutex workLock;
    std::condition_variable workEvent;
    std::deque<std::unique_ptr<stPipeTaskQueue>> workQueue;
    std::vector<std::thread> workerThreads;

    std::mutex replyLock;
    std::condition_variable replyEvent;
    std::deque<std::unique_ptr<stPipeTaskQueue>> replyList;
    // Sequences of this endpoint's requests in flight: their replies are awaited, not
    // unclaimed, and never pushed out by the unclaimed-reply limit.
    std::multiset<uint32_t> awaitedSequences;

    uint32_t instanceCount = kMaxInstances;
    std::atomic<uint32_t> maxPayload{PIPE_MAX_PAYLOAD_LENGTH};
    std::mutex admissionLock;
    std::map<uint32_t, uint32_t> connectionsByUid;
    std::vector<std::thread> readerThreads;
    // The connection each reader is serving, so Stop can wake a reader blocked on it.
    std::mutex connectLock;
    std::vector<LocalPipeConnection*> connectList;

    std::atomic<uint32_t> nextSequence{1};
    std::thread cleanerThread;
    uint32_t replyMaxAgeMs;
    uint32_t cleanPeriodMs;

    // Start and Stop run one at a time. A plain flag under a mutex rather than a timed
    // mutex, so a waiter can give up when Stop begins.
    class LifecycleHold;
    std::mutex lifecycleLock;
    std::condition_variable lifecycleFree;
    bool lifecycleBusy = false;
};

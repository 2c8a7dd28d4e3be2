/*
 * Implements a local-pipe endpoint that both serves and sends frames. Start spawns a server thread
 * that creates the listener and then a pool of reader threads (one per instance), worker threads
 * and a cleaner thread. Readers accept a connection, read one frame under a deadline, queue it and
 * acknowledge it. Workers run the message callback and send any answer back, and the cleaner ages
 * out stored reply frames. On the client side, Transact connects, writes one frame and reads the
 * acknowledgement, and SendRequest adds a sequence number and waits for the matching reply frame.
 * LifecycleHold serialises Start and Stop, while stateLock and stateChanged carry ready,
 * stopRequested and listener replacement between the threads.
 */
#include "ipc/PipeIpc.h"

#include "foundation/DebugLog.h"
#include "platform/DebugOutput.h"
#include "platform/LocalPipe.h"
#include "platform/Memory.h"
#include "platform/Session.h"
#include "platform/Thread.h"
#include "platform/Time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

namespace {

// A connection that sends nothing for this long ends its frame (short header or payload).
constexpr uint32_t kConnectionReadTimeoutMs = 10000;
// How long one connection attempt waits for room in a busy endpoint's queue, as a named
// pipe's default time-out lets a client wait for a free instance.
constexpr uint32_t kPipeDefaultWaitMs = 1000;
// Upper bound on how long readers and workers sleep before checking state again, so a missed
// notification only delays them.
constexpr uint32_t kIdleWakeMs = 5000;
// Limits listener rebuilds over the whole life of one server thread; the failure counter is never
// reset after a successful rebuild.
constexpr uint32_t kListenerRebuildLimit = 5;

// A system_error whose code is 0 would read as success, so it is reported as not-enough-memory
// instead.
uint32_t ToSystemError(const std::system_error& error)
{
    int code = error.code().value();
    return code == 0 ? PIPE_ERROR_NOT_ENOUGH_MEMORY : static_cast<uint32_t>(code);
}

// Used only with one conversion of a single 32-bit value, which fits the 128-character buffer.
std::wstring HexText(const wchar_t* format, uint32_t value)
{
    wchar_t text[128];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), format, value);
    return text;
}

// A failed lookup, or a session id above PIPE_MAX_SESSION_ID that would not fit 16 bits, falls
// back to PIPE_ALL_SESSIONS.
uint16_t CurrentSessionId()
{
    uint32_t session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session > PIPE_MAX_SESSION_ID)
        return PIPE_ALL_SESSIONS;
    return static_cast<uint16_t>(session);
}

// 30000 + r * (65000 - 30000) / 32768 + attempt with a 15-bit draw r, cut to 16 bits. The
// generator is seeded just before the draw; the seed mixes the tick count with the
// process id and a draw counter, so endpoints drawing in the same millisecond differ.
uint16_t DrawObjectId(uint32_t attempt)
{
    static std::atomic<uint32_t> draws{0};
    uint32_t seed = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ (draws.fetch_add(1) * 2654435761u);
    std::minstd_rand generator(seed);
    // Two outputs are discarded, so the drawn value is not the generator's first step from the
    // seed.
    generator.discard(2);
    double draw = static_cast<double>(generator() & 0x7FFF);
    // Worked example: r = 16384 and attempt 3 give 30000 + 17500 + 3 = 47503. The largest r,
    // 32767, gives about 64998.9 plus the attempt, so attempts up to 198 stay below 65536 and the
    // 16-bit cut never wraps.
    double candidate = 30000.0 + draw * (65000.0 - 30000.0) / 32768.0 + static_cast<double>(attempt);
    return static_cast<uint16_t>(static_cast<uint32_t>(candidate));
}

// Callback installed when SendRequest starts the endpoint only to send: it accepts every frame and
// leaves the reply untouched.
int IgnoreMessages(const stPipeFrameHeader*, const uint8_t*, uint32_t, IBuffer*, void*)
{
    return 0;
}

constexpr const wchar_t* kPipeSource = L"Common\\PipeIpc";
// Frames at least this large hand their memory back to the system when they go.
constexpr size_t kLargeFrameBytes = 1024 * 1024;

// Plain pass-through reader, used for the acknowledgement on the client side with the connection's
// time-outs already set by Transact.
class ConnectionSource : public IPipeByteSource {
public:
    explicit ConnectionSource(LocalPipeConnection& connection) : connection(connection) {}
    uint32_t Read(void* buffer, size_t capacity, size_t* received) override
    {
        return connection.Read(buffer, capacity, received);
    }

private:
    LocalPipeConnection& connection;
};

// A connection's bytes under the frame deadline: the first byte may take the idle time,
// the whole frame must follow within `frameMs` of it; past that the stream ends.
class FrameDeadlineSource : public IPipeByteSource {
public:
    FrameDeadlineSource(LocalPipeConnection& connection, uint32_t idleMs, uint32_t frameMs)
        : connection(connection), idleMs(idleMs), frameMs(frameMs)
    {
        // Until the first byte arrives, both time-outs are the idle time.
        connection.SetTimeouts(idleMs, idleMs);
    }
    uint32_t Read(void* buffer, size_t capacity, size_t* received) override
    {
        *received = 0;
        if (started) {
            const uint32_t elapsed = GetTickCount() - startTick;
            // Past the deadline, Read reports no error and nothing received.
            if (elapsed >= frameMs)
                return 0;
            // After the first byte, the first time-out shrinks to what is left of the frame
            // deadline: frameMs 10000 with 7000 elapsed leaves 3000.
            connection.SetTimeouts(frameMs - elapsed, idleMs);
        }
        const uint32_t error = connection.Read(buffer, capacity, received);
        // The deadline clock starts at the first byte actually received, not at construction, so
        // idle time before a frame does not count against it.
        if (error == 0 && *received > 0 && !started) {
            started = true;
            startTick = GetTickCount();
        }
        return error;
    }

private:
    LocalPipeConnection& connection;
    const uint32_t idleMs;
    const uint32_t frameMs;
    bool started = false;
    uint32_t startTick = 0;
};

// Writes the header alone. Acknowledgements go out through it, with no payload after them.
uint32_t WriteHeader(LocalPipeConnection& connection, const stPipeFrameHeader& header)
{
    uint8_t bytes[PIPE_FRAME_HEADER_SIZE];
    SerializeFrameHeader(header, bytes);
    return connection.WriteAll(bytes, sizeof(bytes));
}

// The connection attempts of one Transact. Without a time-out, at most six attempts fail
// before the last error is returned.
struct ConnectAttempts {
    uint16_t session;
    uint16_t object;
    uint32_t timeoutMs;
    uint32_t startTick;
    uint32_t retries = 5;
    uint32_t lastError = PIPE_ERROR_SEM_TIMEOUT;

    // With timeoutMs 0 there is no deadline and only the retry count ends the attempts; unsigned
    // subtraction keeps the test right across tick wraparound.
    bool TimeLeft() const { return timeoutMs == 0 || GetTickCount() - startTick < timeoutMs; }
    // False when no attempt is left.
    bool SpendRetry()
    {
        // With a deadline, retries are unlimited and TimeLeft alone ends the loop.
        if (timeoutMs != 0)
            return true;
        if (retries == 0)
            return false;
        --retries;
        return true;
    }
};

// Connects for one frame: at once, or after waiting for the pipe while one listens there.
// 0, or the error that ends the Transact.
uint32_t ConnectForFrame(ConnectAttempts& attempts, LocalPipeConnection& connection)
{
    while (attempts.TimeLeft()) {
        // The first try does not wait (wait 0), so an endpoint with room connects at once.
        uint32_t error = ConnectLocalPipe(attempts.session, attempts.object, 0, &connection);
        if (error == 0)
            return 0;
        attempts.lastError = error;
        if (!attempts.SpendRetry())
            return error;
        Sleep(100);
        // Waiting for the pipe: nothing listens (2), or wait up to the default time-out
        // for room and take the connection that the wait found.
        if (!LocalPipeListening(attempts.session, attempts.object))
            return PIPE_ERROR_FILE_NOT_FOUND;
        error = ConnectLocalPipe(attempts.session, attempts.object, kPipeDefaultWaitMs, &connection);
        if (error == 0)
            return 0;
        // A pipe still busy after the default wait ends the Transact with a semaphore time-out
        // rather than a busy error.
        if (error == PIPE_ERROR_BUSY)
            return PIPE_ERROR_SEM_TIMEOUT;
        attempts.lastError = error;
    }
    // Reached only when the deadline ran out, giving the latest attempt's error, or
    // PIPE_ERROR_SEM_TIMEOUT if no attempt ran.
    return attempts.lastError;
}

}  // namespace

// Holds the endpoint's lifecycle (Start or Stop) for its scope. With `giveUpOnStop`, the
// wait ends unheld as soon as a Stop is pending, since that Stop may be waiting for the
// very callback that asks to hold it.
class CPipeIpc::LifecycleHold {
public:
    LifecycleHold(CPipeIpc& owner, bool giveUpOnStop) : owner(owner)
    {
        std::unique_lock<std::mutex> guard(owner.lifecycleLock);
        while (owner.lifecycleBusy) {
            if (giveUpOnStop && owner.stopping.load())
                return;
            // Polling every 10 ms as well as waiting for the notify means a Stop that only sets
            // stopping is still noticed.
            owner.lifecycleFree.wait_for(guard, std::chrono::milliseconds(10));
        }
        owner.lifecycleBusy = true;
        held = true;
    }
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;
    ~LifecycleHold()
    {
        // A hold that gave up owns nothing, so it must not clear a busy flag that another holder
        // set.
        if (!held)
            return;
        {
            std::lock_guard<std::mutex> guard(owner.lifecycleLock);
            owner.lifecycleBusy = false;
        }
        owner.lifecycleFree.notify_all();
    }
    bool Held() const { return held; }

private:
    CPipeIpc& owner;
    bool held = false;
};

// The endpoint begins with a randomly drawn object id in the current session. Start replaces it
// unless keepObjectId is set.
CPipeIpc::CPipeIpc(uint32_t replyMaxAgeMs, uint32_t cleanPeriodMs)
    : replyMaxAgeMs(replyMaxAgeMs), cleanPeriodMs(cleanPeriodMs)
{
    sessionId = CurrentSessionId();
    objectId = DrawObjectId(0);
}

CPipeIpc::~CPipeIpc()
{
    Stop();
}

void CPipeIpc::SetObjectId(uint16_t id)
{
    // The session is looked up again, so the stored address follows the process's current session;
    // the lookup runs before addressLock is taken.
    uint16_t session = CurrentSessionId();
    std::lock_guard<std::mutex> guard(addressLock);
    objectId = id;
    sessionId = session;
}

uint16_t CPipeIpc::GetSessionId() const
{
    return GetAddress().sessionId;
}

uint16_t CPipeIpc::GetObjectId() const
{
    return GetAddress().objectId;
}

CPipeIpc::AddressBlock CPipeIpc::GetAddress() const
{
    std::lock_guard<std::mutex> guard(addressLock);
    // One lock gives a consistent snapshot of session, object and listens.
    return AddressBlock{sessionId, objectId, listens};
}

void CPipeIpc::SetInstanceCount(uint32_t count)
{
    // Under the lifecycle hold the count cannot change while a Start or Stop runs; the server
    // thread reads it once. Values are clamped to 1..kMaxInstances, so 0 becomes 1.
    LifecycleHold hold(*this, false);
    instanceCount = std::clamp<uint32_t>(count, 1, kMaxInstances);
}

void CPipeIpc::SetMaxPayload(uint32_t bytes)
{
    // Caps the payload limit at PIPE_MAX_PAYLOAD_LENGTH; HandleConnection reads it again for each
    // frame.
    maxPayload.store(std::min(bytes, PIPE_MAX_PAYLOAD_LENGTH));
}

bool CPipeIpc::AdmitConnection(uint32_t uid)
{
    std::lock_guard<std::mutex> guard(admissionLock);
    // operator[] creates a zero count for a new uid. The limit applies per uid across all readers.
    uint32_t& count = connectionsByUid[uid];
    if (count >= kMaxConnectionsPerUid)
        return false;
    ++count;
    return true;
}

void CPipeIpc::ReleaseConnection(uint32_t uid)
{
    std::lock_guard<std::mutex> guard(admissionLock);
    auto entry = connectionsByUid.find(uid);
    // Entries are erased when they reach zero, so the map holds only uids with live connections;
    // an unknown uid is ignored.
    if (entry != connectionsByUid.end() && --entry->second == 0)
        connectionsByUid.erase(entry);
}

bool CPipeIpc::PipeExists(uint16_t session, uint16_t object)
{
    // An address that cannot name a pipe counts as existing; Broadcast then reaches Transact,
    // which rejects it with PIPE_E_NO_NAME. Otherwise an address exists only while something
    // listens there.
    if (object == 0 || LocalPipePath(session, object).empty())
        return true;
    return LocalPipeListening(session, object);
}

uint16_t CPipeIpc::ChooseFreeObjectId()
{
    uint16_t session = GetAddress().sessionId;
    // Checks up to 199 random ids 15 ms apart, each offset by its attempt number. The 200th
    // attempt skips the check and lifts the tick count's low 16 bits to 30000 or more, so 4660
    // becomes 34660.
    for (uint32_t attempt = 0;; ++attempt) {
        uint16_t candidate = DrawObjectId(attempt);
        if (attempt == 199) {
            uint32_t tick = GetTickCount() & 0xFFFF;
            return static_cast<uint16_t>(tick < 30000 ? tick + 30000 : tick);
        }
        // A name that cannot be made is no better on the next attempt: Start reports it.
        if (LocalPipePath(session, candidate).empty() || !PipeExists(session, candidate))
            return candidate;
        Sleep(15);
    }
}

// ---------------------------------------------------------------- lifecycle

uint32_t CPipeIpc::Start(PipeMessageCallback messageCallback, void* messageContext, uint32_t timeoutMs,
                         int keepObjectId)
{
    // A callback of this endpoint may start it while Stop waits for that callback to end.
    LifecycleHold hold(*this, true);
    if (!hold.Held())
        return PIPE_E_NOT_READY;
    // Starting an endpoint that is already running returns 0 and keeps the old callback and
    // context.
    if (running.load())
        return 0;

    callback = messageCallback;
    context = messageContext;
    {
        std::lock_guard<std::mutex> guard(addressLock);
        // Listens is copied into every frame this endpoint sends. A receiver answers only senders
        // that listen, so a null callback rules out answers.
        listens = messageCallback ? 1 : 0;
    }
    const uint32_t startTick = GetTickCount();
    // The ready wait gets half the time-out, shared by all attempts: timeoutMs 3000 gives 1500 ms
    // in all.
    const uint32_t readyWaitMs = timeoutMs / 2;
    // With a chosen id, another endpoint may take the same one between the check and our
    // bind: choose again while time is left.
    for (;;) {
        if (!keepObjectId)
            SetObjectId(ChooseFreeObjectId());
        {
            std::lock_guard<std::mutex> guard(stateLock);
            // These are reset before each server thread, so a previous attempt's result is not
            // read as this attempt's.
            stopRequested = false;
            ready = false;
            serverEnded = false;
            serverResult = 0;
        }
        try {
            serverThread = std::thread(&CPipeIpc::ServerThread, this);
        } catch (const std::system_error& error) {
            return ToSystemError(error);
        }
        bool isReady = false;
        uint32_t result = 0;
        {
            std::unique_lock<std::mutex> state(stateLock);
            uint32_t elapsed = GetTickCount() - startTick;
            uint32_t left = elapsed < readyWaitMs ? readyWaitMs - elapsed : 0;
            // Wakes as soon as the server thread reports ready or ends with a result.
            stateChanged.wait_for(state, std::chrono::milliseconds(left), [&] { return ready || serverEnded; });
            isReady = ready;
            result = serverResult;
        }
        if (isReady)
            return 0;
        // StopLocked joins the server thread and any pools it started, leaving state clear for the
        // next attempt.
        StopLocked();
        bool nameTaken = result == PIPE_ERROR_ALREADY_EXISTS;
        // Only an already-existing name is retried, and only when a fresh random id can be drawn
        // and the ready budget has time left.
        if (keepObjectId || !nameTaken || GetTickCount() - startTick >= readyWaitMs)
            return PIPE_E_NOT_READY;
    }
}

void CPipeIpc::Stop()
{
    // Stopping is set before the hold is taken, so a Start or SendRequest waiting in a giving-up
    // hold stops waiting instead of blocking this Stop.
    stopping.store(true);
    LifecycleHold hold(*this, false);
    StopLocked();
    stopping.store(false);
}

void CPipeIpc::StopLocked()
{
    // Returns at once when no server thread exists, so repeated Stop calls do nothing.
    if (!serverThread.joinable())
        return;
    stopping.store(true);
    running.store(false);
    // Bumping the generation ends any WaitForReply in progress, even if the endpoint is started
    // again before that wait looks.
    stopGeneration.fetch_add(1);
    std::shared_ptr<LocalPipeListener> current;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        stopRequested = true;
        current = listener;
    }
    stateChanged.notify_all();
    // The listener is shut down outside stateLock. The local copy keeps it alive even if the
    // server thread replaces it meanwhile.
    if (current)
        current->Shutdown();
    {
        // Taking and releasing each lock before notifying means a waiter that checked its
        // predicate just before stopping changed is already waiting, so the wake-up is not lost.
        std::lock_guard<std::mutex> guard(workLock);
    }
    workEvent.notify_all();
    {
        std::lock_guard<std::mutex> guard(replyLock);
    }
    replyEvent.notify_all();
    {
        std::lock_guard<std::mutex> guard(connectLock);
        // Each connection a reader is serving is shut down, so its handling ends instead of
        // running out its time-outs.
        for (LocalPipeConnection* connection : connectList) {
            if (connection)
                connection->Shutdown();
        }
    }

    serverThread.join();
    // The pools were started by the server thread; joining it made them visible here.
    for (std::thread& thread : readerThreads)
        thread.join();
    for (std::thread& thread : workerThreads)
        thread.join();
    if (cleanerThread.joinable())
        cleanerThread.join();
    // The vectors are cleared only after every join, so the next Start begins with empty pools.
    readerThreads.clear();
    workerThreads.clear();
    {
        std::lock_guard<std::mutex> guard(stateLock);
        listener.reset();  // removes the socket file
        failedListener.reset();
    }
    {
        std::lock_guard<std::mutex> guard(connectLock);
        connectList.clear();
    }
    {
        std::lock_guard<std::mutex> guard(workLock);
        workQueue.clear();
    }
    // Stopping is cleared last, after every pool thread has returned.
    stopping.store(false);
}

// ---------------------------------------------------------------- server side

void CPipeIpc::ReportListenerFailure(const std::shared_ptr<LocalPipeListener>& failed)
{
    {
        // Only the current listener can be reported. Several readers failing on the same listener
        // set failedListener to the same object, and the server rebuilds once.
        std::lock_guard<std::mutex> guard(stateLock);
        if (listener != failed)
            return;  // already replaced
        failedListener = failed;
    }
    stateChanged.notify_all();
}

void CPipeIpc::ServerThread()
{
    // Address and instance count are read once, so later SetObjectId or SetInstanceCount calls do
    // not affect this run.
    const AddressBlock address = GetAddress();
    const uint32_t instances = instanceCount;
    auto endWith = [&](uint32_t result) {
        {
            std::lock_guard<std::mutex> guard(stateLock);
            serverEnded = true;
            serverResult = result;
        }
        stateChanged.notify_all();
    };
    // Ends with PIPE_E_NO_NAME before creating anything when the address cannot name a pipe.
    if (address.objectId == 0 || LocalPipePath(address.sessionId, address.objectId).empty()) {
        endWith(PIPE_E_NO_NAME);
        return;
    }
    auto createListener = [&](uint32_t* error) {
        auto created = std::make_shared<LocalPipeListener>();
        *error = created->Create(address.sessionId, address.objectId, static_cast<int>(instances));
        if (*error != 0) {
            OutputDebugStringW(HexText(L"Create Pipe Instances error = %x", *error));
            created.reset();
        }
        return created;
    };
    uint32_t error = 0;
    std::shared_ptr<LocalPipeListener> first = createListener(&error);
    if (!first) {
        endWith(error);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock);
        listener = first;
    }
    {
        std::lock_guard<std::mutex> guard(connectLock);
        // One slot per reader, indexed by instance, lets StopLocked find each reader's open
        // connection.
        connectList.assign(instances, nullptr);
    }
    try {
        for (uint32_t i = 0; i < instances; ++i)
            readerThreads.emplace_back(&CPipeIpc::ReaderThread, this, i);
        for (uint32_t i = 0; i < instances; ++i)
            workerThreads.emplace_back(&CPipeIpc::WorkerThread, this);
        cleanerThread = std::thread(&CPipeIpc::CleanerThread, this);
    } catch (const std::system_error& failure) {
        // Stop (from Start's failed wait) joins whatever was started.
        OutputDebugStringW(HexText(L"Create Pipe Instances error = %x", ToSystemError(failure)));
        // The listener is shut down so that readers already started do not accept on it; endWith
        // then ends Start's wait with the error.
        first->Shutdown();
        endWith(ToSystemError(failure));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(stateLock);
        // A Stop that arrived during setup wins: running and ready stay false.
        if (!stopRequested) {
            running.store(true);
            ready = true;
        }
    }
    stateChanged.notify_all();

    uint32_t failures = 0;
    std::unique_lock<std::mutex> state(stateLock);
    for (;;) {
        // Sleeps until a Stop or a reported listener failure; the lock is given up while waiting.
        stateChanged.wait(state, [&] { return stopRequested || failedListener != nullptr; });
        if (stopRequested)
            break;
        // The listening socket failed: build it again, at most five times.
        std::shared_ptr<LocalPipeListener> failed = std::move(failedListener);
        failedListener.reset();
        state.unlock();
        // The failed listener is shut down outside stateLock.
        failed->Shutdown();
        failed.reset();
        std::shared_ptr<LocalPipeListener> rebuilt;
        // Failures count across all rebuilds: after two earlier failures, three tries remain here.
        while (!rebuilt && failures < kListenerRebuildLimit) {
            ++failures;
            {
                std::lock_guard<std::mutex> guard(stateLock);
                listener.reset();  // gives the name up before it is taken again
            }
            rebuilt = createListener(&error);
        }
        state.lock();
        // Readers see the new listener through this assignment, and the notify wakes those waiting
        // for the listener to change.
        listener = rebuilt;
        stateChanged.notify_all();
        if (!rebuilt)
            break;  // the pools keep waiting for Stop
    }
    // The final listener is shut down outside the lock, whether the loop ended by Stop or by
    // rebuilding giving up.
    std::shared_ptr<LocalPipeListener> last = listener;
    state.unlock();
    if (last)
        last->Shutdown();
}

// Each reader serves one connection at a time in its instance slot, until stopRequested.
void CPipeIpc::ReaderThread(uint32_t instance)
{
    for (;;) {
        std::shared_ptr<LocalPipeListener> current;
        {
            std::unique_lock<std::mutex> state(stateLock);
            if (stopRequested)
                return;
            current = listener;
            // With no listener, or one already reported as failed, the reader waits for the server
            // to replace it.
            if (!current || current == failedListener) {
                stateChanged.wait_for(state, std::chrono::milliseconds(kIdleWakeMs));
                continue;
            }
        }
        LocalPipeConnection connection;
        uint32_t error = current->Accept(&connection);
        if (error != 0) {
            std::unique_lock<std::mutex> state(stateLock);
            if (stopRequested)
                return;
            if (error == PIPE_ERROR_BUSY) {
                // Out of descriptors or memory for a moment.
                stateChanged.wait_for(state, std::chrono::milliseconds(10));
                continue;
            }
            state.unlock();
            // Any other Accept error reports this listener as failed, and the reader waits until
            // it is replaced or the endpoint stops.
            ReportListenerFailure(current);
            state.lock();
            stateChanged.wait_for(state, std::chrono::milliseconds(kIdleWakeMs),
                                  [&] { return stopRequested || listener != current; });
            continue;
        }
        // The listener reference is dropped before serving, so a replaced listener is not kept
        // alive for the length of a connection.
        current.reset();
        // Connections are counted per uid; root is trusted and not counted.
        const PeerCredentials peer = connection.Peer();
        std::optional<uint32_t> counted;
        if (peer.uid != ROOT_UID)
            counted = peer.uid;
        if (counted && !AdmitConnection(*counted)) {
            WriteLog(LogSite{LOG_WARNING, kPipeSource, L"CPipeIpc::ReaderThread", __LINE__},
                     L"管道连接过多：进程 %u（uid %u）所属用户已有 %u 个连接，新连接已关闭。", peer.pid, peer.uid,
                     kMaxConnectionsPerUid);
            // A refused connection is closed without any header being sent back.
            connection.Close();
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(connectLock);
            // StopLocked sets stopping before it takes connectLock to shut connections down, so a
            // connection is either registered before that pass or abandoned here; its admission
            // count is given back either way.
            if (stopping.load()) {
                if (counted)
                    ReleaseConnection(*counted);
                return;
            }
            // The slot points at this stack object only while HandleConnection runs and is cleared
            // before the object leaves scope.
            connectList[instance] = &connection;
        }
        HandleConnection(instance, connection);
        {
            std::lock_guard<std::mutex> guard(connectLock);
            connectList[instance] = nullptr;
        }
        if (counted)
            ReleaseConnection(*counted);
    }
}

void CPipeIpc::HandleConnection(uint32_t instance, LocalPipeConnection& connection)
{
    // Each connection carries exactly one frame: read, queue, acknowledge, return.
    FrameDeadlineSource source(connection, kConnectionReadTimeoutMs, kFrameDeadlineMs);
    stPipeFrameHeader header;
    CSmartBuffer payload;
    uint32_t error = ReadFrame(source, &header, &payload, nullptr, maxPayload.load());
    // The acknowledgement is built from the header and ReadFrame's error even when reading failed,
    // so a refused sender still learns the result.
    stPipeFrameHeader ack = MakeAcknowledgement(header, error);
    if (error != 0) {
        WriteHeader(connection, ack);
        // A large refused payload is freed at once and free memory is handed back to the system.
        if (payload.GetSize() >= kLargeFrameBytes) {
            payload.Free();
            ReleaseFreeMemory();
        }
        return;
    }
    // The sender's credentials travel in the queued header, and Answer uses their uid to check who
    // owns the endpoint it answers.
    ack.peer = connection.Peer();
    // A whole frame is queued first and then acknowledged: whoever waits for it (a worker,
    // or a requester for its reply) starts while the acknowledgement goes out, and the
    // frame is handled even when its sender no longer reads the acknowledgement.
    auto entry = std::make_unique<stPipeTaskQueue>();
    entry->pipe = instance;
    entry->header = ack;
    entry->receivedTick = GetTickCount();
    entry->payload = std::move(payload);
    if (ack.kind == PIPE_KIND_REPLY) {
        {
            std::lock_guard<std::mutex> guard(replyLock);
            // A reply counts as unclaimed when no SendRequest has registered its sequence as
            // awaited.
            const auto unclaimed = [&](const std::unique_ptr<stPipeTaskQueue>& item) {
                return awaitedSequences.count(item->header.sequence) == 0;
            };
            // When kMaxUnclaimedReplies unclaimed replies are already stored, the oldest unclaimed
            // one is dropped to make room. Awaited replies neither count toward this limit nor get
            // dropped by it.
            if (unclaimed(entry) &&
                static_cast<size_t>(std::count_if(replyList.begin(), replyList.end(), unclaimed)) >=
                    kMaxUnclaimedReplies) {
                OutputDebugStringW(L"Clean work queue : clean one ack wait data.");
                replyList.erase(std::find_if(replyList.begin(), replyList.end(), unclaimed));
            }
            replyList.push_back(std::move(entry));
        }
        replyEvent.notify_all();
    } else {
        {
            std::lock_guard<std::mutex> guard(workLock);
            workQueue.push_back(std::move(entry));
        }
        // One frame needs only one worker.
        workEvent.notify_one();
    }
    WriteHeader(connection, ack);
}

void CPipeIpc::WorkerThread()
{
    for (;;) {
        std::unique_ptr<stPipeTaskQueue> entry;
        {
            std::unique_lock<std::mutex> work(workLock);
            // Stop wins over queued work: frames still in workQueue are returned unhandled, and
            // StopLocked clears the queue.
            workEvent.wait_for(work, std::chrono::milliseconds(kIdleWakeMs),
                               [&] { return stopping.load() || !workQueue.empty(); });
            if (stopping.load())
                return;
            if (workQueue.empty())
                continue;
            entry = std::move(workQueue.front());
            workQueue.pop_front();
        }
        const stPipeFrameHeader& header = entry->header;
        uint32_t size = static_cast<uint32_t>(entry->payload.GetSize());
        // With no callback the reply is left untouched, and Answer still runs.
        if (callback) {
            try {
                callback(&header, size ? entry->payload.GetData() : nullptr, size, &entry->reply, context);
            } catch (...) {
                OutputDebugStringW(L"Pipe message callback threw an exception.");
            }
        }
        Answer(*entry);
        // The size is read before the entry is freed, because memory is handed back only after the
        // payload is gone.
        const bool large = size >= kLargeFrameBytes;
        entry.reset();
        if (large)
            ReleaseFreeMemory();
    }
}

// A received frame's answer goes only to an endpoint made by the frame's sender.
void CPipeIpc::Answer(const stPipeTaskQueue& entry)
{
    const stPipeFrameHeader& header = entry.header;
    const uint8_t* answer = entry.reply.GetData();
    const auto answerSize = static_cast<uint32_t>(entry.reply.GetSize());
    // A sender that does not listen cannot take an answer.
    if (header.senderListens == 0)
        return;
    std::optional<uint32_t> owner;
    // Pinning the owner to the peer's uid makes Transact refuse an endpoint run by another uid
    // with PIPE_ERROR_ACCESS_DENIED.
    if (header.peer)
        owner = header.peer->uid;
    uint32_t result = 0;
    // A request always gets a reply, even an empty one, tagged with its sequence. An answered
    // message gets a new message only when the callback wrote something, and other kinds get
    // nothing.
    if (header.kind == PIPE_KIND_REQUEST)
        result = SendReply(header.senderSession, header.senderObject, header.sequence, answer, answerSize, owner);
    else if (header.kind == PIPE_KIND_ANSWERED_MESSAGE && answerSize != 0)
        result = SendMessage(header.senderSession, header.senderObject, answer, answerSize, owner);
    if (result == PIPE_ERROR_ACCESS_DENIED && header.peer) {
        WriteLog(LogSite{LOG_WARNING, kPipeSource, L"CPipeIpc::Answer", __LINE__},
                 L"应答未发送：端点 SessionID_%u_ObjectID_%u 不属于请求方进程 %u（uid %u）。",
                 static_cast<unsigned>(header.senderSession), static_cast<unsigned>(header.senderObject),
                 header.peer->pid, header.peer->uid);
    }
}

void CPipeIpc::CleanerThread()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(replyLock);
            uint32_t now = GetTickCount();
            for (auto it = replyList.begin(); it != replyList.end();) {
                // Age is an unsigned tick difference: now 5000, received 1000 and replyMaxAgeMs
                // 3000 give 4000 > 3000, so the entry goes. Awaited replies age out the same way.
                if (now - (*it)->receivedTick > replyMaxAgeMs) {
                    OutputDebugStringW(L"Clean work queue : clean one ack wait data.");
                    it = replyList.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::unique_lock<std::mutex> state(stateLock);
        // The predicate returns true only for a Stop, so the thread exits as soon as a Stop comes
        // instead of sleeping out cleanPeriodMs.
        if (stateChanged.wait_for(state, std::chrono::milliseconds(cleanPeriodMs), [&] { return stopRequested; }))
            return;
    }
}

// ---------------------------------------------------------------- client side

uint32_t CPipeIpc::Transact(uint16_t session, uint16_t object, stPipeFrameHeader* header, const void* data,
                            uint32_t size, IBuffer* replyBuffer, uint32_t timeoutMs,
                            std::optional<uint32_t> endpointOwner)
{
    const uint32_t startTick = GetTickCount();
    const AddressBlock address = GetAddress();
    // Both this endpoint's own object id and the target address must be usable before anything is
    // sent.
    if (address.objectId == 0 || LocalPipePath(session, object).empty())
        return PIPE_E_NO_NAME;
    // A size without data is sent as an empty payload.
    if (size != 0 && !data)
        size = 0;

    header->isRequest = 1;
    header->senderSession = address.sessionId;
    header->senderObject = address.objectId;
    header->senderListens = address.listens;
    header->result = 0;
    header->payloadLength = size;

    // With timeoutMs 0 each read and write is still bounded by kAnswerTimeoutMs, while connecting
    // then runs on retries alone.
    const uint32_t ioTimeoutMs = timeoutMs != 0 ? timeoutMs : kAnswerTimeoutMs;
    ConnectAttempts attempts{session, object, timeoutMs, startTick};
    for (;;) {
        LocalPipeConnection connection;
        if (uint32_t error = ConnectForFrame(attempts, connection); error != 0)
            return error;
        if (endpointOwner) {
            // The peer's uid is checked before anything is written, so a frame never reaches an
            // endpoint owned by another uid.
            if (connection.Peer().uid != *endpointOwner)
                return PIPE_ERROR_ACCESS_DENIED;
        }

        connection.SetTimeouts(ioTimeoutMs, ioTimeoutMs);
        // Header and payload in one go, so the reader finds the whole frame at once.
        uint8_t headerBytes[PIPE_FRAME_HEADER_SIZE];
        SerializeFrameHeader(*header, headerBytes);
        size_t written = 0;
        uint32_t writeError = connection.WriteAll(headerBytes, sizeof(headerBytes), data, size, &written);
        // A write error after the whole header went out is not final, because the receiver may
        // have refused the payload and acknowledged it.
        if (writeError != 0 && written < sizeof(headerBytes)) {
            if (writeError != PIPE_ERROR_NOT_CONNECTED)
                return writeError;
            // The endpoint dropped the connection before the frame went out: connect again.
            attempts.lastError = writeError;
            if (!attempts.SpendRetry())
                return writeError;
            // Each retry opens a fresh connection and spends from the same attempt budget.
            continue;
        }

        // A receiver that refuses the payload still acknowledges it: read that first.
        ConnectionSource source(connection);
        stPipeFrameHeader ack;
        CSmartBuffer ackPayload;
        size_t ackHeaderBytes = 0;
        uint32_t error = ReadFrame(source, &ack, &ackPayload, &ackHeaderBytes);
        // The write error stands only when no full acknowledgement header arrived.
        if (writeError != 0 && ackHeaderBytes < PIPE_FRAME_HEADER_SIZE)
            return writeError;
        if (error != 0)
            return error;
        if (replyBuffer && ackPayload.GetSize() != 0)
            replyBuffer->Assign(ackPayload.GetData(), ackPayload.GetSize());
        *header = ack;
        // The caller's header becomes the acknowledgement, and the receiver's result becomes the
        // return value.
        return static_cast<uint32_t>(ack.result);
    }
}

uint32_t CPipeIpc::SendRequest(uint16_t session, uint16_t object, const void* data, uint32_t size,
                               IBuffer* replyBuffer, uint32_t timeoutMs, stPipeFrameHeader* acknowledgement)
{
    // A stopped endpoint starts itself as a one-instance sender with IgnoreMessages so that
    // replies can reach it; during a Stop it refuses instead.
    if (!running.load()) {
        if (stopping.load())
            return PIPE_E_SENDER_NOT_READY;
        uint32_t result = 0;
        {
            LifecycleHold hold(*this, true);
            if (!hold.Held())
                return PIPE_E_SENDER_NOT_READY;
            // The count is set only while the endpoint is still stopped, under the hold, so a
            // concurrent Start's count is not overwritten.
            if (!running.load())
                instanceCount = 1;
        }
        result = Start(IgnoreMessages, this, timeoutMs, 0);
        if (result == PIPE_E_NOT_READY)
            return PIPE_E_SENDER_NOT_READY;
        if (result != 0)
            return result;
    }

    stPipeFrameHeader header;
    header.kind = PIPE_KIND_REQUEST;
    // An atomic counter gives concurrent requests on one endpoint different sequences.
    header.sequence = nextSequence.fetch_add(1);
    const uint32_t sequence = header.sequence;
    // Awaited from before the request goes out, so a reply that comes back at once is not
    // taken for an unclaimed one.
    const bool awaited = timeoutMs != 0;
    if (awaited) {
        std::lock_guard<std::mutex> guard(replyLock);
        awaitedSequences.insert(sequence);
    }
    uint32_t result = Transact(session, object, &header, data, size, replyBuffer, timeoutMs);
    if (acknowledgement)
        *acknowledgement = header;
    if (result == 0)
        result = awaited ? WaitForReply(sequence, replyBuffer, timeoutMs) : PIPE_E_REPLY_TIMEOUT;  // sent, not waited for
    if (awaited) {
        std::lock_guard<std::mutex> guard(replyLock);
        awaitedSequences.erase(awaitedSequences.find(sequence));
    }
    return result;
}

uint32_t CPipeIpc::WaitForReply(uint32_t sequence, IBuffer* replyBuffer, uint32_t timeoutMs)
{
    // The generation read at entry lets a Stop followed by a restart still end this wait, which
    // checking running alone would miss.
    const uint32_t generation = stopGeneration.load();
    const uint32_t startTick = GetTickCount();
    std::unique_ptr<stPipeTaskQueue> entry;
    {
        std::unique_lock<std::mutex> replies(replyLock);
        for (;;) {
            auto found = std::find_if(replyList.begin(), replyList.end(),
                                      [&](const auto& item) { return item->header.sequence == sequence; });
            if (found != replyList.end()) {
                entry = std::move(*found);
                replyList.erase(found);
                break;
            }
            if (stopGeneration.load() != generation || !running.load())
                return PIPE_E_REPLY_WAIT_FAILED;
            uint32_t elapsed = GetTickCount() - startTick;
            if (elapsed >= timeoutMs)
                return PIPE_E_REPLY_TIMEOUT;
            // Waits at most the remaining time. Wake-ups for other replies loop back and scan the
            // list again.
            replyEvent.wait_for(replies, std::chrono::milliseconds(timeoutMs - elapsed));
        }
    }
    // Append keeps any acknowledgement payload that Transact already put in the buffer ahead of
    // the reply.
    if (replyBuffer && entry->payload.GetSize() != 0)
        replyBuffer->Append(entry->payload.GetData(), entry->payload.GetSize());
    return 0;
}

uint32_t CPipeIpc::SendMessage(uint16_t session, uint16_t object, const void* data, uint32_t size,
                               std::optional<uint32_t> endpointOwner)
{
    // PIPE_ALL_SESSIONS sends the frame to every logon session.
    if (session == PIPE_ALL_SESSIONS)
        return Broadcast(object, data, size, endpointOwner);
    stPipeFrameHeader header;
    header.kind = PIPE_KIND_MESSAGE;
    CSmartBuffer scratch;
    // The scratch buffer takes any acknowledgement payload. The fixed kAnswerTimeoutMs gives
    // connecting a deadline instead of retry counting.
    return Transact(session, object, &header, data, size, &scratch, kAnswerTimeoutMs, endpointOwner);
}

uint32_t CPipeIpc::SendReply(uint16_t session, uint16_t object, uint32_t sequence, const void* data, uint32_t size,
                             std::optional<uint32_t> endpointOwner)
{
    if (session == PIPE_ALL_SESSIONS)
        return Broadcast(object, data, size, endpointOwner);
    stPipeFrameHeader header;
    header.kind = PIPE_KIND_REPLY;
    header.sequence = sequence;
    CSmartBuffer scratch;
    return Transact(session, object, &header, data, size, &scratch, kAnswerTimeoutMs, endpointOwner);
}

uint32_t CPipeIpc::Broadcast(uint16_t object, const void* data, uint32_t size, std::optional<uint32_t> endpointOwner)
{
    std::vector<uint16_t> sessions;
    for (uint32_t session : EnumerateLogonSessions()) {
        if (session > PIPE_MAX_SESSION_ID)
            continue;  // cut to 16 bits it would name another session
        const uint16_t id = static_cast<uint16_t>(session);
        // Duplicates are dropped, so each session gets the frame once.
        if (std::find(sessions.begin(), sessions.end(), id) == sessions.end())
            sessions.push_back(id);
    }
    for (uint16_t session : sessions) {
        // Sessions with nothing listening at that object are skipped without a connection attempt.
        if (!PipeExists(session, object))
            continue;
        stPipeFrameHeader header;
        header.kind = PIPE_KIND_BROADCAST;
        CSmartBuffer scratch;
        // With timeoutMs 0, connecting is bounded by the retry count. Each target's result is
        // ignored, so Broadcast returns 0 whatever happens.
        Transact(session, object, &header, data, size, &scratch, 0, endpointOwner);
    }
    return 0;
}

// Request/reply round trips between two pipe endpoints, beside the floor that the same
// machine sets in the same run: two bare Unix-socket round trips (connect, write 28
// bytes, read 28 bytes, close), since a request and its reply each take one connection.

#include "platform/Session.h"
#include "foundation/SmartBuffer.h"
#include "ipc/PipeIpc.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Filled in main before any benchmark runs; it is the same folder exported as IVYCLIENTHOST_ROOT.
std::string g_socketFolder;

// A server that answers each connection's 28 bytes with 28 bytes and closes it.
class BareEchoServer {
public:
    // Any leftover socket file is unlinked so bind can succeed; a failed bind or listen aborts,
    // and the serving thread starts only after listen succeeded.
    explicit BareEchoServer(const std::string& path) : path(path)
    {
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copying at most size-1 bytes keeps the final zero of the zero-initialised address; a
        // longer path is cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        unlink(path.c_str());
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listenFd, 16) != 0)
            std::abort();
        thread = std::thread([this] { Serve(); });
    }
    // stop is set before shutdown wakes the blocked accept, so the loop sees it and exits; the
    // join comes before close so the thread never uses a closed descriptor.
    ~BareEchoServer()
    {
        stop = true;
        shutdown(listenFd, SHUT_RDWR);
        thread.join();
        close(listenFd);
        unlink(path.c_str());
    }

private:
    void Serve()
    {
        while (!stop) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // Failed accepts, including the one after shutdown, just re-test stop.
            if (fd < 0)
                continue;
            char buffer[28];
            size_t got = 0;
            // Reads until all 28 bytes or end of stream; a short connection gets no reply and is
            // closed, while a failed echo write aborts.
            while (got < sizeof(buffer)) {
                ssize_t n = read(fd, buffer + got, sizeof(buffer) - got);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got == sizeof(buffer) && write(fd, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer)))
                std::abort();
            close(fd);
        }
    }

    std::string path;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Opens a fresh connection per trip, as the pipe endpoints do; any failure aborts the whole run
// instead of skewing the timing.
void BareRoundTrip(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        std::abort();
    char buffer[28] = {2, 0, 0, 0, 1};
    if (write(fd, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer)))
        std::abort();
    size_t got = 0;
    while (got < sizeof(buffer)) {
        ssize_t n = read(fd, buffer + got, sizeof(buffer) - got);
        if (n <= 0)
            std::abort();
        got += static_cast<size_t>(n);
    }
    close(fd);
}

void BM_FloorTwoBareUnixSocketRoundTrips(benchmark::State& state)
{
    BareEchoServer server(g_socketFolder + "/bare");
    for (auto _ : state) {
        BareRoundTrip(g_socketFolder + "/bare");
        BareRoundTrip(g_socketFolder + "/bare");
    }
    // kIsRate divides iterations by elapsed time; one iteration is two bare trips, so the rate
    // compares with one SendRequest per iteration.
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
// Real time is used because the echo work happens on the server thread, not on the timing thread.
BENCHMARK(BM_FloorTwoBareUnixSocketRoundTrips)->UseRealTime()->MinTime(2.0);

// Handler for both endpoints: copies the payload into the reply unchanged and reports 0.
int Echo(const stPipeFrameHeader*, const uint8_t* payload, uint32_t size, IBuffer* reply, void*)
{
    reply->Append(payload, size);
    return 0;
}

void BM_SendRequestRoundTrip(benchmark::State& state)
{
    CPipeIpc server;
    // The requester addresses the server by this id in SendRequest.
    server.SetObjectId(10086);
    CPipeIpc requester;
    requester.SetObjectId(20000);
    if (server.Start(Echo, nullptr, 4000, 1) != 0 || requester.Start(Echo, nullptr, 4000, 1) != 0) {
        state.SkipWithError("endpoints did not start");
        return;
    }
    // A command header (code, result, body length) and a small body.
    const uint8_t message[16] = {81, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'p', 'i', 'n', 'g'};
    for (auto _ : state) {
        CSmartBuffer reply;
        // Echo returns the payload unchanged, so a reply of any size other than 16 counts as a
        // failure; either failure ends the benchmark with an error.
        if (requester.SendRequest(0, 10086, message, sizeof(message), &reply, 10000) != 0 ||
            reply.GetSize() != sizeof(message)) {
            state.SkipWithError("request failed");
            return;
        }
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendRequestRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("ivy-ipc-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    // Set before any endpoint or bare socket exists so all of them live under the temporary root;
    // the session variable is removed so the shell's value is not inherited.
    setenv("IVYCLIENTHOST_ROOT", root.c_str(), 1);
    unsetenv(kAssignedSessionVariable);
    g_socketFolder = root.string();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removed only after Shutdown, once every benchmark and its sockets are gone.
    std::filesystem::remove_all(root);
    return 0;
}

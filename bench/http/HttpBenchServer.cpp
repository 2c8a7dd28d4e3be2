// A web server for load tests: CHttpServer on 127.0.0.1 with the real request path (caller
// lookup included) and a callback that answers a fixed 19-byte body.
//   http_bench_server [--tls]     prints "PORT <n>" and serves until killed
//   http_bench_server --identity  prints a fresh key and certificate (PEM) and exits
//   http_bench_server --road      the whole web road instead: the module's request callback
//                                 with every check, and the client component beside the
//                                 program answering the commands

#include "http/HttpServer.h"
#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/WebCommand.h"
#include "http/TlsBundle.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "platform/Time.h"

#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint32_t> lastCaller{0};

int AnswerCallback(void*, uint32_t callerPid, HttpRequest, const uint8_t*, uint32_t, CSmartBuffer* response)
{
    lastCaller.store(callerPid, std::memory_order_relaxed);
    static const char body[] = "Oak Test HttpServer";
    response->Append(body, sizeof(body) - 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--identity") == 0) {
        std::optional<TlsIdentity> identity = MakeTlsIdentity();
        if (!identity)
            return 1;
        std::fputs(SerializeTlsIdentity(*identity).c_str(), stdout);
        return 0;
    }
    const bool road = argc == 2 && std::strcmp(argv[1], "--road") == 0;
    std::unique_ptr<CIVYModuleBase> module;
    CHttpServer server;
    server.port = 0;
    server.callback = AnswerCallback;
    server.useTls = argc == 2 && std::strcmp(argv[1], "--tls") == 0 ? 1 : 0;
    std::optional<TlsIdentity> identity = server.useTls != 0 ? MakeTlsIdentity() : std::nullopt;
    if (identity && !UseTlsIdentity(server, *identity))
        return 1;
    if (road) {
        module = std::make_unique<CIVYModuleBase>();
        module->InitIVYClient();
        if (g_IVYClientObj == nullptr)
            return 1;
        server.callback = &HttpRequestCallBackProc;
        server.userData = &module->m_httpContext;
    }
    server.Start();
    uint16_t port = server.GetPort();
    if (port == 0xFFFF)
        return 1;
    std::printf("PORT %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    for (;;)
        Sleep(3600 * 1000);
}

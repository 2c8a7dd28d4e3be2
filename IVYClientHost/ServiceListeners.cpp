/*
 * Obtains the service's two listening sockets. Sockets passed in by socket activation are tried
 * first, picked by name or else by port. Otherwise it binds both loopback ports itself, retrying
 * once a second for the time ServiceBindWaitSeconds gives. AcquireServiceListeners always leaves
 * `out` holding either both sockets or neither.
 */
#include "IVYClientHost/ServiceListeners.h"

#include "IVYClientHost/IVYModuleBase.h"
#include "foundation/DebugLog.h"
#include "platform/Event.h"
#include "platform/HostFiles.h"
#include "platform/Time.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBacklog = 128;
constexpr uint32_t kRetryMs = 1000;
const wchar_t* const kSource = L"ServiceListeners";

// The socket named `name` when exactly one carries that name, else the one on `port`.
ScopedFd TakeActivated(std::vector<ActivatedSocket>& activated, const char* name, uint16_t port)
{
    ActivatedSocket* named = nullptr;
    int sameName = 0;
    for (ActivatedSocket& socket : activated) {
        if (socket.fd && socket.name == name) {
            named = &socket;
            ++sameName;
        }
    }
    // Moving the fd out leaves that entry empty, so the later https lookup cannot pick the socket
    // already taken for http. If two sockets share a name, the name is ambiguous and the port
    // decides.
    if (sameName == 1)
        return std::move(named->fd);
    for (ActivatedSocket& socket : activated) {
        if (socket.fd && socket.port == port)
            return std::move(socket.fd);
    }
    return ScopedFd();
}

}  // namespace

uint32_t ServiceBindWaitSeconds()
{
    const std::optional<std::string> text = GetEnvironmentValue(SERVICE_BIND_WAIT_VARIABLE);
    if (!text || text->empty())
        return SERVICE_BIND_WAIT_SECONDS;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text->c_str(), &end, 10);
    // Trailing text, 0, or anything above 3600 falls back to the default. For example, "90" gives
    // 90, while "90s" or "0" gives SERVICE_BIND_WAIT_SECONDS.
    if (*end != '\0' || value < 1 || value > 3600)
        return SERVICE_BIND_WAIT_SECONDS;
    return static_cast<uint32_t>(value);
}

bool AcquireServiceListeners(std::vector<ActivatedSocket>& activated, ServiceListeners& out, Event& stop,
                             uint32_t waitSeconds)
{
    if (!activated.empty()) {
        out.http = TakeActivated(activated, "http", IVY_SERVICE_HTTP_PORT);
        out.https = TakeActivated(activated, "https", IVY_SERVICE_HTTPS_PORT);
        activated.clear();  // sockets of no use to us are closed
        if (out.http && out.https) {
            WriteLog(LogSite{LOG_INFO, kSource, L"AcquireServiceListeners", __LINE__}, L"使用systemd传来的监听套接字");
            return true;
        }
        WriteLog(LogSite{LOG_WARNING, kSource, L"AcquireServiceListeners", __LINE__},
                 L"systemd传来的套接字中缺少http或https，改为自行绑定端口");
        // A partial set is dropped, so both ports are bound fresh by the loop below.
        out = ServiceListeners();
    }

    const uint32_t start = GetTickCount();
    bool logged = false;
    for (;;) {
        int httpError = 0;
        int httpsError = 0;
        // Only a port still missing is tried again; a socket bound on an earlier pass is kept.
        if (!out.http)
            out.http = ListenTcpIPv4("127.0.0.1", IVY_SERVICE_HTTP_PORT, kBacklog, &httpError);
        if (!out.https)
            out.https = ListenTcpIPv4("127.0.0.1", IVY_SERVICE_HTTPS_PORT, kBacklog, &httpsError);
        if (out.http && out.https) {
            if (logged)
                WriteLog(LogSite{LOG_INFO, kSource, L"AcquireServiceListeners", __LINE__}, L"端口已绑定");
            return true;
        }
        if (!logged) {
            // Only the first failed pass is logged. The port named is http's, unless http is
            // already bound.
            const int error = httpError != 0 ? httpError : httpsError;
            WriteLog(LogSite{LOG_WARNING, kSource, L"AcquireServiceListeners", __LINE__},
                     L"端口 %u 被占用或无法绑定（%s），每秒重试，最多 %u 秒",
                     static_cast<unsigned>(out.http ? IVY_SERVICE_HTTPS_PORT : IVY_SERVICE_HTTP_PORT),
                     std::strerror(error), waitSeconds);
            logged = true;
        }
        // Tick counts are compared by unsigned subtraction, so a counter wrap does no harm. With
        // waitSeconds 60 the loop gives up after about sixty one-second waits, or at once when
        // stop is signalled.
        if (GetTickCount() - start >= waitSeconds * 1000u || stop.Wait(kRetryMs) == WAIT_OBJECT_0)
            break;
    }
    // Closes any single socket bound on its own, so the caller never keeps just one port.
    out = ServiceListeners();
    WriteLog(LogSite{LOG_ERROR, kSource, L"AcquireServiceListeners", __LINE__}, L"无法取得端口 %u 和 %u，服务退出",
             static_cast<unsigned>(IVY_SERVICE_HTTP_PORT), static_cast<unsigned>(IVY_SERVICE_HTTPS_PORT));
    return false;
}

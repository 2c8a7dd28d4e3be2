/*
 * Brings one module up and down in either run mode. The constructor only builds the owned parts
 * and the two callback contexts, which point back at this module and tell the shared web callback
 * which URL list to use. Init starts the pipe endpoint with retries and takes the HTTPS identity.
 * In service mode it gives that identity to the daemon and claims the fixed ports; it then starts
 * both web servers, and in user mode it reports their ports to the service over the pipe.
 * RequestStop and Init's retry waits share m_stopEvent.
 */
#include "IVYClientHost/IVYModuleBase.h"

#include "http/HttpServer.h"
#include "policy/PolicyContainer.h"
#include "IVYClientHost/BrowserTrust.h"
#include "IVYClientHost/DaemonCurrentProcess.h"
#include "IVYClientHost/HostConfig.h"
#include "IVYClientHost/ServiceListeners.h"
#include "IVYClientHost/TlsSetup.h"
#include "IVYClientHost/IpcCommand.h"
#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/PolicyCommands.h"
#include "IVYClientHost/WebCommand.h"
#include "component/ComponentLoader.h"
#include "foundation/DebugLog.h"
#include "foundation/SmartBuffer.h"
#include "ipc/PipeIpc.h"
#include "platform/Com.h"
#include "platform/Event.h"
#include "platform/HostFiles.h"
#include "platform/Session.h"
#include "platform/Thread.h"

#include <cwchar>
#include <vector>

namespace {

// Init makes one Start call and then up to kPipeStartRetries more, each after a kPipeRetryDelayMs
// wait, so at most 11 attempts.
constexpr uint32_t kPipeStartTimeoutMs = 10000;
constexpr int kPipeStartRetries = 10;
constexpr uint32_t kPipeRetryDelayMs = 1000;
// How long ReportUrl waits for the service's answer to each URL report.
constexpr uint32_t kUrlReportTimeoutMs = 10000;
// Period between the auth-process watch thread's passes.
constexpr uint32_t kAuthProcessWatchPeriodMs = 1000;
// Replies to the module's requests that nobody claims go after this long.
constexpr uint32_t kUnclaimedReplyAgeMs = 30000;
// How often the pipe endpoint sweeps its unclaimed replies.
constexpr uint32_t kReplyCleanPeriodMs = 5000;

}  // namespace

// Only builds the parts; m_authProcesses is given IsProcessAlive to judge the processes it
// remembers.
CIVYModuleBase::CIVYModuleBase()
    : m_daemon(std::make_unique<CDaemonCurrentProcess>()),
      m_pipeIpc(std::make_unique<CPipeIpc>(kUnclaimedReplyAgeMs, kReplyCleanPeriodMs)),
      m_httpServer(std::make_unique<CHttpServer>()),
      m_httpsServer(std::make_unique<CHttpServer>()),
      m_pPolicyContainer(&GetPolicyContainer()),
      m_authProcesses(&IsProcessAlive),
      m_stopEvent(std::make_unique<Event>(true, false))
{
    // Service mode unless the caller sets m_bUserProcess before Init, which reads it throughout.
    m_bUserProcess = 0;
    // Only the second server speaks TLS; m_httpServer stays plain HTTP.
    m_httpsServer->useTls = 1;
    // Paired with the CoUninitialize in the destructor.
    CoInitialize(nullptr);
    // The contexts hold `this`, so the servers' userData stays valid only as long as this object;
    // copying is deleted, which also leaves no implicit move.
    m_httpContext = stHttpContext{this, 0};
    m_httpsContext = stHttpContext{this, 1};
}

CIVYModuleBase::~CIVYModuleBase()
{
    // Every thread that can reach the tables, lists or lock stops before they go.
    StopAuthProcessWatch();
    m_httpsServer->Stop();
    m_httpServer->Stop();
    m_pipeIpc->Stop();
    m_daemon->Stop();
    // Balances the constructor's CoInitialize, after every part that might use COM has stopped.
    CoUninitialize();
}

void CIVYModuleBase::InitIVYClient()
{
    IIVYClient* client = nullptr;
    HRESULT hr = CreateIVYClient(&client);
    // Stored before the result is checked, so on failure it holds whatever CreateIVYClient left in
    // it, null if it wrote nothing.
    g_IVYClientObj = client;
    if (hr != S_OK) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYModuleBase::InitIVYClient", 336},
                 L"g_IVYClientObj 失败! error code is 0x%08X", static_cast<unsigned>(hr));
    }
}

int32_t CIVYModuleBase::Init()
{
    WriteLog(LogSite{LOG_INFO, L"IVYClientHost", L"CIVYModuleBase::Init", 249}, L"开始运行");

    // Object id and payload limit are set before Start; the limit is one header plus the largest
    // envelope that message 86 accepts.
    m_pipeIpc->SetObjectId(static_cast<uint16_t>(IVY_PIPE_OBJECT_ID));
    m_pipeIpc->SetMaxPayload(IPC_COMMAND_HEADER_SIZE + IPC_MAX_ENVELOPE_SIZE);
    // Routed messages reach RouteMessageCallBackProc with this module as their context.
    uint32_t result = m_pipeIpc->Start(&CIVYModuleBase::RouteMessageCallBackProc, this, kPipeStartTimeoutMs, 1);
    int retries = kPipeStartRetries;
    // If every attempt fails and no stop comes, Start runs 11 times and Init carries on whatever
    // the last result was.
    while (result != 0 && retries > 0) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYModuleBase::Init", 262}, L"创建PipeInterface失败，错误码：%d。",
                 static_cast<int>(result));
        --retries;
        // A RequestStop wakes this wait at once and ends the retries.
        if (m_stopEvent->Wait(kPipeRetryDelayMs) == WAIT_OBJECT_0)
            break;  // the process is stopping: no more attempts
        result = m_pipeIpc->Start(&CIVYModuleBase::RouteMessageCallBackProc, this, kPipeStartTimeoutMs, 1);
    }

    // The HTTPS identity comes before the daemon, which hands it to the copies it launches.
    AcquiredTlsIdentity tls = AcquireTlsIdentity(m_bUserProcess != 0);
    m_tlsIdentity = std::move(tls.identity);
    // A failure to load the identity into the HTTPS server is only logged; that server is still
    // started below.
    if (m_tlsIdentity && !UseTlsIdentity(*m_httpsServer, *m_tlsIdentity)) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYModuleBase::Init", __LINE__}, L"TLS证书打包失败，HTTPS不可用");
    }

    ServiceListeners listeners;
    if (m_bUserProcess == 0) {
        m_httpServer->port = IVY_SERVICE_HTTP_PORT;
        m_httpsServer->port = IVY_SERVICE_HTTPS_PORT;
        if (m_tlsIdentity)
            m_daemon->SetUserCopyInput(SerializeTlsIdentity(*m_tlsIdentity));
        // Stale user copies are ended before the daemon starts launching new ones.
        KillAllDaemonProcess();
        if (!m_daemon->Start()) {
            WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYModuleBase::Init", 277}, L"启动监听代理程序守护线程失败!");
        }
        // Without both fixed ports the service does not run on: it stops launching copies
        // and ends, and its manager starts it again.
        if (!AcquireServiceListeners(m_activatedSockets, listeners, *m_stopEvent, ServiceBindWaitSeconds())) {
            // The daemon is already running at this point, so it is stopped before the early
            // return; neither web server has been started.
            m_daemon->Stop();
            return IVY_ERROR_PORTS_UNAVAILABLE;
        }
    } else {
        // Port 0 lets the system pick; ReportUrl reads the real port back after Start.
        m_httpServer->port = 0;
        m_httpsServer->port = 0;
    }

    // Both servers share one callback; the context tells it which one called.
    m_httpServer->callback = &HttpRequestCallBackProc;
    m_httpServer->userData = &m_httpContext;
    m_httpServer->originAllowed = &IsWebOriginAllowed;
    // In service mode, sockets taken from the activation set are handed over; otherwise the server
    // binds its own port.
    if (listeners.http)
        m_httpServer->Start(std::move(listeners.http));
    else
        m_httpServer->Start();
    m_httpsServer->callback = &HttpRequestCallBackProc;
    m_httpsServer->userData = &m_httpsContext;
    m_httpsServer->originAllowed = &IsWebOriginAllowed;
    if (listeners.https)
        m_httpsServer->Start(std::move(listeners.https));
    else
        m_httpsServer->Start();

    if (m_bUserProcess != 0) {
        // Each server's URL goes to the service, which stores it per session through
        // ReportSessionUrl.
        ReportUrl(IPC_CMD_REPORT_HTTP_URL, L"http://127.0.0.1:%d/", *m_httpServer);
        ReportUrl(IPC_CMD_REPORT_HTTPS_URL, L"https://127.0.0.1:%d/", *m_httpsServer);
        // A key made for this process alone is never handed to the browsers.
        if (m_tlsIdentity && tls.source != TlsIdentitySource::Memory &&
            LoadHostConfig().trustBrowsers)
            TrustCertificateInBrowsers(GetHomeFolder(), m_tlsIdentity->certificatePem);
    }
    return 0;
}

void CIVYModuleBase::ReportUrl(uint32_t code, const wchar_t* format, CHttpServer& server)
{
    // Read after Start, so a port of 0 has already become the real one.
    int port = server.GetPort();
    wchar_t url[64] = {};
    // At most 64 units, terminator included; a loopback URL with a five-digit port fits well
    // within that.
    std::swprintf(url, sizeof url / sizeof url[0], format, port);

    uint32_t sessionId = 0;
    // The session id stays 0 when the lookup fails.
    ProcessIdToSessionId(GetCurrentProcessId(), &sessionId);
    // The URL goes with its terminating zero.
    const std::vector<uint8_t> message =
        EncodeIpcMessage(code, EncodeSessionUrlReport(SessionUrlReport{sessionId, std::wstring(url) + L'\0'}));

    CSmartBuffer reply;
    // Sent to the service's pipe object; the reply and the return value are not looked at.
    m_pipeIpc->SendRequest(0, static_cast<uint16_t>(IVY_PIPE_OBJECT_ID), message.data(),
                           static_cast<uint32_t>(message.size()), &reply, kUrlReportTimeoutMs);
}

void CIVYModuleBase::RequestStop()
{
    m_stopEvent->Set();
}

void CIVYModuleBase::StartAuthProcessWatch()
{
    // Runs on its own thread over the store in use now, so UsePolicyStore must come first.
    m_authProcesses.StartWatch(*m_pPolicyContainer, kAuthProcessWatchPeriodMs);
}

void CIVYModuleBase::StopAuthProcessWatch()
{
    m_authProcesses.StopWatch();
}

void CIVYModuleBase::SpyAuthProcessPass()
{
    // One pass on the calling thread.
    m_authProcesses.WatchPass(*m_pPolicyContainer);
}

bool CIVYModuleBase::ReportSessionUrl(bool https, uint32_t sessionId, const std::wstring& url)
{
    // Only picks the list; SetSessionUrl does the locking and the full check.
    return SetSessionUrl(sessionId, url, https ? m_listHttpsUrl : m_listHttpUrl);
}

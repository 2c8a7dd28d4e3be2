#pragma once
// The module base: one per process. Owns the pipe endpoint, the two loopback web servers
// with their callback contexts, the session URL lists, the auth-process table and the
// session daemon, in both run modes.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "IVYClientHost/AuthProcessTable.h"
#include "IVYClientHost/SessionUrlList.h"
#include "foundation/Locks.h"
#include "http/TlsBundle.h"
#include "platform/SocketActivation.h"

class CDaemonCurrentProcess;
class CHttpServer;
class IBuffer;
struct stPipeFrameHeader;
class CPipeIpc;
class Event;
class CIVYModuleBase;
class CPolicyContainer;

// The user data each web server hands to HttpRequestCallBackProc.
struct stHttpContext {
    CIVYModuleBase* pModule;
    int32_t bHttps;  // 1: the HTTPS server (m_listHttpsUrl), 0: plain HTTP (m_listHttpUrl)
};

inline constexpr uint32_t IVY_PIPE_OBJECT_ID = 10086;
inline constexpr uint16_t IVY_SERVICE_HTTP_PORT = 10086;
inline constexpr uint16_t IVY_SERVICE_HTTPS_PORT = 10087;

class CIVYModuleBase {
public:
    // COM is initialised on the constructing thread; nothing is started.
    CIVYModuleBase();
    // Stops the auth-process watch, the web servers, the pipe endpoint and the daemon
    // (in that order) before any table or lock goes away.
    ~CIVYModuleBase();
    CIVYModuleBase(const CIVYModuleBase&) = delete;
    CIVYModuleBase& operator=(const CIVYModuleBase&) = delete;

    // Creates the client automation object into g_IVYClientObj; a failure is logged only.
    void InitIVYClient();
    // Brings the module up in the current mode: pipe endpoint, HTTPS identity, (service) the
    // fixed ports, stale user copies and the daemon, both web servers, (user mode) the URL
    // reports and the browsers' trust. 0, or IVY_ERROR_PORTS_UNAVAILABLE when the service
    // could not get its fixed ports (nothing else is started then).
    int32_t Init();

    // Starts the auth-process watch thread once; it runs until the module stops it.
    void StartAuthProcessWatch();
    // Signals the watch thread and joins it; nothing when it is not running. Idempotent.
    void StopAuthProcessWatch();
    // Cuts the retry waits of a running Init short (the process is stopping). Thread-safe.
    void RequestStop();

    // The policy store: the process-wide one (GetPolicyContainer) unless a test hands in
    // another before anything runs.
    CPolicyContainer& PolicyStore() { return *m_pPolicyContainer; }
    void UsePolicyStore(CPolicyContainer& store) { m_pPolicyContainer = &store; }
    CAuthProcessTable& AuthProcesses() { return m_authProcesses; }

    // The URL each session's user copy reported for its HTTP and HTTPS server. Readers hold
    // the lists' named mutex (SESSION_URL_LIST_MUTEX_NAME) while they read.
    const SessionUrlList& SessionUrls(bool https) const { return https ? m_listHttpsUrl : m_listHttpUrl; }
    // Stores or replaces one session's URL in one list, under the lists' named mutex.
    // False when the list is full.
    bool ReportSessionUrl(bool https, uint32_t sessionId, const std::wstring& url);

    // Fields in declaration order; see the class comment for what each one is.
    int32_t m_bUserProcess = 0;
    std::unique_ptr<CDaemonCurrentProcess> m_daemon;
    std::unique_ptr<CPipeIpc> m_pipeIpc;
    stHttpContext m_httpContext{nullptr, 0};
    std::unique_ptr<CHttpServer> m_httpServer;
    stHttpContext m_httpsContext{nullptr, 1};
    std::unique_ptr<CHttpServer> m_httpsServer;
    // Service mode: the listening sockets systemd passed (taken by Init for the fixed ports).
    std::vector<ActivatedSocket> m_activatedSockets;
    // This process's HTTPS identity, set by Init (TlsSetup.h says where it comes from).
    std::optional<TlsIdentity> m_tlsIdentity;

    // The pipe endpoint's callback (context: the module): the router of IPC commands.
    static int RouteMessageCallBackProc(const stPipeFrameHeader* header, const uint8_t* data, uint32_t length,
                                        IBuffer* reply, void* context);

    // One pass of the auth-process watch over the policy store.
    void SpyAuthProcessPass();

    // The policy commands' helpers (PolicyCommands.cpp).
    // Remembers `processId` for `gateway` in the auth-process table.
    void AddAuthProcess(const std::wstring& gateway, uint32_t processId);
    // Loads the envelope of message 86 and merges its policy, owned by `ownerUid`, into the
    // store. 0 or the error code (`error` says why).
    uint32_t ParsePolicy(const uint8_t* body, uint32_t length, std::wstring& error, uint32_t ownerUid = 0);
    // The token of `gateway` for `requesterUid`, from its own policy or else from the last
    // balance group (in key order) that lists it online; only policies of that account (of
    // any, for root) count. 0 when a policy gave the token, -1 otherwise.
    int32_t ParseTokenGw(const std::wstring& gateway, std::wstring& token, uint32_t requesterUid = 0);

private:
    // Sends the URL of one web server to the service's pipe object (message 81 or 83).
    void ReportUrl(uint32_t code, const wchar_t* format, CHttpServer& server);

    CPolicyContainer* m_pPolicyContainer = nullptr;
    CAuthProcessTable m_authProcesses;
    SessionUrlList m_listHttpUrl;
    SessionUrlList m_listHttpsUrl;
    std::unique_ptr<Event> m_stopEvent;  // set by RequestStop
};

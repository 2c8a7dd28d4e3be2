#pragma once
// What the local web servers do with a request body: "QueryService" answers the URL of the
// caller's session copy; "name:{json}" runs one of the web commands against the client
// automation object (g_IVYClientObj) and answers {"value": ...}.
//
// Every function here is safe to call from several web workers at once; none of them
// throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/HttpRequest.h"
#include "IVYClientHost/SessionUrlList.h"
#include "platform/Com.h"

class CSmartBuffer;

// Which commands a page may run without being allowed: versions, language, last error and
// the call queue are open; everything else is guarded.
enum class CommandAccess { Open, Guarded };

// A text parameter longer than this is refused.
inline constexpr size_t MAX_TEXT_PARAMETER_BYTES = 1024 * 1024;

// Who may run what; asked before the component is called for a request.
class IWebCommandGate {
public:
    virtual ~IWebCommandGate() = default;
    // False: the caller may not use this process's component at all.
    virtual bool CallerAllowed() = 0;
    // False: "QueryService" is answered with nothing.
    virtual bool QueryServiceAllowed() = 0;
    // Whether the guarded command `name` (lower case) may run for this request.
    virtual bool GuardedCommandAllowed(const std::string& name) = 0;
};

// The session id of a process; false when it cannot be told.
using SessionIdLookup = bool (*)(uint32_t pid, uint32_t* sessionId);

// The request callback both web servers are given; userData is the server's stHttpContext,
// whose bHttps picks the module's HTTPS or HTTP URL list. Always 0.
int HttpRequestCallBackProc(void* userData, uint32_t callerPid, HttpRequest request, const uint8_t* body,
                            uint32_t bodyLength, CSmartBuffer* response);

// The private-network preflight check both web servers are given: whether the page origin
// is allowed (configuration, loopback, or approved by the user earlier).
bool IsWebOriginAllowed(void* userData, const std::string& origin);

// The body handling of HttpRequestCallBackProc with the URL list already chosen. A null or
// empty body, or a body without a colon, appends nothing. "QueryService" looks the caller's
// session up with `sessionOf` (a failed lookup counts as session 0) and appends the first
// URL of that session from `urls`, read under the named mutex SESSION_URL_LIST_MUTEX_NAME.
// With a gate, a refused request is answered as if it could not be carried out (nothing for
// "QueryService", a command's default value) and nothing is called.
void HandleWebCommand(const SessionUrlList& urls, uint32_t callerPid, const uint8_t* body, uint32_t bodyLength,
                      CSmartBuffer* response, SessionIdLookup sessionOf, IWebCommandGate* gate = nullptr);

// One command as the web servers receive it: the name (any letter case; one holding a NUL
// byte names no command) and the parameter text (JSON; read up to its first NUL byte). A
// caller or command the gate refuses, or a text longer than MAX_TEXT_PARAMETER_BYTES,
// answers the command's default value without any component call (logged). Without a gate
// everything runs. Otherwise as InvokeIVYClient.
HRESULT InvokeWebCommand(uint32_t callerPid, std::string_view command, std::string_view parameters,
                         CSmartBuffer* response, IWebCommandGate* gate);

// Runs one command: `command` is the name (any letter case), `parameters` the NUL-terminated
// JSON text after the colon (may be null). Appends the answer to `response`: the styled
// JSON object {"value": ...}, or "null" and a line feed for an unknown command or a
// parameter that cannot be converted. Without a client object every command answers its
// default value. Returns the HRESULT of the last interface call (0 when none was made).
HRESULT InvokeIVYClient(uint32_t callerPid, const char* command, const char* parameters, uint32_t parametersLength,
                        CSmartBuffer* response);

// The top-level window of the caller, for the component's dialogs. There is no window
// system to ask, so there is never one: always 0.
OLE_HANDLE FindCallerWindow(uint32_t callerPid);

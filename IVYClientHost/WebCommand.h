#pragma once
// What the local web servers do with a request body: "QueryService" answers the URL of the
// caller's session copy; "name:{json}" runs one of the web commands against the client
// automation object (g_IVYClientObj) and answers {"value": ...}.
//
// Every function here is safe to call from several web workers at once; none of them
// throws.

#include <cstdint>

#include "http/HttpRequest.h"
#include "IVYClientHost/SessionUrlList.h"
#include "platform/Com.h"

class CSmartBuffer;

// The session id of a process; false when it cannot be told.
using SessionIdLookup = bool (*)(uint32_t pid, uint32_t* sessionId);

// The request callback both web servers are given; userData is the server's stHttpContext,
// whose bHttps picks the module's HTTPS or HTTP URL list. Always 0.
int HttpRequestCallBackProc(void* userData, uint32_t callerPid, HttpRequest request, const uint8_t* body,
                            uint32_t bodyLength, CSmartBuffer* response);

// The body handling of HttpRequestCallBackProc with the URL list already chosen. A null or
// empty body, or a body without a colon, appends nothing. "QueryService" looks the caller's
// session up with `sessionOf` (a failed lookup counts as session 0) and appends the first
// URL of that session from `urls`, read under the named mutex SESSION_URL_LIST_MUTEX_NAME.
void HandleWebCommand(const SessionUrlList& urls, uint32_t callerPid, const uint8_t* body, uint32_t bodyLength,
                      CSmartBuffer* response, SessionIdLookup sessionOf);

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

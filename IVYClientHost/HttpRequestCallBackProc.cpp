// The request callback of both web servers: picks the module's URL list for the server and
// hands the body to the web command handler.

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/WebCommand.h"
#include "platform/Session.h"

int HttpRequestCallBackProc(void* userData, uint32_t callerPid, HttpRequest request, const uint8_t* body,
                            uint32_t bodyLength, CSmartBuffer* response)
{
    (void)request;  // the head is not used
    auto* context = static_cast<stHttpContext*>(userData);
    if (!context || !context->pModule || !body || bodyLength == 0)
        return 0;
    const SessionUrlList& urls = context->pModule->SessionUrls(context->bHttps != 0);
    HandleWebCommand(urls, callerPid, body, bodyLength, response, &ProcessIdToSessionId);
    return 0;
}

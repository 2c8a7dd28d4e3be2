// The request callback of both web servers: picks the module's URL list for the server,
// judges the caller and the page, and hands the body to the web command handler.

#include "IVYClientHost/IVYModuleBase.h"
#include "IVYClientHost/WebAccess.h"
#include "IVYClientHost/WebCommand.h"
#include "http/HttpServerStream.h"
#include "platform/Session.h"

#include <atomic>

int HttpRequestCallBackProc(void* userData, uint32_t callerPid, HttpRequest request, const uint8_t* body,
                            uint32_t bodyLength, CSmartBuffer* response)
{
    auto* context = static_cast<stHttpContext*>(userData);
    if (!context || !context->pModule || !body || bodyLength == 0)
        return 0;
    std::optional<std::string> origin;
    if (std::optional<std::string_view> header = HeaderValue(request.head, "origin"))
        origin = std::string(*header);
    CRequestGate gate(ProcessWebAccess(), request.callerUid, std::move(origin), std::atomic_ref<int32_t>(context->pModule->m_bUserProcess).load() == 0);
    const SessionUrlList& urls = context->pModule->SessionUrls(context->bHttps != 0);
    HandleWebCommand(urls, callerPid, body, bodyLength, response, &ProcessIdToSessionId, &gate);
    return 0;
}

bool IsWebOriginAllowed(void*, const std::string& origin)
{
    return ProcessWebAccess().OriginAllowed(origin);
}

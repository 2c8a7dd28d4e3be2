/*
 * Creates the component through CoCreateInstance. Whatever the HRESULT, any load-error text that
 * CoCreateInstanceLoadError reports is logged.
 */
#include "component/ComponentLoader.h"

#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"

HRESULT CreateIVYClient(IIVYClient** client)
{
    if (!client)
        return E_POINTER;
    const HRESULT hr =
        CoCreateInstance(CLSID_IVYClient, nullptr, CLSCTX_ALL, IID_IIVYClient, reinterpret_cast<void**>(client));
    const std::string reason = CoCreateInstanceLoadError();
    if (!reason.empty())
        WriteLog(LogSite{LOG_ERROR, L"platform/Com", L"CoCreateInstance", __LINE__}, L"%s", reason.c_str());
    return hr;
}

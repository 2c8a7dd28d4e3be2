#include "component/ComponentLoader.h"

HRESULT CreateIVYClient(IIVYClient** client)
{
    if (!client)
        return E_POINTER;
    return CoCreateInstance(CLSID_IVYClient, nullptr, CLSCTX_ALL, IID_IIVYClient, reinterpret_cast<void**>(client));
}

// The class factory and the exported entry of libIVYClient.so.

#include "component/ReferenceClient.h"

#include <new>

namespace {

// One factory for the library's lifetime; its reference count only tracks callers.
class CReferenceClientFactory final : public IClassFactory {
public:
    // Hands out the factory itself for IUnknown or IClassFactory, adding a reference; any other
    // interface clears the out-pointer and fails.
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return references.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Returns the count left, but nothing is freed at zero: the factory is a namespace-scope
    // object that lives as long as the library.
    uint32_t Release() override { return references.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // nothrow new, so an allocation failure becomes E_OUTOFMEMORY instead of an exception
        // crossing the exported boundary.
        auto* client = new (std::nothrow) CReferenceClient();
        if (!client)
            return E_OUTOFMEMORY;
        HRESULT hr = client->QueryInterface(iid, object);
        // On success QueryInterface has taken the caller's reference; this Release gives up the
        // hold this function had, so a failed query leaves nothing owned here.
        client->Release();
        return hr;
    }
    // Server locks are not counted; the call always succeeds.
    HRESULT LockServer(int32_t) override { return S_OK; }

private:
    // Starts at 1 for the static instance itself.
    std::atomic<uint32_t> references{1};
};

CReferenceClientFactory factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                            void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_IVYClient))
        return CLASS_E_CLASSNOTAVAILABLE;
    // Only the one class is served; the factory's own QueryInterface decides which interface ids
    // are accepted.
    return factory.QueryInterface(iid, object);
}

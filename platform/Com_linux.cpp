/*
 * Emulates the COM calls this program needs: per-thread initialisation counters, a once-only
 * security call, and in-process object creation. CoCreateInstance finds a library path through
 * ServerLibraryFor and gets its DllGetClassObject through LoadClassObjectEntry. It then asks that
 * entry for a class factory and has the factory build the object. Loaded libraries live in one map
 * guarded by libraryLock, and load failures are kept in a thread-local string that
 * CoCreateInstanceLoadError returns.
 */
#include "platform/Com.h"

#include "platform/Utf.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

// The client automation class: when the registry names no library for it, the one
// shipped beside the executable serves it.
constexpr CLSID CLSID_DEFAULT_CLIENT = {0x9DD991F7, 0x6FB0, 0x4004, {0x95, 0xA4, 0x0A, 0x55, 0x00, 0x6A, 0x8C, 0x42}};
constexpr const char* DEFAULT_CLIENT_LIBRARY = "libIVYClient.so";

struct ThreadComState {
    // Initialisations outstanding on this thread. model holds the first call's threading model and
    // matters only while count is above zero.
    uint32_t count = 0;
    uint32_t model = 0;
};
thread_local ThreadComState threadCom;
// Why the last CoCreateInstance of this thread could not use its library.
thread_local std::string lastLoadError;

std::atomic<bool> securityInitialised{false};

std::mutex libraryLock;
// Loaded server libraries by path; never unloaded (objects may outlive any caller).
std::map<std::string, void*>& LoadedLibraries()
{
    static std::map<std::string, void*> libraries;
    return libraries;
}

// Longest library path read from the registry, in characters.
constexpr size_t MAX_SERVER_PATH = 4096;

std::string ServerLibraryFor(REFCLSID clsid)
{
    CRegKey key;
    if (key.Open(RegRoot::ClassesRoot, L"CLSID\\" + GuidToString(clsid) + L"\\InprocServer32", KEY_READ) ==
        ERROR_SUCCESS) {
        std::wstring path;
        // Reads the key's unnamed default value; an empty path counts as no registration.
        if (key.QueryStringValue(L"", path, MAX_SERVER_PATH) == ERROR_SUCCESS && !path.empty())
            return WideToUtf8(path);
    }
    if (clsid == CLSID_DEFAULT_CLIENT) {
        // The fallback is used only when the file exists, so a missing file gives
        // REGDB_E_CLASSNOTREG rather than a load error.
        std::string path = GetExecutableDir() + "/" + DEFAULT_CLIENT_LIBRARY;
        if (access(path.c_str(), F_OK) == 0)
            return path;
    }
    return {};
}

HRESULT LoadClassObjectEntry(const std::string& path, DllGetClassObjectFunction* entry)
{
    // The lock covers the lookup, dlopen and insertion, so two threads never open and store the
    // same path twice.
    std::lock_guard<std::mutex> hold(libraryLock);
    auto& libraries = LoadedLibraries();
    void* handle = nullptr;
    if (auto found = libraries.find(path); found != libraries.end()) {
        handle = found->second;
    } else {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = dlerror();
            lastLoadError = "cannot load " + path + ": " + (reason ? reason : "");
            return HRESULT_MOD_NOT_FOUND;
        }
        // Stored before the symbol lookup, so a library that lacks the entry point is not opened
        // again on later calls.
        libraries.emplace(path, handle);
    }
    void* symbol = dlsym(handle, DLL_GET_CLASS_OBJECT_NAME);
    if (!symbol) {
        lastLoadError = path + " exports no " + DLL_GET_CLASS_OBJECT_NAME;
        return CO_E_ERRORINDLL;
    }
    *entry = reinterpret_cast<DllGetClassObjectFunction>(symbol);
    return S_OK;
}

}  // namespace

std::wstring GuidToString(const GUID& guid)
{
    wchar_t text[40];
    // Braces, 32 hex digits and four dashes make 38 characters, which fit the 40-character buffer
    // together with the NUL.
    swprintf(text, sizeof text / sizeof text[0], L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
             static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
             guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

HRESULT CoInitialize(void* reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(void*, uint32_t threadingModel)
{
    if (threadCom.count == 0) {
        threadCom.count = 1;
        threadCom.model = threadingModel;
        return S_OK;
    }
    // A differing model is refused without being counted, so no CoUninitialize is owed for it.
    if (threadCom.model != threadingModel)
        return RPC_E_CHANGED_MODE;
    ++threadCom.count;
    return S_FALSE;
}

void CoUninitialize()
{
    if (threadCom.count > 0)
        --threadCom.count;
}

uint32_t CoInitializeCount()
{
    return threadCom.count;
}

HRESULT CoInitializeSecurity(void*, int32_t, void*, void*, uint32_t, uint32_t, void*, uint32_t, void*)
{
    bool expected = false;
    // Only the caller whose exchange finds false gets S_OK, even when calls run concurrently.
    return securityInitialised.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

std::string CoCreateInstanceLoadError()
{
    return lastLoadError;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t classContext, REFIID iid, void** object)
{
    lastLoadError.clear();
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // Only in-process contexts are served. CLSCTX_LOCAL_SERVER (0x4) alone gives
    // REGDB_E_CLASSNOTREG, while CLSCTX_ALL (0x17) includes the 0x1 bit.
    if ((classContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0)
        return REGDB_E_CLASSNOTREG;

    std::string path = ServerLibraryFor(clsid);
    if (path.empty())
        return REGDB_E_CLASSNOTREG;

    DllGetClassObjectFunction entry = nullptr;
    HRESULT hr = LoadClassObjectEntry(path, &entry);
    if (FAILED(hr))
        return hr;

    IClassFactory* factory = nullptr;
    hr = entry(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // A factory reported as created but left null becomes E_UNEXPECTED.
    if (FAILED(hr) || !factory)
        return FAILED(hr) ? hr : E_UNEXPECTED;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    if (FAILED(hr))
        *object = nullptr;
    return hr;
}

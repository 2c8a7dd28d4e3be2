#pragma once
// The slice of COM this program uses: result codes, interface ids, the three base
// interfaces, length-prefixed strings (BSTR), the per-thread initialisation counters and
// the creation of an in-process object from its shared library.
//
// Interfaces are plain abstract classes called through their function tables. They have no
// virtual destructor: it would take a table slot. Objects are released with Release().

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ComString.h"

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND): the library could not be loaded.
inline constexpr HRESULT HRESULT_MOD_NOT_FOUND = static_cast<HRESULT>(0x8007007E);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Class contexts of CoCreateInstance.
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr uint32_t CLSCTX_ALL = 0x17;

// Threading models of CoInitializeEx.
inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// "{9DD991F7-6FB0-4004-95A4-0A55006A8C42}": upper-case hex, braces, as the registry spells it.
std::wstring GuidToString(const GUID& guid);

// A window handle as automation passes it: a 32-bit number, 0 for none.
using OLE_HANDLE = uint32_t;

// Opaque automation types: this program never calls IDispatch::Invoke.
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, uint32_t localeId, ITypeInfo** typeInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, wchar_t** names, uint32_t nameCount, uint32_t localeId,
                                  int32_t* dispIds) = 0;
    virtual HRESULT Invoke(int32_t dispId, REFIID iid, uint32_t localeId, uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

// IDispatch for an object called only through its function table: no type information and
// no late binding. `Interface` derives from IDispatch; the slots stay those of `Interface`.
template <typename Interface>
class CDispatchWithoutTypeInfo : public Interface {
public:
    HRESULT GetTypeInfoCount(uint32_t* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo** typeInfo) override
    {
        if (typeInfo)
            *typeInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, wchar_t**, uint32_t, uint32_t, int32_t*) override { return E_NOTIMPL; }
    HRESULT Invoke(int32_t, REFIID, uint32_t, uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, uint32_t*) override
    {
        return E_NOTIMPL;
    }

protected:
    ~CDispatchWithoutTypeInfo() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The entry point an in-process server library exports (extern "C").
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
inline constexpr const char* DLL_GET_CLASS_OBJECT_NAME = "DllGetClassObject";

// Per-thread initialisation counters, as COM answers them: the first call on a thread
// S_OK, every further call S_FALSE (and counted); a call asking for another threading
// model than the thread's first RPC_E_CHANGED_MODE (not counted). `reserved` is ignored.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, uint32_t threadingModel);
// Undoes one counted initialisation of the calling thread; nothing when there is none.
void CoUninitialize();
// Process-wide, once: S_OK the first time, RPC_E_TOO_LATE afterwards. The arguments are
// accepted for the caller's sake and not used.
HRESULT CoInitializeSecurity(void* securityDescriptor, int32_t authServiceCount, void* authServices,
                             void* reserved1, uint32_t authnLevel, uint32_t impLevel, void* authList,
                             uint32_t capabilities, void* reserved3);
// Initialisations outstanding on the calling thread.
uint32_t CoInitializeCount();

inline constexpr uint32_t RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr uint32_t EOAC_NONE = 0;

// Creates an object of `clsid` from its in-process server. The library is the default
// value of HKCR\CLSID\{clsid}\InprocServer32; without it, for the client automation class
// only, libIVYClient.so beside the executable. The library stays loaded for the process's
// lifetime. Results: the factory's result; REGDB_E_CLASSNOTREG when no library is known
// for the class; HRESULT_MOD_NOT_FOUND when it cannot be loaded; CO_E_ERRORINDLL when it
// exports no DllGetClassObject. Null `object` gives E_POINTER; otherwise *object is set
// (null on failure). Thread-safe.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, uint32_t classContext, REFIID iid, void** object);
// Why the last CoCreateInstance on this thread could not use its library (the loader's
// reason, or the missing entry point); empty when it could, or never got that far.
std::string CoCreateInstanceLoadError();

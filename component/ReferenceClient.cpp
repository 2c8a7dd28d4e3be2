#include "component/ReferenceClient.h"

#include <cwchar>

#ifndef IVY_PROJECT_VERSION
#error "IVY_PROJECT_VERSION must name the project version"
#endif

namespace {

#define IVY_WIDEN_TEXT(text) L##text
#define IVY_WIDEN(text) IVY_WIDEN_TEXT(text)
constexpr const wchar_t* VERSION_TEXT = IVY_WIDEN(IVY_PROJECT_VERSION);

HRESULT SetText(BSTR* out, const std::wstring& text)
{
    *out = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

std::wstring TextOf(BSTR text)
{
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

}  // namespace

CReferenceClient::CReferenceClient()
{
    state.language = L"en";
    state.digestAlg = L"SHA256";
}

CReferenceClient::State CReferenceClient::Snapshot() const
{
    std::lock_guard<std::mutex> hold(lock);
    return state;
}

HRESULT CReferenceClient::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IIVYClient) {
        *object = static_cast<IIVYClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

uint32_t CReferenceClient::AddRef()
{
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CReferenceClient::Release()
{
    uint32_t left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

std::wstring CReferenceClient::MessageFor(uint32_t code) const
{
    bool chinese = state.language.rfind(L"zh", 0) == 0 || state.language.rfind(L"ZH", 0) == 0;
    switch (code) {
    case 0:
        return {};
    case IVYREF_E_NO_CERT_STORE:
        return chinese ? L"未配置证书存储" : L"No certificate store is configured";
    case IVYREF_E_NOT_SUPPORTED:
        return chinese ? L"参考组件不支持此操作" : L"Not supported by the reference component";
    case IVYREF_E_INVALID_ARGUMENT:
        return chinese ? L"参数无效" : L"Invalid argument";
    default:
        return chinese ? L"未知错误" : L"Unknown error";
    }
}

void CReferenceClient::Record(const wchar_t* method)
{
    if (!state.callQueueEnabled)
        return;
    ++callSequence;
    std::wstring entry;
    if (state.headInfoEnabled) {
        wchar_t head[64];
        swprintf(head, sizeof head / sizeof head[0], L"%llu %ls 0x%08X", static_cast<unsigned long long>(callSequence),
                 method, state.lastErrorCode);
        entry = head;
    } else {
        entry = method;
    }
    if (callQueue.size() >= MAX_QUEUED_CALLS)
        callQueue.pop_front();
    callQueue.push_back(std::move(entry));
}

HRESULT CReferenceClient::Finish(const wchar_t* method, uint32_t code, int32_t* result)
{
    return Apply(method, result, [code] { return code; });
}

HRESULT CReferenceClient::Answer(const wchar_t* method, const std::wstring& text, BSTR* out)
{
    if (!out)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    Record(method);
    return SetText(out, text);
}

HRESULT CReferenceClient::Fail(const wchar_t* method, uint32_t code, BSTR* text)
{
    if (!text)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    state.lastErrorCode = code;
    Record(method);
    return SetText(text, {});
}

HRESULT CReferenceClient::GetClientVersion(BSTR* version)
{
    return Answer(L"GetClientVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::SetupClient(BSTR, BSTR, int32_t, int32_t, int32_t* result)
{
    return Finish(L"SetupClient", 0, result);
}

HRESULT CReferenceClient::GetFinger(uint32_t, BSTR, BSTR* finger)
{
    return Fail(L"GetFinger", IVYREF_E_NOT_SUPPORTED, finger);
}

HRESULT CReferenceClient::Reserved10(int32_t* result)
{
    if (result)
        *result = 0;
    return E_NOTIMPL;
}

HRESULT CReferenceClient::GetAuthToken(BSTR, BSTR, BSTR* token)
{
    return Fail(L"GetAuthToken", IVYREF_E_NOT_SUPPORTED, token);
}

HRESULT CReferenceClient::NavigateUrl(BSTR, int32_t* result)
{
    return Finish(L"NavigateUrl", IVYREF_E_NOT_SUPPORTED, result);
}

HRESULT CReferenceClient::ExecuteCS(BSTR, BSTR, BSTR, int32_t* result)
{
    return Finish(L"ExecuteCS", IVYREF_E_NOT_SUPPORTED, result);
}

HRESULT CReferenceClient::SetUpdatePolicy(BSTR, uint16_t, BSTR, uint32_t, int32_t* result)
{
    return Finish(L"SetUpdatePolicy", 0, result);
}

HRESULT CReferenceClient::GetClientIP(BSTR, BSTR* clientIp)
{
    return Fail(L"GetClientIP", IVYREF_E_NOT_SUPPORTED, clientIp);
}

HRESULT CReferenceClient::GWLogout(BSTR, int32_t* result)
{
    return Finish(L"GWLogout", 0, result);
}

HRESULT CReferenceClient::RunSetup(int32_t, int32_t, int32_t* result)
{
    return Finish(L"RunSetup", 0, result);
}

HRESULT CReferenceClient::GetDownloadProgress(int32_t* progress)
{
    return AnswerNumber(L"GetDownloadProgress", progress, [] { return 100; });
}

HRESULT CReferenceClient::IsInstallComplete(int32_t* complete)
{
    return AnswerNumber(L"IsInstallComplete", complete, [] { return 1; });
}

HRESULT CReferenceClient::Initialize(BSTR algType, BSTR auxParam, int32_t* result)
{
    return Apply(L"Initialize", result, [&] {
        state.initialized = true;
        state.algType = TextOf(algType);
        state.auxParam = TextOf(auxParam);
        return 0u;
    });
}

HRESULT CReferenceClient::SetDigestAlg(BSTR digestAlg, int32_t* result)
{
    return Apply(L"SetDigestAlg", result, [&] {
        if (SysStringLen(digestAlg) == 0)
            return IVYREF_E_INVALID_ARGUMENT;
        state.digestAlg = TextOf(digestAlg);
        return 0u;
    });
}

HRESULT CReferenceClient::SetChooseSingleCert(uint32_t choose, int32_t* result)
{
    return Apply(L"SetChooseSingleCert", result, [&] {
        state.chooseSingleCert = choose;
        return 0u;
    });
}

HRESULT CReferenceClient::AddFilter(uint32_t filterType, BSTR filterValue, int32_t* result)
{
    return Apply(L"AddFilter", result, [&] {
        if (state.filters.size() >= MAX_FILTERS)
            return IVYREF_E_INVALID_ARGUMENT;
        state.filters.emplace_back(filterType, TextOf(filterValue));
        return 0u;
    });
}

HRESULT CReferenceClient::ClearFilter(int32_t* result)
{
    return Apply(L"ClearFilter", result, [&] {
        state.filters.clear();
        return 0u;
    });
}

HRESULT CReferenceClient::P1Sign(BSTR, BSTR* signature)
{
    return Fail(L"P1Sign", IVYREF_E_NO_CERT_STORE, signature);
}

HRESULT CReferenceClient::P1SignString(BSTR, BSTR* signature)
{
    return Fail(L"P1SignString", IVYREF_E_NO_CERT_STORE, signature);
}

HRESULT CReferenceClient::P7Sign(BSTR, int32_t, int32_t, BSTR* signature)
{
    return Fail(L"P7Sign", IVYREF_E_NO_CERT_STORE, signature);
}

HRESULT CReferenceClient::P7SignString(BSTR, int32_t, int32_t, BSTR* signature)
{
    return Fail(L"P7SignString", IVYREF_E_NO_CERT_STORE, signature);
}

HRESULT CReferenceClient::Finalize(int32_t* result)
{
    return Apply(L"Finalize", result, [&] {
        state.initialized = false;
        state.algType.clear();
        state.auxParam.clear();
        return 0u;
    });
}

HRESULT CReferenceClient::GetSignVersion(BSTR* version)
{
    return Answer(L"GetSignVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::GetSignCert(BSTR* certificate)
{
    return Fail(L"GetSignCert", IVYREF_E_NO_CERT_STORE, certificate);
}

HRESULT CReferenceClient::GetLastErrorCode(int32_t* code)
{
    return AnswerNumber(L"GetLastErrorCode", code, [this] { return static_cast<int32_t>(state.lastErrorCode); });
}

HRESULT CReferenceClient::GetLastErrorMessage(BSTR* message)
{
    if (!message)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    Record(L"GetLastErrorMessage");
    return SetText(message, MessageFor(state.lastErrorCode));
}

HRESULT CReferenceClient::DestoryAuth(int32_t* result)
{
    return Finish(L"DestoryAuth", 0, result);
}

HRESULT CReferenceClient::GetSignCertType(BSTR* certType)
{
    return Fail(L"GetSignCertType", IVYREF_E_NO_CERT_STORE, certType);
}

HRESULT CReferenceClient::GetSignHash(BSTR* hash)
{
    return Fail(L"GetSignHash", IVYREF_E_NO_CERT_STORE, hash);
}

HRESULT CReferenceClient::CallQueueEnable(int32_t queueEnable, int32_t headInfoEnable, int32_t* result)
{
    if (!result)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    state.callQueueEnabled = queueEnable != 0;
    state.headInfoEnabled = headInfoEnable != 0;
    state.lastErrorCode = 0;
    *result = 0;
    return S_OK;
}

HRESULT CReferenceClient::CallQueueClear(int32_t* result)
{
    if (!result)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    callQueue.clear();
    state.lastErrorCode = 0;
    *result = 0;
    return S_OK;
}

HRESULT CReferenceClient::CallQueueGet(BSTR* queue)
{
    if (!queue)
        return E_POINTER;
    std::lock_guard<std::mutex> hold(lock);
    std::wstring text;
    for (const std::wstring& entry : callQueue) {
        if (!text.empty())
            text += L'\n';
        text += entry;
    }
    return SetText(queue, text);
}

HRESULT CReferenceClient::DoClientSecurityCheck(BSTR, uint16_t, BSTR, int32_t* result)
{
    return Finish(L"DoClientSecurityCheck", 0, result);
}

HRESULT CReferenceClient::GetProtocolVersion(BSTR* version)
{
    return Answer(L"GetProtocolVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::ChangePinCode(BSTR, int32_t, BSTR, BSTR, int32_t* result)
{
    return Finish(L"ChangePinCode", IVYREF_E_NO_CERT_STORE, result);
}

HRESULT CReferenceClient::WaitSetPolicyFinish(BSTR, int32_t* result)
{
    return Finish(L"WaitSetPolicyFinish", 0, result);
}

HRESULT CReferenceClient::Reserved44(int32_t* result)
{
    if (result)
        *result = 0;
    return E_NOTIMPL;
}

HRESULT CReferenceClient::GetVersion(BSTR* version)
{
    return Answer(L"GetVersion", VERSION_TEXT, version);
}

HRESULT CReferenceClient::SetLanguage(BSTR language, int32_t* result)
{
    return Apply(L"SetLanguage", result, [&] {
        if (SysStringLen(language) == 0)
            return IVYREF_E_INVALID_ARGUMENT;
        state.language = TextOf(language);
        return 0u;
    });
}

HRESULT CReferenceClient::GetAttribute(BSTR, BSTR, BSTR, BSTR* value)
{
    return Fail(L"GetAttribute", IVYREF_E_NOT_SUPPORTED, value);
}

HRESULT CReferenceClient::SetParentWindow(OLE_HANDLE, int32_t* result)
{
    if (!result)
        return E_POINTER;
    *result = 0;
    return S_OK;
}

HRESULT CReferenceClient::GetPinCode(BSTR* pinCode)
{
    return Fail(L"GetPinCode", IVYREF_E_NO_CERT_STORE, pinCode);
}

HRESULT CReferenceClient::SetPolicy(uint32_t, BSTR, BSTR, BSTR, int32_t* result)
{
    return Finish(L"SetPolicy", 0, result);
}

HRESULT CReferenceClient::GetSessionToken(uint32_t, BSTR, BSTR* token)
{
    return Fail(L"GetSessionToken", IVYREF_E_NOT_SUPPORTED, token);
}

HRESULT CReferenceClient::SetForcePinDialog(uint32_t force, int32_t* result)
{
    return Apply(L"SetForcePinDialog", result, [&] {
        state.forcePinDialog = force;
        return 0u;
    });
}

HRESULT CReferenceClient::MessageAuth(BSTR, BSTR, BSTR, BSTR* reply)
{
    return Fail(L"MessageAuth", IVYREF_E_NOT_SUPPORTED, reply);
}

HRESULT CReferenceClient::GetPhoto(BSTR, uint16_t, BSTR, BSTR* photo)
{
    return Fail(L"GetPhoto", IVYREF_E_NOT_SUPPORTED, photo);
}

HRESULT CReferenceClient::GetCertList(BSTR* certList)
{
    return Fail(L"GetCertList", IVYREF_E_NO_CERT_STORE, certList);
}

HRESULT CReferenceClient::P1SignWithPin(BSTR, BSTR, BSTR, BSTR* signature)
{
    return Fail(L"P1SignWithPin", IVYREF_E_NO_CERT_STORE, signature);
}

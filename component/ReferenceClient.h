#pragma once
// The reference client automation component shipped as libIVYClient.so, so that the host
// answers every web command out of the box. It has no certificate store, downloads
// nothing and launches nothing; what it does:
//
// - Versions: GetClientVersion, GetSignVersion, GetProtocolVersion and GetVersion answer the
//   project version ("1.0.0").
// - Set-up and configuration answer 0 and clear the last error: SetupClient, RunSetup,
//   SetUpdatePolicy, SetPolicy, WaitSetPolicyFinish, DoClientSecurityCheck, GWLogout,
//   DestoryAuth, SetForcePinDialog, SetChooseSingleCert, Initialize, Finalize, AddFilter,
//   ClearFilter, CallQueueEnable, CallQueueClear. GetDownloadProgress answers 100 and
//   IsInstallComplete 1: the component is installed.
// - State kept per object (guarded by the object's lock, so concurrent callers are safe):
//   the language (SetLanguage; "zh..." selects Chinese messages, anything else English),
//   the digest algorithm (SetDigestAlg, "SHA256" at first), the filters (AddFilter adds,
//   ClearFilter empties, at most MAX_FILTERS), the choose-single-certificate and
//   force-PIN-dialog flags, the algorithm type and auxiliary parameter of Initialize (Finalize
//   forgets them), the last error code and message, and the call queue. An empty language
//   or digest algorithm, or a filter beyond MAX_FILTERS, is refused with
//   IVYREF_E_INVALID_ARGUMENT.
// - Signing and the certificate calls (P1Sign, P1SignString, P7Sign, P7SignString,
//   P1SignWithPin, GetSignCert, GetSignCertType, GetSignHash, GetPinCode, GetCertList,
//   ChangePinCode) fail with IVYREF_E_NO_CERT_STORE: "No certificate store is configured"
//   ("未配置证书存储" in Chinese). Text results are empty, number results the error code.
// - Calls that need the product's gateway or the desktop (NavigateUrl, ExecuteCS, GetFinger,
//   GetAuthToken, GetClientIP, GetAttribute, GetSessionToken, MessageAuth, GetPhoto) fail
//   with IVYREF_E_NOT_SUPPORTED the same way.
// - GetLastErrorCode and GetLastErrorMessage report the last failure, or 0 and an empty
//   message after a success; the message is given in the current language. The version
//   getters, GetDownloadProgress, IsInstallComplete, SetParentWindow and the call queue's
//   own methods leave the last error as it is (the host calls SetParentWindow before every
//   command).
// - Call queue: after CallQueueEnable(1, headInfo) every call except SetParentWindow and
//   the queue's own methods adds its method name to the queue (at most MAX_QUEUED_CALLS, the
//   oldest dropped); with head info each entry reads "<sequence> <name> 0x<last error>".
//   CallQueueGet answers the entries, one per line; CallQueueClear empties the queue;
//   CallQueueEnable(0, ...) stops recording.
// - Every method answers S_OK, E_POINTER for a null out-parameter, and the two reserved
//   slots E_NOTIMPL. IDispatch is not implemented beyond GetTypeInfoCount (0 type infos).

#include "component/IIVYClient.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

inline constexpr uint32_t IVYREF_E_NO_CERT_STORE = 0xE0020001;
inline constexpr uint32_t IVYREF_E_NOT_SUPPORTED = 0xE0020002;
inline constexpr uint32_t IVYREF_E_INVALID_ARGUMENT = 0xE0020003;

class CReferenceClient final : public CDispatchWithoutTypeInfo<IIVYClient> {
public:
    static constexpr size_t MAX_FILTERS = 256;
    static constexpr size_t MAX_QUEUED_CALLS = 1024;

    // What the object holds, for diagnostics and tests.
    struct State {
        std::wstring language;
        std::wstring digestAlg;
        std::vector<std::pair<uint32_t, std::wstring>> filters;
        uint32_t chooseSingleCert = 0;
        uint32_t forcePinDialog = 0;
        bool initialized = false;
        std::wstring algType;
        std::wstring auxParam;
        uint32_t lastErrorCode = 0;
        bool callQueueEnabled = false;
        bool headInfoEnabled = false;
    };

    // Starts with one reference.
    CReferenceClient();
    CReferenceClient(const CReferenceClient&) = delete;
    CReferenceClient& operator=(const CReferenceClient&) = delete;

    State Snapshot() const;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    IIVYCLIENT_METHODS(IIVYCLIENT_DECLARE_OVERRIDE)

private:
    ~CReferenceClient() = default;

    // A number-result call: records it, sets the last error and answers `code` (0 or an error).
    HRESULT Finish(const wchar_t* method, uint32_t code, int32_t* result);
    // A number-result call that changes the state: `change` runs under the lock and answers
    // the call's code (0 or an error).
    template <typename Change>
    HRESULT Apply(const wchar_t* method, int32_t* result, Change change)
    {
        if (!result)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(lock);
        uint32_t code = change();
        state.lastErrorCode = code;
        Record(method);
        *result = static_cast<int32_t>(code);
        return S_OK;
    }
    // A text-result call that fails with `code`: an empty text.
    HRESULT Fail(const wchar_t* method, uint32_t code, BSTR* text);
    // A text-result getter: records the call, leaves the last error alone.
    HRESULT Answer(const wchar_t* method, const std::wstring& text, BSTR* out);
    // The same for a number, which `read` gives under the lock.
    template <typename Read>
    HRESULT AnswerNumber(const wchar_t* method, int32_t* out, Read read)
    {
        if (!out)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(lock);
        Record(method);
        *out = read();
        return S_OK;
    }
    // Caller holds `lock`.
    void Record(const wchar_t* method);
    std::wstring MessageFor(uint32_t code) const;

    std::atomic<uint32_t> references{1};
    mutable std::mutex lock;
    State state;
    std::deque<std::wstring> callQueue;
    uint64_t callSequence = 0;
};

// The exported entry of libIVYClient.so: the class factory of CLSID_IVYClient.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);

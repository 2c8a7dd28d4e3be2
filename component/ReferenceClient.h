#pragma once
// The client automation component shipped as libIVYClient.so.
//
// - Certificates come from PKCS#11 tokens (p11-kit's proxy module by default, or the modules
//   IVYClient.conf names) and from PKCS#12 files in the user's certificate folder: a listing
//   reads every source afresh; a signature asks which tokens are present and takes a token
//   that kept our session open as read before, reading afresh when its signer is not found
//   or turns out gone (ClientConfig.h, CertStore.h). GetCertList answers them as
//   a JSON array; AddFilter/ClearFilter narrow the candidates for signing; one candidate is
//   used as is, several go to SetChooseSingleCert (the first) or the configured chooser.
// - PINs are asked through pinentry, kept per token or file while the object lives (wiped
//   when dropped); SetForcePinDialog(1) asks every time; DestoryAuth and Finalize log out of
//   every token and forget every PIN. A wrong PIN is never retried on its own. A token stays
//   logged in after a signature for later ones made with the same kept PIN; a PIN just
//   entered or given is always checked by the token, and a PIN change or the end of the
//   object that kept the PIN ends the login.
// - P1Sign/P1SignString/P1SignWithPin make raw signatures, P7Sign/P7SignString CMS
//   SignedData; GetSignCert, GetSignCertType and GetSignHash describe the last signature made
//   through this object. P1SignWithPin signs its organisation text (UTF-8) with the
//   certificate of the serial given, using the PIN given (or the one kept), never a dialog.
// - The last error (GetLastErrorCode, GetLastErrorMessage) is kept per object and per calling
//   thread: a call sets it for the thread that made it, so a caller that reads it right after
//   its call on the same thread never sees another thread's outcome. A thread that has made
//   no call on the object yet (a page's new connection) sees the object's latest outcome. Every failure sets its own code (ClientErrors.h); a success sets 0 and an
//   empty message. The message is given in the language of SetLanguage ("zh..." Chinese,
//   anything else English). The version getters, GetDownloadProgress, IsInstallComplete,
//   SetParentWindow and the call queue's own methods leave it as it is.
// - Concurrency: settings are guarded by the object's lock, held only briefly; no lock is
//   held while a PIN dialog or the chooser waits on the user. Calls into one PKCS#11 module
//   are serialised; PKCS#12 files are used independently.
// - NavigateUrl opens http/https URLs with xdg-open; GetClientIP answers the local IPv4
//   address routed towards the gateway; GetPinCode hands out no PIN (not supported).
// - Set-up and gateway calls without a gateway here answer as before: SetupClient, RunSetup,
//   SetUpdatePolicy, SetPolicy, WaitSetPolicyFinish, DoClientSecurityCheck, GWLogout answer 0;
//   ExecuteCS, GetFinger, GetAuthToken, GetAttribute, GetSessionToken, MessageAuth and GetPhoto
//   fail with IVYREF_E_NOT_SUPPORTED.
// - Call queue: after CallQueueEnable(1, headInfo) every call except SetParentWindow and
//   the queue's own methods adds its method name to the queue (at most MAX_QUEUED_CALLS, the
//   oldest dropped); with head info each entry reads "<sequence> <name> 0x<last error>".
// - Every method answers S_OK, E_POINTER for a null out-parameter, and the two reserved
//   slots E_NOTIMPL. IDispatch is not implemented beyond GetTypeInfoCount (0 type infos).

#include "component/IIVYClient.h"
#include "component/CertStore.h"
#include "component/ClientErrors.h"
#include "foundation/Pinentry.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>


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
        uint32_t lastErrorCode = 0;  // the calling thread's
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
    ~CReferenceClient();

    // How signing calls choose their signer and their PIN.
    struct SignerRequest {
        bool withPin = false;     // P1SignWithPin: the serial (and organisation) pick the signer
        std::string serial;
        SecretText pin;
    };
    enum class SignatureKind { Raw, Cms };

    // A number-result call that changes the state: `change` runs under the lock and answers
    // the call's outcome.
    template <typename Change>
    HRESULT Apply(const wchar_t* method, int32_t* result, Change change)
    {
        if (!result)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(lock);
        ClientError error = change();
        SetLastError(error);
        Record(method, error.code);
        *result = static_cast<int32_t>(error.code);
        return S_OK;
    }
    // A number-result call whose outcome is already known.
    HRESULT Finish(const wchar_t* method, const ClientError& error, int32_t* result);
    // A text-result call: `work` runs without the lock and answers the text (UTF-8) or fails.
    template <typename Work>
    HRESULT Produce(const wchar_t* method, BSTR* out, Work work)
    {
        if (!out)
            return E_POINTER;
        std::string text;
        ClientError error = work(text);
        std::lock_guard<std::mutex> hold(lock);
        SetLastError(error);
        Record(method, error.code);
        return SetTextResult(out, error ? std::string() : text);
    }
    // A text-result getter: records the call, leaves the last error alone.
    HRESULT Answer(const wchar_t* method, const std::wstring& text, BSTR* out);
    // The same for a number, which `read` gives under the lock.
    template <typename Read>
    HRESULT AnswerNumber(const wchar_t* method, int32_t* out, Read read)
    {
        if (!out)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(lock);
        Record(method, LastError().code);
        *out = read();
        return S_OK;
    }
    static HRESULT SetTextResult(BSTR* out, const std::string& utf8);
    // Caller holds `lock`.
    void Record(const wchar_t* method, uint32_t code);
    // The calling thread's last error on this object; a thread that has made no call on it
    // yet sees the latest one of any thread. Caller holds `lock`.
    void SetLastError(const ClientError& error);
    ClientError LastError() const;
    bool Chinese() const;

    // The signing road: candidates, choice, PIN, signature.
    ClientError Sign(const std::string& data, SignatureKind kind, bool detach, bool includeCert,
                     const SignerRequest& request, std::string& base64);
    ClientError FindSigner(const SignerRequest& request, const ClientConfig& config, TokenObjectReading reading,
                           CertRecord& signer);
    ClientError SignerPin(const SignerRequest& request, const CertRecord& signer, const ClientConfig& config,
                          bool force, SecretText& pin, bool& asked);
    ClientError ObtainPin(const CertRecord& cert, const ClientConfig& config, bool force, SecretText& pin,
                          bool& asked);
    FilePasswordSource FilePasswords(const ClientConfig& config);
    std::optional<SecretText> CachedPin(const std::string& key) const;
    void KeepPin(const std::string& key, const SecretText& pin);
    void ForgetPin(const std::string& key);
    void ForgetAllPins();

    std::atomic<uint32_t> references{1};
    const uint64_t serial;  // tells this object's last errors apart from other objects'
    mutable std::mutex lock;
    State state;
    std::deque<std::wstring> callQueue;
    uint64_t callSequence = 0;
    ClientError latestError;  // of any thread
    // The last signature made through this object.
    bool signedOnce = false;
    std::string signerCertBase64;
    std::string signerKeyType;
    std::string signedHash;

    mutable std::mutex pinLock;
    std::map<std::string, SecretText> pins;  // by CertRecord::PinKey
};

// The exported entry of libIVYClient.so: the class factory of CLSID_IVYClient.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);

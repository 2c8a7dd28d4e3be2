#pragma once
// A client automation object for tests: every call is recorded with the table slot it came
// through and its arguments; the out values are the ones the test sets.

#include "component/IIVYClient.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// One argument as it arrived: a null BSTR, a text, or a number (every integer kind widened).
using RecordedArg = std::variant<std::nullptr_t, std::wstring, int64_t>;

struct RecordedCall {
    int slot;
    std::vector<RecordedArg> args;
    bool operator==(const RecordedCall&) const = default;
};

// The table slot of an IIVYClient method: taken from the member pointer as the Itanium C++
// ABI lays it out (a virtual member pointer holds 1 + the slot's byte offset).
template <typename Method>
int SlotOf(Method method)
{
    static_assert(sizeof(Method) == 2 * sizeof(uintptr_t));
    uintptr_t words[2];
    __builtin_memcpy(words, &method, sizeof words);
    return static_cast<int>((words[0] - 1) / sizeof(void*));
}

class CRecordingClient final : public IIVYClient {
public:
    CRecordingClient() = default;
    CRecordingClient(const CRecordingClient&) = delete;
    CRecordingClient& operator=(const CRecordingClient&) = delete;
    ~CRecordingClient() = default;

    // What every long out-parameter receives.
    void SetNumberAnswer(int32_t value);
    // What every BSTR out-parameter receives; nullopt hands out a null BSTR.
    void SetTextAnswer(std::optional<std::wstring> value);
    // Leaves every out-parameter untouched.
    void SetLeaveOutUntouched(bool leave);

    std::vector<RecordedCall> Calls() const;
    // The calls without the SetParentWindow that precedes every command.
    std::vector<RecordedCall> CommandCalls() const;
    void ClearCalls();

    // The object is owned by the test (a local or member); references are only counted.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    HRESULT GetTypeInfoCount(uint32_t* count) override;
    HRESULT GetTypeInfo(uint32_t index, uint32_t localeId, ITypeInfo** typeInfo) override;
    HRESULT GetIDsOfNames(REFIID iid, wchar_t** names, uint32_t nameCount, uint32_t localeId,
                          int32_t* dispIds) override;
    HRESULT Invoke(int32_t dispId, REFIID iid, uint32_t localeId, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) override;

    HRESULT GetClientVersion(BSTR* version) override;
    HRESULT SetupClient(BSTR url, BSTR hash, int32_t sync, int32_t onlySso, int32_t* result) override;
    HRESULT GetFinger(uint32_t sign, BSTR gatewayIp, BSTR* finger) override;
    HRESULT Reserved10(int32_t* result) override;
    HRESULT GetAuthToken(BSTR fileName, BSTR xmlData, BSTR* token) override;
    HRESULT NavigateUrl(BSTR url, int32_t* result) override;
    HRESULT ExecuteCS(BSTR gatewayAddress, BSTR appFlag, BSTR appPath, int32_t* result) override;
    HRESULT SetUpdatePolicy(BSTR gatewayAddress, uint16_t gatewayPort, BSTR userToken, uint32_t updateDelay,
                            int32_t* result) override;
    HRESULT GetClientIP(BSTR gatewayIp, BSTR* clientIp) override;
    HRESULT GWLogout(BSTR serverIp, int32_t* result) override;
    HRESULT RunSetup(int32_t runType, int32_t onlySso, int32_t* result) override;
    HRESULT GetDownloadProgress(int32_t* progress) override;
    HRESULT IsInstallComplete(int32_t* complete) override;
    HRESULT Initialize(BSTR algType, BSTR auxParam, int32_t* result) override;
    HRESULT SetDigestAlg(BSTR digestAlg, int32_t* result) override;
    HRESULT SetChooseSingleCert(uint32_t choose, int32_t* result) override;
    HRESULT AddFilter(uint32_t filterType, BSTR filterValue, int32_t* result) override;
    HRESULT ClearFilter(int32_t* result) override;
    HRESULT P1Sign(BSTR dataBase64, BSTR* signature) override;
    HRESULT P1SignString(BSTR text, BSTR* signature) override;
    HRESULT P7Sign(BSTR dataBase64, int32_t detach, int32_t includeCert, BSTR* signature) override;
    HRESULT P7SignString(BSTR text, int32_t detach, int32_t includeCert, BSTR* signature) override;
    HRESULT Finalize(int32_t* result) override;
    HRESULT GetSignVersion(BSTR* version) override;
    HRESULT GetSignCert(BSTR* certificate) override;
    HRESULT GetLastErrorCode(int32_t* code) override;
    HRESULT GetLastErrorMessage(BSTR* message) override;
    HRESULT DestoryAuth(int32_t* result) override;
    HRESULT GetSignCertType(BSTR* certType) override;
    HRESULT GetSignHash(BSTR* hash) override;
    HRESULT CallQueueEnable(int32_t queueEnable, int32_t headInfoEnable, int32_t* result) override;
    HRESULT CallQueueClear(int32_t* result) override;
    HRESULT CallQueueGet(BSTR* queue) override;
    HRESULT DoClientSecurityCheck(BSTR gatewayAddress, uint16_t gatewayPort, BSTR securityPolicies,
                                  int32_t* result) override;
    HRESULT GetProtocolVersion(BSTR* version) override;
    HRESULT ChangePinCode(BSTR certSn, int32_t pinCodeType, BSTR currentPin, BSTR newPin, int32_t* result) override;
    HRESULT WaitSetPolicyFinish(BSTR gatewayAddress, int32_t* result) override;
    HRESULT Reserved44(int32_t* result) override;
    HRESULT GetVersion(BSTR* version) override;
    HRESULT SetLanguage(BSTR language, int32_t* result) override;
    HRESULT GetAttribute(BSTR gatewayAddress, BSTR appFlag, BSTR attributeName, BSTR* value) override;
    HRESULT SetParentWindow(OLE_HANDLE window, int32_t* result) override;
    HRESULT GetPinCode(BSTR* pinCode) override;
    HRESULT SetPolicy(uint32_t callerPid, BSTR proxyPolicy, BSTR ssoPolicy, BSTR gatewayAddress,
                      int32_t* result) override;
    HRESULT GetSessionToken(uint32_t callerPid, BSTR gatewayAddress, BSTR* token) override;
    HRESULT SetForcePinDialog(uint32_t force, int32_t* result) override;
    HRESULT MessageAuth(BSTR gatewayAddress, BSTR attributeName, BSTR appId, BSTR* reply) override;
    HRESULT GetPhoto(BSTR serverIp, uint16_t serverPort, BSTR id, BSTR* photo) override;
    HRESULT GetCertList(BSTR* certList) override;
    HRESULT P1SignWithPin(BSTR serialNumber, BSTR pin, BSTR organisation, BSTR* signature) override;

private:
    HRESULT Number(int slot, std::vector<RecordedArg> args, int32_t* out);
    HRESULT Text(int slot, std::vector<RecordedArg> args, BSTR* out);

    mutable std::mutex lock;
    std::vector<RecordedCall> calls;
    int32_t numberAnswer = 0;
    std::optional<std::wstring> textAnswer = std::wstring();
    bool leaveOutUntouched = false;
    std::atomic<uint32_t> references{1};
};

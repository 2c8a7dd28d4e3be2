#include "tests/commands/RecordingClient.h"

namespace
{

// A null BSTR is recorded as nullptr, not as an empty string, so a test can tell "no argument"
// from "empty argument". The length comes from SysStringLen, so embedded NULs stay in the recorded
// text.
RecordedArg Str(BSTR text)
{
    if (!text)
        return nullptr;
    return std::wstring(text, SysStringLen(text));
}

// Every integer argument is widened to int64_t. Both uint32_t and uint16_t values then keep their
// value: a uint32_t of 4294967295 is recorded as 4294967295, not as -1.
RecordedArg Num(int64_t value)
{
    return value;
}

}  // namespace

// Changes only the answer for later calls. Calls already recorded keep their place, and earlier
// out values are not touched.
void CRecordingClient::SetNumberAnswer(int32_t value)
{
    std::lock_guard<std::mutex> hold(lock);
    numberAnswer = value;
}

// An empty optional makes Text write a null BSTR. A value, even an empty string, makes Text write
// an allocated BSTR.
void CRecordingClient::SetTextAnswer(std::optional<std::wstring> value)
{
    std::lock_guard<std::mutex> hold(lock);
    textAnswer = std::move(value);
}

// While this is set, Number and Text record the call but leave the caller's out parameter as it
// was. A test can then see how a caller handles an out value the callee never set.
void CRecordingClient::SetLeaveOutUntouched(bool leave)
{
    std::lock_guard<std::mutex> hold(lock);
    leaveOutUntouched = leave;
}

// Returns a copy taken under the lock. The caller can iterate over it while other threads keep
// recording calls.
std::vector<RecordedCall> CRecordingClient::Calls() const
{
    std::lock_guard<std::mutex> hold(lock);
    return calls;
}

// Works on the copy from Calls, so moving elements out of it is fine and the lock is not held
// while filtering. SetParentWindow calls are dropped, leaving only the calls that carry a command.
std::vector<RecordedCall> CRecordingClient::CommandCalls() const
{
    std::vector<RecordedCall> result;
    for (RecordedCall& call : Calls()) {
        if (call.slot != SlotOf(&IIVYClient::SetParentWindow))
            result.push_back(std::move(call));
    }
    return result;
}

void CRecordingClient::ClearCalls()
{
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
}

// The call is recorded before the answer is written, and S_OK is returned whatever the settings
// are. `out` is used without a check, so callers must pass a valid pointer unless
// leaveOutUntouched is set.
HRESULT CRecordingClient::Number(int slot, std::vector<RecordedArg> args, int32_t* out)
{
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back({slot, std::move(args)});
    if (!leaveOutUntouched)
        *out = numberAnswer;
    return S_OK;
}

HRESULT CRecordingClient::Text(int slot, std::vector<RecordedArg> args, BSTR* out)
{
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back({slot, std::move(args)});
    // The BSTR is built from the answer's data and size, so embedded NULs are kept. A freshly
    // allocated string goes out on each call, and by COM convention the caller frees it.
    if (!leaveOutUntouched)
        *out = textAnswer ? SysAllocStringLen(textAnswer->data(), static_cast<uint32_t>(textAnswer->size())) : nullptr;
    return S_OK;
}

// One pointer, `this` as IIVYClient*, answers all three interface IDs, and each success adds one
// reference. Any other ID sets *object to null and returns E_NOINTERFACE, so a caller never keeps
// a stale pointer.
HRESULT CRecordingClient::QueryInterface(REFIID iid, void** object)
{
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IIVYClient) {
        *object = static_cast<IIVYClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// Returns the count after the increment, as COM's AddRef does.
uint32_t CRecordingClient::AddRef()
{
    return ++references;
}

// Only decrements and returns the new count; the object is never deleted here. Its lifetime
// belongs to the test that created it.
uint32_t CRecordingClient::Release()
{
    return --references;
}

// Methods without inputs record an empty argument list, so the recorded call shows only which slot
// was called.
HRESULT CRecordingClient::GetClientVersion(BSTR* version)
{
    return Text(SlotOf(&IIVYClient::GetClientVersion), {}, version);
}

HRESULT CRecordingClient::SetupClient(BSTR url, BSTR hash, int32_t sync, int32_t onlySso, int32_t* result)
{
    // Arguments are recorded in parameter order. A test compares them by position: url, hash, then
    // the two flags.
    return Number(SlotOf(&IIVYClient::SetupClient), {Str(url), Str(hash), Num(sync), Num(onlySso)}, result);
}

HRESULT CRecordingClient::GetFinger(uint32_t sign, BSTR gatewayIp, BSTR* finger)
{
    // The unsigned sign goes through Num, so a value above INT32_MAX is still recorded as
    // positive.
    return Text(SlotOf(&IIVYClient::GetFinger), {Num(sign), Str(gatewayIp)}, finger);
}

HRESULT CRecordingClient::Reserved10(int32_t* result)
{
    return Number(SlotOf(&IIVYClient::Reserved10), {}, result);
}

HRESULT CRecordingClient::GetAuthToken(BSTR fileName, BSTR xmlData, BSTR* token)
{
    return Text(SlotOf(&IIVYClient::GetAuthToken), {Str(fileName), Str(xmlData)}, token);
}

HRESULT CRecordingClient::NavigateUrl(BSTR url, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::NavigateUrl), {Str(url)}, result);
}

HRESULT CRecordingClient::ExecuteCS(BSTR gatewayAddress, BSTR appFlag, BSTR appPath, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::ExecuteCS), {Str(gatewayAddress), Str(appFlag), Str(appPath)}, result);
}

HRESULT CRecordingClient::SetUpdatePolicy(BSTR gatewayAddress, uint16_t gatewayPort, BSTR userToken,
                                          uint32_t updateDelay, int32_t* result)
{
    // gatewayPort is uint16_t and updateDelay is uint32_t; both are widened by Num and sit between
    // the two strings in parameter order.
    return Number(SlotOf(&IIVYClient::SetUpdatePolicy),
                  {Str(gatewayAddress), Num(gatewayPort), Str(userToken), Num(updateDelay)}, result);
}

HRESULT CRecordingClient::GetClientIP(BSTR gatewayIp, BSTR* clientIp)
{
    return Text(SlotOf(&IIVYClient::GetClientIP), {Str(gatewayIp)}, clientIp);
}

HRESULT CRecordingClient::GWLogout(BSTR serverIp, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::GWLogout), {Str(serverIp)}, result);
}

HRESULT CRecordingClient::RunSetup(int32_t runType, int32_t onlySso, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::RunSetup), {Num(runType), Num(onlySso)}, result);
}

HRESULT CRecordingClient::GetDownloadProgress(int32_t* progress)
{
    return Number(SlotOf(&IIVYClient::GetDownloadProgress), {}, progress);
}

HRESULT CRecordingClient::IsInstallComplete(int32_t* complete)
{
    return Number(SlotOf(&IIVYClient::IsInstallComplete), {}, complete);
}

HRESULT CRecordingClient::Initialize(BSTR algType, BSTR auxParam, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::Initialize), {Str(algType), Str(auxParam)}, result);
}

HRESULT CRecordingClient::SetDigestAlg(BSTR digestAlg, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::SetDigestAlg), {Str(digestAlg)}, result);
}

HRESULT CRecordingClient::SetChooseSingleCert(uint32_t choose, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::SetChooseSingleCert), {Num(choose)}, result);
}

HRESULT CRecordingClient::AddFilter(uint32_t filterType, BSTR filterValue, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::AddFilter), {Num(filterType), Str(filterValue)}, result);
}

HRESULT CRecordingClient::ClearFilter(int32_t* result)
{
    return Number(SlotOf(&IIVYClient::ClearFilter), {}, result);
}

HRESULT CRecordingClient::P1Sign(BSTR dataBase64, BSTR* signature)
{
    return Text(SlotOf(&IIVYClient::P1Sign), {Str(dataBase64)}, signature);
}

HRESULT CRecordingClient::P1SignString(BSTR text, BSTR* signature)
{
    return Text(SlotOf(&IIVYClient::P1SignString), {Str(text)}, signature);
}

HRESULT CRecordingClient::P7Sign(BSTR dataBase64, int32_t detach, int32_t includeCert, BSTR* signature)
{
    return Text(SlotOf(&IIVYClient::P7Sign), {Str(dataBase64), Num(detach), Num(includeCert)}, signature);
}

HRESULT CRecordingClient::P7SignString(BSTR text, int32_t detach, int32_t includeCert, BSTR* signature)
{
    return Text(SlotOf(&IIVYClient::P7SignString), {Str(text), Num(detach), Num(includeCert)}, signature);
}

HRESULT CRecordingClient::Finalize(int32_t* result)
{
    return Number(SlotOf(&IIVYClient::Finalize), {}, result);
}

HRESULT CRecordingClient::GetSignVersion(BSTR* version)
{
    return Text(SlotOf(&IIVYClient::GetSignVersion), {}, version);
}

HRESULT CRecordingClient::GetSignCert(BSTR* certificate)
{
    return Text(SlotOf(&IIVYClient::GetSignCert), {}, certificate);
}

HRESULT CRecordingClient::GetLastErrorCode(int32_t* code)
{
    return Number(SlotOf(&IIVYClient::GetLastErrorCode), {}, code);
}

HRESULT CRecordingClient::GetLastErrorMessage(BSTR* message)
{
    return Text(SlotOf(&IIVYClient::GetLastErrorMessage), {}, message);
}

HRESULT CRecordingClient::DestoryAuth(int32_t* result)
{
    return Number(SlotOf(&IIVYClient::DestoryAuth), {}, result);
}

HRESULT CRecordingClient::GetSignCertType(BSTR* certType)
{
    return Text(SlotOf(&IIVYClient::GetSignCertType), {}, certType);
}

HRESULT CRecordingClient::GetSignHash(BSTR* hash)
{
    return Text(SlotOf(&IIVYClient::GetSignHash), {}, hash);
}

HRESULT CRecordingClient::CallQueueEnable(int32_t queueEnable, int32_t headInfoEnable, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::CallQueueEnable), {Num(queueEnable), Num(headInfoEnable)}, result);
}

HRESULT CRecordingClient::CallQueueClear(int32_t* result)
{
    return Number(SlotOf(&IIVYClient::CallQueueClear), {}, result);
}

HRESULT CRecordingClient::CallQueueGet(BSTR* queue)
{
    return Text(SlotOf(&IIVYClient::CallQueueGet), {}, queue);
}

HRESULT CRecordingClient::DoClientSecurityCheck(BSTR gatewayAddress, uint16_t gatewayPort, BSTR securityPolicies,
                                                int32_t* result)
{
    return Number(SlotOf(&IIVYClient::DoClientSecurityCheck),
                  {Str(gatewayAddress), Num(gatewayPort), Str(securityPolicies)}, result);
}

HRESULT CRecordingClient::GetProtocolVersion(BSTR* version)
{
    return Text(SlotOf(&IIVYClient::GetProtocolVersion), {}, version);
}

HRESULT CRecordingClient::ChangePinCode(BSTR certSn, int32_t pinCodeType, BSTR currentPin, BSTR newPin, int32_t* result)
{
    // Both PIN arguments are recorded as given, so a test can check them by position after certSn
    // and pinCodeType.
    return Number(SlotOf(&IIVYClient::ChangePinCode), {Str(certSn), Num(pinCodeType), Str(currentPin), Str(newPin)},
                  result);
}

HRESULT CRecordingClient::WaitSetPolicyFinish(BSTR gatewayAddress, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::WaitSetPolicyFinish), {Str(gatewayAddress)}, result);
}

HRESULT CRecordingClient::Reserved44(int32_t* result)
{
    return Number(SlotOf(&IIVYClient::Reserved44), {}, result);
}

HRESULT CRecordingClient::GetVersion(BSTR* version)
{
    return Text(SlotOf(&IIVYClient::GetVersion), {}, version);
}

HRESULT CRecordingClient::SetLanguage(BSTR language, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::SetLanguage), {Str(language)}, result);
}

HRESULT CRecordingClient::GetAttribute(BSTR gatewayAddress, BSTR appFlag, BSTR attributeName, BSTR* value)
{
    return Text(SlotOf(&IIVYClient::GetAttribute), {Str(gatewayAddress), Str(appFlag), Str(attributeName)}, value);
}

HRESULT CRecordingClient::SetParentWindow(OLE_HANDLE window, int32_t* result)
{
    // The window handle is recorded as a number. CommandCalls leaves this slot out, so tests of
    // commands do not see it.
    return Number(SlotOf(&IIVYClient::SetParentWindow), {Num(window)}, result);
}

HRESULT CRecordingClient::GetPinCode(BSTR* pinCode)
{
    return Text(SlotOf(&IIVYClient::GetPinCode), {}, pinCode);
}

HRESULT CRecordingClient::SetPolicy(uint32_t callerPid, BSTR proxyPolicy, BSTR ssoPolicy, BSTR gatewayAddress,
                                    int32_t* result)
{
    // callerPid comes first, followed by the three policy and address strings in parameter order.
    return Number(SlotOf(&IIVYClient::SetPolicy),
                  {Num(callerPid), Str(proxyPolicy), Str(ssoPolicy), Str(gatewayAddress)}, result);
}

HRESULT CRecordingClient::GetSessionToken(uint32_t callerPid, BSTR gatewayAddress, BSTR* token)
{
    return Text(SlotOf(&IIVYClient::GetSessionToken), {Num(callerPid), Str(gatewayAddress)}, token);
}

HRESULT CRecordingClient::SetForcePinDialog(uint32_t force, int32_t* result)
{
    return Number(SlotOf(&IIVYClient::SetForcePinDialog), {Num(force)}, result);
}

HRESULT CRecordingClient::MessageAuth(BSTR gatewayAddress, BSTR attributeName, BSTR appId, BSTR* reply)
{
    return Text(SlotOf(&IIVYClient::MessageAuth), {Str(gatewayAddress), Str(attributeName), Str(appId)}, reply);
}

HRESULT CRecordingClient::GetPhoto(BSTR serverIp, uint16_t serverPort, BSTR id, BSTR* photo)
{
    return Text(SlotOf(&IIVYClient::GetPhoto), {Str(serverIp), Num(serverPort), Str(id)}, photo);
}

HRESULT CRecordingClient::GetCertList(BSTR* certList)
{
    return Text(SlotOf(&IIVYClient::GetCertList), {}, certList);
}

HRESULT CRecordingClient::P1SignWithPin(BSTR serialNumber, BSTR pin, BSTR organisation, BSTR* signature)
{
    // Answers from the text setting like every other BSTR-returning method; the three inputs are
    // recorded by position.
    return Text(SlotOf(&IIVYClient::P1SignWithPin), {Str(serialNumber), Str(pin), Str(organisation)}, signature);
}

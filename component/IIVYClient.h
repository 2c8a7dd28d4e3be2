#pragma once
// The binary contract with the client automation component: a dual interface called
// through its function table. Slots 0-2 are IUnknown, 3-6 IDispatch, then the methods
// of IIVYCLIENT_METHODS in slot order 7 to 56. Every method returns an HRESULT and delivers
// its result through its last (out) parameter. Do not reorder, insert or remove entries of
// the list: the position of each one is its slot. Strings passed in stay owned by the
// caller; a BSTR handed out belongs to the caller, who frees it with SysFreeString.
//
// Flags ("Boolean") travel as 32-bit integers, 0 or 1.

#include "platform/Com.h"

#include <cstddef>
#include <cstdint>

inline constexpr CLSID CLSID_IVYClient = {0x9DD991F7, 0x6FB0, 0x4004, {0x95, 0xA4, 0x0A, 0x55, 0x00, 0x6A, 0x8C, 0x42}};
inline constexpr IID IID_IIVYClient = {0xDAC3A59C, 0x8541, 0x400D, {0x91, 0xB9, 0x2F, 0xEF, 0x97, 0xE5, 0xBA, 0xA0}};

// The methods of slots 7 to 56 in slot order: X(slot, name, (parameters)). The interface
// below and every implementation declare their methods from this one list.
#define IIVYCLIENT_METHODS(X) \
    X(7, GetClientVersion, (BSTR* version)) \
    X(8, SetupClient, (BSTR url, BSTR hash, int32_t sync, int32_t onlySso, int32_t* result)) \
    X(9, GetFinger, (uint32_t sign, BSTR gatewayIp, BSTR* finger)) \
    X(10, Reserved10, (int32_t* result)) \
    X(11, GetAuthToken, (BSTR fileName, BSTR xmlData, BSTR* token)) \
    X(12, NavigateUrl, (BSTR url, int32_t* result)) \
    X(13, ExecuteCS, (BSTR gatewayAddress, BSTR appFlag, BSTR appPath, int32_t* result)) \
    X(14, SetUpdatePolicy, (BSTR gatewayAddress, uint16_t gatewayPort, BSTR userToken, uint32_t updateDelay, int32_t* result)) \
    X(15, GetClientIP, (BSTR gatewayIp, BSTR* clientIp)) \
    X(16, GWLogout, (BSTR serverIp, int32_t* result)) \
    X(17, RunSetup, (int32_t runType, int32_t onlySso, int32_t* result)) \
    X(18, GetDownloadProgress, (int32_t* progress)) \
    X(19, IsInstallComplete, (int32_t* complete)) \
    X(20, Initialize, (BSTR algType, BSTR auxParam, int32_t* result)) \
    X(21, SetDigestAlg, (BSTR digestAlg, int32_t* result)) \
    X(22, SetChooseSingleCert, (uint32_t choose, int32_t* result)) \
    X(23, AddFilter, (uint32_t filterType, BSTR filterValue, int32_t* result)) \
    X(24, ClearFilter, (int32_t* result)) \
    X(25, P1Sign, (BSTR dataBase64, BSTR* signature)) \
    X(26, P1SignString, (BSTR text, BSTR* signature)) \
    X(27, P7Sign, (BSTR dataBase64, int32_t detach, int32_t includeCert, BSTR* signature)) \
    X(28, P7SignString, (BSTR text, int32_t detach, int32_t includeCert, BSTR* signature)) \
    X(29, Finalize, (int32_t* result)) \
    X(30, GetSignVersion, (BSTR* version)) \
    X(31, GetSignCert, (BSTR* certificate)) \
    X(32, GetLastErrorCode, (int32_t* code)) \
    X(33, GetLastErrorMessage, (BSTR* message)) \
    X(34, DestoryAuth, (int32_t* result)) \
    X(35, GetSignCertType, (BSTR* certType)) \
    X(36, GetSignHash, (BSTR* hash)) \
    X(37, CallQueueEnable, (int32_t queueEnable, int32_t headInfoEnable, int32_t* result)) \
    X(38, CallQueueClear, (int32_t* result)) \
    X(39, CallQueueGet, (BSTR* queue)) \
    X(40, DoClientSecurityCheck, (BSTR gatewayAddress, uint16_t gatewayPort, BSTR securityPolicies, int32_t* result)) \
    X(41, GetProtocolVersion, (BSTR* version)) \
    X(42, ChangePinCode, (BSTR certSn, int32_t pinCodeType, BSTR currentPin, BSTR newPin, int32_t* result)) \
    X(43, WaitSetPolicyFinish, (BSTR gatewayAddress, int32_t* result)) \
    X(44, Reserved44, (int32_t* result)) \
    X(45, GetVersion, (BSTR* version)) \
    X(46, SetLanguage, (BSTR language, int32_t* result)) \
    X(47, GetAttribute, (BSTR gatewayAddress, BSTR appFlag, BSTR attributeName, BSTR* value)) \
    X(48, SetParentWindow, (OLE_HANDLE window, int32_t* result)) \
    X(49, GetPinCode, (BSTR* pinCode)) \
    X(50, SetPolicy, (uint32_t callerPid, BSTR proxyPolicy, BSTR ssoPolicy, BSTR gatewayAddress, int32_t* result)) \
    X(51, GetSessionToken, (uint32_t callerPid, BSTR gatewayAddress, BSTR* token)) \
    X(52, SetForcePinDialog, (uint32_t force, int32_t* result)) \
    X(53, MessageAuth, (BSTR gatewayAddress, BSTR attributeName, BSTR appId, BSTR* reply)) \
    X(54, GetPhoto, (BSTR serverIp, uint16_t serverPort, BSTR id, BSTR* photo)) \
    X(55, GetCertList, (BSTR* certList)) \
    X(56, P1SignWithPin, (BSTR serialNumber, BSTR pin, BSTR organisation, BSTR* signature))

#define IIVYCLIENT_DECLARE_PURE(slot, name, parameters) virtual HRESULT name parameters = 0;
// Declares every method in a class that implements IIVYClient.
#define IIVYCLIENT_DECLARE_OVERRIDE(slot, name, parameters) HRESULT name parameters override;

namespace iivyclient_detail {
#define IIVYCLIENT_SLOT_NUMBER(slot, name, parameters) slot,
inline constexpr int kListedSlots[] = {IIVYCLIENT_METHODS(IIVYCLIENT_SLOT_NUMBER)};
#undef IIVYCLIENT_SLOT_NUMBER
constexpr bool ListedSlotsFollowTheirPositions()
{
    for (size_t i = 0; i < sizeof(kListedSlots) / sizeof(kListedSlots[0]); ++i) {
        if (kListedSlots[i] != static_cast<int>(i) + 7)
            return false;
    }
    return sizeof(kListedSlots) / sizeof(kListedSlots[0]) == 50;
}
static_assert(ListedSlotsFollowTheirPositions(), "the slot numbers of IIVYCLIENT_METHODS are 7 to 56 in order");
}  // namespace iivyclient_detail

class IIVYClient : public IDispatch {
public:
    IIVYCLIENT_METHODS(IIVYCLIENT_DECLARE_PURE)

protected:
    ~IIVYClient() = default;
};

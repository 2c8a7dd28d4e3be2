#pragma once
// The binary contract with the client automation component: a dual interface called
// through its function table. Slots 0-2 are IUnknown, 3-6 IDispatch, then the methods
// below in slot order 7 to 56. Every method returns an HRESULT and delivers its result
// through its last (out) parameter. Do not reorder, insert or remove declarations: the
// position of each one is its slot. Strings passed in stay owned by the caller; a BSTR
// handed out belongs to the caller, who frees it with SysFreeString.
//
// Flags ("Boolean") travel as 32-bit integers, 0 or 1.

#include "platform/Com.h"

#include <cstdint>

inline constexpr CLSID CLSID_IVYClient = {0x9DD991F7, 0x6FB0, 0x4004, {0x95, 0xA4, 0x0A, 0x55, 0x00, 0x6A, 0x8C, 0x42}};
inline constexpr IID IID_IIVYClient = {0xDAC3A59C, 0x8541, 0x400D, {0x91, 0xB9, 0x2F, 0xEF, 0x97, 0xE5, 0xBA, 0xA0}};

class IIVYClient : public IDispatch {
public:
    virtual HRESULT GetClientVersion(BSTR* version) = 0;                                          // 7
    virtual HRESULT SetupClient(BSTR url, BSTR hash, int32_t sync, int32_t onlySso, int32_t* result) = 0;  // 8
    virtual HRESULT GetFinger(uint32_t sign, BSTR gatewayIp, BSTR* finger) = 0;                   // 9
    virtual HRESULT Reserved10(int32_t* result) = 0;                                              // 10
    virtual HRESULT GetAuthToken(BSTR fileName, BSTR xmlData, BSTR* token) = 0;                   // 11
    virtual HRESULT NavigateUrl(BSTR url, int32_t* result) = 0;                                   // 12
    virtual HRESULT ExecuteCS(BSTR gatewayAddress, BSTR appFlag, BSTR appPath, int32_t* result) = 0;  // 13
    virtual HRESULT SetUpdatePolicy(BSTR gatewayAddress, uint16_t gatewayPort, BSTR userToken,
                                    uint32_t updateDelay, int32_t* result) = 0;                   // 14
    virtual HRESULT GetClientIP(BSTR gatewayIp, BSTR* clientIp) = 0;                              // 15
    virtual HRESULT GWLogout(BSTR serverIp, int32_t* result) = 0;                                 // 16
    virtual HRESULT RunSetup(int32_t runType, int32_t onlySso, int32_t* result) = 0;              // 17
    virtual HRESULT GetDownloadProgress(int32_t* progress) = 0;                                   // 18
    virtual HRESULT IsInstallComplete(int32_t* complete) = 0;                                     // 19
    virtual HRESULT Initialize(BSTR algType, BSTR auxParam, int32_t* result) = 0;                 // 20
    virtual HRESULT SetDigestAlg(BSTR digestAlg, int32_t* result) = 0;                            // 21
    virtual HRESULT SetChooseSingleCert(uint32_t choose, int32_t* result) = 0;                    // 22
    virtual HRESULT AddFilter(uint32_t filterType, BSTR filterValue, int32_t* result) = 0;        // 23
    virtual HRESULT ClearFilter(int32_t* result) = 0;                                             // 24
    virtual HRESULT P1Sign(BSTR dataBase64, BSTR* signature) = 0;                                 // 25
    virtual HRESULT P1SignString(BSTR text, BSTR* signature) = 0;                                 // 26
    virtual HRESULT P7Sign(BSTR dataBase64, int32_t detach, int32_t includeCert, BSTR* signature) = 0;  // 27
    virtual HRESULT P7SignString(BSTR text, int32_t detach, int32_t includeCert, BSTR* signature) = 0;  // 28
    virtual HRESULT Finalize(int32_t* result) = 0;                                                // 29
    virtual HRESULT GetSignVersion(BSTR* version) = 0;                                            // 30
    virtual HRESULT GetSignCert(BSTR* certificate) = 0;                                           // 31
    virtual HRESULT GetLastErrorCode(int32_t* code) = 0;                                          // 32
    virtual HRESULT GetLastErrorMessage(BSTR* message) = 0;                                       // 33
    virtual HRESULT DestoryAuth(int32_t* result) = 0;                                             // 34
    virtual HRESULT GetSignCertType(BSTR* certType) = 0;                                          // 35
    virtual HRESULT GetSignHash(BSTR* hash) = 0;                                                  // 36
    virtual HRESULT CallQueueEnable(int32_t queueEnable, int32_t headInfoEnable, int32_t* result) = 0;  // 37
    virtual HRESULT CallQueueClear(int32_t* result) = 0;                                          // 38
    virtual HRESULT CallQueueGet(BSTR* queue) = 0;                                                // 39
    virtual HRESULT DoClientSecurityCheck(BSTR gatewayAddress, uint16_t gatewayPort, BSTR securityPolicies,
                                          int32_t* result) = 0;                                   // 40
    virtual HRESULT GetProtocolVersion(BSTR* version) = 0;                                        // 41
    virtual HRESULT ChangePinCode(BSTR certSn, int32_t pinCodeType, BSTR currentPin, BSTR newPin,
                                  int32_t* result) = 0;                                           // 42
    virtual HRESULT WaitSetPolicyFinish(BSTR gatewayAddress, int32_t* result) = 0;                // 43
    virtual HRESULT Reserved44(int32_t* result) = 0;                                              // 44
    virtual HRESULT GetVersion(BSTR* version) = 0;                                                // 45
    virtual HRESULT SetLanguage(BSTR language, int32_t* result) = 0;                              // 46
    virtual HRESULT GetAttribute(BSTR gatewayAddress, BSTR appFlag, BSTR attributeName, BSTR* value) = 0;  // 47
    virtual HRESULT SetParentWindow(OLE_HANDLE window, int32_t* result) = 0;                      // 48
    virtual HRESULT GetPinCode(BSTR* pinCode) = 0;                                                // 49
    virtual HRESULT SetPolicy(uint32_t callerPid, BSTR proxyPolicy, BSTR ssoPolicy, BSTR gatewayAddress,
                              int32_t* result) = 0;                                               // 50
    virtual HRESULT GetSessionToken(uint32_t callerPid, BSTR gatewayAddress, BSTR* token) = 0;    // 51
    virtual HRESULT SetForcePinDialog(uint32_t force, int32_t* result) = 0;                       // 52
    virtual HRESULT MessageAuth(BSTR gatewayAddress, BSTR attributeName, BSTR appId, BSTR* reply) = 0;  // 53
    virtual HRESULT GetPhoto(BSTR serverIp, uint16_t serverPort, BSTR id, BSTR* photo) = 0;       // 54
    virtual HRESULT GetCertList(BSTR* certList) = 0;                                              // 55
    virtual HRESULT P1SignWithPin(BSTR serialNumber, BSTR pin, BSTR organisation, BSTR* signature) = 0;  // 56

protected:
    ~IIVYClient() = default;
};

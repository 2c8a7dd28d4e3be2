#pragma once
// The policy record of one gateway and the records it holds. Plain value types:
// a default-constructed record is "created" (numbers 0, texts and containers empty),
// copying is a deep copy, ResetToDefaults() gives the defaults a new record gets before
// the loader fills it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct stGatewayPolicy;

// One published application (protected resource) of a gateway.
struct stAppInfo {
    uint8_t bValid = 0;            // 1 once InsertAppData completed the record
    uint8_t byProtectType = 0;     // 0 = not protected
    uint8_t byDeploymentType = 0;
    uint8_t byAccessType = 0;      // 2 = reached through the gateway by URL
    uint8_t byAppType = 0;         // 1 = browser/server ("BS"), 2 = client/server ("CS")
    uint8_t byTransMode = 0;
    uint8_t byRoleReplace = 0;
    uint8_t byResourceAc = 0;
    uint8_t byProtocolMask = 0;    // bit 0: tcpports present, bit 1: udpports present
    uint8_t bIpHide = 0;
    uint8_t bDnsParse = 0;         // set to 1 when an ip element is read, then from dnsparse
    uint8_t bHasHeaderFill = 0;
    uint8_t byAddrKind = 0;        // 1 = IPv4 literal (or not protected), 3 = domain name
    uint8_t byAccessCtrl = 0;
    uint8_t byOpenFlag = 0;
    uint8_t byHideFlag = 0;
    uint8_t byProtocolType = 0;
    uint8_t byCommunicateType = 0;
    uint32_t dwLocalIp = 0;        // network byte order
    stGatewayPolicy* pPolicy = nullptr;  // the record whose mapApp holds this application
    std::wstring strDomain;
    std::wstring strAppFlag;
    std::wstring strAppName;
    std::wstring strAlias;
    std::wstring strAppDesc;
    std::wstring strUrl;
    std::wstring strPluginName;
    std::wstring strRootCert;
    std::wstring strStationCert;
    std::wstring strStationCertPassword;
    std::multimap<std::wstring, std::wstring> mapIpRange;  // range start -> range end
    // start port -> (start, end); all three in network byte order
    std::multimap<uint16_t, std::pair<uint16_t, uint16_t>> mapPortRange;
    std::string strHeaderFill;     // bytes: header lines ending in CR LF
    int32_t nIsDomain = 0;
    uint32_t dwRealIp = 0;         // network byte order
    std::wstring strHostName;
    std::wstring strBindType;
    std::wstring strAppId;
    std::wstring strGroup = L"default";
    int16_t wDisplayOrder = 0;
};

// One recognised USB key.
struct stKeyIdInfo {
    std::wstring strKeyName;
    std::wstring strPidVid;
    std::wstring strDllName;
    std::wstring strLibType;
    std::wstring strCertType;
};

// An exception address range of prevent_illegal_connect (texts as written).
struct stAddrRange {
    std::wstring strStart;
    std::wstring strEnd;
};

// An address without notification bubbles.
struct stBubbleAddress {
    std::wstring strAddress;
    uint16_t wPortStart = 0;  // host byte order
    uint16_t wPortEnd = 0;    // host byte order
};

struct stClientSettings {
    uint8_t byLogonAsNeed = 0;
    uint8_t byAutoLogon = 0;
    uint8_t bySingleCertAutoLogon = 0;
    uint8_t byOpenHookProxy = 0;
    uint8_t byInterceptScope = 0;  // 0 = all processes, other = only vecHookProcess
    std::vector<std::wstring> vecHookProcess;
    uint8_t byClientLog = 0;
    int32_t nUpdatePeriod = 0;
    int32_t nStrategyPeriod = 0;
    int32_t nAuditPeriod = 0;
    int32_t nConnIdleTimeout = 0;
    uint8_t byKeyInsert = 0;
    uint8_t byKeyRemove = 0;
    uint8_t byCheckKeyType = 0;    // 1 = by certificate, 2 = by device
    std::vector<stKeyIdInfo> vecKeyId;
    uint8_t byPreventIllegalConnect = 0;
    std::vector<stAddrRange> vecExpAddr;
    uint8_t byBubbleMessage = 0;
    std::vector<stBubbleAddress> vecNoMessageAddr;
    std::vector<std::wstring> vecGwDns;
    std::vector<std::wstring> vecResExt;  // each beginning with "."
    uint8_t byRecordLoginCert = 0;
    uint8_t byRunClientUi = 0;
};

struct stTransparentProxy {
    uint32_t dwVip = 0;   // network byte order
    uint32_t dwMask = 0;  // network byte order
    int32_t nHighSpeed = 0;
    // Not set by the parser; -1 after ResetToDefaults.
    int32_t nReserved1 = 0;
    int32_t nReserved2 = 0;
};

// One member gateway of a load-balancing group, with its status report.
struct stBalanceGateway {
    uint32_t dwReserved1 = 0;  // not set by the parser
    uint32_t dwReserved2 = 0;
    uint32_t dwReserved3 = 0;
    int32_t bOnline = 0;
    int32_t nCpuPercent = 0;
    int32_t nMemoryPercent = 0;
    int32_t nAuthUsers = 0;
    int32_t nConnections = 0;
    std::wstring strIp;
};

// The NC proxy block: six texts and one number, in this order.
struct stNcProxy {
    std::wstring strNcServer;
    std::wstring strNcUser;
    std::wstring strNcPassword;
    std::wstring strNcPsk;
    std::wstring strNcReserved;  // not set by the parser
    std::wstring strNcName;
    uint32_t dwNcReserved = 0;   // not set by the parser
};

// The members of the policy record, in their order; stGatewayPolicy adds the copy rules.
struct stGatewayPolicyFields {
    uint32_t dwErrorCode = 0;
    std::wstring strErrorMsg;
    std::wstring strPolicyVersion;
    std::wstring strGatewayName;
    std::wstring strGatewayAddr;
    std::wstring strGatewayIp;
    uint32_t dwGatewayIp = 0;       // network byte order
    uint16_t wAuthPort = 0;         // host byte order
    uint16_t wProxyPort = 0;
    uint16_t wTransProxyPort = 0;
    int32_t bDisplayGatewayName = 0;
    std::wstring strBalanceVersion;
    int32_t bBalanceFailed = 0;
    std::wstring strBalanceResult;
    std::vector<stBalanceGateway> vecBalanceGateway;
    std::wstring strBalanceName;
    int32_t bBalanceEnabled = 0;
    uint8_t byAuthMode = 0;
    std::wstring strToken;
    std::wstring strUserName;
    std::wstring strSerialNumber;
    std::wstring strCertType;
    stClientSettings clientSettings;
    stTransparentProxy transparentProxy;
    uint32_t dwEnvWord1 = 0;
    uint32_t dwEnvWord2 = 0;
    int32_t nEnvReserved = 0;       // not set by the parser; -1 after ResetToDefaults
    std::wstring strLocalIp;
    uint8_t byProxyProtocolVersion = 0;
    std::map<std::wstring, stAppInfo> mapApp;  // key: 32 upper-case hex digits
    std::wstring strPolicyXml;
    stNcProxy ncProxy;
    uint32_t dwOwnerUid = 0;  // the account that handed the policy over (0: root)
};

// The policy record of one gateway.
struct stGatewayPolicy : stGatewayPolicyFields {
    stGatewayPolicy() = default;
    ~stGatewayPolicy() = default;
    // Deep copies. Applications that pointed at the source record point at the copy.
    stGatewayPolicy(const stGatewayPolicy& other);
    stGatewayPolicy& operator=(const stGatewayPolicy& other);
    stGatewayPolicy(stGatewayPolicy&& other) noexcept;
    stGatewayPolicy& operator=(stGatewayPolicy&& other) noexcept;

    // Every member back to its created value, then the defaults of a new record:
    // ports 443/80/10086, bySingleCertAutoLogon 1, the unparsed words -1.
    void ResetToDefaults();

private:
    void AdoptApplicationsOf(const stGatewayPolicy* source);
};

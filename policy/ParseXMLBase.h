#pragma once
// The policy document parser: loads a gateway's policy text into a DOM document and fills
// a policy record from it. One parser object serves one parse on one thread.
//
// Every method runs inside one handler: a failure is thrown as a 32-bit code and becomes
// the method's result; any other exception is logged and the method returns what it had.
// Result codes: 0 success, 0xDA00000D not well-formed XML, 0xDA00000E a required
// top-level element is missing, otherwise a gateway error code or a resolver code.

#include "policy/PolicyTypes.h"
#include "policy/XmlDom.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

inline constexpr uint32_t POLICY_E_NOT_WELL_FORMED = 0xDA00000D;
inline constexpr uint32_t POLICY_E_NODE_MISSING = 0xDA00000E;

class CParseXMLBase;

// One entry of a table that maps a child element's name to the reader of that child.
template <typename Target>
struct ParseChildReader {
    std::wstring_view name;                                // compared case-insensitively
    uint32_t (CParseXMLBase::*read)(CXmlNode, Target&);
    const wchar_t* description;                            // logged when the reader fails
};

class CParseXMLBase {
public:
    CParseXMLBase();
    virtual ~CParseXMLBase();
    CParseXMLBase(const CParseXMLBase&) = delete;
    CParseXMLBase& operator=(const CParseXMLBase&) = delete;

    // Creates a new document into `document` and loads the text into it (up to its first
    // NUL). Clears `error`; on failure it holds the parse error's reason.
    uint32_t LoadFromString(const std::wstring& text, std::unique_ptr<CXmlDocument>& document, std::wstring& error);
    // Fills `policy` from the loaded document. Clears `error`; it is meaningful only when
    // the result is not 0.
    uint32_t ParsePolicy(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error);
    // Reads the optional NC proxy block into policy.ncProxy. Always 0.
    uint32_t ParseNCConfig(const CXmlDocument* document, stGatewayPolicy& policy);
    // The whole document text: LoadFromString, ParsePolicy and ParseNCConfig, each only after
    // the one before succeeded; the first failure's code (and error text).
    uint32_t ParsePolicyText(const std::wstring& text, stGatewayPolicy& policy, std::wstring& error);

    // Result and gateway header.
    uint32_t Parse_errorcode(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error);
    uint32_t Parse_errormsg(CXmlNode result, stGatewayPolicy& policy);
    uint32_t Parse_oak_settings(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error);
    uint32_t Parse_policyversion(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_proxy_protocal_version(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_gateway_name(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_display_gateway_name(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_gateway_addr(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_authport(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_proxyport(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_transproxyport(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_token(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_authInfo(CXmlNode node, stGatewayPolicy& policy);

    // Gateway balance response (inside the header).
    uint32_t Parse_client_balance_response(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_gateway_list(CXmlNode node, stGatewayPolicy& policy);
    uint32_t Parse_balance_gateway(CXmlNode node, stBalanceGateway& gateway);

    // Client settings.
    uint32_t Parse_client_settings(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error);
    uint32_t Parse_logon_as_need(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_auto_logon(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_single_cert_auto_logon(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_open_hookproxy(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_HookProcessList(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_HookProcessListItem(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_HookProcessListItemAttrName(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_run_clientui(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_clientlog(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_update_period(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_on_key_event(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_key_id_list(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_key_id_type(CXmlNode node, stKeyIdInfo& keyId);
    uint32_t Parse_prevent_illegal_connect(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_exp_addr_list(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_address(CXmlNode node, stAddrRange& range);
    uint32_t Parse_strategy_period(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_transparent_proxy(CXmlNode node, stTransparentProxy& proxy);
    uint32_t Parse_transparent_proxy_vip(CXmlNode node, stTransparentProxy& proxy);
    uint32_t Parse_transparent_proxy_mask(CXmlNode node, stTransparentProxy& proxy);
    uint32_t Parse_transparent_proxy_highspeed(CXmlNode node, stTransparentProxy& proxy);
    uint32_t Parse_record_login_cert(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_BubbleMessageSettings(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_BubbleMessageSettingIPAndPort(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_BubbleMessageSettingOneIPAndPort(CXmlNode node, stBubbleAddress& address);
    uint32_t Parse_gw_dns_list(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_gw_dns(CXmlNode node, std::wstring& dns);
    uint32_t Parse_audit_period(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_res_ext_list(CXmlNode node, stClientSettings& settings);
    uint32_t Parse_conn_idle_timeout(CXmlNode node, stClientSettings& settings);

    // Application list.
    uint32_t Parse_AppListConfig(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error);
    uint32_t Parse_application(CXmlNode node, stAppInfo& app);
    uint32_t Parse_application_attribute(CXmlNode node, stAppInfo& app);
    uint32_t Parse_appaddress(CXmlNode node, stAppInfo& app);
    uint32_t Parse_appip(CXmlNode node, stAppInfo& app);
    uint32_t Parse_apptcpports(CXmlNode node, stAppInfo& app);
    uint32_t Parse_appudpports(CXmlNode node, stAppInfo& app);
    uint32_t Parse_appport(CXmlNode node, stAppInfo& app);
    uint32_t Parse_attributes(CXmlNode node, stAppInfo& app);
    uint32_t Parse_role_station_rootcert(CXmlNode node, stAppInfo& app);
    uint32_t Parse_role_station_cert(CXmlNode node, stAppInfo& app);
    // Completes the application and stores a copy in `map` under its key; an application
    // whose key is already present is dropped. Fails only when the policy's local address
    // cannot be resolved (the resolver's code; nothing is stored).
    uint32_t InsertAppData(stGatewayPolicy& policy, stAppInfo& app, std::map<std::wstring, stAppInfo>& map);

private:
    // Hands every child element of `parent` to the reader its name selects; a reader's
    // failure is logged (function, line: the caller's) and the loop goes on.
    template <typename Target, size_t N>
    void ReadChildren(CXmlNode parent, Target& target, const ParseChildReader<Target> (&table)[N],
                      const wchar_t* function, int line);
    // Reads every child element that `reader` names into a new element appended to `list`;
    // a failure is logged (function, line: the caller's), what was read is kept, and the
    // loop goes on.
    template <typename Element>
    void AppendChildren(CXmlNode parent, std::vector<Element>& list, const ParseChildReader<Element>& reader,
                        const wchar_t* function, int line);
    // Every port child of a tcpports or udpports element; each one sets `protocolBit` in
    // the application's protocol mask.
    void ReadPortList(CXmlNode node, stAppInfo& app, uint8_t protocolBit, const wchar_t* function, int line,
                      const wchar_t* description);
    // The text a child reader's failure is logged with: template 1 of the message table
    // filled with the code and the description (the table is empty, so the text is empty).
    std::wstring ComposeMessage(uint32_t code, const wchar_t* description) const;
    void LogChildFailure(const wchar_t* function, int line, uint32_t code, const wchar_t* description) const;
    // selectSingleNode of a top-level element; when it is missing, sets the error text,
    // logs the failure line with 0xDA00000E and returns a null node.
    CXmlNode FetchTopLevel(const CXmlDocument* document, const wchar_t* xpath, const wchar_t* function, int line,
                           std::wstring& error) const;
    // InsertAppData; with `moveIntoMap` the application is moved into the map, not copied.
    uint32_t InsertApplication(stGatewayPolicy& policy, stAppInfo& app, std::map<std::wstring, stAppInfo>& map,
                               bool moveIntoMap);
    // ResolveIPv4 of the policy's local address, resolved once per text and parser.
    uint32_t ResolveLocalIp(const std::wstring& text, uint32_t* addressNetworkOrder);

    std::unique_ptr<CXmlDocument> m_pDocument;
    std::map<int, std::wstring> m_mapMessage;
    bool m_bLocalIpResolved = false;
    std::wstring m_strResolvedLocalIp;
    uint32_t m_dwLocalIpResult = 0;
    uint32_t m_dwLocalIp = 0;
};

// The parser object, the document as a whole, the result element, the gateway header,
// the balance response inside it and the NC proxy block.
#include "policy/ParseXMLBase_Internal.h"

#include "foundation/TextHelpers.h"

#include <algorithm>
#include <cwchar>
#include <vector>

namespace {

// ParseNCConfig uses this when the psk child is absent, is not valid Base64, or decodes to no text
// before the first zero byte.
constexpr const wchar_t* kDefaultNcPsk = L"449954";


// Base64 text whose bytes, up to the first zero byte, are text in the ANSI code page.
std::wstring DecodeBase64Ansi(const std::wstring& value)
{
    // Empty input, text that Base64Decode rejects, or bytes that start with zero all give an empty
    // result. Otherwise only the bytes before the first zero are converted, so decoded bytes 61 62
    // 00 63 give the two characters "ab".
    if (value.empty())
        return {};
    auto bytes = Base64Decode(value);
    if (!bytes)
        return {};
    auto zero = std::find(bytes->begin(), bytes->end(), uint8_t{0});
    size_t length = static_cast<size_t>(zero - bytes->begin());
    if (length == 0)
        return {};
    return AnsiToWide(reinterpret_cast<const char*>(bytes->data()), length);
}

}  // namespace

// The member document is created here; LoadFromString fills the document it is passed, not this
// one.
CParseXMLBase::CParseXMLBase() : m_pDocument(std::make_unique<CXmlDocument>()) {}

CParseXMLBase::~CParseXMLBase() = default;

std::wstring CParseXMLBase::ComposeMessage(uint32_t code, const wchar_t* description) const
{
    // Only the template stored under key 1 is used; if there is none, or it is empty, the message
    // is empty.
    auto found = m_mapMessage.find(1);
    if (found == m_mapMessage.end() || found->second.empty())
        return {};
    // The buffer allows 512 wide characters beyond the template for the expanded values; swprintf
    // returns a negative count when the result does not fit, which also gives an empty message.
    std::vector<wchar_t> buffer(found->second.size() + 512);
    // The template receives the code as unsigned and then the description, which is empty text
    // when null.
    int written = std::swprintf(buffer.data(), buffer.size(), found->second.c_str(), static_cast<unsigned>(code),
                                description ? description : L"");
    if (written < 0)
        return {};
    return std::wstring(buffer.data(), static_cast<size_t>(written));
}

void CParseXMLBase::LogChildFailure(const wchar_t* function, int line, uint32_t code, const wchar_t* description) const
{
    std::wstring message = ComposeMessage(code, description);
    // Logged at error level under the caller's function and line, ending with a full-width stop.
    WriteLog(LogSite{LOG_ERROR, kParserSource, function, line}, L"%ls。", message.c_str());
}

CXmlNode CParseXMLBase::FetchTopLevel(const CXmlDocument* document, const wchar_t* xpath, const wchar_t* function,
                                      int line, std::wstring& error) const
{
    // A null document gives an empty node and takes the same failure path.
    CXmlNode node = document ? document->SelectSingleNode(xpath) : CXmlNode();
    if (node)
        return node;
    // The error text names the xpath and, when there is a document, includes its whole XML for the
    // log.
    error = L"获取节点";
    error += xpath;
    error += L"失败 ";
    if (document)
        error += document->Xml();
    WriteLog(LogSite{LOG_ERROR, kParserSource, function, line}, L"错误码：0x%X，错误信息：%ls",
             static_cast<unsigned>(POLICY_E_NODE_MISSING), error.c_str());
    // Callers test for the empty node and raise POLICY_E_NODE_MISSING themselves.
    return CXmlNode();
}

uint32_t CParseXMLBase::LoadFromString(const std::wstring& text, std::unique_ptr<CXmlDocument>& document,
                                       std::wstring& error)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::LoadFromString";
    // Cleared first, so a successful load leaves no older error behind.
    error.clear();
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // Each call replaces whatever document the caller passed in.
        document = std::make_unique<CXmlDocument>();
        std::wstring reason;
        if (document->LoadXml(text, &reason))
            return;
        error = reason;
        // The rejected policy is logged as Base64 of its UTF-8 bytes; if the policy holds a
        // non-scalar character, WideToUtf8 gives empty text and the logged value is empty.
        std::string utf8 = WideToUtf8(text);
        std::wstring encoded = Base64Encode(utf8.data(), utf8.size(), 0, 64);
        PARSER_LOG(LOG_WARNING, kFn, L"错误策略：%ls", encoded.c_str());
        PARSER_LOG_FAILURE(kFn, POLICY_E_NOT_WELL_FORMED, error);
        // Ends the guarded body with the not-well-formed code after logging.
        ThrowPolicyCode(POLICY_E_NOT_WELL_FORMED);
    });
}

uint32_t CParseXMLBase::ParsePolicyText(const std::wstring& text, stGatewayPolicy& policy, std::wstring& error)
{
    std::unique_ptr<CXmlDocument> document;
    // Each stage runs only when the one before it returned 0. ParseNCConfig comes last because it
    // copies strGatewayIp, which Parse_gateway_addr sets during ParsePolicy.
    uint32_t result = LoadFromString(text, document, error);
    if (result == 0)
        result = ParsePolicy(document.get(), policy, error);
    if (result == 0)
        result = ParseNCConfig(document.get(), policy);
    return result;
}

uint32_t CParseXMLBase::ParsePolicy(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::ParsePolicy";
    // Cleared so that only this parse's failure text remains.
    error.clear();
    return PARSER_GUARDED(kFn, [&](uint32_t& result) {
        if ((result = Parse_errorcode(document, policy, error)) != 0)
            return;
        // A nonzero errorcode reported by the gateway ends parsing with that code, and its message
        // becomes the error text.
        if (policy.dwErrorCode != 0) {
            error = policy.strErrorMsg;
            PARSER_LOG_FAILURE(kFn, policy.dwErrorCode, error);
            ThrowPolicyCode(policy.dwErrorCode);
        }
        // Its return value is not tested, so parsing goes on to the client settings even when
        // oak_settings is missing.
        Parse_oak_settings(document, policy, error);
        if ((result = Parse_client_settings(document, policy, error)) != 0)
            return;
        // The application list is parsed only when the client settings succeed, and its result
        // becomes this method's result.
        result = Parse_AppListConfig(document, policy, error);
    });
}

uint32_t CParseXMLBase::Parse_errorcode(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_errorcode";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // A missing result element is an error; a missing errorcode attribute, by contrast, leaves
        // dwErrorCode unchanged.
        CXmlNode result = FetchTopLevel(document, L"//gateway/result", kFn, __LINE__, error);
        if (!result)
            ThrowPolicyCode(POLICY_E_NODE_MISSING);
        // Every errorcode attribute is read in turn, so the last one decides dwErrorCode.
        for (CXmlAttribute attribute : result.Attributes()) {
            if (!attribute.NameEquals(L"errorcode"))
                continue;
            // PolicyHex32 converts the attribute text; the message is read only for a nonzero
            // code.
            uint32_t code = PolicyHex32(attribute.Value());
            policy.dwErrorCode = code;
            if (code != 0)
                Parse_errormsg(result, policy);
        }
    });
}

uint32_t CParseXMLBase::Parse_errormsg(CXmlNode result, stGatewayPolicy& policy)
{
    // The message is the text of the result element itself.
    return PARSER_GUARDED(L"CParseXMLBase::Parse_errormsg", [&](uint32_t&) { policy.strErrorMsg = result.Text(); });
}

uint32_t CParseXMLBase::Parse_oak_settings(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_oak_settings";
    // Each entry maps a child element name to its reader and to the failure text that ReadChildren
    // logs; the balance response entry has an empty text.
    static constexpr ParseChildReader<stGatewayPolicy> kReaders[] = {
        {L"policy_version", &CParseXMLBase::Parse_policyversion, L"解析策略版本失败"},
        {L"proxy_protocal_version", &CParseXMLBase::Parse_proxy_protocal_version, L"解析正向代理协议版本失败"},
        {L"gateway_name", &CParseXMLBase::Parse_gateway_name, L"解析网关名称失败"},
        {L"displaygatewayname", &CParseXMLBase::Parse_display_gateway_name, L"解析是否显示网关名称失败"},
        {L"gateway_addr", &CParseXMLBase::Parse_gateway_addr, L"解析网关地址失败"},
        {L"token", &CParseXMLBase::Parse_token, L"解析票据失败"},
        {L"authInfo", &CParseXMLBase::Parse_authInfo, L"解析登录用户信息失败"},
        {L"client_balance_response", &CParseXMLBase::Parse_client_balance_response, L""},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        CXmlNode settings = FetchTopLevel(document, L"//gateway/oak_settings", kFn, __LINE__, error);
        if (!settings)
            ThrowPolicyCode(POLICY_E_NODE_MISSING);
        // These defaults are set before the children are read, so a missing authmode attribute or
        // proxy_protocal_version child leaves 2 and 1 in place.
        policy.byAuthMode = 2;
        policy.byProxyProtocolVersion = 1;
        ReadChildren(settings, policy, kReaders, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_policyversion(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_policyversion",
                          [&](uint32_t&) { StoreTextAttribute(node, L"val", policy.strPolicyVersion); });
}

uint32_t CParseXMLBase::Parse_proxy_protocal_version(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_proxy_protocal_version",
                          [&](uint32_t&) { StoreDecimal(policy.byProxyProtocolVersion, node.Text()); });
}

uint32_t CParseXMLBase::Parse_gateway_name(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_gateway_name",
                          [&](uint32_t&) { StoreTextAttribute(node, L"val", policy.strGatewayName); });
}

uint32_t CParseXMLBase::Parse_display_gateway_name(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_display_gateway_name", [&](uint32_t&) {
        for (CXmlAttribute attribute : node.Attributes()) {
            if (!attribute.NameEquals(L"val"))
                continue;
            std::wstring value = attribute.Value();
            // Matched case-insensitively; any other value leaves bDisplayGatewayName unchanged.
            if (PolicyEqualsNoCase(value, L"true"))
                policy.bDisplayGatewayName = 1;
            else if (PolicyEqualsNoCase(value, L"false"))
                policy.bDisplayGatewayName = 0;
        }
    });
}

uint32_t CParseXMLBase::Parse_gateway_addr(CXmlNode node, stGatewayPolicy& policy)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_gateway_addr";
    static constexpr ParseChildReader<stGatewayPolicy> kReaders[] = {
        {L"authport", &CParseXMLBase::Parse_authport, L"解析网关认证端口失败"},
        {L"proxyport", &CParseXMLBase::Parse_proxyport, L"解析网关代理端口失败"},
        {L"transproxyport", &CParseXMLBase::Parse_transproxyport, L"解析网关透明代理端口失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        for (CXmlAttribute attribute : node.Attributes()) {
            if (!attribute.NameEquals(L"url"))
                continue;
            // If there are several url attributes, the last one wins; each one recomputes the
            // stored address.
            policy.strGatewayAddr = attribute.Value();
            // An unresolved address keeps what inet_addr made of the text.
            uint32_t address = PolicyInetAddr(policy.strGatewayAddr);
            uint32_t resolved = 0;
            // ResolveIPv4 returns 0 on success, and its address then replaces the inet_addr value.
            if (ResolveIPv4(policy.strGatewayAddr, &resolved) == 0)
                address = resolved;
            policy.dwGatewayIp = address;
            // strGatewayIp is always the dotted form of dwGatewayIp, and ParseNCConfig copies it
            // later.
            policy.strGatewayIp = PolicyInetNtoa(address);
        }
        // The port children are read only after the url attribute has been handled.
        ReadChildren(node, policy, kReaders, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_authport(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_authport",
                          [&](uint32_t&) { StoreDecimalAttribute(node, L"port", policy.wAuthPort); });
}

uint32_t CParseXMLBase::Parse_proxyport(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_proxyport",
                          [&](uint32_t&) { StoreDecimalAttribute(node, L"port", policy.wProxyPort); });
}

uint32_t CParseXMLBase::Parse_transproxyport(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_transproxyport",
                          [&](uint32_t&) { StoreDecimalAttribute(node, L"port", policy.wTransProxyPort); });
}

uint32_t CParseXMLBase::Parse_token(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_token",
                          [&](uint32_t&) { StoreTextAttribute(node, L"val", policy.strToken); });
}

uint32_t CParseXMLBase::Parse_authInfo(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_authInfo", [&](uint32_t&) {
        for (CXmlAttribute attribute : node.Attributes()) {
            // username and serialnumber are Base64 of UTF-8, certtype is taken as written, and
            // authmode overrides the default of 2 set in Parse_oak_settings.
            if (attribute.NameEquals(L"username"))
                policy.strUserName = DecodeBase64Utf8(attribute.Value());
            else if (attribute.NameEquals(L"serialnumber"))
                policy.strSerialNumber = DecodeBase64Utf8(attribute.Value());
            else if (attribute.NameEquals(L"certtype"))
                policy.strCertType = attribute.Value();
            else if (attribute.NameEquals(L"authmode"))
                StoreDecimal(policy.byAuthMode, attribute);
        }
    });
}

uint32_t CParseXMLBase::Parse_client_balance_response(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_client_balance_response", [&](uint32_t&) {
        for (CXmlNode child : node.ChildNodes()) {
            if (!child.IsElement())
                continue;
            if (child.NameEquals(L"version")) {
                policy.strBalanceVersion = child.Text();
            } else if (child.NameEquals(L"result")) {
                for (CXmlAttribute attribute : child.Attributes()) {
                    if (!attribute.NameEquals(L"errorcode"))
                        continue;
                    // Compared as text, so only exactly "0" counts as success; any other value
                    // marks the balance as failed and keeps the result element's text.
                    if (attribute.Value() != L"0") {
                        policy.bBalanceFailed = 1;
                        policy.bBalanceEnabled = 0;
                        policy.strBalanceResult = child.Text();
                    } else {
                        policy.bBalanceFailed = 0;
                        policy.bBalanceEnabled = 1;
                    }
                }
            } else if (child.NameEquals(L"balance_name")) {
                policy.strBalanceName = child.Text();
            } else if (child.NameEquals(L"gateway_list")) {
                // Only the children named above are read; other elements are skipped.
                Parse_gateway_list(child, policy);
            }
        }
    });
}

uint32_t CParseXMLBase::Parse_gateway_list(CXmlNode node, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_gateway_list", [&](uint32_t&) {
        for (CXmlNode child : node.ChildNodes()) {
            if (!child.IsElement() || !child.NameEquals(L"gateway"))
                continue;
            stBalanceGateway gateway;
            Parse_balance_gateway(child, gateway);
            // Gateways are keyed by strIp: a later entry with the same ip replaces the earlier one
            // and moves to the end, so ips A, B, A give B followed by the second A.
            std::erase_if(policy.vecBalanceGateway,
                          [&](const stBalanceGateway& known) { return known.strIp == gateway.strIp; });
            policy.vecBalanceGateway.push_back(std::move(gateway));
        }
    });
}

uint32_t CParseXMLBase::Parse_balance_gateway(CXmlNode node, stBalanceGateway& gateway)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_balance_gateway", [&](uint32_t&) {
        for (CXmlAttribute attribute : node.Attributes()) {
            // If there are several ip attributes, the last one wins.
            if (attribute.NameEquals(L"ip"))
                gateway.strIp = attribute.Value();
        }
        for (CXmlNode child : node.ChildNodes()) {
            if (!child.IsElement())
                continue;
            if (child.NameEquals(L"online")) {
                std::wstring text = child.Text();
                // Compared case-sensitively, unlike displaygatewayname; any other text leaves
                // bOnline unchanged.
                if (text == L"true")
                    gateway.bOnline = 1;
                else if (text == L"false")
                    gateway.bOnline = 0;
            } else if (child.NameEquals(L"auth_users")) {
                StoreDecimal(gateway.nAuthUsers, child.Text());
            } else if (child.NameEquals(L"connections")) {
                StoreDecimal(gateway.nConnections, child.Text());
            } else if (child.NameEquals(L"cpu_percent")) {
                StoreDecimal(gateway.nCpuPercent, child.Text());
            } else if (child.NameEquals(L"memory_percent")) {
                StoreDecimal(gateway.nMemoryPercent, child.Text());
            }
        }
    });
}

uint32_t CParseXMLBase::ParseNCConfig(const CXmlDocument* document, stGatewayPolicy& policy)
{
    return PARSER_GUARDED(L"CParseXMLBase::ParseNCConfig", [&](uint32_t&) {
        // The NCProxy block is optional; a null document is treated as having no block.
        CXmlNode block = document ? document->SelectSingleNode(L"//gateway/NCProxy") : CXmlNode();
        if (block) {
            // Returns the text of the first element child with that name, or empty text when there
            // is none, which DecodeBase64Ansi turns into an empty result.
            auto childText = [&](const wchar_t* name) -> std::wstring {
                for (CXmlNode child : block.ChildNodes()) {
                    if (child.IsElement() && child.NameIs(name))
                        return child.Text();
                }
                return {};
            };
            std::wstring user = DecodeBase64Ansi(childText(L"username"));
            std::wstring password = DecodeBase64Ansi(childText(L"password"));
            std::wstring psk = DecodeBase64Ansi(childText(L"psk"));
            if (psk.empty())
                psk = kDefaultNcPsk;
            // When the block is present, the server is always the gateway's dotted address, and
            // the name is that address after a fixed prefix.
            policy.ncProxy.strNcServer = policy.strGatewayIp;
            policy.ncProxy.strNcUser = std::move(user);
            policy.ncProxy.strNcPassword = std::move(password);
            policy.ncProxy.strNcPsk = std::move(psk);
            policy.ncProxy.strNcName = L"NC客户端_" + policy.ncProxy.strNcServer;
        }
        // Without the block, an empty server still gets the gateway address, and a server already
        // set is kept.
        if (policy.ncProxy.strNcServer.empty())
            policy.ncProxy.strNcServer = policy.strGatewayIp;
    });
}

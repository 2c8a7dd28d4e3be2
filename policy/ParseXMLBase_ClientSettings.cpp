// The client_settings element: client behaviour, hook process list, key events, illegal
// connection exceptions, notification bubbles, DNS servers and the transparent proxy.
#include "policy/ParseXMLBase_Internal.h"

#include "foundation/TextHelpers.h"
#include "platform/KnownFolders.h"

// Fills policy.clientSettings, plus policy.transparentProxy, from the single client_settings node.
// If that node is missing, the thrown code is caught by RunParserGuarded and becomes the return
// value. Failures in child elements are only logged and never change the result, because the body
// never writes it. Members this method does not preset keep whatever the record already held
// whenever their element is absent.
uint32_t CParseXMLBase::Parse_client_settings(const CXmlDocument* document, stGatewayPolicy& policy,
                                              std::wstring& error)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_client_settings";
    // Dispatch table giving each element name, its member reader, and the text logged when that
    // reader returns nonzero. Elements whose names are not listed are skipped silently.
    static constexpr ParseChildReader<stClientSettings> kReaders[] = {
        {L"logon_as_need", &CParseXMLBase::Parse_logon_as_need, L"解析按需登录设置失败"},
        {L"auto_logon", &CParseXMLBase::Parse_auto_logon, L"解析客户端自动登录默认网关失败"},
        {L"single_cert_auto_logon", &CParseXMLBase::Parse_single_cert_auto_logon, L"解析客户端单张证书自动登录网关失败"},
        {L"open_hookproxy", &CParseXMLBase::Parse_open_hookproxy, L"解析客户端是否开启HOOK代理失败"},
        {L"hook_process_info", &CParseXMLBase::Parse_HookProcessList, L"解析客户端HOOK允许注入进程列表失败"},
        {L"run_clientui", &CParseXMLBase::Parse_run_clientui, L"解析开机自动运行客户端失败"},
        {L"clientlog", &CParseXMLBase::Parse_clientlog, L"解析客户日志配置失败"},
        {L"update_period", &CParseXMLBase::Parse_update_period, L"解析客户端自动升级周期失败"},
        {L"on_key_event", &CParseXMLBase::Parse_on_key_event, L"解析拔key登出网关失败"},
        {L"prevent_illegal_connect", &CParseXMLBase::Parse_prevent_illegal_connect, L"解析阻止上网（防止非法外联）失败"},
        {L"strategy_period", &CParseXMLBase::Parse_strategy_period, L"解析客户端自动更新策略周期失败"},
        {L"record_login_cert", &CParseXMLBase::Parse_record_login_cert, L"解析证书登录是否记录证书配置失败"},
        {L"bubbleMessage", &CParseXMLBase::Parse_BubbleMessageSettings, L"解析禁止气泡的应用列表失败"},
        {L"dnsList", &CParseXMLBase::Parse_gw_dns_list, L"解析网关上配置的DNS"},
        {L"audit_period", &CParseXMLBase::Parse_audit_period, L"解析客户端审计日志周期失败"},
        {L"res_ext_list", &CParseXMLBase::Parse_res_ext_list, L"解析默认允许访问的资源列表失败"},
        {L"conn_idle_timeout", &CParseXMLBase::Parse_conn_idle_timeout, L"解析连接空闲超时失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        CXmlNode settingsNode = FetchTopLevel(document, L"//gateway/client_settings", kFn, __LINE__, error);
        if (!settingsNode)
            ThrowPolicyCode(POLICY_E_NODE_MISSING);
        stClientSettings& settings = policy.clientSettings;
        // These defaults apply only when the matching element is absent. A child read later
        // overwrites them, so for example a missing update_period leaves nUpdatePeriod at 300.
        settings.bySingleCertAutoLogon = 1;
        settings.byOpenHookProxy = 1;
        settings.nUpdatePeriod = 300;
        settings.nStrategyPeriod = 300;
        settings.nAuditPeriod = 300;
        settings.nConnIdleTimeout = 600;
        settings.byRecordLoginCert = 1;
        // Children are read in document order. If an element repeats, scalar members take the
        // later value, while list readers append, except dnsList, which clears its vector first.
        for (CXmlNode child : settingsNode.ChildNodes()) {
            if (!child.IsElement())
                continue;
            // The transparent proxy has a block of its own in the record.
            if (child.NameEquals(L"transparent_proxy")) {
                // Handled outside the table because the table's readers all write
                // stClientSettings, while this reader writes a different struct.
                uint32_t code = Parse_transparent_proxy(child, policy.transparentProxy);
                if (code != 0)
                    LogChildFailure(kFn, __LINE__, code, L"解析透明代理配置失败");
                continue;
            }
            for (const auto& entry : kReaders) {
                if (!child.NameEquals(entry.name))
                    continue;
                // Calls the member reader through its pointer-to-member. The names in the table
                // are distinct, so the break lets at most one reader handle a child.
                uint32_t code = (this->*entry.read)(child, settings);
                if (code != 0)
                    LogChildFailure(kFn, __LINE__, code, entry.description);
                break;
            }
        }
    });
}

uint32_t CParseXMLBase::Parse_logon_as_need(CXmlNode node, stClientSettings& settings)
{
    // PolicyDecimal's result is cast with static_cast to the member's own type. The element-text
    // readers below all follow the same pattern.
    return PARSER_GUARDED(L"CParseXMLBase::Parse_logon_as_need",
                          [&](uint32_t&) { StoreDecimal(settings.byLogonAsNeed, node.Text()); });
}

uint32_t CParseXMLBase::Parse_auto_logon(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_auto_logon",
                          [&](uint32_t&) { StoreDecimal(settings.byAutoLogon, node.Text()); });
}

uint32_t CParseXMLBase::Parse_single_cert_auto_logon(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_single_cert_auto_logon",
                          [&](uint32_t&) { StoreDecimal(settings.bySingleCertAutoLogon, node.Text()); });
}

uint32_t CParseXMLBase::Parse_open_hookproxy(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_open_hookproxy",
                          [&](uint32_t&) { StoreDecimal(settings.byOpenHookProxy, node.Text()); });
}

uint32_t CParseXMLBase::Parse_HookProcessList(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_HookProcessList";
    static constexpr ParseChildReader<stClientSettings> kLists[] = {
        {L"process_list", &CParseXMLBase::Parse_HookProcessListItem, L"解析允许HOOK注入的进程列表失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // If the attribute is absent, byInterceptScope keeps its previous value. The log line
        // distinguishes only zero from any other value.
        StoreDecimalAttribute(node, L"interceptScope", settings.byInterceptScope);
        PARSER_LOG(LOG_INFO, kFn, L"服务端配置的拦截模式为：%ls",
                   settings.byInterceptScope == 0 ? L"拦截所有进程" : L"拦截指定进程");
        PARSER_LOG(LOG_INFO, kFn, L"解析允许HOOK注入的进程列表：解析 process_list 节点");
        // Entries are only appended here and never cleared, so repeated hook_process_info or
        // process_list elements add up into one list.
        ReadChildren(node, settings, kLists, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_HookProcessListItem(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_HookProcessListItem";
    static constexpr ParseChildReader<stClientSettings> kProcesses[] = {
        {L"process", &CParseXMLBase::Parse_HookProcessListItemAttrName, L"解析HOOK进程名称列表失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        PARSER_LOG(LOG_WARNING, kFn, L"解析允许HOOK进程列表：解析 process 节点");
        ReadChildren(node, settings, kProcesses, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_HookProcessListItemAttrName(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_HookProcessListItemAttrName", [&](uint32_t&) {
        // A process element without a name attribute adds nothing to the list.
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"name"))
                settings.vecHookProcess.push_back(attribute.Value());
        }
    });
}

uint32_t CParseXMLBase::Parse_run_clientui(CXmlNode node, stClientSettings& settings)
{
    // Attribute-based readers such as this one and clientlog leave the member unchanged when the
    // named attribute is missing.
    return PARSER_GUARDED(L"CParseXMLBase::Parse_run_clientui",
                          [&](uint32_t&) { StoreDecimalAttribute(node, L"enable", settings.byRunClientUi); });
}

uint32_t CParseXMLBase::Parse_clientlog(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_clientlog",
                          [&](uint32_t&) { StoreDecimalAttribute(node, L"val", settings.byClientLog); });
}

uint32_t CParseXMLBase::Parse_update_period(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_update_period",
                          [&](uint32_t&) { StoreDecimal(settings.nUpdatePeriod, node.Text()); });
}

uint32_t CParseXMLBase::Parse_on_key_event(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_on_key_event";
    static constexpr ParseChildReader<stClientSettings> kKeyLists[] = {
        {L"key_id_list", &CParseXMLBase::Parse_key_id_list, L"解析keyID列表失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // These resets run before the attributes are read, so missing attributes mean both key
        // events are off and the check type is 1. A checkkey_type value other than device or cert
        // keeps whatever was set before it.
        settings.byKeyInsert = 0;
        settings.byKeyRemove = 0;
        settings.byCheckKeyType = 1;
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"key_remove")) {
                StoreDecimal(settings.byKeyRemove, attribute);
            } else if (attribute.NameEquals(L"key_insert")) {
                StoreDecimal(settings.byKeyInsert, attribute);
            } else if (attribute.NameEquals(L"checkkey_type")) {
                if (attribute.ValueEquals(L"device"))
                    settings.byCheckKeyType = 2;
                else if (attribute.ValueEquals(L"cert"))
                    settings.byCheckKeyType = 1;
            }
        }
        ReadChildren(node, settings, kKeyLists, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_key_id_list(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_key_id_list";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // AppendChildren appends a new stKeyIdInfo for every key_id_type child, even when its
        // reader fails. In that case the entry holds whatever was filled before the failure.
        AppendChildren(node, settings.vecKeyId, {L"key_id_type", &CParseXMLBase::Parse_key_id_type, L"解析keyID列表失败"},
                       kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_key_id_type(CXmlNode node, stKeyIdInfo& keyId)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_key_id_type", [&](uint32_t&) {
        // Two attribute spellings are accepted for the DLL name and for the library type. If both
        // spellings appear, the later attribute wins. A DLL name that is not valid Base64 becomes
        // empty.
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"key-name"))
                keyId.strKeyName = attribute.Value();
            else if (attribute.NameEquals(L"pid-vid"))
                keyId.strPidVid = attribute.Value();
            else if (attribute.NameEquals(L"dll-name") || attribute.NameEquals(L"key-dll"))
                keyId.strDllName = DecodeBase64Utf8(attribute.Value());
            else if (attribute.NameEquals(L"LibType") || attribute.NameEquals(L"type"))
                keyId.strLibType = attribute.Value();
            else if (attribute.NameEquals(L"cert-type"))
                keyId.strCertType = attribute.Value();
        }
    });
}

uint32_t CParseXMLBase::Parse_prevent_illegal_connect(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_prevent_illegal_connect";
    static constexpr ParseChildReader<stClientSettings> kLists[] = {
        {L"exp_addr_list", &CParseXMLBase::Parse_exp_addr_list, L"解析阻止上网（防止非法外联）失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        StoreDecimalAttribute(node, L"enable", settings.byPreventIllegalConnect);
        ReadChildren(node, settings, kLists, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_exp_addr_list(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_exp_addr_list";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // Each address child becomes a new range, and the list is never cleared.
        AppendChildren(node, settings.vecExpAddr,
                       {L"address", &CParseXMLBase::Parse_address, L"解析阻止上网（防止非法外联）失败"}, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_address(CXmlNode node, stAddrRange& range)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_address", [&](uint32_t&) {
        // The start and end values are copied as text without any validation.
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"start"))
                range.strStart = attribute.Value();
            else if (attribute.NameEquals(L"end"))
                range.strEnd = attribute.Value();
        }
    });
}

uint32_t CParseXMLBase::Parse_strategy_period(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_strategy_period",
                          [&](uint32_t&) { StoreDecimal(settings.nStrategyPeriod, node.Text()); });
}

uint32_t CParseXMLBase::Parse_transparent_proxy(CXmlNode node, stTransparentProxy& proxy)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_transparent_proxy";
    static constexpr ParseChildReader<stTransparentProxy> kReaders[] = {
        {L"vip", &CParseXMLBase::Parse_transparent_proxy_vip, L"解析透明代理虚拟IP失败"},
        {L"mask", &CParseXMLBase::Parse_transparent_proxy_mask, L"解析透明代理掩码失败"},
        {L"highspeed", &CParseXMLBase::Parse_transparent_proxy_highspeed, L""},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // The marker-file check runs before ReadChildren, so an explicit highspeed element still
        // overrides it. With no program files directory, or no marker file, the flag stays 0.
        proxy.nHighSpeed = 0;
        std::string programFiles = GetProgramFilesDir();
        if (!programFiles.empty()) {
            std::string installDir = programFiles + "/OAK/RIZOD";
            if (PathFileExists(installDir + "/highspeed.ini"))
                proxy.nHighSpeed = 1;
        }
        ReadChildren(node, proxy, kReaders, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_transparent_proxy_vip(CXmlNode node, stTransparentProxy& proxy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_transparent_proxy_vip",
                          [&](uint32_t&) { proxy.dwVip = PolicyInetAddr(node.Text()); });
}

uint32_t CParseXMLBase::Parse_transparent_proxy_mask(CXmlNode node, stTransparentProxy& proxy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_transparent_proxy_mask",
                          [&](uint32_t&) { proxy.dwMask = PolicyInetAddr(node.Text()); });
}

uint32_t CParseXMLBase::Parse_transparent_proxy_highspeed(CXmlNode node, stTransparentProxy& proxy)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_transparent_proxy_highspeed",
                          [&](uint32_t&) { StoreDecimal(proxy.nHighSpeed, node.Text()); });
}

uint32_t CParseXMLBase::Parse_record_login_cert(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_record_login_cert",
                          [&](uint32_t&) { StoreDecimalAttribute(node, L"enable", settings.byRecordLoginCert); });
}

uint32_t CParseXMLBase::Parse_BubbleMessageSettings(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_BubbleMessageSettings";
    static constexpr ParseChildReader<stClientSettings> kLists[] = {
        {L"no_message_address_list", &CParseXMLBase::Parse_BubbleMessageSettingIPAndPort, L"解析禁止气泡的应用列表失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // As with the other attribute readers, a missing enable attribute keeps the previous flag.
        StoreDecimalAttribute(node, L"enable", settings.byBubbleMessage);
        PARSER_LOG(LOG_INFO, kFn, L"开启客户端气泡弹出功能：%ls", settings.byBubbleMessage ? L"TRUE" : L"FALSE");
        PARSER_LOG(LOG_INFO, kFn, L"解析禁止气泡的应用列表：解析no_message_address_list节点");
        ReadChildren(node, settings, kLists, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_BubbleMessageSettingIPAndPort(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_BubbleMessageSettingIPAndPort";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        PARSER_LOG(LOG_WARNING, kFn, L"解析禁止气泡的应用列表：解析address节点");
        AppendChildren(node, settings.vecNoMessageAddr,
                       {L"address", &CParseXMLBase::Parse_BubbleMessageSettingOneIPAndPort, L"解析禁止气泡的应用列表失败"},
                       kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_BubbleMessageSettingOneIPAndPort(CXmlNode node, stBubbleAddress& address)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_BubbleMessageSettingOneIPAndPort";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // The port attributes are parsed as decimal numbers into the port members. The log widens
        // them to int for the format. Nothing checks that the start port does not exceed the end
        // port.
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"ip"))
                address.strAddress = attribute.Value();
            else if (attribute.NameEquals(L"port_start"))
                StoreDecimal(address.wPortStart, attribute);
            else if (attribute.NameEquals(L"port_end"))
                StoreDecimal(address.wPortEnd, attribute);
        }
        PARSER_LOG(LOG_INFO, kFn, L"IP/域名：%ls, 起始端口：%d, 结束端口：%d", address.strAddress.c_str(),
                   static_cast<int>(address.wPortStart), static_cast<int>(address.wPortEnd));
    });
}

uint32_t CParseXMLBase::Parse_gw_dns_list(CXmlNode node, stClientSettings& settings)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_gw_dns_list";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        PARSER_LOG(LOG_INFO, kFn, L"解析网关上配置的DNS列表");
        // The vector is cleared first, so only the last dnsList element in the document takes
        // effect.
        settings.vecGwDns.clear();
        for (CXmlNode child : node.ChildNodes()) {
            if (!child.IsElement() || !child.NameEquals(L"dns"))
                continue;
            // Each dns child is read into a fresh string. An empty result, whether from a failure,
            // a missing ip attribute or a placeholder value, is not added to the list.
            std::wstring dns;
            uint32_t code = Parse_gw_dns(child, dns);
            if (code != 0)
                LogChildFailure(kFn, __LINE__, code, L"解析网关上配置的DNS列表失败");
            if (!dns.empty())
                settings.vecGwDns.push_back(std::move(dns));
        }
    });
}

uint32_t CParseXMLBase::Parse_gw_dns(CXmlNode node, std::wstring& dns)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_gw_dns";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        for (CXmlAttribute attribute : node.Attributes()) {
            if (!attribute.NameEquals(L"ip"))
                continue;
            dns = attribute.Value();
            if (PolicyEqualsNoCase(dns, L"null") || PolicyEqualsNoCase(dns, L"0") || PolicyEqualsNoCase(dns, L"0.0.0.0"))
                dns.clear();
            PARSER_LOG(LOG_INFO, kFn, L"网关上配置DNS：%ls", dns.c_str());
        }
    });
}

uint32_t CParseXMLBase::Parse_audit_period(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_audit_period",
                          [&](uint32_t&) { StoreDecimal(settings.nAuditPeriod, node.Text()); });
}

uint32_t CParseXMLBase::Parse_res_ext_list(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_res_ext_list", [&](uint32_t&) {
        // The text is split on runs of spaces and commas, and each token gets a leading dot if it
        // lacks one. For example, "doc, .pdf  xls" yields .doc at 0–3, .pdf at 5–9 and .xls at
        // 11–14, after which the loop ends at size 14. Results are appended with no
        // de-duplication, and empty text adds nothing.
        std::wstring text = node.Text();
        size_t position = 0;
        while (position < text.size()) {
            size_t start = text.find_first_not_of(L" ,", position);
            if (start == std::wstring::npos)
                break;
            size_t end = text.find_first_of(L" ,", start);
            if (end == std::wstring::npos)
                end = text.size();
            std::wstring token = text.substr(start, end - start);
            // The token cannot be empty here, because start points at a non-separator and end lies
            // after it.
            if (token.front() != L'.')
                token.insert(token.begin(), L'.');
            settings.vecResExt.push_back(std::move(token));
            position = end;
        }
    });
}

uint32_t CParseXMLBase::Parse_conn_idle_timeout(CXmlNode node, stClientSettings& settings)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_conn_idle_timeout",
                          [&](uint32_t&) { StoreDecimal(settings.nConnIdleTimeout, node.Text()); });
}

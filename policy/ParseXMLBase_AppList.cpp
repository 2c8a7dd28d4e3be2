// The applist element: one stAppInfo per application, completed and stored in mapApp.
#include "policy/ParseXMLBase_Internal.h"

#include <array>
#include <tuple>
#include <vector>
#include <string_view>
#include <utility>

namespace {

// Identifies each application attribute the reader recognises; FindAppAttribute maps an attribute
// name to one of these, and Parse_application_attribute switches on it.
enum class AppAttribute {
    AppName, AppFlag, Alias, AppDesc, ProtectType, DeploymentType, AppType, AccessType, Url, ConnTimeout,
    PluginName, ProtocolType, TransMode, IpHide, RoleReplace, AccessCtrl, OpenFlag, HideFlag, ResourceAc,
    BindType, AppId, Group, CommunicateType, DisplayOrder,
};

struct AppAttributeName {
    std::string_view lowerName;
    AppAttribute id;
};

// Names are stored lower-case and FindAppAttribute lowers the input before comparing, so every
// entry here must stay lower-case and no longer than 24 characters, or it can never match.
constexpr AppAttributeName kAppAttributes[] = {
    {"appname", AppAttribute::AppName},
    {"appflag", AppAttribute::AppFlag},
    {"alias", AppAttribute::Alias},
    {"appdesc", AppAttribute::AppDesc},
    {"protect_type", AppAttribute::ProtectType},
    {"deployment_type", AppAttribute::DeploymentType},
    {"app_type", AppAttribute::AppType},
    {"access_type", AppAttribute::AccessType},
    {"url", AppAttribute::Url},
    {"conn_timeout", AppAttribute::ConnTimeout},
    {"plugin_name", AppAttribute::PluginName},
    {"protocol_type", AppAttribute::ProtocolType},
    {"trans_mode", AppAttribute::TransMode},
    {"iphide", AppAttribute::IpHide},
    {"role_replace", AppAttribute::RoleReplace},
    {"accessctrl", AppAttribute::AccessCtrl},
    {"openflag", AppAttribute::OpenFlag},
    {"hideflag", AppAttribute::HideFlag},
    {"resourceac", AppAttribute::ResourceAc},
    {"bind_type", AppAttribute::BindType},
    {"appid", AppAttribute::AppId},
    {"group", AppAttribute::Group},
    {"communicate_type", AppAttribute::CommunicateType},
    {"displayorder", AppAttribute::DisplayOrder},
};

// The attribute's identity, its name compared case-insensitively (ASCII, as wcsicmp).
const AppAttribute* FindAppAttribute(const char* name)
{
    // A name of 24 characters still fits: the loop stops at its terminator, and the group table
    // has an index for length 24.
    std::array<char, 24> lower{};
    size_t length = 0;
    for (; name[length] != 0; ++length) {
        if (length == lower.size())
            return nullptr;  // longer than any known name
        char c = name[length];
        // Only ASCII A-Z are lowered; other bytes, including those of multi-byte UTF-8 characters,
        // are compared unchanged. For example, "AppName" becomes "appname", length 7.
        lower[length] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The names grouped by length: a name is compared with at most four others.
    static const auto byLength = [] {
        // Built once, on the first call. A function-local static is initialised once even if calls
        // race, and it is never modified afterwards.
        std::array<std::vector<const AppAttributeName*>, std::tuple_size_v<decltype(lower)> + 1> groups;
        for (const auto& entry : kAppAttributes)
            groups[entry.lowerName.size()].push_back(&entry);
        return groups;
    }();
    std::string_view wanted(lower.data(), length);
    for (const AppAttributeName* entry : byLength[length]) {
        if (entry->lowerName == wanted)
            return &entry->id;
    }
    return nullptr;
}

// Adds (start, end) unless the first entry stored for that start already has this end.
template <typename Map, typename Equal>
void AddRange(Map& map, const typename Map::key_type& start, typename Map::mapped_type value, Equal equal)
{
    // Only the first entry for this start is compared. Example: with ("a", "b") stored, adding
    // ("a", "b") again does nothing, while ("a", "c") is offered at the upper_bound hint, after
    // any entries with the same start.
    auto first = map.lower_bound(start);
    if (first == map.end() || first->first != start || !equal(first->second, value))
        map.emplace_hint(map.upper_bound(start), start, std::move(value));
}

}  // namespace

// Reads every application child of the applist element, completes it and stores it in
// policy.mapApp under a key derived from the gateway IP and its appflag.
uint32_t CParseXMLBase::Parse_AppListConfig(const CXmlDocument* document, stGatewayPolicy& policy, std::wstring& error)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_AppListConfig";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // When applist is missing, FetchTopLevel has already set `error` and logged, but nothing
        // is thrown, so that code does not become this method's result.
        CXmlNode list = FetchTopLevel(document, L"//gateway/applist", kFn, __LINE__, error);
        if (!list)
            return;  // a policy without applications is valid
        // The gateway address is preferred and the gateway IP is the fallback. When both are
        // empty, URLs keep their loopback host.
        const std::wstring& host = !policy.strGatewayAddr.empty() ? policy.strGatewayAddr : policy.strGatewayIp;
        for (CXmlNode child : list.ChildNodes()) {
            if (!child.IsElement() || !child.NameEquals(L"application"))
                continue;
            stAppInfo app;
            // The child reader's result is ignored: whatever was read, even after a failure, is
            // still completed and stored.
            Parse_application(child, app);
            if (!host.empty() && app.strUrl.find(L"127.0.0.1") != std::wstring::npos)
                PolicyReplaceAll(app.strUrl, L"127.0.0.1", host);
            // The result is ignored, so one application's failure does not stop the loop. Because
            // the local address lookup is cached, a failed resolution fails every later
            // application the same way, without resolving again.
            InsertApplication(policy, app, policy.mapApp, true);  // the local record is discarded
        }
    });
}

uint32_t CParseXMLBase::Parse_application(CXmlNode node, stAppInfo& app)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_application";
    static constexpr ParseChildReader<stAppInfo> kReaders[] = {
        {L"appaddress", &CParseXMLBase::Parse_appaddress, L"解析应用的地址失败"},
        {L"attributes", &CParseXMLBase::Parse_attributes, L"解析应用的用户信息失败"},
        {L"role_station_rootcert", &CParseXMLBase::Parse_role_station_rootcert, L"解析角色转换根证书信息失败"},
        {L"role_station_cert", &CParseXMLBase::Parse_role_station_cert, L"解析角色转换站点证书信息失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // These defaults are set before the attributes are read, so attributes override them. A
        // missing or empty group attribute leaves the group as "default".
        app.strBindType.clear();
        app.strAppId.clear();
        app.strGroup = L"default";
        // A failure here is logged, but the child elements are still read into the same record.
        uint32_t code = Parse_application_attribute(node, app);
        if (code != 0)
            LogChildFailure(kFn, __LINE__, code, L"解析应用的属性失败");
        ReadChildren(node, app, kReaders, kFn, __LINE__);
    });
}

uint32_t CParseXMLBase::Parse_application_attribute(CXmlNode node, stAppInfo& app)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_application_attribute", [&](uint32_t&) {
        // Attributes apply in document order, so when a name repeats, the last value wins, except
        // for the empty-value cases below.
        for (CXmlAttribute attribute : node.Attributes()) {
            const AppAttribute* id = FindAppAttribute(attribute.NameUtf8());
            if (!id)
                continue;
            switch (*id) {
            case AppAttribute::AppName: attribute.ValueInto(app.strAppName); break;
            case AppAttribute::AppFlag: attribute.ValueInto(app.strAppFlag); break;
            case AppAttribute::Alias: attribute.ValueInto(app.strAlias); break;
            case AppAttribute::AppDesc: attribute.ValueInto(app.strAppDesc); break;
            case AppAttribute::ProtectType: StoreDecimal(app.byProtectType, attribute); break;
            case AppAttribute::DeploymentType: StoreDecimal(app.byDeploymentType, attribute); break;
            // Any value other than BS or CS leaves byAppType as it was.
            case AppAttribute::AppType:
                if (attribute.ValueEquals(L"BS"))
                    app.byAppType = 1;
                else if (attribute.ValueEquals(L"CS"))
                    app.byAppType = 2;
                break;
            // An access type of 2 forces byAppType to 1. However, an app_type attribute that comes
            // later in the element overwrites this, for example CS setting it back to 2.
            case AppAttribute::AccessType:
                StoreDecimal(app.byAccessType, attribute);
                if (app.byAccessType == 2)
                    app.byAppType = 1;
                break;
            case AppAttribute::Url: app.strUrl = PolicyReplaceUrlEntities(attribute.Value()); break;
            case AppAttribute::ConnTimeout: break;
            case AppAttribute::PluginName:
                // An empty plugin_name keeps the earlier value instead of clearing it.
                if (!attribute.ValueIsEmpty())
                    attribute.ValueInto(app.strPluginName);
                break;
            case AppAttribute::ProtocolType: StoreDecimal(app.byProtocolType, attribute); break;
            case AppAttribute::TransMode: StoreDecimal(app.byTransMode, attribute); break;
            // Any value other than "true" stores 0.
            case AppAttribute::IpHide: app.bIpHide = attribute.ValueEquals(L"true") ? 1 : 0; break;
            case AppAttribute::RoleReplace: StoreDecimal(app.byRoleReplace, attribute); break;
            case AppAttribute::AccessCtrl: StoreDecimal(app.byAccessCtrl, attribute); break;
            case AppAttribute::OpenFlag: StoreDecimal(app.byOpenFlag, attribute); break;
            case AppAttribute::HideFlag: StoreDecimal(app.byHideFlag, attribute); break;
            case AppAttribute::ResourceAc: StoreDecimal(app.byResourceAc, attribute); break;
            case AppAttribute::BindType: attribute.ValueInto(app.strBindType); break;
            case AppAttribute::AppId: attribute.ValueInto(app.strAppId); break;
            case AppAttribute::Group:
                if (!attribute.ValueIsEmpty())
                    attribute.ValueInto(app.strGroup);
                break;
            case AppAttribute::CommunicateType: StoreDecimal(app.byCommunicateType, attribute); break;
            case AppAttribute::DisplayOrder: StoreDecimal(app.wDisplayOrder, attribute); break;
            }
        }
    });
}

// Dispatches the ip, tcpports and udpports children of an appaddress element into the same
// application record.
uint32_t CParseXMLBase::Parse_appaddress(CXmlNode node, stAppInfo& app)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_appaddress";
    static constexpr ParseChildReader<stAppInfo> kReaders[] = {
        {L"ip", &CParseXMLBase::Parse_appip, L"解析应用的IP失败"},
        {L"tcpports", &CParseXMLBase::Parse_apptcpports, L"解析应用的TCP端口失败"},
        {L"udpports", &CParseXMLBase::Parse_appudpports, L"解析应用的UDP端口失败"},
    };
    return PARSER_GUARDED(kFn, [&](uint32_t&) { ReadChildren(node, app, kReaders, kFn, __LINE__); });
}

uint32_t CParseXMLBase::Parse_appip(CXmlNode node, stAppInfo& app)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_appip", [&](uint32_t&) {
        // These three are reset on each ip element, so the last ip element decides them. Ranges
        // from every ip element accumulate in mapIpRange.
        app.dwRealIp = 0;
        app.nIsDomain = 0;
        app.bDnsParse = 1;
        // Each end attribute pairs with the most recent start in this element. An end that comes
        // before any start pairs with an empty start.
        std::wstring start;
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"start")) {
                attribute.ValueInto(start);
            } else if (attribute.NameEquals(L"end")) {
                AddRange(app.mapIpRange, start, attribute.Value(),
                         [](const std::wstring& a, const std::wstring& b) { return PolicyEqualsNoCase(a, b); });
            } else if (attribute.NameEquals(L"isdomain")) {
                StoreDecimal(app.nIsDomain, attribute);
            } else if (attribute.NameEquals(L"realip")) {
                std::wstring value = attribute.Value();
                // An empty value skips the parse. An unparsable address maps to 0, the same as no
                // real IP.
                uint32_t address = value.empty() ? 0 : PolicyInetAddr(value);
                app.dwRealIp = address == POLICY_INADDR_NONE ? 0 : address;
            } else if (attribute.NameEquals(L"dnsparse")) {
                StoreDecimal(app.bDnsParse, attribute);
            } else if (attribute.NameEquals(L"hostname")) {
                // The name is kept only in the form it has after conversion to ANSI and back. When
                // the conversion yields nothing, the name is empty.
                std::string ansi = WideToAnsi(attribute.Value());
                app.strHostName = ansi.empty() ? std::wstring() : AnsiToWide(ansi.data(), ansi.size());
            }
        }
    });
}

uint32_t CParseXMLBase::Parse_apptcpports(CXmlNode node, stAppInfo& app)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_apptcpports";
    return PARSER_GUARDED(kFn, [&](uint32_t&) { ReadPortList(node, app, 0x1, kFn, __LINE__, L"解析TCP端口配置失败"); });
}

uint32_t CParseXMLBase::Parse_appudpports(CXmlNode node, stAppInfo& app)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_appudpports";
    return PARSER_GUARDED(kFn, [&](uint32_t&) { ReadPortList(node, app, 0x2, kFn, __LINE__, L"解析UDP端口失败"); });
}

void CParseXMLBase::ReadPortList(CXmlNode node, stAppInfo& app, uint8_t protocolBit, const wchar_t* function, int line,
                                 const wchar_t* description)
{
    // Only port elements count; text, comments and other elements are skipped.
    for (CXmlNode child : node.ChildNodes()) {
        if (!child.IsElement() || !child.NameEquals(L"port"))
            continue;
        uint32_t code = Parse_appport(child, app);
        if (code != 0)
            LogChildFailure(function, line, code, description);
        // The bit is set for each port element, even one whose parse failed. A tcpports or
        // udpports element without port children sets no bit.
        app.byProtocolMask |= protocolBit;
    }
}

// Adds one port range per end attribute to mapPortRange, keyed by the PolicyHtons form of start,
// with the pair holding both converted values.
uint32_t CParseXMLBase::Parse_appport(CXmlNode node, stAppInfo& app)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_appport", [&](uint32_t&) {
        // Local to each port element, so an end that comes before start pairs with 0.
        uint16_t start = 0;
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"start")) {
                StoreDecimal(start, attribute);
            } else if (attribute.NameEquals(L"end")) {
                uint16_t end = 0;
                StoreDecimal(end, attribute);
                uint16_t key = PolicyHtons(start);
                // Duplicates are detected by their end only, because the key already fixes the
                // start.
                AddRange(app.mapPortRange, key, std::make_pair(key, PolicyHtons(end)),
                         [](const auto& a, const auto& b) { return a.second == b.second; });
            }
        }
    });
}

// Builds the header fill text from the element text, optionally base64-decoded, and always ends it
// with CRLF.
uint32_t CParseXMLBase::Parse_attributes(CXmlNode node, stAppInfo& app)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::Parse_attributes";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // Any non-zero isbase64 value selects decoding. The value is truncated to 32 bits first.
        int64_t isBase64 = 0;
        for (CXmlAttribute attribute : node.Attributes()) {
            if (attribute.NameEquals(L"isbase64"))
                isBase64 = static_cast<int32_t>(PolicyDecimal(attribute.Value()));
        }
        std::wstring text = node.Text();
        // The flag reflects the raw text, so it is 1 even when base64 decoding fails and only CRLF
        // is stored.
        app.bHasHeaderFill = text.empty() ? 0 : 1;
        std::string bytes;
        if (isBase64 != 0) {
            // A failed decode leaves the bytes empty rather than reporting an error.
            if (auto decoded = Base64Decode(text))
                bytes.assign(decoded->begin(), decoded->end());
        } else {
            bytes = WideToUtf8(text);
        }
        // Example: "X: 1" becomes "X: 1\r\n", text already ending in CRLF is unchanged, and empty
        // text becomes "\r\n".
        if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0)
            bytes += "\r\n";
        app.strHeaderFill = std::move(bytes);
        std::wstring encoded = Base64Encode(app.strHeaderFill.data(), app.strHeaderFill.size(), 0, 64);
        PARSER_LOG(LOG_INFO, kFn, L"认证时下发的头代填信息是：%ls", encoded.c_str());
    });
}

uint32_t CParseXMLBase::Parse_role_station_rootcert(CXmlNode node, stAppInfo& app)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_role_station_rootcert",
                          [&](uint32_t&) { app.strRootCert = node.Text(); });
}

uint32_t CParseXMLBase::Parse_role_station_cert(CXmlNode node, stAppInfo& app)
{
    return PARSER_GUARDED(L"CParseXMLBase::Parse_role_station_cert", [&](uint32_t&) {
        // The password attribute is read separately from the certificate text in the element body.
        StoreTextAttribute(node, L"password", app.strStationCertPassword);
        app.strStationCert = node.Text();
    });
}

uint32_t CParseXMLBase::ResolveLocalIp(const std::wstring& text, uint32_t* addressNetworkOrder)
{
    // A host name that does not resolve can take the resolver half a minute; one parse
    // asks once, not once per application.
    if (!m_bLocalIpResolved || m_strResolvedLocalIp != text) {
        // Cleared before resolving, so a failed lookup caches 0 along with its code.
        m_dwLocalIp = 0;
        m_dwLocalIpResult = ResolveIPv4(text, &m_dwLocalIp);
        // Failures are cached too. Until the text changes, later calls return the same code
        // without asking the resolver again.
        m_strResolvedLocalIp = text;
        m_bLocalIpResolved = true;
    }
    // On failure, the caller's address is left untouched.
    if (m_dwLocalIpResult == 0)
        *addressNetworkOrder = m_dwLocalIp;
    return m_dwLocalIpResult;
}

uint32_t CParseXMLBase::InsertAppData(stGatewayPolicy& policy, stAppInfo& app, std::map<std::wstring, stAppInfo>& map)
{
    return InsertApplication(policy, app, map, false);
}

uint32_t CParseXMLBase::InsertApplication(stGatewayPolicy& policy, stAppInfo& app,
                                          std::map<std::wstring, stAppInfo>& map, bool moveIntoMap)
{
    static constexpr const wchar_t* kFn = L"CParseXMLBase::InsertAppData";
    return PARSER_GUARDED(kFn, [&](uint32_t&) {
        // The record keeps a pointer to the policy, so it must not be used after that policy is
        // destroyed.
        app.pPolicy = &policy;
        // Two applications on the same gateway IP with the same appflag get the same key; only the
        // first one is stored.
        std::wstring key = Md5HexOfString(policy.strGatewayIp + app.strAppFlag);
        // Resolution happens before the duplicate check, so even an application that will be
        // dropped can fail here.
        uint32_t code = ResolveLocalIp(policy.strLocalIp, &app.dwLocalIp);
        if (code != 0) {
            std::wstring error = L"解析本机地址（" + policy.strLocalIp + L"）失败";
            PARSER_LOG_FAILURE(kFn, code, error);
            // Throwing stops the method, so nothing is stored, though pPolicy has already been set
            // on the caller's record.
            ThrowPolicyCode(code);
        }
        app.bValid = 1;
        // Protect type 0 forces access type 1, so such an application never takes the https URL
        // branch below.
        if (app.byProtectType == 0) {
            app.byDeploymentType = 1;
            app.byAccessType = 1;
            app.byAddrKind = 1;
        } else if (!app.mapIpRange.empty()) {
            // Only the first range start in map order decides the address kind. Example: a start
            // of "intranet" does not parse, so the kind becomes 3 and the domain becomes
            // "intranet".
            const std::wstring& start = app.mapIpRange.begin()->first;
            uint32_t address = PolicyInetAddr(start);
            if (address != POLICY_INADDR_NONE && address != 0) {
                app.byAddrKind = 1;
            } else {
                app.byAddrKind = 3;
                app.strDomain = start;
            }
        }
        if (app.byAccessType == 2) {
            // https://<gateway>/<alias or flag>, then the url: after a "/" unless it has one.
            const std::wstring& name = !app.strAlias.empty() ? app.strAlias : app.strAppFlag;
            const std::wstring& gateway = policy.strGatewayAddr;
            static constexpr std::wstring_view kScheme = L"https://";
            bool separate = !app.strUrl.empty() && app.strUrl.front() != L'/';
            std::wstring url;
            // The exact final length, so the appends below do not reallocate.
            url.reserve(kScheme.size() + gateway.size() + 1 + name.size() + (separate ? 1 : 0) + app.strUrl.size());
            url.append(kScheme).append(gateway).append(1, L'/').append(name);
            if (separate)
                url.append(1, L'/');
            url.append(app.strUrl);
            app.strUrl = std::move(url);
        }
        // One lookup serves both as the duplicate check and as the insertion hint.
        auto place = map.lower_bound(key);
        if (place != map.end() && place->first == key)
            return;  // the first application with this key stays
        // When the record is copied, the caller's application also keeps every field completed
        // above, such as bValid, the address kind and the rewritten URL.
        if (moveIntoMap)
            map.emplace_hint(place, std::move(key), std::move(app));
        else
            map.emplace_hint(place, std::move(key), app);
    });
}

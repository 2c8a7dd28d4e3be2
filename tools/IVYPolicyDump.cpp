// IVYPolicyDump: parses a gateway's policy document with the host's own parser and prints
// the resulting policy record as JSON. Support engineers use it to see what the host
// understood of a policy.
//
//   IVYPolicyDump [--gateway ADDRESS] [--local-ip ADDRESS] POLICY_FILE
//   IVYPolicyDump --envelope ENVELOPE_FILE
//
// Exit status: 0 parsed, 1 the parser refused the policy (result code and error text on
// standard error), 2 bad usage or an unreadable file.

#include "policy/ParseXMLBase.h"
#include "policy/PolicyManager.h"
#include "policy/PolicyText.h"
#include "policy/PolicyTypes.h"
#include "foundation/TextHelpers.h"
#include "platform/WholeFile.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Loads a gateway policy, either as a bare document or as an authentication envelope, through the
// host's own parser, and prints the filled stGatewayPolicy record as JSON. Control runs from main
// through ParseArguments, then either ReadPolicyFile with ParsePolicyDocument or ReadWholeFile
// with CPolicyManager's envelope loader; both fill the same record and return a result code plus
// error text. A nonzero code goes to PrintFailure and nothing is printed on standard output.
// Otherwise PolicyToJson walks the record, handing client settings and each application to their
// own converters. Addresses held in network byte order are rendered as dotted text.
constexpr const char* kUsage =
    "Usage: IVYPolicyDump [--gateway ADDRESS] [--local-ip ADDRESS] POLICY_FILE\n"
    "       IVYPolicyDump --envelope ENVELOPE_FILE\n"
    "\n"
    "Parses a gateway policy document (XML; UTF-8, or UTF-16LE with a byte-order mark)\n"
    "with the host's policy parser and prints the policy record as JSON.\n"
    "\n"
    "  --gateway ADDRESS   gateway address the policy arrived for (the envelope's\n"
    "                      gateway address); resolved before parsing. Default: none,\n"
    "                      the document's gateway_addr alone names the gateway.\n"
    "  --local-ip ADDRESS  the client's own IPv4 address (the envelope's local address).\n"
    "                      Default: 127.0.0.1. Applications are stored only when it resolves.\n"
    "  --envelope          the file is an authentication envelope as an authentication\n"
    "                      program hands it to the service (process id, second word,\n"
    "                      sized gateway and local addresses, the document in UTF-16LE);\n"
    "                      it is loaded exactly as the service loads it. Not combined\n"
    "                      with --gateway or --local-ip.\n"
    "  --help              this text.\n"
    "\n"
    "The install folder (for highspeed.ini) follows IVYCLIENTHOST_ROOT as in the service.\n"
    "On failure the result code (hexadecimal) and the error text go to standard error\n"
    "and the exit status is 1.\n";

// Chooses which loader main runs; only the --envelope flag changes it from the default.
enum class InputKind {
    PolicyDocument,
    Envelope,  // --envelope: an authentication envelope, run through the service's loader
};

struct Options {
    InputKind kind = InputKind::PolicyDocument;
    std::string path;
    std::wstring gatewayAddr;
    std::wstring localIp = L"127.0.0.1";
};

// Every wide-string field goes through this one conversion before it enters the JSON tree.
std::string Utf8(const std::wstring& text)
{
    return WideToUtf8(text);
}

// Takes an IPv4 value in network byte order and stores the dotted text from PolicyInetNtoa as a
// JSON string, not as a number.
Json::Value Address(uint32_t networkOrder)
{
    return Utf8(PolicyInetNtoa(networkOrder));
}

// Converts from network to host order with PolicyNtohs before storing the port as an unsigned JSON
// number.
Json::Value Port(uint16_t networkOrder)
{
    return static_cast<Json::UInt>(PolicyNtohs(networkOrder));
}

// The array type is set up front, so an empty vector prints as [] rather than null.
Json::Value Texts(const std::vector<std::wstring>& texts)
{
    Json::Value array(Json::arrayValue);
    for (const auto& text : texts)
        array.append(Utf8(text));
    return array;
}

// Each field is written under its own member name, so the JSON keys can be matched directly
// against the record; byte and flag fields come out as plain numbers.
Json::Value AppToJson(const stAppInfo& app)
{
    Json::Value v(Json::objectValue);
    v["bValid"] = app.bValid;
    v["byProtectType"] = app.byProtectType;
    v["byDeploymentType"] = app.byDeploymentType;
    v["byAccessType"] = app.byAccessType;
    v["byAppType"] = app.byAppType;
    v["byTransMode"] = app.byTransMode;
    v["byRoleReplace"] = app.byRoleReplace;
    v["byResourceAc"] = app.byResourceAc;
    v["byProtocolMask"] = app.byProtocolMask;
    v["bIpHide"] = app.bIpHide;
    v["bDnsParse"] = app.bDnsParse;
    v["bHasHeaderFill"] = app.bHasHeaderFill;
    v["byAddrKind"] = app.byAddrKind;
    v["byAccessCtrl"] = app.byAccessCtrl;
    v["byOpenFlag"] = app.byOpenFlag;
    v["byHideFlag"] = app.byHideFlag;
    v["byProtocolType"] = app.byProtocolType;
    v["byCommunicateType"] = app.byCommunicateType;
    v["dwLocalIp"] = Address(app.dwLocalIp);
    // The owning record, named by its gateway address.
    v["pPolicy"] = app.pPolicy ? Json::Value(Utf8(app.pPolicy->strGatewayAddr)) : Json::Value();
    v["strDomain"] = Utf8(app.strDomain);
    v["strAppFlag"] = Utf8(app.strAppFlag);
    v["strAppName"] = Utf8(app.strAppName);
    v["strAlias"] = Utf8(app.strAlias);
    v["strAppDesc"] = Utf8(app.strAppDesc);
    v["strUrl"] = Utf8(app.strUrl);
    v["strPluginName"] = Utf8(app.strPluginName);
    v["strRootCert"] = Utf8(app.strRootCert);
    v["strStationCert"] = Utf8(app.strStationCert);
    v["strStationCertPassword"] = Utf8(app.strStationCertPassword);
    Json::Value ranges(Json::arrayValue);
    // Each IP range becomes a two-element [start, end] array of text, in the map's iteration
    // order.
    for (const auto& [start, end] : app.mapIpRange) {
        Json::Value pair(Json::arrayValue);
        pair.append(Utf8(start));
        pair.append(Utf8(end));
        ranges.append(pair);
    }
    v["mapIpRange"] = ranges;
    Json::Value ports(Json::arrayValue);
    // Each entry becomes [key, [first, second]], and all three ports go through Port, so every one
    // of them is converted from network order.
    for (const auto& [key, range] : app.mapPortRange) {
        Json::Value value(Json::arrayValue);
        value.append(Port(range.first));
        value.append(Port(range.second));
        Json::Value pair(Json::arrayValue);
        pair.append(Port(key));
        pair.append(value);
        ports.append(pair);
    }
    v["mapPortRange"] = ports;
    // Assigned as is, without the Utf8 conversion used for the other text fields.
    v["strHeaderFill"] = app.strHeaderFill;
    v["nIsDomain"] = app.nIsDomain;
    v["dwRealIp"] = Address(app.dwRealIp);
    v["strHostName"] = Utf8(app.strHostName);
    v["strBindType"] = Utf8(app.strBindType);
    v["strAppId"] = Utf8(app.strAppId);
    v["strGroup"] = Utf8(app.strGroup);
    v["wDisplayOrder"] = app.wDisplayOrder;
    return v;
}

// Nested lists become arrays of objects whose keys repeat the element struct's field names; an
// empty list gives [].
Json::Value ClientSettingsToJson(const stClientSettings& s)
{
    Json::Value v(Json::objectValue);
    v["byLogonAsNeed"] = s.byLogonAsNeed;
    v["byAutoLogon"] = s.byAutoLogon;
    v["bySingleCertAutoLogon"] = s.bySingleCertAutoLogon;
    v["byOpenHookProxy"] = s.byOpenHookProxy;
    v["byInterceptScope"] = s.byInterceptScope;
    v["vecHookProcess"] = Texts(s.vecHookProcess);
    v["byClientLog"] = s.byClientLog;
    v["nUpdatePeriod"] = s.nUpdatePeriod;
    v["nStrategyPeriod"] = s.nStrategyPeriod;
    v["nAuditPeriod"] = s.nAuditPeriod;
    v["nConnIdleTimeout"] = s.nConnIdleTimeout;
    v["byKeyInsert"] = s.byKeyInsert;
    v["byKeyRemove"] = s.byKeyRemove;
    v["byCheckKeyType"] = s.byCheckKeyType;
    Json::Value keys(Json::arrayValue);
    for (const auto& key : s.vecKeyId) {
        Json::Value k(Json::objectValue);
        k["strKeyName"] = Utf8(key.strKeyName);
        k["strPidVid"] = Utf8(key.strPidVid);
        k["strDllName"] = Utf8(key.strDllName);
        k["strLibType"] = Utf8(key.strLibType);
        k["strCertType"] = Utf8(key.strCertType);
        keys.append(k);
    }
    v["vecKeyId"] = keys;
    v["byPreventIllegalConnect"] = s.byPreventIllegalConnect;
    Json::Value ranges(Json::arrayValue);
    for (const auto& range : s.vecExpAddr) {
        Json::Value r(Json::objectValue);
        r["strStart"] = Utf8(range.strStart);
        r["strEnd"] = Utf8(range.strEnd);
        ranges.append(r);
    }
    v["vecExpAddr"] = ranges;
    v["byBubbleMessage"] = s.byBubbleMessage;
    Json::Value bubbles(Json::arrayValue);
    for (const auto& address : s.vecNoMessageAddr) {
        Json::Value b(Json::objectValue);
        b["strAddress"] = Utf8(address.strAddress);
        // These ports are written as stored, not through Port, so no byte-order conversion is
        // applied here, unlike mapPortRange.
        b["wPortStart"] = address.wPortStart;
        b["wPortEnd"] = address.wPortEnd;
        bubbles.append(b);
    }
    v["vecNoMessageAddr"] = bubbles;
    v["vecGwDns"] = Texts(s.vecGwDns);
    v["vecResExt"] = Texts(s.vecResExt);
    v["byRecordLoginCert"] = s.byRecordLoginCert;
    v["byRunClientUi"] = s.byRunClientUi;
    return v;
}

// Builds the top-level object; client settings, the transparent-proxy block and the NC block
// become nested objects, and applications become an object keyed by their map key.
Json::Value PolicyToJson(const stGatewayPolicy& p)
{
    Json::Value v(Json::objectValue);
    v["dwErrorCode"] = p.dwErrorCode;
    v["strErrorMsg"] = Utf8(p.strErrorMsg);
    v["strPolicyVersion"] = Utf8(p.strPolicyVersion);
    v["strGatewayName"] = Utf8(p.strGatewayName);
    v["strGatewayAddr"] = Utf8(p.strGatewayAddr);
    v["strGatewayIp"] = Utf8(p.strGatewayIp);
    v["dwGatewayIp"] = Address(p.dwGatewayIp);
    // The three gateway ports are written raw, not through Port.
    v["wAuthPort"] = p.wAuthPort;
    v["wProxyPort"] = p.wProxyPort;
    v["wTransProxyPort"] = p.wTransProxyPort;
    v["bDisplayGatewayName"] = p.bDisplayGatewayName;
    v["strBalanceVersion"] = Utf8(p.strBalanceVersion);
    v["bBalanceFailed"] = p.bBalanceFailed;
    v["strBalanceResult"] = Utf8(p.strBalanceResult);
    Json::Value members(Json::arrayValue);
    for (const auto& g : p.vecBalanceGateway) {
        Json::Value m(Json::objectValue);
        m["dwReserved1"] = g.dwReserved1;
        m["dwReserved2"] = g.dwReserved2;
        m["dwReserved3"] = g.dwReserved3;
        m["bOnline"] = g.bOnline;
        m["nCpuPercent"] = g.nCpuPercent;
        m["nMemoryPercent"] = g.nMemoryPercent;
        m["nAuthUsers"] = g.nAuthUsers;
        m["nConnections"] = g.nConnections;
        m["strIp"] = Utf8(g.strIp);
        members.append(m);
    }
    v["vecBalanceGateway"] = members;
    v["strBalanceName"] = Utf8(p.strBalanceName);
    v["bBalanceEnabled"] = p.bBalanceEnabled;
    v["byAuthMode"] = p.byAuthMode;
    v["strToken"] = Utf8(p.strToken);
    v["strUserName"] = Utf8(p.strUserName);
    v["strSerialNumber"] = Utf8(p.strSerialNumber);
    v["strCertType"] = Utf8(p.strCertType);
    v["clientSettings"] = ClientSettingsToJson(p.clientSettings);
    Json::Value proxy(Json::objectValue);
    proxy["dwVip"] = Address(p.transparentProxy.dwVip);
    proxy["dwMask"] = Address(p.transparentProxy.dwMask);
    proxy["nHighSpeed"] = p.transparentProxy.nHighSpeed;
    proxy["nReserved1"] = p.transparentProxy.nReserved1;
    proxy["nReserved2"] = p.transparentProxy.nReserved2;
    v["transparentProxy"] = proxy;
    v["dwEnvWord1"] = p.dwEnvWord1;
    v["dwEnvWord2"] = p.dwEnvWord2;
    v["nEnvReserved"] = p.nEnvReserved;
    v["strLocalIp"] = Utf8(p.strLocalIp);
    v["byProxyProtocolVersion"] = p.byProxyProtocolVersion;
    // Each application is stored under its converted map key, so the output can be looked up by
    // that key rather than by position.
    Json::Value apps(Json::objectValue);
    for (const auto& [key, app] : p.mapApp)
        apps[Utf8(key)] = AppToJson(app);
    v["mapApp"] = apps;
    // In document mode this holds the whole input text, set by ParsePolicyDocument before the
    // parser runs.
    v["strPolicyXml"] = Utf8(p.strPolicyXml);
    Json::Value nc(Json::objectValue);
    nc["strNcServer"] = Utf8(p.ncProxy.strNcServer);
    nc["strNcUser"] = Utf8(p.ncProxy.strNcUser);
    nc["strNcPassword"] = Utf8(p.ncProxy.strNcPassword);
    nc["strNcPsk"] = Utf8(p.ncProxy.strNcPsk);
    nc["strNcReserved"] = Utf8(p.ncProxy.strNcReserved);
    nc["strNcName"] = Utf8(p.ncProxy.strNcName);
    nc["dwNcReserved"] = p.ncProxy.dwNcReserved;
    v["ncProxy"] = nc;
    return v;
}

// The file's text: UTF-16LE after an FF FE mark, otherwise UTF-8 (a UTF-8 mark is skipped).
std::optional<std::wstring> ReadPolicyFile(const std::string& path)
{
    std::optional<std::string> read = ReadWholeFile(path);
    if (!read)
        return std::nullopt;
    std::string& bytes = *read;
    // The bytes are cast to unsigned char because plain char may be signed, which would make a
    // comparison with 0xFF fail. The two mark bytes are dropped before conversion.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        return Utf16LEToWide(bytes.data() + 2, bytes.size() - 2);
    // With no mark at all, every byte is taken as UTF-8. A one-byte file fails both mark checks
    // and is treated as UTF-8.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    return Utf8ToWide(bytes.c_str());
}

// Fills `options`; false with a message on standard error for bad usage.
bool ParseArguments(int argc, char** argv, Options& options, bool& help)
{
    // --help returns at once, so any arguments after it, even invalid ones, are never checked.
    help = false;
    bool localIpGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            help = true;
            return true;
        }
        // May appear before or after the file name; its clash with the address options is checked
        // only after the loop.
        if (argument == "--envelope") {
            options.kind = InputKind::Envelope;
            continue;
        }
        if (argument == "--gateway" || argument == "--local-ip") {
            // A value option given as the last argument has nothing to consume and is a usage
            // error.
            if (i + 1 >= argc) {
                std::cerr << "IVYPolicyDump: " << argument << " needs a value\n";
                return false;
            }
            std::wstring value = Utf8ToWide(argv[++i]);
            (argument == "--gateway" ? options.gatewayAddr : options.localIp) = value;
            localIpGiven = localIpGiven || argument == "--local-ip";
        } else if (!argument.empty() && argument[0] == '-') {
            std::cerr << "IVYPolicyDump: unknown option " << argument << "\n";
            return false;
        } else if (options.path.empty()) {
            options.path = argument;
        } else {
            std::cerr << "IVYPolicyDump: more than one policy file\n";
            return false;
        }
    }
    if (options.path.empty()) {
        std::cerr << "IVYPolicyDump: no policy file given\n";
        return false;
    }
    // --gateway with an empty value passes this check, since only a non-empty gatewayAddr counts.
    if (options.kind == InputKind::Envelope && (!options.gatewayAddr.empty() || localIpGiven)) {
        std::cerr << "IVYPolicyDump: --envelope carries its own addresses\n";
        return false;
    }
    return true;
}

// Formats the code as eight uppercase hex digits, for example 5 as 0x00000005. Those 11 characters
// with the terminator fit the 16-byte buffer for any 32-bit value.
void PrintFailure(uint32_t result, const std::wstring& error)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    std::cerr << "result: " << code << "\nerror: " << Utf8(error) << "\n";
}

// The steps of the envelope loader that follow the envelope's fields: resolve the gateway
// address, then load, parse and read the NC block.
uint32_t ParsePolicyDocument(const Options& options, const std::wstring& text, stGatewayPolicy& policy,
                             std::wstring& error)
{
    // The record is reset first and the addresses and text are filled in before the parser runs,
    // because the same record is passed into ParsePolicyText.
    policy.ResetToDefaults();
    policy.strGatewayAddr = options.gatewayAddr;
    policy.strLocalIp = options.localIp;
    policy.strPolicyXml = text;
    // Resolution runs only when a gateway was named. A nonzero ResolveIPv4 code becomes the tool's
    // result with fixed error text, and the parser is never called. On success, strGatewayIp holds
    // the dotted form of the resolved address.
    if (!policy.strGatewayAddr.empty()) {
        uint32_t resolved = ResolveIPv4(policy.strGatewayAddr, &policy.dwGatewayIp);
        if (resolved != 0) {
            error = L"网关地址转换为IP失败";
            return resolved;
        }
        policy.strGatewayIp = PolicyInetNtoa(policy.dwGatewayIp);
    }
    // A fresh parser object is built for this call, and its result code and error text are passed
    // straight back to main.
    return CParseXMLBase().ParsePolicyText(text, policy, error);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    bool help = false;
    // A specific message has already gone to standard error, and the usage text follows it there.
    // --help instead prints the usage to standard output and exits with 0.
    if (!ParseArguments(argc, argv, options, help)) {
        std::cerr << kUsage;
        return 2;
    }
    if (help) {
        std::cout << kUsage;
        return 0;
    }
    stGatewayPolicy policy;
    std::wstring error;
    uint32_t result = 0;
    switch (options.kind) {
    case InputKind::PolicyDocument: {
        std::optional<std::wstring> text = ReadPolicyFile(options.path);
        if (!text) {
            std::cerr << "IVYPolicyDump: cannot read " << options.path << "\n";
            return 2;
        }
        result = ParsePolicyDocument(options, *text, policy, error);
        break;
    }
    case InputKind::Envelope: {
        std::optional<std::string> bytes = ReadWholeFile(options.path);
        // Lengths above UINT32_MAX are refused because the loader takes a 32-bit length, so the
        // cast below cannot truncate.
        if (!bytes || bytes->size() > UINT32_MAX) {
            std::cerr << "IVYPolicyDump: cannot read " << options.path << "\n";
            return 2;
        }
        // The envelope path resets the record itself because ParsePolicyDocument, which does that
        // for documents, is not used here.
        policy.ResetToDefaults();
        CPolicyManager manager;
        result = manager.ParseClientAuthInfo_AuthEnvInfo(reinterpret_cast<const uint8_t*>(bytes->data()),
                                                         static_cast<uint32_t>(bytes->size()), policy, error);
        break;
    }
    }
    // The record is printed only on success, and the error text only on failure.
    if (result != 0) {
        PrintFailure(result, error);
        return 1;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::cout << Json::writeString(builder, PolicyToJson(policy)) << "\n";
    return 0;
}

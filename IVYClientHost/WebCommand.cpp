/*
 * Turns one web request body into a call on the client automation object and writes the JSON
 * answer. A static table maps each lower-case command name to its parameter list, result kind,
 * access class, and a lambda that calls the IIVYClient method. InvokeWebCommand finds the entry,
 * asks the gate, measures string literals before parsing, and converts each JSON member into a
 * Call argument by its ParamKind. It then runs the lambda and renders the out value by ResultKind.
 * HandleWebCommand sends "name:json" bodies there and answers "QueryService" itself from the
 * session URL list under a named mutex. Exceptions are caught and logged, so whatever answer was
 * built is still written.
 */
#include "IVYClientHost/WebCommand.h"

#include "IVYClientHost/IVYClientObject.h"
#include "component/IIVYClient.h"
#include "foundation/DebugLog.h"
#include "foundation/Locks.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Compared with the whole body, so "QueryService" followed by any other byte takes the "name:json"
// path.
constexpr std::string_view QUERY_SERVICE = "QueryService";

// How a parameter is read from its JSON member.
enum class ParamKind {
    Text,          // string, converted from the locale's code page
    TextUtf8,      // string, converted from UTF-8
    OptionalText,  // as Text; absent or not a string: a null BSTR
    Bool,          // 0 or 1
    UInt,          // asUInt
    Int,           // asInt
    PortUInt,      // asUInt cut to 16 bits
    PortInt,       // asInt cut to 16 bits
    Delay,         // asInt, passed as 0 when not positive
};

// What "value" holds.
enum class ResultKind {
    Number,       // the long out value
    String,       // the BSTR out value in the locale's code page
    StringUtf8,   // the BSTR out value in UTF-8
    ErrorNumber,  // the long out value as unsigned decimal text
};

struct Param {
    const char* name;
    ParamKind kind;
};

// Call::args is a fixed array of this size, indexed by parameter position. No table entry may list
// more parameters: setupclient, setupdatepolicy and changepincode use all four.
constexpr size_t MAX_PARAMS = 4;

struct Argument {
    CBstr text;
    // Int values keep their bits. For example, -1 is stored as 0xFFFFFFFF and I() turns it back
    // into -1.
    uint32_t number = 0;  // Bool, UInt, Int (two's complement), ports, Delay
};

// One command being carried out: the converted arguments, in the order of the command's
// parameter list, and the out values.
struct Call {
    IIVYClient* client = nullptr;
    uint32_t callerPid = 0;
    std::array<Argument, MAX_PARAMS> args;
    // The long out value for Number and ErrorNumber results. text below is the BSTR out value for
    // String and StringUtf8.
    int32_t number = 0;
    CBstr text;

    // An OptionalText member that was absent leaves a default CBstr, so S() hands the component a
    // null BSTR.
    BSTR S(size_t i) const { return args[i].text.Get(); }
    int32_t B(size_t i) const { return static_cast<int32_t>(args[i].number); }
    uint32_t U(size_t i) const { return args[i].number; }
    int32_t I(size_t i) const { return static_cast<int32_t>(args[i].number); }
    // Truncates to 16 bits. The converters already cut port kinds, so this only matters if another
    // kind is read through it.
    uint16_t Port(size_t i) const { return static_cast<uint16_t>(args[i].number); }
    BSTR* TextOut() { return text.Out(); }
};

using Invoker = HRESULT (*)(Call& call);

struct Command {
    const wchar_t* name;
    std::vector<Param> params;
    ResultKind result;
    Invoker invoke;
    // Open commands run for any page; guarded ones only for allowed origins.
    CommandAccess access = CommandAccess::Guarded;
};

using enum ParamKind;
using enum ResultKind;
using enum CommandAccess;

// Names must be lower case because the incoming name is lower-cased before an exact match. A
// parameter's list position is its S/B/U/I/Port index, not its place in the interface call.
// getfinger passes U(1) before S(0), and p1signwithpin passes the PIN S(2) before bstrOrg S(1).
const std::vector<Command>& CommandTable()
{
    static const std::vector<Command> table = {
        {L"getclientversion", {}, String,
         [](Call& c) { return c.client->GetClientVersion(c.TextOut()); }, Open},
        {L"setupclient", {{"strURL", Text}, {"strHashValue", Text}, {"bSync", Bool}, {"bOnlySSO", Bool}}, Number,
         [](Call& c) { return c.client->SetupClient(c.S(0), c.S(1), c.B(2), c.B(3), &c.number); }},
        {L"getfinger", {{"strGateWayIP", Text}, {"dwSign", UInt}}, String,
         [](Call& c) { return c.client->GetFinger(c.U(1), c.S(0), c.TextOut()); }},
        {L"setpolicy", {{"strProxyPolicy", Text}, {"strSSOPolicy", Text}, {"strGatewayAddress", Text}}, Number,
         [](Call& c) { return c.client->SetPolicy(c.callerPid, c.S(0), c.S(1), c.S(2), &c.number); }},
        {L"getauthtoken", {{"strFileName", Text}, {"strXmlData", Text}}, String,
         [](Call& c) { return c.client->GetAuthToken(c.S(0), c.S(1), c.TextOut()); }},
        {L"navigateurl", {{"strUrl", Text}}, Number,
         [](Call& c) { return c.client->NavigateUrl(c.S(0), &c.number); }},
        {L"executecs", {{"strGatewayAddress", Text}, {"strAppFlag", TextUtf8}, {"strAppPath", TextUtf8}}, Number,
         [](Call& c) { return c.client->ExecuteCS(c.S(0), c.S(1), c.S(2), &c.number); }},
        {L"setupdatepolicy",
         {{"strGatewayAddress", Text}, {"nGatewayPort", PortUInt}, {"strUserToken", Text}, {"ulUpdateDelay", Delay}},
         Number, [](Call& c) { return c.client->SetUpdatePolicy(c.S(0), c.Port(1), c.S(2), c.U(3), &c.number); }},
        {L"getclientip", {{"strGatewayIP", Text}}, String,
         [](Call& c) { return c.client->GetClientIP(c.S(0), c.TextOut()); }},
        {L"gwlogout", {{"strServerIP", Text}}, Number,
         [](Call& c) { return c.client->GWLogout(c.S(0), &c.number); }},
        {L"runsetup", {{"lRunType", Int}, {"bIsOnlySSO", Bool}}, Number,
         [](Call& c) { return c.client->RunSetup(c.I(0), c.B(1), &c.number); }},
        {L"getdownloadprogress", {}, Number,
         [](Call& c) { return c.client->GetDownloadProgress(&c.number); }},
        {L"isinstallcomplete", {}, Number,
         [](Call& c) { return c.client->IsInstallComplete(&c.number); }},
        {L"initialize", {{"strAlgType", Text}, {"strAuxParam", Text}}, Number,
         [](Call& c) {
             // Finalize and ClearFilter run first with their results discarded. number is then
             // reset, so the answer and HRESULT are Initialize's alone.
             int32_t ignored = 0;
             c.client->Finalize(&ignored);
             c.client->ClearFilter(&ignored);
             c.number = 0;
             return c.client->Initialize(c.S(0), c.S(1), &c.number);
         }},
        {L"setdigestalg", {{"strDigestAlg", Text}}, Number,
         [](Call& c) { return c.client->SetDigestAlg(c.S(0), &c.number); }},
        {L"setchoosesinglecert", {{"isChoose", UInt}}, Number,
         [](Call& c) { return c.client->SetChooseSingleCert(c.U(0), &c.number); }},
        {L"addfilter", {{"ulType", UInt}, {"strValue", Text}}, Number,
         [](Call& c) { return c.client->AddFilter(c.U(0), c.S(1), &c.number); }},
        {L"clearfilter", {}, Number,
         [](Call& c) { return c.client->ClearFilter(&c.number); }},
        {L"p1sign", {{"strValueBase64", Text}}, String,
         [](Call& c) { return c.client->P1Sign(c.S(0), c.TextOut()); }},
        {L"p1signstring", {{"strValue", Text}}, String,
         [](Call& c) { return c.client->P1SignString(c.S(0), c.TextOut()); }},
        {L"p7sign", {{"strValueBase64", Text}, {"isDetach", Bool}, {"isIncludeCert", Bool}}, String,
         [](Call& c) { return c.client->P7Sign(c.S(0), c.B(1), c.B(2), c.TextOut()); }},
        {L"p7signstring", {{"strValue", Text}, {"isDetach", Bool}, {"isIncludeCert", Bool}}, String,
         [](Call& c) { return c.client->P7SignString(c.S(0), c.B(1), c.B(2), c.TextOut()); }},
        {L"finalize", {}, Number,
         [](Call& c) { return c.client->Finalize(&c.number); }},
        {L"getsignversion", {}, String,
         [](Call& c) { return c.client->GetSignVersion(c.TextOut()); }, Open},
        {L"getsigncert", {}, String,
         [](Call& c) { return c.client->GetSignCert(c.TextOut()); }},
        {L"getlasterror", {}, ErrorNumber,
         [](Call& c) { return c.client->GetLastErrorCode(&c.number); }, Open},
        {L"getlasterrormessage", {}, StringUtf8,
         [](Call& c) { return c.client->GetLastErrorMessage(c.TextOut()); }, Open},
        {L"destoryauth", {}, Number,
         [](Call& c) { return c.client->DestoryAuth(&c.number); }},
        {L"getsigncerttype", {}, String,
         [](Call& c) { return c.client->GetSignCertType(c.TextOut()); }},
        {L"getsignhash", {}, String,
         [](Call& c) { return c.client->GetSignHash(c.TextOut()); }},
        {L"callqueueenable", {{"bCallQueueEnable", Bool}, {"bHeadInfoEnable", Bool}}, Number,
         [](Call& c) { return c.client->CallQueueEnable(c.B(0), c.B(1), &c.number); }, Open},
        {L"callqueueclear", {}, Number,
         [](Call& c) { return c.client->CallQueueClear(&c.number); }, Open},
        {L"callqueueget", {}, String,
         [](Call& c) { return c.client->CallQueueGet(c.TextOut()); }, Open},
        {L"doclientsecuritycheck",
         {{"strGatewayAddress", Text}, {"usGatewayPort", PortInt}, {"strSecurityPolicys", Text}}, Number,
         [](Call& c) { return c.client->DoClientSecurityCheck(c.S(0), c.Port(1), c.S(2), &c.number); }},
        {L"getprotocolversion", {}, String,
         [](Call& c) { return c.client->GetProtocolVersion(c.TextOut()); }, Open},
        {L"changepincode",
         {{"strCertSn", Text}, {"lPinCodeType", Int}, {"strCurPinCode", Text}, {"strNewPinCode", Text}}, Number,
         [](Call& c) { return c.client->ChangePinCode(c.S(0), c.I(1), c.S(2), c.S(3), &c.number); }},
        {L"waitsetpolicyfinish", {{"strGatewayAddress", Text}}, Number,
         [](Call& c) { return c.client->WaitSetPolicyFinish(c.S(0), &c.number); }},
        {L"getsessiontoken", {{"strGatewayAddress", Text}}, String,
         [](Call& c) { return c.client->GetSessionToken(c.callerPid, c.S(0), c.TextOut()); }},
        {L"getversion", {}, String,
         [](Call& c) { return c.client->GetVersion(c.TextOut()); }, Open},
        {L"setlanguage", {{"strLanguage", Text}}, Number,
         [](Call& c) { return c.client->SetLanguage(c.S(0), &c.number); }, Open},
        {L"getattribute", {{"strGatewayAddress", Text}, {"strAppFlag", Text}, {"strAttributeName", Text}}, String,
         [](Call& c) { return c.client->GetAttribute(c.S(0), c.S(1), c.S(2), c.TextOut()); }},
        {L"getpincode", {}, String,
         [](Call& c) { return c.client->GetPinCode(c.TextOut()); }},
        {L"setforcepindialog", {{"isForcePinDialog", UInt}}, Number,
         [](Call& c) { return c.client->SetForcePinDialog(c.U(0), &c.number); }},
        {L"messageauth", {{"bstrGatewayAddress", Text}, {"bstrAttributeName", Text}, {"bstrAppID", Text}}, StringUtf8,
         [](Call& c) { return c.client->MessageAuth(c.S(0), c.S(1), c.S(2), c.TextOut()); }},
        {L"getphoto", {{"bstrSvrIP", Text}, {"usSvrPort", PortUInt}, {"bstrID", Text}}, StringUtf8,
         [](Call& c) { return c.client->GetPhoto(c.S(0), c.Port(1), c.S(2), c.TextOut()); }},
        {L"getcertlist", {}, StringUtf8,
         [](Call& c) { return c.client->GetCertList(c.TextOut()); }},
        {L"p1signwithpin", {{"bstrSN", Text}, {"bstrOrg", Text}, {"bstrPIN", OptionalText}}, String,
         [](Call& c) { return c.client->P1SignWithPin(c.S(0), c.S(2), c.S(1), c.TextOut()); }},
    };
    // Built once on first use; later calls share the same vector, which is never modified.
    return table;
}

const Command* FindCommand(const std::wstring& name)
{
    // Linear search; the first entry with an equal name wins.
    for (const Command& command : CommandTable()) {
        if (name == command.name)
            return &command;
    }
    return nullptr;
}

bool IsTextKind(ParamKind kind)
{
    return kind == ParamKind::Text || kind == ParamKind::TextUtf8 || kind == ParamKind::OptionalText;
}

// The member of a parameter, or a null value when the parameters are not an object.
const Json::Value& Member(const Json::Value& parameters, const char* name)
{
    // A static null value lets the function return a reference even when no member exists.
    static const Json::Value none;
    if (!parameters.isObject())
        return none;
    // JsonCpp's const operator[] yields a null value for a missing member instead of inserting
    // one.
    return parameters[name];
}

// A required parameter must be there and not null; a text parameter must be a string.
bool HasRequiredParameters(const Command& command, const Json::Value& parameters)
{
    for (const Param& param : command.params) {
        // OptionalText is never checked, so an absent or non-string PIN still lets the command
        // run.
        if (param.kind == ParamKind::OptionalText)
            continue;
        const Json::Value& member = Member(parameters, param.name);
        // An absent member or JSON null refuses the whole command. For number kinds any non-null
        // type passes here, and ConvertParameter may still throw.
        if (member.isNull())
            return false;
        if (IsTextKind(param.kind) && !member.isString())
            return false;
    }
    return true;
}

// asBool, except that a string counts as true when it is not empty.
bool ToBool(const Json::Value& value)
{
    if (value.isString())
        return value.asCString()[0] != '\0';
    return value.asBool();
}

// Converts one parameter into its argument; JsonCpp throws for values it cannot convert.
void ConvertParameter(const Param& param, const Json::Value& member, Argument& argument)
{
    switch (param.kind) {
    case ParamKind::Text: {
        const char* text = member.asCString();
        // The text is taken up to its first NUL and converted from the locale's code page.
        argument.text = CBstr(AnsiToWide(text, std::strlen(text)));
        break;
    }
    case ParamKind::TextUtf8:
        argument.text = CBstr(Utf8ToWide(member.asCString()));
        break;
    case ParamKind::OptionalText:
        if (member.isString()) {
            const char* text = member.asCString();
            argument.text = CBstr(AnsiToWide(text, std::strlen(text)));
        }
        break;
    case ParamKind::Bool:
        argument.number = ToBool(member) ? 1 : 0;
        break;
    case ParamKind::UInt:
        argument.number = member.asUInt();
        break;
    case ParamKind::Int:
        // -5 becomes 0xFFFFFFFB.
        argument.number = static_cast<uint32_t>(member.asInt());
        break;
    case ParamKind::PortUInt:
        // Values above 65535 wrap: 70000 becomes 4464 (70000 − 65536).
        argument.number = static_cast<uint16_t>(member.asUInt());
        break;
    case ParamKind::PortInt:
        // Negative ports wrap: -1 becomes 65535.
        argument.number = static_cast<uint16_t>(member.asInt());
        break;
    case ParamKind::Delay: {
        int delay = member.asInt();
        // A delay of -3 or 0 is passed as 0, and 500 is passed as 500.
        argument.number = delay > 0 ? static_cast<uint32_t>(delay) : 0;
        break;
    }
    }
}

Json::Value DefaultValue(ResultKind kind)
{
    // Number defaults to 0. String, StringUtf8 and ErrorNumber all default to the empty string.
    return kind == ResultKind::Number ? Json::Value(0) : Json::Value("");
}

// The text of an out BSTR, up to its first NUL.
std::wstring BstrText(BSTR text)
{
    // A null out BSTR gives empty text. Building from the pointer stops at the first NUL even if
    // the BSTR's length runs further.
    return text ? std::wstring(text) : std::wstring();
}

Json::Value ResultValue(ResultKind kind, const Call& call)
{
    switch (kind) {
    case ResultKind::Number:
        // The 32-bit out value is kept signed, so -1 is answered as -1.
        return Json::Value(static_cast<Json::Int>(call.number));
    case ResultKind::String:
        return Json::Value(WideToAnsi(BstrText(call.text.Get())));
    case ResultKind::StringUtf8:
        return Json::Value(WideToUtf8(BstrText(call.text.Get())));
    case ResultKind::ErrorNumber: {
        char digits[128];
        // Rendered unsigned, so an out value of -1 is answered as the text "4294967295". Ten
        // digits always fit the buffer.
        std::snprintf(digits, sizeof digits, "%u", static_cast<uint32_t>(call.number));
        return Json::Value(digits);
    }
    }
    // Reached only for a kind outside the four handled above; it yields JSON null.
    return Json::Value();
}

std::wstring LowerCase(std::wstring text)
{
    // Lowered one wide character at a time with towlower, so "GetVersion" becomes "getversion".
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// The longest string literal of a JSON text, decoded (UTF-8 bytes), and whether it passes
// `limit`; scanned without building anything, so an oversized text costs no copy.
bool HasStringLongerThan(std::string_view json, size_t limit)
{
    // Returns -1 on any non-hex digit. The caller then counts the whole six-character escape as
    // six bytes.
    auto hexValue = [](std::string_view digits) -> int {
        int value = 0;
        for (char c : digits) {
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                              : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    size_t i = 0;
    while (i < json.size()) {
        // Every quote opens a string, so member names are measured as well as values.
        if (json[i++] != '"')
            continue;
        size_t decoded = 0;
        while (i < json.size() && json[i] != '"') {
            if (json[i] == '\\' && i + 1 < json.size()) {
                if (json[i + 1] == 'u' && i + 6 <= json.size()) {
                    int code = hexValue(json.substr(i + 2, 4));
                    // A surrogate half is one half of a 4-byte character.
                    decoded += code < 0 ? 6 : code < 0x80 ? 1 : code < 0x800 ? 2 : (code >= 0xD800 && code < 0xE000) ? 2 : 3;
                    i += 6;
                } else {
                    decoded += 1;
                    i += 2;
                }
            } else {
                decoded += 1;
                i += 1;
            }
            // Checked after each character, so the scan stops as soon as the limit is passed. With
            // the 1 MiB limit, a plain string of 1048577 bytes returns true.
            if (decoded > limit)
                return true;
        }
        // For an unterminated string this steps past the end, and the outer loop then stops.
        ++i;  // the closing quote
    }
    return false;
}

void LogRefusedCommand(int line, const wchar_t* format, const std::wstring& name, uint32_t callerPid)
{
    // The format takes the name as %ls and the pid as %u, in that order.
    WriteLog(LogSite{LOG_WARNING, L"IVYClientHost", L"InvokeIVYClient", line}, format, name.c_str(),
             static_cast<unsigned>(callerPid));
}

}  // namespace

OLE_HANDLE FindCallerWindow(uint32_t)
{
    return 0;
}

HRESULT InvokeWebCommand(uint32_t callerPid, std::string_view command, std::string_view parameters,
                         CSmartBuffer* response, IWebCommandGate* gate)
{
    HRESULT hr = S_OK;
    Json::Value result;
    try {
        // The name is converted from the locale's code page before lower-casing. An unknown name
        // leaves found null, and the request still goes through the gate and the logging.
        const std::wstring name = LowerCase(AnsiToWide(command.data(), command.size()));
        // A name with a NUL byte in it names no command.
        const Command* found = command.find('\0') == std::string_view::npos ? FindCommand(name) : nullptr;
        // The parameter text ends at its first NUL, as a C string would.
        parameters = parameters.substr(0, parameters.find('\0'));

        // A refused caller gets the default value for a known command. An unknown command leaves
        // result null, which is written as "null". The refusal is logged in both cases.
        if (gate != nullptr && !gate->CallerAllowed()) {
            if (found)
                result["value"] = DefaultValue(found->result);
            LogRefusedCommand(__LINE__, L"调用者账户无权使用本进程的组件，拒绝命令 \"%ls\"（进程 %u）", name, callerPid);
        } else if (found && found->access == CommandAccess::Guarded && gate != nullptr &&
                   !gate->GuardedCommandAllowed(WideToUtf8(name))) {
            result["value"] = DefaultValue(found->result);
            LogRefusedCommand(__LINE__, L"页面来源未获允许，拒绝命令 \"%ls\"（进程 %u）", name, callerPid);
        } else if (found && HasStringLongerThan(parameters, MAX_TEXT_PARAMETER_BYTES)) {
            result["value"] = DefaultValue(found->result);
            LogRefusedCommand(__LINE__, L"文本参数超过 1 MiB，拒绝命令 \"%ls\"（进程 %u）", name, callerPid);
        } else {
            Json::Value params;
            if (found && !parameters.empty()) {
                Json::Reader reader(Json::Features::all());
                // The parse result is not checked. HasRequiredParameters below decides what is
                // missing.
                reader.parse(parameters.data(), parameters.data() + parameters.size(), params, false);
            }

            // SetParentWindow runs for every request not refused, unknown names included. Its
            // HRESULT is returned unless a command call follows.
            IIVYClient* client = g_IVYClientObj;
            if (client) {
                int32_t ignored = 0;
                hr = client->SetParentWindow(FindCallerWindow(callerPid), &ignored);
            }

            if (found) {
                // A missing client or parameter answers the default value. hr stays whatever
                // SetParentWindow returned.
                if (!client || !HasRequiredParameters(*found, params)) {
                    result["value"] = DefaultValue(found->result);
                } else {
                    Call call;
                    call.client = client;
                    call.callerPid = callerPid;
                    // A conversion that throws jumps to the catch before "value" is set, so the
                    // answer becomes "null".
                    for (size_t i = 0; i < found->params.size(); ++i)
                        ConvertParameter(found->params[i], Member(params, found->params[i].name), call.args[i]);
                    hr = found->invoke(call);
                    result["value"] = ResultValue(found->result, call);
                }
            }
        }
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"InvokeIVYClient", __LINE__}, L"%ls",
                 L"调用 g_IVYClientObj->SetParentWindow 异常，可能COM没有安装最新的。");
    }

    try {
        // The answer is written even after an exception. A non-null response therefore always
        // receives either {"value": ...} or "null".
        Json::StyledWriter writer;
        std::string text = writer.write(result);
        if (response)
            response->Append(text.data(), text.size());
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"InvokeIVYClient", __LINE__}, L"%ls",
                 L"cannot write the answer");
    }
    // S_OK when no interface call was made.
    return hr;
}

HRESULT InvokeIVYClient(uint32_t callerPid, const char* command, const char* parameters, uint32_t,
                        CSmartBuffer* response)
{
    // Null pointers become empty views. No gate is passed, so every command runs.
    return InvokeWebCommand(callerPid, command ? std::string_view(command) : std::string_view(),
                            parameters ? std::string_view(parameters) : std::string_view(), response, nullptr);
}

void HandleWebCommand(const SessionUrlList& urls, uint32_t callerPid, const uint8_t* body, uint32_t bodyLength,
                      CSmartBuffer* response, SessionIdLookup sessionOf, IWebCommandGate* gate)
{
    // Nothing is appended for a missing body or response.
    if (!body || bodyLength == 0 || !response)
        return;
    try {
        const std::string_view text(reinterpret_cast<const char*>(body), bodyLength);
        if (text == QUERY_SERVICE) {
            if (gate != nullptr && !gate->QueryServiceAllowed())
                return;
            uint32_t sessionId = 0;
            // A failed lookup means session 0. The id is reset in case the lookup wrote to it
            // before failing.
            if (!sessionOf || !sessionOf(callerPid, &sessionId))
                sessionId = 0;
            // Waits at most REQUEST_LOCK_LIMIT_MS for the list's mutex.
            CCusMutex hold(SESSION_URL_LIST_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
            if (!hold.Held())
                return;  // logged; the caller gets an empty answer
            // The first entry for the session wins. With none, nothing is appended.
            for (const auto& [session, url] : urls) {
                if (session == sessionId) {
                    // A copy reports its URL with the terminating zero; the text ends there.
                    std::string bytes = WideToAnsi(url.c_str());
                    response->Append(bytes.data(), bytes.size());
                    break;
                }
            }
            return;
        }

        // Split at the first colon, so the JSON may hold colons. In
        // "p1signstring:{\"strValue\":\"a:b\"}" the name is "p1signstring".
        size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return;
        // The HRESULT is not used here; the answer is already in response.
        InvokeWebCommand(callerPid, text.substr(0, colon), text.substr(colon + 1), response, gate);
    } catch (const std::exception& error) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"HttpRequestCallBackProc", __LINE__},
                 L"处理请求失败: %s", error.what());
    }
}

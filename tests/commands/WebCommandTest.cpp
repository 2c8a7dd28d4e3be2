// The web command handler: body splitting, the command table, parameter conversion, the
// answers, and QueryService.

#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/WebCommand.h"
#include "component/ReferenceClient.h"
#include "foundation/DebugLogMgr.h"
#include "foundation/Locks.h"
#include "foundation/SmartBuffer.h"
#include "foundation/TextHelpers.h"
#include "platform/Thread.h"
#include "tests/commands/RecordingClient.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Passed as the caller's pid. setpolicy and getsessiontoken forward it as their first argument.
constexpr uint32_t CALLER_PID = 4242;
constexpr int SET_PARENT_WINDOW = 48;
// The number reply prints this signed as -5. getlasterror prints the same bits unsigned, as
// "4294967291".
constexpr int32_t NUMBER_ANSWER = -5;
// The quote, backslash and non-ASCII letter exercise the escaping of text replies.
const std::wstring TEXT_ANSWER = L"answer \"q\" \\ \u00e9";
// TEXT_ANSWER as StyledWriter quotes it.
const std::string TEXT_ANSWER_JSON = "answer \\\"q\\\" \\\\ \\u00e9";
const std::string NULL_REPLY = "null\n";

// The exact StyledWriter layout: braces on their own lines, a three-space indent, " : ", and a
// trailing newline.
std::string NumberReply(long long value)
{
    return "{\n   \"value\" : " + std::to_string(value) + "\n}\n";
}

std::string TextReply(const std::string& quoted)
{
    return "{\n   \"value\" : \"" + quoted + "\"\n}\n";
}

// Runs one request synchronously and returns the response bytes. An empty buffer becomes "", so
// "no answer at all" can be compared.
std::string Post(const std::string& body, const SessionUrlList& urls = {}, uint32_t pid = CALLER_PID,
                 SessionIdLookup lookup = nullptr)
{
    CSmartBuffer response;
    HandleWebCommand(urls, pid, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                     &response, lookup);
    if (response.GetSize() == 0)
        return {};
    return std::string(reinterpret_cast<const char*>(response.GetData()), response.GetSize());
}

RecordedArg S(const wchar_t* text)
{
    return std::wstring(text);
}

RecordedArg N(int64_t value)
{
    return value;
}

const RecordedArg NULL_BSTR = nullptr;

enum class Answer { Number, Text, ErrorCode };

struct CommandCase {
    std::string name;
    std::string params;  // JSON text after the colon
    std::vector<RecordedCall> calls;
    Answer answer;
};

// Every command of the table, in table order, with the calls it must make.
const std::vector<CommandCase>& CommandCases()
{
    using enum Answer;
    // Conversions worth noting: getfinger swaps its arguments and keeps 4000000000 unsigned. Port
    // 70000 wraps to 16 bits, 70000 − 65536 = 4464, and port -1 becomes 65535. A negative
    // ulUpdateDelay becomes 0, and 0.5 as a flag becomes 1. initialize calls Finalize (29) and
    // ClearFilter (24) before Initialize. p1signwithpin passes the PIN before the organisation.
    static const std::vector<CommandCase> cases = {
        {"getclientversion", "{}", {{7, {}}}, Text},
        {"setupclient", R"({"strURL":"http://gw/setup","strHashValue":"ab12","bSync":true,"bOnlySSO":0})",
         {{8, {S(L"http://gw/setup"), S(L"ab12"), N(1), N(0)}}}, Number},
        {"getfinger", R"({"strGateWayIP":"10.0.0.1","dwSign":4000000000})",
         {{9, {N(4000000000), S(L"10.0.0.1")}}}, Text},
        {"setpolicy", R"({"strProxyPolicy":"proxy","strSSOPolicy":"sso","strGatewayAddress":"gw.example"})",
         {{50, {N(CALLER_PID), S(L"proxy"), S(L"sso"), S(L"gw.example")}}}, Number},
        {"getauthtoken", R"({"strFileName":"f.xml","strXmlData":"<a b='1'/>"})",
         {{11, {S(L"f.xml"), S(L"<a b='1'/>")}}}, Text},
        {"navigateurl", R"({"strUrl":"https://portal/"})", {{12, {S(L"https://portal/")}}}, Number},
        {"executecs", R"({"strGatewayAddress":"gw","strAppFlag":"应用","strAppPath":"/opt/程序"})",
         {{13, {S(L"gw"), S(L"应用"), S(L"/opt/程序")}}}, Number},
        {"setupdatepolicy",
         R"({"strGatewayAddress":"gw","nGatewayPort":70000,"strUserToken":"tok","ulUpdateDelay":-3})",
         {{14, {S(L"gw"), N(70000 - 65536), S(L"tok"), N(0)}}}, Number},
        {"getclientip", R"({"strGatewayIP":"1.2.3.4"})", {{15, {S(L"1.2.3.4")}}}, Text},
        {"gwlogout", R"({"strServerIP":"5.6.7.8"})", {{16, {S(L"5.6.7.8")}}}, Number},
        {"runsetup", R"({"lRunType":-2,"bIsOnlySSO":true})", {{17, {N(-2), N(1)}}}, Number},
        {"getdownloadprogress", "{}", {{18, {}}}, Number},
        {"isinstallcomplete", "{}", {{19, {}}}, Number},
        {"initialize", R"({"strAlgType":"RSA","strAuxParam":"aux"})",
         {{29, {}}, {24, {}}, {20, {S(L"RSA"), S(L"aux")}}}, Number},
        {"setdigestalg", R"({"strDigestAlg":"SM3"})", {{21, {S(L"SM3")}}}, Number},
        {"setchoosesinglecert", R"({"isChoose":1})", {{22, {N(1)}}}, Number},
        {"addfilter", R"({"ulType":3,"strValue":"CN=x"})", {{23, {N(3), S(L"CN=x")}}}, Number},
        {"clearfilter", "{}", {{24, {}}}, Number},
        {"p1sign", R"({"strValueBase64":"aGk="})", {{25, {S(L"aGk=")}}}, Text},
        {"p1signstring", R"({"strValue":"hi"})", {{26, {S(L"hi")}}}, Text},
        {"p7sign", R"({"strValueBase64":"aGk=","isDetach":1,"isIncludeCert":false})",
         {{27, {S(L"aGk="), N(1), N(0)}}}, Text},
        {"p7signstring", R"({"strValue":"hi","isDetach":0.5,"isIncludeCert":0})",
         {{28, {S(L"hi"), N(1), N(0)}}}, Text},
        {"finalize", "{}", {{29, {}}}, Number},
        {"getsignversion", "{}", {{30, {}}}, Text},
        {"getsigncert", "{}", {{31, {}}}, Text},
        {"getlasterror", "{}", {{32, {}}}, ErrorCode},
        {"getlasterrormessage", "{}", {{33, {}}}, Text},
        {"destoryauth", "{}", {{34, {}}}, Number},
        {"getsigncerttype", "{}", {{35, {}}}, Text},
        {"getsignhash", "{}", {{36, {}}}, Text},
        {"callqueueenable", R"({"bCallQueueEnable":true,"bHeadInfoEnable":false})", {{37, {N(1), N(0)}}}, Number},
        {"callqueueclear", "{}", {{38, {}}}, Number},
        {"callqueueget", "{}", {{39, {}}}, Text},
        {"doclientsecuritycheck", R"({"strGatewayAddress":"gw","usGatewayPort":-1,"strSecurityPolicys":"pol"})",
         {{40, {S(L"gw"), N(65535), S(L"pol")}}}, Number},
        {"getprotocolversion", "{}", {{41, {}}}, Text},
        {"changepincode",
         R"({"strCertSn":"01AB","lPinCodeType":-1,"strCurPinCode":"1234","strNewPinCode":"5678"})",
         {{42, {S(L"01AB"), N(-1), S(L"1234"), S(L"5678")}}}, Number},
        {"waitsetpolicyfinish", R"({"strGatewayAddress":"gw"})", {{43, {S(L"gw")}}}, Number},
        {"getsessiontoken", R"({"strGatewayAddress":"gw"})", {{51, {N(CALLER_PID), S(L"gw")}}}, Text},
        {"getversion", "{}", {{45, {}}}, Text},
        {"setlanguage", R"({"strLanguage":"zh-CN"})", {{46, {S(L"zh-CN")}}}, Number},
        {"getattribute", R"({"strGatewayAddress":"gw","strAppFlag":"flag","strAttributeName":"name"})",
         {{47, {S(L"gw"), S(L"flag"), S(L"name")}}}, Text},
        {"getpincode", "{}", {{49, {}}}, Text},
        {"setforcepindialog", R"({"isForcePinDialog":2})", {{52, {N(2)}}}, Number},
        {"messageauth", R"({"bstrGatewayAddress":"gw","bstrAttributeName":"attr","bstrAppID":"app"})",
         {{53, {S(L"gw"), S(L"attr"), S(L"app")}}}, Text},
        {"getphoto", R"({"bstrSvrIP":"9.9.9.9","usSvrPort":443,"bstrID":"id7"})",
         {{54, {S(L"9.9.9.9"), N(443), S(L"id7")}}}, Text},
        {"getcertlist", "{}", {{55, {}}}, Text},
        {"p1signwithpin", R"({"bstrSN":"sn","bstrOrg":"org","bstrPIN":"0000"})",
         {{56, {S(L"sn"), S(L"0000"), S(L"org")}}}, Text},
    };
    // The table is built once and shared by every test that walks it.
    return cases;
}

std::string ExpectedReply(Answer answer)
{
    switch (answer) {
    case Answer::Number:
        return NumberReply(NUMBER_ANSWER);
    case Answer::Text:
        return TextReply(TEXT_ANSWER_JSON);
    case Answer::ErrorCode:
        // getlasterror answers text: the long from slot 32 printed as unsigned decimal inside a
        // string.
        return TextReply(std::to_string(static_cast<uint32_t>(NUMBER_ANSWER)));
    }
    return {};
}

// The answer when nothing was called: 0 for number commands, and empty text for the rest,
// getlasterror included.
std::string DefaultReply(Answer answer)
{
    return answer == Answer::Number ? NumberReply(0) : TextReply("");
}

// One-line JSON without indentation, used to rebuild request bodies after a member is edited.
std::string Compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value Parse(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    // A parse failure fails the test but still returns the null value, so the loop goes on.
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

class WebCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        recorder.SetNumberAnswer(NUMBER_ANSWER);
        recorder.SetTextAnswer(TEXT_ANSWER);
        // HandleWebCommand reaches the component through this global. TearDown resets it so no
        // later test sees the destroyed stack recorder.
        g_IVYClientObj = &recorder;
    }
    void TearDown() override { g_IVYClientObj = nullptr; }

    // SetParentWindow with no window, then `calls`.
    static std::vector<RecordedCall> AfterParentWindow(std::vector<RecordedCall> calls)
    {
        // Every command that reaches the component is preceded by SetParentWindow(0).
        calls.insert(calls.begin(), RecordedCall{SET_PARENT_WINDOW, {N(0)}});
        return calls;
    }

    TempRoot root;
    CRecordingClient recorder;
};

TEST_F(WebCommand, EveryCommandCallsItsSlotWithConvertedArgumentsAndAnswersTheOutValue)
{
    for (const CommandCase& c : CommandCases()) {
        SCOPED_TRACE(c.name);
        recorder.ClearCalls();
        EXPECT_EQ(Post(c.name + ":" + c.params), ExpectedReply(c.answer));
        EXPECT_EQ(recorder.Calls(), AfterParentWindow(c.calls));
    }
}

// The 19 bytes count as "{", "\n", three spaces, "\"value\"" (7), " : " (3), "0", "\n", "}", "\n".
TEST_F(WebCommand, IntegerZeroIsTheNineteenByteAnswer)
{
    recorder.SetNumberAnswer(0);
    std::string reply = Post("finalize:{}");
    EXPECT_EQ(reply, "{\n   \"value\" : 0\n}\n");
    EXPECT_EQ(reply.size(), 19u);
}

// Removing a required member or setting it to null must give the default reply and no command
// call. SetParentWindow may still run, which is why CommandCalls is used. bstrPIN is skipped
// because it is optional.
TEST_F(WebCommand, MissingOrNullRequiredParameterAnswersTheDefaultAndCallsNothing)
{
    for (const CommandCase& c : CommandCases()) {
        Json::Value params = Parse(c.params);
        for (const std::string& member : params.getMemberNames()) {
            if (member == "bstrPIN")
                continue;  // optional
            Json::Value without = params;
            without.removeMember(member);
            Json::Value nulled = params;
            nulled[member] = Json::Value();
            for (const Json::Value& variant : {without, nulled}) {
                std::string body = c.name + ":" + Compact(variant);
                SCOPED_TRACE(body);
                recorder.ClearCalls();
                EXPECT_EQ(Post(body), DefaultReply(c.answer));
                EXPECT_TRUE(recorder.CommandCalls().empty());
            }
        }
    }
}

// A string member replaced by a number, a bool or an array counts as missing, not as a conversion
// error.
TEST_F(WebCommand, TextParameterThatIsNotAStringCountsAsMissing)
{
    for (const CommandCase& c : CommandCases()) {
        Json::Value params = Parse(c.params);
        for (const std::string& member : params.getMemberNames()) {
            // In the table every string member is a text parameter.
            if (member == "bstrPIN" || !params[member].isString())
                continue;
            for (const Json::Value& replacement : {Json::Value(5), Json::Value(true), Json::Value(Json::arrayValue)}) {
                Json::Value changed = params;
                changed[member] = replacement;
                std::string body = c.name + ":" + Compact(changed);
                SCOPED_TRACE(body);
                recorder.ClearCalls();
                EXPECT_EQ(Post(body), DefaultReply(c.answer));
                EXPECT_TRUE(recorder.CommandCalls().empty());
            }
        }
    }
}

TEST_F(WebCommand, WithoutAComponentEveryCommandAnswersItsDefault)
{
    // Without a component, every command answers its default, and an unknown command still answers
    // null.
    g_IVYClientObj = nullptr;
    for (const CommandCase& c : CommandCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Post(c.name + ":" + c.params), DefaultReply(c.answer));
    }
    EXPECT_EQ(Post("nosuchcommand:{}"), NULL_REPLY);
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(WebCommand, OutValuesTheComponentLeavesAloneAnswerZeroAndEmpty)
{
    // Out values start at 0 and empty before the call, so an untouched out gives 0, empty text, or
    // "0" for getlasterror. A null BSTR answer is also written as empty text.
    recorder.SetLeaveOutUntouched(true);
    EXPECT_EQ(Post("gwlogout:{\"strServerIP\":\"h\"}"), NumberReply(0));
    EXPECT_EQ(Post("getclientversion:{}"), TextReply(""));
    EXPECT_EQ(Post("getlasterror:{}"), TextReply("0"));
    recorder.SetLeaveOutUntouched(false);
    recorder.SetTextAnswer(std::nullopt);
    EXPECT_EQ(Post("getclientversion:{}"), TextReply(""));
}

TEST_F(WebCommand, CommandNamesIgnoreLetterCase)
{
    // Command names are matched without regard to letter case. Parameter member names are matched
    // with it, as ParameterTextIsReadWithCommentsAndLeniently shows.
    const std::vector<std::pair<std::string, RecordedCall>> cases = {
        {"getclientversion:{}", {7, {}}},
        {"GETCLIENTVERSION:{}", {7, {}}},
        {"GetClientVersion:{}", {7, {}}},
        {"SetLanguage:{\"strLanguage\":\"en\"}", {46, {S(L"en")}}},
    };
    for (const auto& [body, call] : cases) {
        SCOPED_TRACE(body);
        recorder.ClearCalls();
        EXPECT_NE(Post(body), NULL_REPLY);
        EXPECT_EQ(recorder.CommandCalls(), std::vector<RecordedCall>{call});
    }
}

TEST_F(WebCommand, BodySplitsAtTheFirstColonOnly)
{
    // Only the first colon separates name from parameters. Colons after it belong to the JSON
    // values.
    const std::vector<std::pair<std::string, RecordedCall>> cases = {
        // Nothing after the colon: a command without parameters still runs.
        {"getclientversion:", {7, {}}},
        {"navigateurl:{\"strUrl\":\"http://gw:8443/a:b\"}", {12, {S(L"http://gw:8443/a:b")}}},
        {"getattribute:{\"strGatewayAddress\":\"gw:1\",\"strAppFlag\":\":\",\"strAttributeName\":\"a::b\"}",
         {47, {S(L"gw:1"), S(L":"), S(L"a::b")}}},
    };
    for (const auto& [body, call] : cases) {
        SCOPED_TRACE(body);
        recorder.ClearCalls();
        Post(body);
        EXPECT_EQ(recorder.CommandCalls(), std::vector<RecordedCall>{call});
    }
    EXPECT_EQ(Post("getclientversion:"), TextReply(TEXT_ANSWER_JSON));
}

TEST_F(WebCommand, BodiesThatAreNoCommandAnswerNothingAndCallNothing)
{
    // Without a colon nothing happens, not even SetParentWindow. QueryService itself needs its
    // exact spelling: neither "queryservice" nor "QUERYSERVICE" nor a trailing space counts.
    for (const std::string body : {"", "getclientversion", "queryservice", "QUERYSERVICE", "QueryService "}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Post(body), "");
    }
    CSmartBuffer response;
    // Null data with a nonzero length must also answer nothing.
    HandleWebCommand({}, CALLER_PID, nullptr, 10, &response, nullptr);
    EXPECT_EQ(response.GetSize(), 0u);
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(WebCommand, UnknownCommandAnswersNullAfterSettingTheParentWindow)
{
    EXPECT_EQ(Post("nosuchcommand:{\"a\":1}"), NULL_REPLY);
    // An empty name is an unknown command. Like any unknown command, it sets the parent window
    // before answering null.
    EXPECT_EQ(Post(":{}"), NULL_REPLY);
    EXPECT_EQ(recorder.Calls(), (std::vector<RecordedCall>{{SET_PARENT_WINDOW, {N(0)}}, {SET_PARENT_WINDOW, {N(0)}}}));
}

TEST_F(WebCommand, CommandNameWithANulByteIsUnknown)
{
    // The name is compared over its full length, so the NUL and "junk" make it match no command.
    static constexpr char BODY[] = "getclientversion\0junk:{}";
    EXPECT_EQ(Post(std::string(BODY, sizeof(BODY) - 1)), NULL_REPLY);
    EXPECT_EQ(recorder.CommandCalls(), std::vector<RecordedCall>{});
}

// A text over 1 MiB (counted as decoded, so escapes do not hide or inflate it) is refused
// before the parameters are parsed: the default value, nothing called.
TEST_F(WebCommand, TextParametersOverOneMebibyteAreRefused)
{
    const size_t limit = MAX_TEXT_PARAMETER_BYTES;
    auto escaped = [](size_t count, const std::string& escape) {
        std::string text;
        text.reserve(count * escape.size());
        for (size_t i = 0; i < count; ++i)
            text += escape;
        return text;
    };
    struct Case {
        const char* name;
        std::string value;  // JSON string contents
        bool runs;
    };
    const std::vector<Case> cases = {
        {"exactly 1 MiB", std::string(limit, 'a'), true},
        {"one byte over", std::string(limit + 1, 'a'), false},
        {"escaped ASCII, 1 MiB decoded", escaped(limit, "\\u0041"), true},
        {"escaped quotes, one over decoded", escaped(limit + 1, "\\\""), false},
        {"two-byte characters, 1 MiB decoded", escaped(limit / 2, "\\u00e9"), true},
        {"three-byte characters, over decoded", escaped(limit / 3 + 1, "\\u4e2d"), false},
        {"surrogate pairs, 1 MiB decoded", escaped(limit / 4, "\\ud83d\\ude00"), true},
    };
    for (const Case& c : cases) {
        recorder.ClearCalls();
        EXPECT_EQ(Post("addfilter:{\"ulType\":1,\"strValue\":\"" + c.value + "\"}"),
                  c.runs ? NumberReply(NUMBER_ANSWER) : NumberReply(0))
            << c.name;
        EXPECT_EQ(recorder.CommandCalls().size(), c.runs ? 1u : 0u) << c.name;
        if (!c.runs) {
            // A refused text is caught before SetParentWindow, so no call at all is recorded.
            EXPECT_TRUE(recorder.Calls().empty()) << c.name;
        }
    }
}

TEST_F(WebCommand, ParameterTextIsReadWithCommentsAndLeniently)
{
    // Everything after the NUL must be ignored; the parameters before it are read normally.
    static constexpr char BODY_WITH_NUL[] = "setlanguage:{\"strLanguage\":\"en\"}\0garbage";
    struct Case {
        std::string body;
        std::string reply;
        std::vector<RecordedCall> calls;
    };
    const std::vector<Case> cases = {
        {"setlanguage:/* c */{\"strLanguage\":\"en\" // the language\n}", NumberReply(NUMBER_ANSWER),
         {{46, {S(L"en")}}}},
        // Not JSON: commands with parameters answer their default, the others still run.
        {"setlanguage:{\"strLanguage\":", NumberReply(0), {}},
        {"getversion:{not json", TextReply(TEXT_ANSWER_JSON), {{45, {}}}},
        // A top level that is not an object has no members.
        {"setlanguage:[\"en\"]", NumberReply(0), {}},
        {"setlanguage:\"en\"", NumberReply(0), {}},
        {"getversion:[1,2]", TextReply(TEXT_ANSWER_JSON), {{45, {}}}},
        // Members are matched with their letter case.
        {"navigateurl:{\"strURL\":\"http://x/\"}", NumberReply(0), {}},
        // The parameter text ends at a NUL byte.
        {std::string(BODY_WITH_NUL, sizeof BODY_WITH_NUL - 1), NumberReply(NUMBER_ANSWER),
         {{46, {S(L"en")}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        recorder.ClearCalls();
        EXPECT_EQ(Post(c.body), c.reply);
        EXPECT_EQ(recorder.CommandCalls(), c.calls);
    }
}

TEST_F(WebCommand, OptionalPinPassesANullStringWhenAbsent)
{
    // An absent, null or non-string PIN passes a null BSTR. An empty string passes an empty BSTR,
    // which the recorder keeps distinct.
    const std::vector<std::pair<std::string, RecordedArg>> cases = {
        {R"({"bstrSN":"sn","bstrOrg":"org"})", NULL_BSTR},
        {R"({"bstrSN":"sn","bstrOrg":"org","bstrPIN":null})", NULL_BSTR},
        {R"({"bstrSN":"sn","bstrOrg":"org","bstrPIN":1234})", NULL_BSTR},
        {R"({"bstrSN":"sn","bstrOrg":"org","bstrPIN":""})", S(L"")},
    };
    for (const auto& [params, pin] : cases) {
        SCOPED_TRACE(params);
        recorder.ClearCalls();
        EXPECT_EQ(Post("p1signwithpin:" + params), TextReply(TEXT_ANSWER_JSON));
        EXPECT_EQ(recorder.CommandCalls(), (std::vector<RecordedCall>{{56, {S(L"sn"), pin, S(L"org")}}}));
    }
}

TEST_F(WebCommand, FlagAndNumberConversions)
{
    struct Case {
        std::string body;
        RecordedCall call;
    };
    // Unsigned flags accept 4294967295, true becomes 1, and 2.9 truncates to 2. The signed long
    // keeps -2147483648. An empty string and -0.0 give flag 0. Port 65536 wraps to 0, and the
    // update delay passes 0 and 2147483647 unchanged.
    const std::vector<Case> cases = {
        {R"(setchoosesinglecert:{"isChoose":4294967295})", {22, {N(4294967295)}}},
        {R"(setchoosesinglecert:{"isChoose":true})", {22, {N(1)}}},
        {R"(setchoosesinglecert:{"isChoose":2.9})", {22, {N(2)}}},
        {R"(runsetup:{"lRunType":-2147483648,"bIsOnlySSO":""})", {17, {N(-2147483648), N(0)}}},
        {R"(runsetup:{"lRunType":1,"bIsOnlySSO":-0.0})", {17, {N(1), N(0)}}},
        // A string flag is set when it is not empty.
        {R"(runsetup:{"lRunType":1,"bIsOnlySSO":"yes"})", {17, {N(1), N(1)}}},
        {R"(runsetup:{"lRunType":1,"bIsOnlySSO":"0"})", {17, {N(1), N(1)}}},
        {R"(getphoto:{"bstrSvrIP":"h","usSvrPort":65536,"bstrID":"i"})", {54, {S(L"h"), N(0), S(L"i")}}},
        {R"(setupdatepolicy:{"strGatewayAddress":"g","nGatewayPort":443,"strUserToken":"t","ulUpdateDelay":0})",
         {14, {S(L"g"), N(443), S(L"t"), N(0)}}},
        {R"(setupdatepolicy:{"strGatewayAddress":"g","nGatewayPort":443,"strUserToken":"t","ulUpdateDelay":2147483647})",
         {14, {S(L"g"), N(443), S(L"t"), N(2147483647)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        recorder.ClearCalls();
        EXPECT_NE(Post(c.body), NULL_REPLY);
        EXPECT_EQ(recorder.CommandCalls(), std::vector<RecordedCall>{c.call});
    }
}

// The lines the debug log received from this process that contain `text` (the log file, or
// the debug output when another process held the file).
bool LogHasLine(const std::wstring& text, const std::string& capturedStderr)
{
    // Flushing first lets buffered lines reach the file or stderr before they are searched.
    CDebugLogMgr::Instance().Flush();
    if (capturedStderr.find(WideToUtf8(text)) != std::string::npos)
        return true;
    std::ifstream file(WideToUtf8(CDebugLogMgr::Instance().GetLogPath()), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::wstring log = Utf16LEToWide(bytes.data(), bytes.size());
    // As the log writes it: at least four digits ("[P0562]").
    wchar_t process[32];
    // Matching this process's tag keeps lines written by other processes to the same log from
    // counting.
    std::swprintf(process, sizeof process / sizeof process[0], L"[P%04u]", GetCurrentProcessId());
    std::wistringstream lines(log);
    for (std::wstring line; std::getline(lines, line);) {
        if (line.find(process) != std::wstring::npos && line.find(text) != std::wstring::npos)
            return true;
    }
    return false;
}

TEST_F(WebCommand, ConversionErrorsAreLoggedAndAnswerNull)
{
    // Cases: -1 for an unsigned flag, a string or 1e12 where a number is needed, an object type, a
    // non-numeric or too large long, and an array flag. Each answers null after only
    // SetParentWindow.
    const std::vector<std::string> bodies = {
        R"(setchoosesinglecert:{"isChoose":-1})",
        R"(setchoosesinglecert:{"isChoose":"1"})",
        R"(setchoosesinglecert:{"isChoose":1e12})",
        R"(addfilter:{"ulType":{},"strValue":"v"})",
        R"(runsetup:{"lRunType":"x","bIsOnlySSO":true})",
        R"(runsetup:{"lRunType":3000000000,"bIsOnlySSO":true})",
        R"(setupclient:{"strURL":"u","strHashValue":"h","bSync":[1],"bOnlySSO":true})",
    };
    // Stderr is captured before the requests, so log output that went to stderr instead of the
    // file is still found.
    testing::internal::CaptureStderr();
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        recorder.ClearCalls();
        EXPECT_EQ(Post(body), NULL_REPLY);
        EXPECT_EQ(recorder.Calls(), (std::vector<RecordedCall>{{SET_PARENT_WINDOW, {N(0)}}}));
    }
    CDebugLogMgr::Instance().Flush();
    std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(LogHasLine(L"调用 g_IVYClientObj->SetParentWindow 异常，可能COM没有安装最新的。", captured));
}

TEST_F(WebCommand, DeeplyNestedParametersAreRefusedWithoutExhaustingTheStack)
{
    for (const std::string command : {"getversion:", "setlanguage:"}) {
        SCOPED_TRACE(command);
        recorder.ClearCalls();
        // 200000 open brackets are refused with null even for getversion. getversion still runs on
        // plain invalid JSON, so this is a separate path from an ordinary parse failure.
        EXPECT_EQ(Post(command + std::string(200000, '[')), NULL_REPLY);
        EXPECT_TRUE(recorder.CommandCalls().empty());
    }
}

bool LookupSession(uint32_t pid, uint32_t* session)
{
    switch (pid) {
    case 100:
        *session = 3;
        return true;
    case 300:
        *session = 9;
        return true;
    default:
        return false;  // counts as session 0
    }
}

TEST_F(WebCommand, QueryServiceAnswersTheFirstUrlOfTheCallersSession)
{
    const SessionUrlList urls = {
        {1, L"http://127.0.0.1:1111/"},
        {3, L"http://127.0.0.1:3333/"},
        {0, L"http://127.0.0.1:10/"},
        {3, L"http://127.0.0.1:4444/"},
    };
    // pid 100 is in session 3 and gets the first session-3 URL. pid 200 is unknown and gets
    // session 0's URL. Session 9 has no URL and gets "". The reply is the bare URL, not JSON, and
    // the component is never called.
    EXPECT_EQ(Post("QueryService", urls, 100, LookupSession), "http://127.0.0.1:3333/");
    EXPECT_EQ(Post("QueryService", urls, 200, LookupSession), "http://127.0.0.1:10/");
    EXPECT_EQ(Post("QueryService", urls, 300, LookupSession), "");
    EXPECT_EQ(Post("QueryService", {}, 100, LookupSession), "");
    EXPECT_EQ(Post("QueryService", urls, 100, nullptr), "http://127.0.0.1:10/");
    EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(WebCommand, QueryServiceReadsTheListUnderTheNamedMutex)
{
    const SessionUrlList urls = {{3, L"https://127.0.0.1:3333/"}};
    std::atomic<bool> answered{false};
    std::string reply;
    std::thread reader;
    {
        // While this thread holds the named mutex, the reader must still be waiting after 200 ms.
        // Leaving the scope releases the mutex and lets it answer.
        CCusMutex hold(SESSION_URL_LIST_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
        reader = std::thread([&] {
            reply = Post("QueryService", urls, 100, LookupSession);
            answered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(answered.load());
    }
    reader.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(reply, "https://127.0.0.1:3333/");
}

TEST_F(WebCommand, ConcurrentRequestsEachGetTheirOwnAnswer)
{
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        // Six threads send 40 distinct values each. Every reply must be the full answer.
        workers.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                std::string value = std::to_string(t * 1000 + i);
                std::string reply = Post("p7sign:{\"strValueBase64\":\"" + value + "\",\"isDetach\":1,\"isIncludeCert\":1}");
                if (reply != TextReply(TEXT_ANSWER_JSON))
                    ++wrong;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
    std::vector<std::wstring> seen;
    for (const RecordedCall& call : recorder.CommandCalls()) {
        ASSERT_EQ(call.slot, 27);
        seen.push_back(std::get<std::wstring>(call.args[0]));
    }
    // Threads interleave freely, so both lists are sorted. Every one of the 240 values must arrive
    // exactly once.
    std::sort(seen.begin(), seen.end());
    std::vector<std::wstring> expected;
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 40; ++i)
            expected.push_back(std::to_wstring(t * 1000 + i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
}

// The handler with the shipped reference component behind it.
TEST(WebCommandReferenceComponent, AnswersVersionsAndSigningErrors)
{
    TempRoot root;
    auto* component = new CReferenceClient();
    g_IVYClientObj = component;
    EXPECT_EQ(Post("getclientversion:{}"), TextReply(IVY_PROJECT_VERSION));
    // "!!" is not Base64, so p7sign answers empty text. getlasterror gives the code as decimal
    // text and the message follows the chosen language.
    EXPECT_EQ(Post("p7sign:{\"strValueBase64\":\"!!\",\"isDetach\":1,\"isIncludeCert\":0}"), TextReply(""));
    EXPECT_EQ(Post("getlasterror:{}"), TextReply(std::to_string(IVYREF_E_BAD_DATA)));
    EXPECT_EQ(Post("getlasterrormessage:{}"), TextReply("The data is not valid Base64"));
    EXPECT_EQ(Post("setlanguage:{\"strLanguage\":\"zh-CN\"}"), NumberReply(0));
    EXPECT_EQ(Post("p1sign:{\"strValueBase64\":\"!!\"}"), TextReply(""));
    // The zh-CN message as StyledWriter writes it, with non-ASCII characters escaped.
    EXPECT_EQ(Post("getlasterrormessage:{}"), TextReply("\\u6570\\u636e\\u4e0d\\u662f\\u6709\\u6548\\u7684 Base64 \\u7f16\\u7801"));
    EXPECT_EQ(Post("initialize:{\"strAlgType\":\"RSA\",\"strAuxParam\":\"\"}"), NumberReply(0));
    // A successful initialize clears the last error.
    EXPECT_EQ(Post("getlasterror:{}"), TextReply("0"));
    // The global is cleared before the component loses its creation reference.
    g_IVYClientObj = nullptr;
    component->Release();
}

}  // namespace

// Fuzz target: the web command handler, request body to reply (HandleWebCommand), with the
// reference client component in-process (a fresh object per input) and a small URL list.
//
// Checked on every input: "QueryService" answers exactly the URL of the caller's session or
// nothing; a body without a colon answers nothing; a command answers "null" and a line
// feed, or a styled JSON object whose only member is "value", a number or a string.

#include "IVYClientHost/IVYClientObject.h"
#include "IVYClientHost/WebCommand.h"
#include "component/ReferenceClient.h"
#include "foundation/SmartBuffer.h"
#include "tests/fuzz/FuzzStateRoot.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& reply) {
    std::fprintf(stderr, "invariant broken: %s\nreply: %s\n", what, reply.c_str());
    std::abort();
}

// Sessions by pid: pid % 5, and no answer for multiples of 7 (taken as session 0).
bool SessionOf(uint32_t pid, uint32_t* sessionId) {
    if (pid % 7 == 0) return false;
    *sessionId = pid % 5;
    return true;
}

const SessionUrlList kUrls = {
    {0, L"http://127.0.0.1:10086/"},
    {2, L"http://127.0.0.1:40002/"},
    {3, L"http://127.0.0.1:40003/"},
    {2, L"http://127.0.0.1:49999/"},  // never answered: the first entry of a session wins
};

std::string ExpectedQueryAnswer(uint32_t pid) {
    uint32_t session = 0;
    if (!SessionOf(pid, &session)) session = 0;
    for (const auto& [id, url] : kUrls) {
        if (id == session) return std::string(url.begin(), url.end());
    }
    return {};
}

void CheckCommandReply(const std::string& reply) {
    if (reply == "null\n") return;
    static const std::string kHead = "{\n   \"value\" : ";
    if (reply.compare(0, kHead.size(), kHead) != 0 || reply.size() < kHead.size() + 3 ||
        reply.compare(reply.size() - 3, 3, "\n}\n") != 0) {
        Fail("a command reply is neither null nor a styled {\"value\": ...}", reply);
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(reply.data(), reply.data() + reply.size(), &value, &errors)) {
        Fail("a command reply is not JSON", reply);
    }
    if (!value.isObject() || value.size() != 1 || !value.isMember("value")) {
        Fail("a command reply has members other than value", reply);
    }
    const Json::Value& v = value["value"];
    if (!v.isString() && !v.isIntegral()) Fail("value is neither a number nor a string", reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsePrivateStateRoot();
    auto* client = new CReferenceClient();
    g_IVYClientObj = client;

    const uint32_t callerPid = static_cast<uint32_t>(size % 11);
    CSmartBuffer response;
    HandleWebCommand(kUrls, callerPid, data, static_cast<uint32_t>(size), &response, &SessionOf);
    std::string reply;
    if (response.GetSize() > 0) reply.assign(reinterpret_cast<const char*>(response.GetData()), response.GetSize());

    g_IVYClientObj = nullptr;
    client->Release();

    std::string body(reinterpret_cast<const char*>(data), size);
    if (body == "QueryService") {
        if (reply != ExpectedQueryAnswer(callerPid)) Fail("QueryService answered another session's URL", reply);
    } else if (body.find(':') == std::string::npos) {
        if (!reply.empty()) Fail("a body without a colon got an answer", reply);
    } else {
        CheckCommandReply(reply);
    }
    return 0;
}

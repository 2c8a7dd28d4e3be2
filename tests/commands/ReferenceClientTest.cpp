// The reference component: its answers, the state it keeps per object, its call queue.

#include "component/ReferenceClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets its own CReferenceClient, created with one reference. The destructor releases
// that reference, so a test that takes more references through QueryInterface must release them
// itself.
class ReferenceClient : public ::testing::Test {
protected:
    ~ReferenceClient() override { client->Release(); }

    // The code comes back through a signed long. It is read as uint32_t so it compares directly
    // with the IVYREF_E_ constants.
    uint32_t LastError()
    {
        int32_t code = 0;
        EXPECT_EQ(client->GetLastErrorCode(&code), S_OK);
        return static_cast<uint32_t>(code);
    }
    std::wstring LastMessage()
    {
        CBstr message;
        EXPECT_EQ(client->GetLastErrorMessage(message.Out()), S_OK);
        return message.Text();
    }
    // Returns the component's out value, not the HRESULT. It starts at -1, so an out value the
    // component never wrote shows up as -1.
    int32_t SetLanguage(const wchar_t* language)
    {
        CBstr text(language);
        int32_t result = -1;
        client->SetLanguage(text.Get(), &result);
        return result;
    }
    std::wstring Queue()
    {
        CBstr text;
        EXPECT_EQ(client->CallQueueGet(text.Out()), S_OK);
        return text.Text();
    }

    // arg holds the placeholder text "x". P1Sign and P7Sign reject it with IVYREF_E_BAD_DATA, and
    // several tests use that as a known failing call.
    CReferenceClient* client = new CReferenceClient();
    CBstr arg{L"x"};
};

// A member pointer lets one loop cover all four getters. L"" IVY_PROJECT_VERSION pastes the narrow
// macro onto a wide literal, which gives the expected wide text.
TEST_F(ReferenceClient, VersionsNameTheProjectVersion)
{
    using Getter = HRESULT (IIVYClient::*)(BSTR*);
    for (Getter getter : {&IIVYClient::GetClientVersion, &IIVYClient::GetSignVersion,
                          &IIVYClient::GetProtocolVersion, &IIVYClient::GetVersion}) {
        CBstr version;
        EXPECT_EQ((client->*getter)(version.Out()), S_OK);
        EXPECT_EQ(version.Text(), L"" IVY_PROJECT_VERSION);
    }
}

// a is a raw BSTR borrowed from arg, which outlives every lambda here. Failures must still return
// S_OK and show only through the out value and the last error.
TEST_F(ReferenceClient, FailingCallsSetTheLastErrorInTheChosenLanguage)
{
    BSTR a = arg.Get();
    // Every call has the same signature, so text-result and number-result methods share one table.
    // Each lambda passes on only the out parameter its method has.
    struct Case {
        const char* method;
        std::function<HRESULT(IIVYClient*, BSTR*, int32_t*)> call;
        uint32_t code;
    };
    // Calls whose outcome does not depend on the certificate sources of the machine.
    const std::vector<Case> cases = {
        {"P1Sign", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->P1Sign(a, t); }, IVYREF_E_BAD_DATA},
        {"P7Sign", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->P7Sign(a, 1, 0, t); }, IVYREF_E_BAD_DATA},
        {"GetSignCert", [](IIVYClient* c, BSTR* t, int32_t*) { return c->GetSignCert(t); }, IVYREF_E_NO_SIGNATURE},
        {"GetSignCertType", [](IIVYClient* c, BSTR* t, int32_t*) { return c->GetSignCertType(t); },
         IVYREF_E_NO_SIGNATURE},
        {"GetSignHash", [](IIVYClient* c, BSTR* t, int32_t*) { return c->GetSignHash(t); }, IVYREF_E_NO_SIGNATURE},
        {"GetPinCode", [](IIVYClient* c, BSTR* t, int32_t*) { return c->GetPinCode(t); }, IVYREF_E_NOT_SUPPORTED},
        {"ChangePinCode", [a](IIVYClient* c, BSTR*, int32_t* n) { return c->ChangePinCode(a, 5, a, a, n); },
         IVYREF_E_INVALID_ARGUMENT},
        {"NavigateUrl", [a](IIVYClient* c, BSTR*, int32_t* n) { return c->NavigateUrl(a, n); },
         IVYREF_E_INVALID_ARGUMENT},
        {"ExecuteCS", [a](IIVYClient* c, BSTR*, int32_t* n) { return c->ExecuteCS(a, a, a, n); },
         IVYREF_E_NOT_SUPPORTED},
        {"GetFinger", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->GetFinger(1, a, t); }, IVYREF_E_NOT_SUPPORTED},
        {"GetAuthToken", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->GetAuthToken(a, a, t); },
         IVYREF_E_NOT_SUPPORTED},
        {"GetClientIP", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->GetClientIP(a, t); }, IVYREF_E_NO_ROUTE},
        {"GetAttribute", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->GetAttribute(a, a, a, t); },
         IVYREF_E_NOT_SUPPORTED},
        {"GetSessionToken", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->GetSessionToken(7, a, t); },
         IVYREF_E_NOT_SUPPORTED},
        {"MessageAuth", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->MessageAuth(a, a, a, t); },
         IVYREF_E_NOT_SUPPORTED},
        {"GetPhoto", [a](IIVYClient* c, BSTR* t, int32_t*) { return c->GetPhoto(a, 80, a, t); },
         IVYREF_E_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(SetLanguage(L"en-US"), 0);
        // The text starts as "stale", so an empty result proves the failing call overwrote the
        // BSTR out rather than leaving it alone.
        CBstr text(L"stale");
        int32_t number = 0;
        EXPECT_EQ(c.call(client, text.Out(), &number), S_OK);
        EXPECT_EQ(text.Text(), L"");
        const std::string method = c.method;
        // Only these three methods have a long out, and they report the error code through it. The
        // other lambdas never pass number, so it stays at the 0 it started with.
        bool numberResult = method == "ChangePinCode" || method == "NavigateUrl" || method == "ExecuteCS";
        EXPECT_EQ(static_cast<uint32_t>(number), numberResult ? c.code : 0u);
        EXPECT_EQ(LastError(), c.code);
        std::wstring english = LastMessage();
        EXPECT_FALSE(english.empty());
        if (c.code == IVYREF_E_NOT_SUPPORTED) {
            EXPECT_EQ(english, L"Not supported by this component");
        }
        // After switching to zh-CN, the same failure must produce a different message. The exact
        // text is pinned only for IVYREF_E_NOT_SUPPORTED. The repeated call's result is not
        // checked.
        EXPECT_EQ(SetLanguage(L"zh-CN"), 0);
        c.call(client, text.Out(), &number);
        std::wstring chinese = LastMessage();
        EXPECT_NE(chinese, english);
        if (c.code == IVYREF_E_NOT_SUPPORTED) {
            EXPECT_EQ(chinese, L"此组件不支持此操作");
        }
    }
}

TEST_F(ReferenceClient, ConfigurationSucceedsAndClearsTheLastError)
{
    BSTR a = arg.Get();
    using Call = std::function<HRESULT(IIVYClient*, int32_t*)>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"SetupClient", [a](IIVYClient* c, int32_t* n) { return c->SetupClient(a, a, 1, 0, n); }},
        {"SetUpdatePolicy", [a](IIVYClient* c, int32_t* n) { return c->SetUpdatePolicy(a, 443, a, 5, n); }},
        {"GWLogout", [a](IIVYClient* c, int32_t* n) { return c->GWLogout(a, n); }},
        {"RunSetup", [](IIVYClient* c, int32_t* n) { return c->RunSetup(1, 0, n); }},
        {"Initialize", [a](IIVYClient* c, int32_t* n) { return c->Initialize(a, a, n); }},
        {"SetDigestAlg", [](IIVYClient* c, int32_t* n) { return c->SetDigestAlg(CBstr(L"sha1").Get(), n); }},
        {"SetChooseSingleCert", [](IIVYClient* c, int32_t* n) { return c->SetChooseSingleCert(1, n); }},
        {"AddFilter", [a](IIVYClient* c, int32_t* n) { return c->AddFilter(1, a, n); }},
        {"ClearFilter", [](IIVYClient* c, int32_t* n) { return c->ClearFilter(n); }},
        {"Finalize", [](IIVYClient* c, int32_t* n) { return c->Finalize(n); }},
        {"DestoryAuth", [](IIVYClient* c, int32_t* n) { return c->DestoryAuth(n); }},
        {"DoClientSecurityCheck", [a](IIVYClient* c, int32_t* n) { return c->DoClientSecurityCheck(a, 443, a, n); }},
        {"WaitSetPolicyFinish", [a](IIVYClient* c, int32_t* n) { return c->WaitSetPolicyFinish(a, n); }},
        {"SetPolicy", [a](IIVYClient* c, int32_t* n) { return c->SetPolicy(7, a, a, a, n); }},
        {"SetForcePinDialog", [](IIVYClient* c, int32_t* n) { return c->SetForcePinDialog(1, n); }},
        {"SetLanguage", [a](IIVYClient* c, int32_t* n) { return c->SetLanguage(a, n); }},
    };
    for (const auto& [method, call] : calls) {
        SCOPED_TRACE(method);
        CBstr ignored;
        // The failing P1Sign gives each round a known nonzero last error. ASSERT stops the loop if
        // that precondition ever fails, so a later pass cannot come from an error that was already
        // clear.
        client->P1Sign(arg.Get(), ignored.Out());
        ASSERT_EQ(LastError(), IVYREF_E_BAD_DATA);
        int32_t result = -1;
        EXPECT_EQ(call(client, &result), S_OK);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(LastError(), 0u);
        EXPECT_EQ(LastMessage(), L"");
    }
    // These two getters report fixed values here: 100 for progress and 1 for install complete.
    int32_t value = 0;
    client->GetDownloadProgress(&value);
    EXPECT_EQ(value, 100);
    client->IsInstallComplete(&value);
    EXPECT_EQ(value, 1);
}

// GetSignCert without a signature sets IVYREF_E_NO_SIGNATURE. None of the later calls may clear or
// replace it: SetParentWindow, the version and progress getters, CallQueueGet and reading the
// message.
TEST_F(ReferenceClient, GettersAndTheParentWindowLeaveTheLastErrorAlone)
{
    CBstr text;
    client->GetSignCert(text.Out());
    int32_t number = 0;
    EXPECT_EQ(client->SetParentWindow(0, &number), S_OK);
    client->GetClientVersion(text.Out());
    client->GetDownloadProgress(&number);
    client->IsInstallComplete(&number);
    client->CallQueueGet(text.Out());
    LastMessage();
    EXPECT_EQ(LastError(), IVYREF_E_NO_SIGNATURE);
}

// Settings are stored on the object and read back through Snapshot.
TEST_F(ReferenceClient, KeepsItsSettingsPerObject)
{
    int32_t result = -1;
    EXPECT_EQ(client->Initialize(CBstr(L"SM2").Get(), CBstr(L"aux").Get(), &result), S_OK);
    client->SetDigestAlg(CBstr(L"SM3").Get(), &result);
    client->SetChooseSingleCert(1, &result);
    client->SetForcePinDialog(2, &result);
    client->AddFilter(1, CBstr(L"CN=a").Get(), &result);
    client->AddFilter(2, CBstr(L"O=b").Get(), &result);
    // "zh" is accepted as it stands and stored verbatim, not expanded to a full tag.
    SetLanguage(L"zh");

    CReferenceClient::State state = client->Snapshot();
    EXPECT_TRUE(state.initialized);
    EXPECT_EQ(state.algType, L"SM2");
    EXPECT_EQ(state.auxParam, L"aux");
    EXPECT_EQ(state.digestAlg, L"SM3");
    EXPECT_EQ(state.chooseSingleCert, 1u);
    EXPECT_EQ(state.forcePinDialog, 2u);
    EXPECT_EQ(state.language, L"zh");
    EXPECT_EQ(state.filters, (std::vector<std::pair<uint32_t, std::wstring>>{{1, L"CN=a"}, {2, L"O=b"}}));

    // Another object starts afresh.
    auto* other = new CReferenceClient();
    // A new object starts with digest SHA256, language "en" and no filters, whatever the other
    // object holds.
    EXPECT_EQ(other->Snapshot().digestAlg, L"SHA256");
    EXPECT_EQ(other->Snapshot().language, L"en");
    EXPECT_TRUE(other->Snapshot().filters.empty());
    other->Release();

    // Finalize clears initialized and algType, and ClearFilter empties the filters. The digest
    // algorithm survives both.
    client->Finalize(&result);
    client->ClearFilter(&result);
    state = client->Snapshot();
    EXPECT_FALSE(state.initialized);
    EXPECT_EQ(state.algType, L"");
    EXPECT_TRUE(state.filters.empty());
    EXPECT_EQ(state.digestAlg, L"SM3");
}

TEST_F(ReferenceClient, RefusesEmptyNamesAndTooManyFilters)
{
    int32_t result = 0;
    // A null or empty name is refused through the out value. The previous setting stays, and the
    // message is English because the language never changed.
    client->SetDigestAlg(nullptr, &result);
    EXPECT_EQ(static_cast<uint32_t>(result), IVYREF_E_INVALID_ARGUMENT);
    EXPECT_EQ(SetLanguage(L""), static_cast<int32_t>(IVYREF_E_INVALID_ARGUMENT));
    EXPECT_EQ(LastMessage(), L"Invalid argument");
    EXPECT_EQ(client->Snapshot().digestAlg, L"SHA256");
    EXPECT_EQ(client->Snapshot().language, L"en");

    // Exactly MAX_FILTERS filters are accepted. The next one is refused, and the list stays at the
    // limit.
    for (size_t i = 0; i < CReferenceClient::MAX_FILTERS; ++i) {
        client->AddFilter(1, arg.Get(), &result);
        ASSERT_EQ(result, 0) << i;
    }
    client->AddFilter(1, arg.Get(), &result);
    EXPECT_EQ(static_cast<uint32_t>(result), IVYREF_E_INVALID_ARGUMENT);
    EXPECT_EQ(client->Snapshot().filters.size(), CReferenceClient::MAX_FILTERS);
}

TEST_F(ReferenceClient, CallQueueRecordsCallsWhileEnabled)
{
    int32_t result = -1;
    CBstr text;
    client->ClearFilter(&result);  // before enabling: not recorded
    // The first flag turns recording on. With the second flag 0, each entry is just the method
    // name, one per line. The call-queue methods themselves and SetParentWindow do not appear.
    EXPECT_EQ(client->CallQueueEnable(1, 0, &result), S_OK);
    EXPECT_EQ(result, 0);
    client->SetParentWindow(0, &result);  // never recorded
    client->ClearFilter(&result);
    client->P1Sign(arg.Get(), text.Out());
    client->GetVersion(text.Out());
    EXPECT_EQ(Queue(), L"ClearFilter\nP1Sign\nGetVersion");

    // With the second flag set, entries gain a running number and an eight-digit hex result.
    // Numbering continues from the three bare entries, so P7Sign is 4 and SetDigestAlg is 5.
    // Neither the Queue() read nor this re-enable counts.
    client->CallQueueEnable(1, 1, &result);
    client->P7Sign(arg.Get(), 0, 0, text.Out());
    client->SetDigestAlg(CBstr(L"SHA512").Get(), &result);
    EXPECT_EQ(Queue(), L"ClearFilter\nP1Sign\nGetVersion\n4 P7Sign 0xE0020013\n5 SetDigestAlg 0x00000000");

    // Clearing empties the text. After recording is switched off, calls add nothing.
    client->CallQueueClear(&result);
    EXPECT_EQ(Queue(), L"");
    client->CallQueueEnable(0, 0, &result);
    client->ClearFilter(&result);
    EXPECT_EQ(Queue(), L"");
}

TEST_F(ReferenceClient, CallQueueDropsTheOldestEntriesBeyondItsLimit)
{
    int32_t result = -1;
    // After MAX_QUEUED_CALLS + 2 calls, the two oldest entries are gone. The first one left is
    // number 3 and the last is MAX_QUEUED_CALLS + 2, so numbering keeps counting past dropped
    // entries.
    client->CallQueueEnable(1, 1, &result);
    for (size_t i = 0; i < CReferenceClient::MAX_QUEUED_CALLS + 2; ++i)
        client->ClearFilter(&result);
    std::wstring queue = Queue();
    EXPECT_EQ(queue.substr(0, queue.find(L'\n')), L"3 ClearFilter 0x00000000");
    EXPECT_EQ(queue.substr(queue.rfind(L'\n') + 1),
              std::to_wstring(CReferenceClient::MAX_QUEUED_CALLS + 2) + L" ClearFilter 0x00000000");
}

TEST_F(ReferenceClient, InterfacesAndReferenceCounting)
{
    void* object = nullptr;
    for (const IID& iid : {IID_IUnknown, IID_IDispatch, IID_IIVYClient}) {
        // Each successful QueryInterface adds a reference, so the matching Release must fall back
        // to 1, the fixture's own reference. All three IIDs must give the same IIVYClient pointer.
        ASSERT_EQ(client->QueryInterface(iid, &object), S_OK);
        EXPECT_EQ(object, static_cast<IIVYClient*>(client));
        EXPECT_EQ(client->Release(), 1u);
    }
    // An unsupported IID must also null the out pointer.
    EXPECT_EQ(client->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(client->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(client->GetClientVersion(nullptr), E_POINTER);
    EXPECT_EQ(client->SetupClient(nullptr, nullptr, 0, 0, nullptr), E_POINTER);
    int32_t result = -1;
    // The reserved slots answer E_NOTIMPL.
    EXPECT_EQ(client->Reserved10(&result), E_NOTIMPL);
    EXPECT_EQ(client->Reserved44(&result), E_NOTIMPL);
    uint32_t count = 5;
    EXPECT_EQ(client->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(client->GetTypeInfoCount(nullptr), E_POINTER);
    // typeInfo starts as a non-null junk pointer, so the check proves GetTypeInfo writes nullptr
    // instead of leaving the out alone.
    ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(&count);
    EXPECT_EQ(client->GetTypeInfo(0, 0, &typeInfo), E_NOTIMPL);
    EXPECT_EQ(typeInfo, nullptr);
}

TEST_F(ReferenceClient, ConcurrentCallersShareOneObjectSafely)
{
    int32_t enabled = 0;
    client->CallQueueEnable(1, 1, &enabled);
    std::vector<std::thread> threads;
    // Four threads run 200 rounds each, and each round has four recorded calls. CallQueueGet is
    // not recorded, as CallQueueRecordsCallsWhileEnabled shows.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 200; ++i) {
                int32_t result = 0;
                CBstr text;
                client->AddFilter(1, arg.Get(), &result);
                client->P1Sign(arg.Get(), text.Out());
                client->GetLastErrorMessage(text.Out());
                client->ClearFilter(&result);
                client->CallQueueGet(text.Out());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    int32_t result = 0;
    client->ClearFilter(&result);
    EXPECT_TRUE(client->Snapshot().filters.empty());
    std::wstring queue = Queue();
    // 4 threads × 200 rounds × 4 calls = 3200, and the final ClearFilter makes 3201. The number is
    // exact only if every recorded call got exactly one number while the threads contended.
    EXPECT_EQ(queue.substr(queue.rfind(L'\n') + 1), L"3201 ClearFilter 0x00000000");
}

}  // namespace

// The COM stand-in: strings, initialisation counters and object creation from a library.

#include "component/ComponentLoader.h"
#include "component/IIVYClient.h"
#include "platform/Com.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each case checks the length, the text with embedded NULs, and the terminating NUL at index
// length. SysAllocStringLen copies exactly the given count: 2 from "abcdef" gives "ab". With
// nullptr and 3 it gives three NULs.
TEST(Bstr, KeepsLengthAndTextIncludingEmbeddedNuls)
{
    struct Case {
        BSTR value;
        std::wstring text;
    };
    const std::vector<Case> cases = {
        {SysAllocString(L"abc"), L"abc"},
        {SysAllocString(L""), L""},
        {SysAllocStringLen(L"a\0b", 3), std::wstring(L"a\0b", 3)},
        {SysAllocStringLen(L"abcdef", 2), L"ab"},
        {SysAllocStringLen(nullptr, 3), std::wstring(3, L'\0')},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.value, nullptr);
        EXPECT_EQ(SysStringLen(c.value), c.text.size());
        EXPECT_EQ(std::wstring(c.value, SysStringLen(c.value)), c.text);
        EXPECT_EQ(c.value[SysStringLen(c.value)], L'\0');
        SysFreeString(c.value);
    }
    // Null input: SysAllocString returns null, SysStringLen reports 0, and SysFreeString must
    // accept it.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

// A moved-from CBstr holds null and its Text reads as empty. Out lets a callee store a new BSTR
// into the owner.
TEST(Bstr, ScopedOwnerMovesAndReplaces)
{
    CBstr first(L"one");
    CBstr second(std::move(first));
    EXPECT_EQ(first.Get(), nullptr);
    EXPECT_EQ(second.Text(), L"one");
    *second.Out() = SysAllocString(L"two");
    EXPECT_EQ(second.Text(), L"two");
    first = std::move(second);
    EXPECT_EQ(first.Text(), L"two");
    EXPECT_EQ(second.Text(), L"");
}

// Traced: the first CoInitialize returns S_OK and counts 1. A second call with the same model
// returns S_FALSE and still counts, making 2. A call asking for another model returns
// RPC_E_CHANGED_MODE and does not count, so the total is 2.
TEST(ComInitialize, CountsPerThreadAsComAnswers)
{
    ASSERT_EQ(CoInitializeCount(), 0u);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoInitializeCount(), 2u);

    // Counts are per thread: the new thread starts at 0 and returns to 0 after its own
    // uninitialise.
    std::thread other([] {
        EXPECT_EQ(CoInitializeCount(), 0u);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
        EXPECT_EQ(CoInitializeCount(), 0u);
    });
    other.join();

    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: nothing to undo
    EXPECT_EQ(CoInitializeCount(), 0u);
    // A thread that is back to zero may choose another model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

// The second call returns RPC_E_TOO_LATE. The setting lasts for the whole process, so this test
// expects no earlier call in the same run.
TEST(ComInitialize, SecurityIsSetOncePerProcess)
{
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
}

TEST(ComGuid, TextIsTheRegistrySpelling)
{
    EXPECT_EQ(GuidToString(CLSID_IVYClient), L"{9DD991F7-6FB0-4004-95A4-0A55006A8C42}");
    EXPECT_EQ(GuidToString(IID_IIVYClient), L"{DAC3A59C-8541-400D-91B9-2FEF97E5BAA0}");
}

// Identifiers that no registration or component in these tests uses, for the "unknown class" and
// "unknown interface" paths.
constexpr CLSID CLSID_UNKNOWN = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID IID_UNKNOWN = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};

std::string ShippedComponent()
{
    // The component library is expected beside the test executable.
    return GetExecutableDir() + "/libIVYClient.so";
}

// Registers the library path as the default value of the class's InprocServer32 key. The ASSERTs
// here return from this helper only, so the calling test keeps running after a failure.
void RegisterServer(const CLSID& clsid, const std::string& library)
{
    CRegKey key;
    ASSERT_EQ(key.Create(RegRoot::ClassesRoot, L"CLSID\\" + GuidToString(clsid) + L"\\InprocServer32"), ERROR_SUCCESS);
    // Each char is widened on its own, so the path is expected to be ASCII.
    ASSERT_EQ(key.SetStringValue(L"", std::wstring(library.begin(), library.end())), ERROR_SUCCESS);
}

// EXPECT rather than ASSERT, so the function still reaches its return with whatever text came
// back.
std::wstring VersionOf(IIVYClient* client)
{
    CBstr version;
    EXPECT_EQ(client->GetClientVersion(version.Out()), S_OK);
    return version.Text();
}

// Under a fresh TempRoot, CreateIVYClient finds the shipped library beside the executable. The
// version it answers is the build's project version.
TEST(ComCreateInstance, LoadsTheShippedComponentBesideTheExecutable)
{
    TempRoot root;
    ASSERT_TRUE(std::filesystem::exists(ShippedComponent()));
    IIVYClient* client = nullptr;
    ASSERT_EQ(CreateIVYClient(&client), S_OK);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(VersionOf(client), L"" IVY_PROJECT_VERSION);

    // The object answers its interfaces and counts its references.
    IUnknown* unknown = nullptr;
    EXPECT_EQ(client->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // QueryInterface added a reference, so this Release brings the count from 2 back to 1. The
    // final Release below drops it to 0.
    EXPECT_EQ(unknown->Release(), 1u);
    // `none` starts out pointing at itself, so the test can see that a failed QueryInterface sets
    // it to null.
    void* none = &none;
    EXPECT_EQ(client->QueryInterface(IID_UNKNOWN, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(client->Release(), 0u);
}

TEST(ComCreateInstance, RegistryNamesTheLibrary)
{
    TempRoot root;
    // A copy under another name still loads because the registry entry names it, which shows the
    // library path is read from the registry.
    std::filesystem::path copy = root.Join("components/libOther.so");
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(ShippedComponent(), copy);
    RegisterServer(CLSID_IVYClient, copy.string());

    IIVYClient* client = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_IVYClient, nullptr, CLSCTX_ALL, IID_IIVYClient, reinterpret_cast<void**>(&client)),
              S_OK);
    EXPECT_EQ(VersionOf(client), L"" IVY_PROJECT_VERSION);
    client->Release();
}

// Each failing case must return its HRESULT and set the out pointer to null. Cases with a load
// failure also leave a reason that starts with a known prefix.
TEST(ComCreateInstance, FailuresAnswerTheirCodesAndANullObject)
{
    struct Case {
        const char* what;
        CLSID clsid;
        std::string registered;  // library registered for the class; empty: none
        IUnknown* outer;
        uint32_t context;
        IID iid;
        HRESULT expected;
        const char* loadError;  // what the reason for the caller's log holds; null: no reason
    };
    // Points at itself, so it is non-null without being a real object.
    IUnknown* someOuter = reinterpret_cast<IUnknown*>(&someOuter);
    const std::vector<Case> cases = {
        {"unregistered class", CLSID_UNKNOWN, "", nullptr, CLSCTX_ALL, IID_IUnknown, REGDB_E_CLASSNOTREG, nullptr},
        {"missing library", CLSID_IVYClient, "/nonexistent/libNone.so", nullptr, CLSCTX_ALL, IID_IIVYClient,
         HRESULT_MOD_NOT_FOUND, "cannot load /nonexistent/libNone.so: "},
        {"library without the entry", CLSID_IVYClient, "libm.so.6", nullptr, CLSCTX_ALL, IID_IIVYClient,
         CO_E_ERRORINDLL, "libm.so.6 exports no DllGetClassObject"},
        {"class the library does not serve", CLSID_UNKNOWN, ShippedComponent(), nullptr, CLSCTX_ALL, IID_IUnknown,
         CLASS_E_CLASSNOTAVAILABLE, nullptr},
        {"interface the object lacks", CLSID_IVYClient, "", nullptr, CLSCTX_ALL, IID_UNKNOWN, E_NOINTERFACE, nullptr},
        {"aggregation", CLSID_IVYClient, "", someOuter, CLSCTX_ALL, IID_IUnknown, CLASS_E_NOAGGREGATION, nullptr},
        {"out-of-process only", CLSID_IVYClient, "", nullptr, CLSCTX_LOCAL_SERVER, IID_IIVYClient,
         REGDB_E_CLASSNOTREG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A TempRoot for each case, so a registration does not carry over into the next case.
        TempRoot root;
        if (!c.registered.empty())
            RegisterServer(c.clsid, c.registered);
        void* object = &object;
        EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.expected);
        EXPECT_EQ(object, nullptr);
        if (c.loadError)
            EXPECT_EQ(CoCreateInstanceLoadError().rfind(c.loadError, 0), 0u) << CoCreateInstanceLoadError();
        else
            EXPECT_EQ(CoCreateInstanceLoadError(), "");
    }
    // A null out pointer is rejected with E_POINTER by both entry points.
    EXPECT_EQ(CoCreateInstance(CLSID_IVYClient, nullptr, CLSCTX_ALL, IID_IIVYClient, nullptr), E_POINTER);
    EXPECT_EQ(CreateIVYClient(nullptr), E_POINTER);
}

}  // namespace

// The client automation component against SoftHSM2 tokens and PKCS#12 files made at test
// time; every signature is checked with the openssl command line, outside the component.

#include "component/ReferenceClient.h"
#include "component/Signing.h"
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that is missing or cannot be opened gives an empty string,
// so PinentryLog before the first dialog, and PinDialogs with it, see nothing instead of failing.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Binary and truncating, so the text lands byte for byte and replaces any earlier content. Answer
// files and configuration are rewritten in place this way between calls.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs the command in a subshell with both outputs discarded and returns its exit code, or -1 when
// it did not exit normally. A redirect inside the command, like VerifyRaw's "> pub.pem", still
// applies because it sits inside the parentheses.
int Shell(const std::string& command)
{
    int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single-quotes text for /bin/sh. Each quote inside closes the quoting, adds an escaped quote and
// reopens, so it's becomes 'it'\''s'.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The component hands out wide strings; tests compare them as UTF-8.
std::string Narrow(const CBstr& text)
{
    return WideToUtf8(text.Text());
}

// A PKCS#12 file holding alice's key with a certificate "CN=Short Lived" from the test CA
// that expires `seconds` from now; false when it cannot be made.
bool WriteShortLivedFile(const std::string& root, const std::string& path, const char* password, long seconds)
{
    // Yields an owning pointer that is null when the file is missing or is not a PEM private key;
    // the file is closed only if it was opened.
    auto readKey = [](const std::string& file) {
        FILE* in = std::fopen(file.c_str(), "r");
        EVP_PKEY* key = in ? PEM_read_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
        if (in)
            std::fclose(in);
        return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(key, EVP_PKEY_free);
    };
    auto key = readKey(root + "/alice.key");
    auto caKey = readKey(root + "/ca.key");
    FILE* caFile = std::fopen((root + "/ca.pem").c_str(), "r");
    std::unique_ptr<X509, decltype(&X509_free)> ca(caFile ? PEM_read_X509(caFile, nullptr, nullptr, nullptr) : nullptr,
                                                    X509_free);
    if (caFile)
        std::fclose(caFile);
    // Any of the four missing stops here, before anything is signed or written.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !caKey || !ca || !cert)
        return false;
    // Version field 2 is X.509 v3 (the field counts from zero).
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x5117);
    // Valid from an hour back so the certificate is already valid when first used; only notAfter
    // is meant to run out during the test.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // With seconds = 4, as the expiry test passes, the certificate lapses four seconds after this
    // call.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Short Lived"), -1,
                               -1, 0);
    // The issuer is the test CA's subject, so openssl links it to ca.pem like the fixture
    // certificates.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    X509_set_pubkey(cert.get(), key.get());
    // X509_sign returns the signature length, so zero or less means no signature was made.
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0)
        return false;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        PKCS12_create(password, "short", key.get(), cert.get(), nullptr, NID_undef, -1, 0, 0, 0), PKCS12_free);
    FILE* out = p12 ? std::fopen(path.c_str(), "wb") : nullptr;
    // True only when the DER was written and fclose succeeds too, since buffered write errors can
    // first show at fclose.
    bool written = out && i2d_PKCS12_fp(out, p12.get()) == 1;
    if (out)
        written = std::fclose(out) == 0 && written;
    return written;
}

// The SHA-256 of a PEM certificate's DER and its DER as Base64, computed here.
struct PemCert {
    std::string id;
    std::string base64;
};
// Both fields stay empty when the file is missing or not PEM, which then fails the comparisons
// instead of crashing.
PemCert ReadPemCert(const std::string& path)
{
    PemCert out;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return out;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!cert)
        return out;
    unsigned char* der = nullptr;
    // i2d_X509 allocates der, freed with OPENSSL_free below.
    int size = i2d_X509(cert, &der);
    unsigned char digest[32];
    unsigned int digestSize = 0;
    // SHA-256 gives 32 bytes; the loop writes them as 64 lower-case hex characters, the form
    // compared with the component's "id" field and used as a filter of type 4.
    EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr);
    char hex[3];
    for (unsigned i = 0; i < digestSize; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out.id += hex;
    }
    std::vector<unsigned char> bytes(der, der + size);
    out.base64 = Base64Text(bytes);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// The SoftHSM2 module the component loaded in this process, asked directly through sessions
// of the test's own, as another part of the same application would: a token's login is
// shared by every session of the application.
class TokenProbe {
public:
    // Opens the module by the same path the component uses, so the process shares one loaded
    // module and its login state. The memcpy turns the object pointer into a function pointer; if
    // loading fails, functions stays null and every query answers false.
    TokenProbe()
    {
        void* library = dlopen(IVY_TEST_SOFTHSM2_MODULE, RTLD_NOW);
        void* symbol = library ? dlsym(library, "C_GetFunctionList") : nullptr;
        CK_C_GetFunctionList get = nullptr;
        std::memcpy(&get, &symbol, sizeof get);
        if (get)
            get(&functions);
    }
    bool UserLoggedIn(const std::string& label)
    {
        // A read-only session of our own reports CKS_RO_USER_FUNCTIONS only while a user login
        // exists for the application. Closing just this session leaves that login in place as long
        // as the component keeps its own sessions open.
        CK_SESSION_HANDLE session = Open(label, false);
        CK_SESSION_INFO info{};
        bool loggedIn = session != CK_INVALID_HANDLE && functions->C_GetSessionInfo(session, &info) == CKR_OK &&
                        info.state == CKS_RO_USER_FUNCTIONS;
        if (session != CK_INVALID_HANDLE)
            functions->C_CloseSession(session);
        return loggedIn;
    }
    // Every session of the application on the token goes, and with them its login.
    bool CloseAllSessions(const std::string& label)
    {
        // C_CloseAllSessions also closes the component's sessions, which ends the login; the tests
        // use this to make a login go away under the component.
        std::optional<CK_SLOT_ID> slot = Slot(label);
        return slot && functions->C_CloseAllSessions(*slot) == CKR_OK;
    }
    bool ChangePin(const std::string& label, const std::string& current, const std::string& next)
    {
        // C_SetPIN needs a read-write session. CKR_USER_ALREADY_LOGGED_IN is accepted because the
        // component's kept login is shared with this session.
        CK_SESSION_HANDLE session = Open(label, true);
        if (session == CK_INVALID_HANDLE)
            return false;
        auto text = [](const std::string& pin) { return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())); };
        CK_RV rv = functions->C_Login(session, CKU_USER, text(current), current.size());
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)
            rv = functions->C_SetPIN(session, text(current), current.size(), text(next), next.size());
        functions->C_CloseSession(session);
        return rv == CKR_OK;
    }

private:
    std::optional<CK_SLOT_ID> Slot(const std::string& label)
    {
        // Asks for up to 32 slots that hold a token. More than that makes C_GetSlotList fail with
        // a too-small buffer, and no slot is found.
        CK_SLOT_ID slots[32];
        CK_ULONG count = 32;
        if (!functions || functions->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
            return std::nullopt;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            if (functions->C_GetTokenInfo(slots[i], &info) != CKR_OK)
                continue;
            // Token labels are 32 bytes padded with spaces, not NUL-terminated. "IVY Kept" plus 24
            // spaces trims to "IVY Kept"; an all-space label gives npos + 1 = 0 and trims to "".
            std::string name(reinterpret_cast<const char*>(info.label), sizeof info.label);
            name.erase(name.find_last_not_of(' ') + 1);
            if (name == label)
                return slots[i];
        }
        return std::nullopt;
    }
    CK_SESSION_HANDLE Open(const std::string& label, bool readWrite)
    {
        std::optional<CK_SLOT_ID> slot = Slot(label);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        // PKCS#11 requires CKF_SERIAL_SESSION on every session; the write flag is added only for
        // PIN changes.
        CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
        if (!slot || functions->C_OpenSession(*slot, flags, nullptr, nullptr, &session) != CKR_OK)
            return CK_INVALID_HANDLE;
        return session;
    }

    // Null until C_GetFunctionList fills it; Slot checks it, so a probe whose module did not load
    // finds no slot.
    CK_FUNCTION_LIST_PTR functions = nullptr;
};

// Every test gets a new fixture and with it a new client object, while the temporary root, its
// tokens and files are shared by the whole suite. Token PINs changed in a test are set back at its
// end so later tests find the fixture PINs.
class Component : public ::testing::Test {
protected:
    // Set once per suite; tests reach fixture files as root + "/name.pem" and so on.
    static inline std::string root;
    static inline bool ready = false;

    static void SetUpTestSuite()
    {
        // mkdtemp replaces the XXXXXX in place; if it fails, root stays empty and ready false, so
        // every SetUp stops at its assertion.
        char folder[] = "/tmp/ivy-component-XXXXXX";
        if (!mkdtemp(folder))
            return;
        root = folder;
        // Only a zero exit of the fixtures script counts as ready; the directories below are made
        // either way, but SetUp refuses to run tests without the fixtures.
        ready = Shell(std::string(IVY_TEST_FIXTURES_SCRIPT) + " " + root) == 0;
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/config/IVYClient");
        // The helper pinentry and chooser go into root/bin beside the answer files PinAnswer and
        // ChooserAnswer write and the pinentry.log PinDialogs reads.
        fs::copy_file(IVY_TEST_PINENTRY, root + "/bin/pinentry");
        fs::copy_file(IVY_TEST_CHOOSER, root + "/bin/chooser");
        // SOFTHSM2_CONF points SoftHSM2 at the fixture tokens. XDG_CONFIG_HOME makes
        // root/config/IVYClient/IVYClient.conf, the file Configure writes, the component's
        // configuration. All are set before any client exists.
        setenv("SOFTHSM2_CONF", (root + "/softhsm2.conf").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("IVY_TEST_TOKEN_TARGET", IVY_TEST_SOFTHSM2_MODULE, 1);
    }
    static void TearDownTestSuite()
    {
        if (!root.empty())
            fs::remove_all(root);
    }

    // Each test starts from the same state: default configuration, PIN 1234, a chooser that
    // cancels, no token state and an empty pinentry log, so PinDialogs counts only this test's
    // dialogs.
    void SetUp() override
    {
        ASSERT_TRUE(ready) << "fixtures could not be made in " << root;
        Configure();
        PinAnswer("pin 1234");
        ChooserAnswer("cancel");
        fs::remove(root + "/bin/pinentry.log");
        unsetenv("IVY_TEST_TOKEN_STATE");
        // A work folder per test, named after it; tests that configure their own pkcs12_dir give
        // it relative to root as "work-<name>/files".
        work = root + "/work-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work);
    }
    // Releases the object made by the member initializer below.
    void TearDown() override { client->Release(); }

    // IVYClient.conf: the SoftHSM2 module and no files unless told otherwise.
    static void Configure(const std::string& modules = "pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE,
                          const std::string& folder = "empty", const std::string& extra = "")
    {
        // One configuration line per setting, with folder taken relative to root. Lines in extra
        // come after the default pinentry line; the test without a pinentry expects such a later
        // line to take effect.
        WriteText(root + "/config/IVYClient/IVYClient.conf",
                  "# written by the test\n" + modules + "\npkcs12_dir = " + root + "/" + folder +
                      "\npinentry = " + root + "/bin/pinentry\n" + extra + "\n");
    }
    // Answers such as "pin 1234" or "cancel" that the helper pinentry gives to the next dialog;
    // the file stays until rewritten, so one answer serves every dialog after it.
    static void PinAnswer(const std::string& answer) { WriteText(root + "/bin/pin-answer", answer + "\n"); }
    static void ChooserAnswer(const std::string& answer) { WriteText(root + "/bin/chooser-answer", answer + "\n"); }
    static std::string PinentryLog() { return ReadText(root + "/bin/pinentry.log"); }
    // Counts log lines exactly "GETPIN", one per PIN dialog shown since SetUp removed the log.
    static int PinDialogs()
    {
        std::istringstream lines(PinentryLog());
        int count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line == "GETPIN";
        return count;
    }

    // The call itself must succeed; the code is cast to unsigned so it compares with the IVYREF_E_
    // constants.
    uint32_t LastError()
    {
        int32_t code = 0;
        EXPECT_EQ(client->GetLastErrorCode(&code), S_OK);
        return static_cast<uint32_t>(code);
    }
    std::string LastMessage()
    {
        CBstr message;
        client->GetLastErrorMessage(message.Out());
        return Narrow(message);
    }
    // Starts at -1 so a call that leaves result untouched cannot pass for 0.
    int32_t Filter(uint32_t type, const std::wstring& value)
    {
        int32_t result = -1;
        client->AddFilter(type, CBstr(value).Get(), &result);
        return result;
    }
    int32_t Digest(const std::wstring& name)
    {
        int32_t result = -1;
        client->SetDigestAlg(CBstr(name).Get(), &result);
        return result;
    }
    // A list that does not parse fails the test and returns a null value, which then fails any
    // comparison with an array.
    Json::Value CertList()
    {
        CBstr list;
        EXPECT_EQ(client->GetCertList(list.Out()), S_OK);
        Json::Value parsed;
        std::string text = Narrow(list);
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << text;
        return parsed;
    }
    // The call reports S_OK even when signing fails; a failure shows as an empty signature and a
    // non-zero LastError, which the tests check next.
    std::string P1String(const std::string& text)
    {
        CBstr signature;
        EXPECT_EQ(client->P1SignString(CBstr(Utf8ToWide(text.c_str())).Get(), signature.Out()), S_OK);
        return Narrow(signature);
    }
    // One raw signature with the "IVY Kept" token's certificate, PIN from the dialog; the
    // token is logged in afterwards.
    void SignOnceWithTheKeptToken(TokenProbe& probe)
    {
        // These ASSERTs return only from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(Filter(1, L"Kept Login"), 0);
        PinAnswer("pin 2468");
        EXPECT_NE(P1String("one"), "");
        ASSERT_TRUE(probe.UserLoggedIn("IVY Kept"));
    }
    std::string P7String(const std::string& text, bool detach, bool includeCert)
    {
        CBstr signature;
        EXPECT_EQ(client->P7SignString(CBstr(Utf8ToWide(text.c_str())).Get(), detach, includeCert, signature.Out()),
                  S_OK);
        return Narrow(signature);
    }
    // The Base64 DER of the certificate used by the latest signature, compared with ReadPemCert's
    // base64.
    std::string SignerCert()
    {
        CBstr cert;
        client->GetSignCert(cert.Out());
        return Narrow(cert);
    }

    // Writes Base64 to a binary file; false when openssl cannot decode it.
    bool Decode(const std::string& base64, const std::string& path)
    {
        // -A reads the Base64 as one line. Empty input is refused before openssl runs, since
        // openssl would decode it into an empty file and report success.
        WriteText(path + ".b64", base64);
        return !base64.empty() && Shell("openssl base64 -d -A -in " + Quote(path + ".b64") + " -out " + Quote(path)) == 0;
    }
    // A raw signature checked against the certificate's public key over the same digest.
    bool VerifyRaw(const std::string& base64, const std::string& data, const std::string& certName,
                   const std::string& digest)
    {
        // openssl dgst -verify exits 0 only when the signature matches the public key over the
        // data hashed with the named digest, e.g. "sha256".
        WriteText(work + "/data", data);
        if (!Decode(base64, work + "/raw.sig"))
            return false;
        return Shell("openssl x509 -in " + root + "/" + certName + ".pem -pubkey -noout > " + work + "/pub.pem") == 0 &&
               Shell("openssl dgst -" + digest + " -verify " + work + "/pub.pem -signature " + work + "/raw.sig " + work +
                   "/data") == 0;
    }
    // A CMS signature checked by openssl; answers the content it verified (attached: the
    // content inside), or nullopt when it does not verify.
    std::optional<std::string> VerifyCms(const std::string& base64, const std::string& detachedData,
                                         const std::string& signerCertName = "")
    {
        // -binary keeps the content bytes untranslated, and -purpose any lets the fixture
        // certificates verify without a particular extended key usage. The content openssl
        // verified is written to cms.out and read back.
        if (!Decode(base64, work + "/cms.der"))
            return std::nullopt;
        std::string command = "openssl cms -verify -binary -inform DER -in " + work + "/cms.der -CAfile " + root +
                              "/ca.pem -purpose any -out " + work + "/cms.out";
        // A detached signature carries no content, so the data must be handed in with -content.
        if (!detachedData.empty()) {
            WriteText(work + "/cms.content", detachedData);
            command += " -content " + work + "/cms.content";
        }
        // Supplies the signer's certificate when the signature does not include it.
        if (!signerCertName.empty())
            command += " -certfile " + root + "/" + signerCertName + ".pem";
        if (Shell(command) != 0)
            return std::nullopt;
        return ReadText(work + "/cms.out");
    }
    // The text openssl prints about a CMS structure.
    std::string CmsPrint(const std::string& base64)
    {
        // The Decode result is not checked here: the printout is only searched for names, and a
        // failed decode leaves nothing to find.
        Decode(base64, work + "/print.der");
        Shell("openssl cms -cmsout -print -inform DER -in " + work + "/print.der > " + work + "/print.txt");
        return ReadText(work + "/print.txt");
    }

    // Created per test and released in TearDown; tests that make a second object release it
    // themselves.
    CReferenceClient* client = new CReferenceClient();
    std::string work;
};

TEST_F(Component, ListsUsableCertificatesOfTokensAndFilesWithTheirFields)
{
    // Folder p12 adds alice.p12 to the SoftHSM2 tokens.
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "p12");
    Json::Value list = CertList();
    EXPECT_EQ(LastError(), 0u);
    ASSERT_TRUE(list.isArray());
    // The certificate without a key on the token is not usable; the CA in the file has no key.
    ASSERT_EQ(list.size(), 5u) << list.toStyledString();
    struct Expected {
        const char* name;
        const char* subject;
        const char* serial;
        const char* keyType;
        int bits;
        const char* source;
        const char* token;
        std::vector<std::string> usage;
    };
    // The fixture name leads to root/<name>.pem, the certificate each listed entry is checked
    // against.
    const Expected expected[] = {
        {"tokrsa", "O=Acme,CN=Token RSA", "A11", "RSA", 2048, "pkcs11", "IVY Test", {"digitalSignature", "nonRepudiation"}},
        {"tokec", "O=Acme,CN=Token EC", "E22", "EC", 256, "pkcs11", "IVY Test", {"digitalSignature"}},
        {"change", "O=Acme,CN=Change Me", "C33", "RSA", 2048, "pkcs11", "IVY Change", {"digitalSignature"}},
        {"kept", "O=Acme,CN=Kept Login", "D77", "EC", 256, "pkcs11", "IVY Kept", {"digitalSignature"}},
        {"alice", "O=Files,CN=Alice File", "B44", "RSA", 2048, "pkcs12", "alice.p12", {"digitalSignature"}},
    };
    // Tokens first (slot by slot), then files; the file's certificate is last.
    EXPECT_EQ(list[4]["source"].asString(), "pkcs12");
    // Entries are found by subject, so only the last entry's place is pinned down; the other
    // fields must match whatever the list order is.
    for (const Expected& want : expected) {
        SCOPED_TRACE(want.name);
        Json::Value cert;
        for (const Json::Value& listed : list) {
            if (listed["subject"].asString() == want.subject)
                cert = listed;
        }
        ASSERT_TRUE(cert.isObject());
        // Id and certificate are computed here from the fixture PEM, outside the component.
        PemCert pem = ReadPemCert(root + "/" + want.name + ".pem");
        EXPECT_EQ(cert["id"].asString(), pem.id);
        EXPECT_EQ(cert["certificate"].asString(), pem.base64);
        EXPECT_EQ(cert["subject"].asString(), want.subject);
        EXPECT_EQ(cert["issuer"].asString(), "O=IVY,CN=IVY Test CA");
        EXPECT_EQ(cert["serial"].asString(), want.serial);
        EXPECT_EQ(cert["keyType"].asString(), want.keyType);
        EXPECT_EQ(cert["keyBits"].asInt(), want.bits);
        EXPECT_EQ(cert["source"].asString(), want.source);
        EXPECT_EQ(cert["token"].asString(), want.token);
        std::vector<std::string> usage;
        for (const Json::Value& name : cert["keyUsage"])
            usage.push_back(name.asString());
        EXPECT_EQ(usage, want.usage);
        for (const char* field : {"notBefore", "notAfter"}) {
            std::string time = cert[field].asString();
            // "YYYY-MM-DDThh:mm:ssZ" has 20 characters with 'T' at index 10; in this fixed form
            // string order is time order, which the check below relies on.
            EXPECT_EQ(time.size(), 20u) << time;
            EXPECT_EQ(time[10], 'T');
            EXPECT_EQ(time.back(), 'Z');
        }
        EXPECT_LT(cert["notBefore"].asString(), cert["notAfter"].asString());
    }
    // Read afresh, in the same order.
    EXPECT_EQ(CertList(), list);
    // Listing asked for no PIN: the token's certificates are public and alice's are not encrypted.
    EXPECT_EQ(PinDialogs(), 0);
}

TEST_F(Component, NoCertificateIsAnEmptyListAndAMissingModuleFailsOnlyTheSigning)
{
    // A module that cannot load still lists nothing without an error; only the signature fails,
    // with MODULE_LOAD and the module path in its message.
    Configure("pkcs11_module = /nonexistent/libnothing.so", "empty");
    EXPECT_EQ(CertList(), Json::Value(Json::arrayValue));
    EXPECT_EQ(LastError(), 0u);
    EXPECT_EQ(LastMessage(), "");
    EXPECT_EQ(P7String("text", false, true), "");
    EXPECT_EQ(LastError(), IVYREF_E_MODULE_LOAD);
    EXPECT_NE(LastMessage().find("/nonexistent/libnothing.so"), std::string::npos) << LastMessage();

    // A module that loads but holds nothing for the filters: no certificate matches.
    Configure();
    // An accepted filter answers 0; no token certificate has this subject, so signing finds none
    // and no PIN is asked.
    ASSERT_EQ(Filter(1, L"Nobody Of That Name"), 0);
    EXPECT_EQ(P1String("text"), "");
    EXPECT_EQ(LastError(), IVYREF_E_NO_MATCHING_CERT);
    EXPECT_EQ(PinDialogs(), 0);
}

// Every kind of signature with each key kind, checked by openssl.
TEST_F(Component, SignaturesVerifyWithOpenSslOutsideTheComponent)
{
    // The subjects in mixed case and the digest names "Sha1" and "SHA384" show that filter 1 and
    // SetDigestAlg ignore case.
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "p12");
    struct Case {
        const char* cert;     // fixture name
        const char* subject;  // filter 1
        const wchar_t* digest;
        const char* opensslDigest;
        bool cms;
        bool detach;
        bool includeCert;
        const char* pin;
    };
    const Case cases[] = {
        {"tokrsa", "token rsa", L"sha256", "sha256", false, false, false, "1234"},
        {"tokec", "TOKEN EC", L"SHA384", "sha384", false, false, false, "1234"},
        {"alice", "Alice File", L"Sha1", "sha1", false, false, false, "alicepass"},
        {"tokrsa", "Token RSA", L"SHA512", "sha512", true, false, true, "1234"},
        {"tokec", "Token EC", L"SHA256", "sha256", true, true, false, "1234"},
        {"alice", "Alice", L"SHA256", "sha256", true, true, true, "alicepass"},
    };
    const std::string data = "Pay 100 \xe5\x85\x83 to Bob\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.cms ? " CMS" : " raw") + " " + c.opensslDigest);
        int32_t result = -1;
        // Filters add up between calls, so the previous case's filter is cleared first;
        // DestoryAuth below drops the kept PIN so this case's answer is used.
        client->ClearFilter(&result);
        ASSERT_EQ(Filter(1, Utf8ToWide(c.subject)), 0);
        ASSERT_EQ(Digest(c.digest), 0);
        PinAnswer(std::string("pin ") + c.pin);
        client->DestoryAuth(&result);
        std::string signature = c.cms ? P7String(data, c.detach, c.includeCert) : P1String(data);
        ASSERT_EQ(LastError(), 0u) << LastMessage();
        if (!c.cms) {
            EXPECT_TRUE(VerifyRaw(signature, data, c.cert, c.opensslDigest));
            // The same signature over data with one byte more must fail, so the check above cannot
            // pass by accident.
            EXPECT_FALSE(VerifyRaw(signature, data + "x", c.cert, c.opensslDigest));
        } else {
            // Detached signatures need the data; signatures without the certificate need the
            // signer's PEM.
            std::optional<std::string> content =
                VerifyCms(signature, c.detach ? data : "", c.includeCert ? "" : c.cert);
            ASSERT_TRUE(content.has_value());
            EXPECT_EQ(*content, data);
            if (c.detach) {
                EXPECT_FALSE(VerifyCms(signature, data + "x", c.includeCert ? "" : c.cert).has_value());
            }
            std::string printed = CmsPrint(signature);
            for (const char* attribute : {"contentType", "messageDigest", "signingTime"})
                EXPECT_NE(printed.find(attribute), std::string::npos) << attribute;
            // eContent is absent exactly when the signature was asked to be detached.
            EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, c.detach);
            // Without the signer's certificate openssl cannot verify on its own.
            if (!c.includeCert) {
                EXPECT_FALSE(VerifyCms(signature, c.detach ? data : "").has_value());
            }
        }
        EXPECT_EQ(SignerCert(), ReadPemCert(root + "/" + c.cert + ".pem").base64);
        CBstr type;
        client->GetSignCertType(type.Out());
        EXPECT_EQ(Narrow(type), std::string(c.cert) == "tokec" ? "EC" : "RSA");
        CBstr hash;
        client->GetSignHash(hash.Out());
        WriteText(work + "/hashed", data);
        std::string expected;
        {
            std::string command = "openssl dgst -" + std::string(c.opensslDigest) + " -r " + work + "/hashed";
            FILE* pipe = popen(command.c_str(), "r");
            char line[256] = {};
            if (pipe && std::fgets(line, sizeof line, pipe))
                expected = std::string(line).substr(0, std::string(line).find(' '));
            if (pipe)
                pclose(pipe);
        }
        EXPECT_EQ(Narrow(hash), expected);
    }
}

TEST_F(Component, P7SignTakesBase64AndRefusesWhatIsNot)
{
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "p12");
    PinAnswer("pin alicepass");
    ASSERT_EQ(Filter(4, Utf8ToWide(ReadPemCert(root + "/alice.pem").id.c_str())), 0);
    // The length form keeps the embedded NUL; a plain C string would stop at it.
    const std::string data("bin\0ary\xff", 8);
    std::vector<unsigned char> bytes(data.begin(), data.end());
    CBstr signature;
    // The arguments 0 and 1 ask for an attached signature that includes the certificate, so
    // VerifyCms needs neither data nor signer file.
    ASSERT_EQ(client->P7Sign(CBstr(Utf8ToWide(Base64Text(bytes).c_str())).Get(), 0, 1, signature.Out()), S_OK);
    ASSERT_EQ(LastError(), 0u) << LastMessage();
    EXPECT_EQ(VerifyCms(Narrow(signature), ""), data);

    // An empty string and "!!!!" are not Base64: the call still answers S_OK, with an empty
    // signature and BAD_DATA.
    for (const wchar_t* bad : {L"", L"!!!!"}) {
        EXPECT_EQ(client->P1Sign(CBstr(bad).Get(), signature.Out()), S_OK);
        EXPECT_EQ(Narrow(signature), "");
        EXPECT_EQ(LastError(), IVYREF_E_BAD_DATA) << WideToUtf8(bad);
    }
}

TEST_F(Component, PinIsAskedOnceWithTokenAndSubjectAndKeptUntilDestroyAuth)
{
    // Filter 4 picks the certificate by the SHA-256 id computed from its PEM.
    ASSERT_EQ(Filter(4, Utf8ToWide(ReadPemCert(root + "/tokrsa.pem").id.c_str())), 0);
    EXPECT_NE(P1String("one"), "");
    ASSERT_EQ(LastError(), 0u) << LastMessage();
    EXPECT_EQ(PinDialogs(), 1);
    std::string log = PinentryLog();
    EXPECT_NE(log.find("SETDESC"), std::string::npos);
    EXPECT_NE(log.find("IVY Test"), std::string::npos) << log;
    EXPECT_NE(log.find("O=Acme,CN=Token RSA"), std::string::npos) << log;
    // The description's line break travels escaped.
    EXPECT_NE(log.find("%0A"), std::string::npos) << log;

    // Kept: the next signature asks nothing, even when the dialog would now cancel.
    PinAnswer("cancel");
    EXPECT_NE(P7String("two", false, true), "");
    EXPECT_EQ(LastError(), 0u);
    EXPECT_EQ(PinDialogs(), 1);

    // Forced: asked every time.
    int32_t result = -1;
    client->SetForcePinDialog(1, &result);
    PinAnswer("pin 1234");
    EXPECT_NE(P1String("three"), "");
    EXPECT_NE(P1String("four"), "");
    // One earlier dialog plus one for each forced signature: 1 + 2 = 3.
    EXPECT_EQ(PinDialogs(), 3);
    client->SetForcePinDialog(0, &result);

    // Forgotten by DestoryAuth and by Finalize.
    for (auto forget : {&IIVYClient::DestoryAuth, &IIVYClient::Finalize}) {
        (client->*forget)(&result);
        EXPECT_EQ(result, 0);
        int before = PinDialogs();
        PinAnswer("cancel");
        EXPECT_EQ(P1String("five"), "");
        EXPECT_EQ(LastError(), IVYREF_E_CANCELLED);
        EXPECT_EQ(PinDialogs(), before + 1);
        PinAnswer("pin 1234");
        EXPECT_NE(P1String("six"), "");
    }
    // Another object keeps PINs of its own.
    auto* other = new CReferenceClient();
    PinAnswer("cancel");
    CBstr signature;
    other->AddFilter(1, CBstr(L"Token RSA").Get(), &result);
    other->P1SignString(CBstr(L"x").Get(), signature.Out());
    EXPECT_EQ(Narrow(signature), "");
    other->Release();
}

TEST_F(Component, PinFailuresAreReportedAndNeverRetried)
{
    ASSERT_EQ(Filter(1, L"Token EC"), 0);
    // Wrong PIN: reported (SoftHSM2 flags few tries left after a refused login), asked once.
    PinAnswer("pin 9999");
    EXPECT_EQ(P1String("data"), "");
    uint32_t wrong = LastError();
    EXPECT_TRUE(wrong == IVYREF_E_PIN_INCORRECT || wrong == IVYREF_E_PIN_FEW_TRIES) << std::hex << wrong;
    EXPECT_NE(LastMessage().find("Wrong PIN for IVY Test"), std::string::npos) << LastMessage();
    EXPECT_EQ(PinDialogs(), 1);
    // The wrong PIN is not kept: the next call asks again, and the right one works.
    PinAnswer("pin 1234");
    EXPECT_NE(P1String("data"), "");
    EXPECT_EQ(LastError(), 0u);
    EXPECT_EQ(PinDialogs(), 2);

    // Cancelled dialog.
    int32_t result = -1;
    // The right PIN was kept just before; dropping it makes the next signature show the dialog,
    // which cancels.
    client->DestoryAuth(&result);
    PinAnswer("cancel");
    EXPECT_EQ(P7String("data", true, true), "");
    EXPECT_EQ(LastError(), IVYREF_E_CANCELLED);
    EXPECT_EQ(LastMessage(), "Cancelled by the user");

    // No pinentry at all.
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "empty", "pinentry = /nonexistent/pinentry");
    EXPECT_EQ(P7String("data", true, true), "");
    EXPECT_EQ(LastError(), IVYREF_E_NO_PINENTRY);

    // A wrong file password.
    Configure("pkcs11_module = /nonexistent/none.so", "p12");
    client->ClearFilter(&result);
    PinAnswer("pin notalice");
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_PIN_INCORRECT);
    EXPECT_NE(LastMessage().find("alice.p12"), std::string::npos);
}

TEST_F(Component, TokenStatesLockedAndFinalTry)
{
    // The locking module takes its token state from IVY_TEST_TOKEN_STATE, which each test sets and
    // clears.
    Configure("pkcs11_module = " IVY_TEST_LOCKING_MODULE);
    ASSERT_EQ(Filter(1, L"Token RSA"), 0);
    setenv("IVY_TEST_TOKEN_STATE", "locked", 1);
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_PIN_LOCKED);
    EXPECT_NE(LastMessage().find("locked"), std::string::npos);
    // A locked token is reported before any dialog; a PIN given with the call fails the same way.
    EXPECT_EQ(PinDialogs(), 0);  // no use asking for a PIN the token refuses
    CBstr signature;
    client->P1SignWithPin(CBstr(L"0A11").Get(), CBstr(L"1234").Get(), CBstr(L"org").Get(), signature.Out());
    EXPECT_EQ(LastError(), IVYREF_E_PIN_LOCKED);

    setenv("IVY_TEST_TOKEN_STATE", "finaltry", 1);
    PinAnswer("pin 0000");
    // On the final try the wrong PIN gives FINAL_TRY and says one try is left; the right PIN
    // afterwards still signs.
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_PIN_FINAL_TRY);
    EXPECT_NE(LastMessage().find("one try is left"), std::string::npos);
    PinAnswer("pin 1234");
    EXPECT_NE(P1String("data"), "");
    EXPECT_EQ(LastError(), 0u);
}

TEST_F(Component, DamagedAndWronglyProtectedFilesFailWithTheirOwnCodes)
{
    struct Case {
        const char* folder;
        uint32_t code;
        const char* named;
    };
    for (const Case& c : {Case{"p12bad", IVYREF_E_PKCS12_DAMAGED, "damaged.p12"},
                          Case{"p12legacy", IVYREF_E_PKCS12_PROTECTION, "legacy.p12"}}) {
        SCOPED_TRACE(c.folder);
        // The token's certificates stay listed, and the filter leaves none of them.
        Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, c.folder);
        PinAnswer("pin carolpass");
        // The four token certificates stay listed although the file cannot be read; the Carol
        // filter then matches none of them, so the file's own failure is what is reported.
        EXPECT_EQ(CertList().size(), 4u);
        EXPECT_EQ(LastError(), 0u);
        int32_t result = -1;
        client->ClearFilter(&result);
        ASSERT_EQ(Filter(1, L"Carol"), 0);
        EXPECT_EQ(P7String("data", false, true), "");
        EXPECT_EQ(LastError(), c.code);
        EXPECT_NE(LastMessage().find(c.named), std::string::npos) << LastMessage();
    }
}

TEST_F(Component, EncryptedFileCertificatesAreListedAfterItsPassword)
{
    Configure("pkcs11_module = /nonexistent/none.so", "p12enc");
    PinAnswer("cancel");
    // The encrypted file shows its certificates only once its password is given; a cancelled
    // dialog leaves the list empty without an error code checked.
    EXPECT_EQ(CertList(), Json::Value(Json::arrayValue));
    EXPECT_EQ(PinDialogs(), 1);
    PinAnswer("pin bobpass");
    Json::Value list = CertList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["subject"].asString(), "O=Files,CN=Bob File");
    Json::Value usage(Json::arrayValue);
    usage.append("keyEncipherment");
    EXPECT_EQ(list[0]["keyUsage"], usage);
    // The password is kept: no more dialogs to list or to sign.
    PinAnswer("cancel");
    // With the password kept, listing and signing show no dialog; the total stays at the two asked
    // for listing.
    EXPECT_EQ(CertList().size(), 1u);
    std::string signature = P7String("bob signs", false, true);
    EXPECT_EQ(LastError(), 0u) << LastMessage();
    EXPECT_EQ(VerifyCms(signature, ""), "bob signs");
    EXPECT_EQ(PinDialogs(), 2);
}

// Subjects and token (file) names of the certificates listed from one source kind.
std::vector<std::string> ListedFrom(const Json::Value& list, const std::string& source)
{
    std::vector<std::string> listed;
    for (const Json::Value& cert : list) {
        if (cert["source"].asString() == source)
            listed.push_back(cert["token"].asString() + " " + cert["subject"].asString());
    }
    return listed;
}

TEST_F(Component, FilesAddedRemovedOrReplacedBetweenCallsAreSeen)
{
    const std::string folder = work + "/files";
    fs::create_directories(folder);
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "work-" +
              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/files");
    // Files changed long enough ago for what was read from them to be kept.
    int hoursAgo = 0;
    // Each call moves a file back one hour more than the last, so every file written here gets its
    // own old time: carol.pfx at 2 h, the renamed new.tmp at 3 h, the rewritten carol.pfx at 4 h.
    auto age = [&](const std::string& path) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(++hoursAgo));
    };
    fs::copy_file(root + "/p12/alice.p12", folder + "/alice.p12");
    age(folder + "/alice.p12");
    EXPECT_EQ(ListedFrom(CertList(), "pkcs12"), std::vector<std::string>{"alice.p12 O=Files,CN=Alice File"});
    fs::copy_file(root + "/p12two/carol.pfx", folder + "/carol.pfx");
    age(folder + "/carol.pfx");
    EXPECT_EQ(ListedFrom(CertList(), "pkcs12"),
              (std::vector<std::string>{"alice.p12 O=Files,CN=Alice File", "carol.pfx O=Files,CN=Carol File"}));
    fs::remove(folder + "/alice.p12");
    EXPECT_EQ(ListedFrom(CertList(), "pkcs12"), std::vector<std::string>{"carol.pfx O=Files,CN=Carol File"});
    // Replaced by another file under the same name, and rewritten in place.
    fs::copy_file(root + "/p12/alice.p12", folder + "/new.tmp");
    age(folder + "/new.tmp");
    // The rename puts another file under the same name in one step; the listing must show alice's
    // certificate under carol.pfx.
    fs::rename(folder + "/new.tmp", folder + "/carol.pfx");
    EXPECT_EQ(ListedFrom(CertList(), "pkcs12"), std::vector<std::string>{"carol.pfx O=Files,CN=Alice File"});
    fs::copy_file(root + "/p12two/carol.pfx", folder + "/carol.pfx", fs::copy_options::overwrite_existing);
    age(folder + "/carol.pfx");
    EXPECT_EQ(ListedFrom(CertList(), "pkcs12"), std::vector<std::string>{"carol.pfx O=Files,CN=Carol File"});
    EXPECT_EQ(PinDialogs(), 0);
}

TEST_F(Component, AChangedConfigurationIsReadAgain)
{
    const std::string file = root + "/config/IVYClient/IVYClient.conf";
    const std::vector<std::string> alice = {"alice.p12 O=Files,CN=Alice File"};
    struct Step {
        const char* folder;
        int hoursAgo;  // 0: just written
        bool listsAlice;
    };
    // The config is rewritten at each step and dated 3, 3, 2, 1 and 0 hours back, so every change
    // of folder gets a newer time than the last, and the last step is one just written.
    const Step steps[] = {{"p12", 3, true}, {"p12", 3, true}, {"empty", 2, false}, {"p12", 1, true}, {"empty", 0, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.folder) + " " + std::to_string(step.hoursAgo));
        Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, step.folder);
        if (step.hoursAgo)
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(step.hoursAgo));
        EXPECT_EQ(ListedFrom(CertList(), "pkcs12"), step.listsAlice ? alice : std::vector<std::string>{});
    }
}

// An opened file key serves the next signatures only while the file and its password stay.
TEST_F(Component, AKeptFileKeyGoesWithItsFileAndItsPin)
{
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string folder = work + "/files";
    fs::create_directories(folder);
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "work-" + name + "/files");
    fs::copy_file(root + "/p12/alice.p12", folder + "/alice.p12");
    ASSERT_EQ(Filter(1, L"Alice File"), 0);
    PinAnswer("pin alicepass");
    // Both signatures verify with one dialog: the password and opened key are kept.
    EXPECT_TRUE(VerifyRaw(P1String("one"), "one", "alice", "sha256"));
    EXPECT_TRUE(VerifyRaw(P1String("two"), "two", "alice", "sha256"));
    EXPECT_EQ(PinDialogs(), 1);

    // The same key and certificate under another password: the kept PIN no longer opens it.
    ASSERT_EQ(Shell("openssl pkcs12 -export -inkey " + root + "/alice.key -in " + root +
                    "/alice.pem -name alice -certpbe NONE -passout pass:otherpass -out " + folder + "/new.tmp"),
              0);
    fs::rename(folder + "/new.tmp", folder + "/alice.p12");
    // Old enough for its opened key to be kept.
    fs::last_write_time(folder + "/alice.p12", fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The kept alicepass no longer opens the file, so signing fails with PIN_INCORRECT.
    EXPECT_EQ(P1String("three"), "");
    EXPECT_EQ(LastError(), IVYREF_E_PIN_INCORRECT);
    PinAnswer("pin otherpass");
    EXPECT_TRUE(VerifyRaw(P1String("four"), "four", "alice", "sha256"));
    // A wrong password given while the key is open does not sign with it.
    CBstr signature;
    // The arguments are serial, PIN, data: alicepass is now wrong, and the key already opened with
    // otherpass must not sign with it.
    client->P1SignWithPin(CBstr(L"B44").Get(), CBstr(L"alicepass").Get(), CBstr(L"wrong").Get(), signature.Out());
    EXPECT_EQ(Narrow(signature), "");
    EXPECT_EQ(LastError(), IVYREF_E_PIN_INCORRECT);

    // After DestoryAuth neither the kept PIN nor the key opened with it signs.
    int32_t result = -1;
    client->DestoryAuth(&result);
    // An empty PIN given with the call is refused as an argument, not filled in from a kept one.
    client->P1SignWithPin(CBstr(L"B44").Get(), CBstr(L"").Get(), CBstr(L"five").Get(), signature.Out());
    EXPECT_EQ(Narrow(signature), "");
    EXPECT_EQ(LastError(), IVYREF_E_INVALID_ARGUMENT);
    PinAnswer("pin alicepass");
    EXPECT_EQ(P1String("six"), "");
    EXPECT_EQ(LastError(), IVYREF_E_PIN_INCORRECT);
    client->P1SignWithPin(CBstr(L"B44").Get(), CBstr(L"otherpass").Get(), CBstr(L"seven").Get(), signature.Out());
    EXPECT_TRUE(VerifyRaw(Narrow(signature), "seven", "alice", "sha256"));
}

// Listings are kept between calls; whether a certificate is valid now is asked on each one.
TEST_F(Component, ACertificateThatExpiresWhileItsFileIsKeptNoLongerSigns)
{
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string folder = work + "/files";
    fs::create_directories(folder);
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "work-" + name + "/files");
    // Four seconds of validity; expiry is taken right after the certificate is made.
    ASSERT_TRUE(WriteShortLivedFile(root, folder + "/short.p12", "shortpass", 4));
    const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(4);
    // Old enough for its listing and opened key to be kept.
    fs::last_write_time(folder + "/short.p12", fs::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_EQ(Filter(1, L"Short Lived"), 0);
    PinAnswer("pin shortpass");
    EXPECT_NE(P1String("one"), "") << LastMessage();

    // The 1.5 s past expiry covers certificate times having whole-second resolution.
    std::this_thread::sleep_until(expiry + std::chrono::milliseconds(1500));
    EXPECT_EQ(P1String("two"), "");
    // The kept listing still holds the certificate, but its validity is checked at signing, so no
    // certificate matches.
    EXPECT_EQ(LastError(), IVYREF_E_NO_MATCHING_CERT);
    // Still listed: the listing shows every usable certificate, valid or not.
    EXPECT_EQ(ListedFrom(CertList(), "pkcs12"), std::vector<std::string>{"short.p12 CN=Short Lived"});
}

// A token pulled out between calls leaves the listing and cannot sign; put back, it is listed
// and signs again although its old sessions are gone.
TEST_F(Component, ATokenPulledOutBetweenCallsLeavesTheListingAndComesBack)
{
    Configure("pkcs11_module = " IVY_TEST_LOCKING_MODULE);
    const std::vector<std::string> onToken = {"IVY Test O=Acme,CN=Token RSA", "IVY Test O=Acme,CN=Token EC",
                                              "IVY Change O=Acme,CN=Change Me"};
    // Checks that all three certificates of these tokens are present, whatever else is listed.
    auto listed = [&] {
        std::vector<std::string> certs = ListedFrom(CertList(), "pkcs11");
        return std::all_of(onToken.begin(), onToken.end(), [&](const std::string& cert) {
            return std::find(certs.begin(), certs.end(), cert) != certs.end();
        });
    };
    EXPECT_TRUE(listed());
    ASSERT_EQ(Filter(1, L"Token RSA"), 0);
    EXPECT_TRUE(VerifyRaw(P1String("one"), "one", "tokrsa", "sha256"));

    setenv("IVY_TEST_TOKEN_STATE", "absent", 1);
    EXPECT_TRUE(ListedFrom(CertList(), "pkcs11").empty());
    EXPECT_EQ(P1String("two"), "");
    EXPECT_EQ(LastError(), IVYREF_E_NO_MATCHING_CERT);

    unsetenv("IVY_TEST_TOKEN_STATE");
    EXPECT_TRUE(listed());
    EXPECT_TRUE(VerifyRaw(P1String("three"), "three", "tokrsa", "sha256"));
    // After the token comes back it signs with the kept PIN: one dialog in the whole test.
    EXPECT_EQ(PinDialogs(), 1);
}

// Between signatures a token is taken as read before while its sessions stay open; a token
// swapped for another in the same slot closed them, so it is read again and asks its own PIN.
TEST_F(Component, ATokenSwappedInItsSlotIsReadAgainAndAsksItsOwnPin)
{
    Configure("pkcs11_module = " IVY_TEST_LOCKING_MODULE);
    ASSERT_EQ(Filter(1, L"Token RSA"), 0);
    EXPECT_NE(P1String("one"), "");
    EXPECT_NE(P1String("two"), "");
    EXPECT_EQ(PinDialogs(), 1);

    setenv("IVY_TEST_TOKEN_STATE", "swapped", 1);
    EXPECT_TRUE(VerifyRaw(P1String("three"), "three", "tokrsa", "sha256")) << LastMessage();
    // The swapped token asks its own PIN; the new dialog names the token label "IVY Swapped".
    EXPECT_EQ(PinDialogs(), 2);
    EXPECT_NE(PinentryLog().find("IVY Swapped"), std::string::npos) << PinentryLog();
    unsetenv("IVY_TEST_TOKEN_STATE");
}

// A signature waiting on its token (a smart card takes its time) holds up no listing.
TEST_F(Component, ASignatureWaitingOnItsTokenHoldsUpNoListing)
{
    Configure("pkcs11_module = " IVY_TEST_LOCKING_MODULE);
    ASSERT_EQ(Filter(1, L"Token RSA"), 0);
    EXPECT_NE(P1String("first"), "");  // the PIN dialog, before the token is held
    // The locking module, told to hold, creates "signing" in this folder and waits until "release"
    // appears there.
    setenv("IVY_TEST_TOKEN_SIGNALS", work.c_str(), 1);
    setenv("IVY_TEST_TOKEN_STATE", "held", 1);
    auto signing = std::async(std::launch::async, [&] { return P1String("held"); });
    // Up to 1000 × 10 ms, ten seconds, for the signature to be held.
    for (int waited = 0; waited < 1000 && !fs::exists(work + "/signing"); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(work + "/signing"));

    auto listing = std::async(std::launch::async, [&] { return ListedFrom(CertList(), "pkcs11"); });
    const bool listedWhileHeld = listing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the check, so the held signature finishes and signing.get() returns even
    // when the listing failed.
    WriteText(work + "/release", "");
    EXPECT_TRUE(listedWhileHeld);
    const std::vector<std::string> listed = listing.get();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "IVY Test O=Acme,CN=Token RSA"), listed.end());
    EXPECT_TRUE(VerifyRaw(signing.get(), "held", "tokrsa", "sha256"));
    unsetenv("IVY_TEST_TOKEN_STATE");
}

// A PIN refusal may come as any of the three codes depending on the tries the token reports.
bool IsPinRefusal(uint32_t code)
{
    return code == IVYREF_E_PIN_INCORRECT || code == IVYREF_E_PIN_FEW_TRIES || code == IVYREF_E_PIN_FINAL_TRY;
}

TEST_F(Component, AKeptLoginSignsWithoutAskingUntilItsAuthorisationEnds)
{
    TokenProbe probe;
    ASSERT_EQ(Filter(1, L"Kept Login"), 0);
    PinAnswer("pin 2468");
    EXPECT_EQ(VerifyCms(P7String("one", false, true), ""), "one");
    EXPECT_EQ(PinDialogs(), 1);
    EXPECT_TRUE(probe.UserLoggedIn("IVY Kept"));
    // The second signature uses the kept login: nothing asked, and it verifies.
    PinAnswer("cancel");
    EXPECT_EQ(VerifyCms(P7String("two", false, true), ""), "two");
    EXPECT_EQ(PinDialogs(), 1);
    EXPECT_TRUE(probe.UserLoggedIn("IVY Kept"));

    // Serial 0D77 with type 1 changes the user PIN of the Kept Login certificate's token.
    auto change = [&](const wchar_t* current, const wchar_t* next) {
        int32_t result = -1;
        client->ChangePinCode(CBstr(L"0D77").Get(), 1, CBstr(current).Get(), CBstr(next).Get(), &result);
        return result;
    };
    struct Ending {
        const char* name;
        std::function<void()> end;
        const char* pinAfter;  // the PIN the next signature asks for
    };
    int32_t result = -1;
    // The last ending sets the PIN back to 2468, which later tests on this shared token rely on.
    const Ending endings[] = {
        {"DestoryAuth", [&] { client->DestoryAuth(&result); }, "2468"},
        {"Finalize", [&] { client->Finalize(&result); }, "2468"},
        {"ChangePinCode", [&] { EXPECT_EQ(change(L"2468", L"8642"), 0); }, "8642"},
        {"ChangePinCode back", [&] { EXPECT_EQ(change(L"8642", L"2468"), 0); }, "2468"},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        ASSERT_TRUE(probe.UserLoggedIn("IVY Kept"));
        ending.end();
        // Each ending must log the token out; the next signature then asks once with the PIN of
        // that moment and logs in again.
        EXPECT_FALSE(probe.UserLoggedIn("IVY Kept"));
        // The next signature asks again, and its login is kept again.
        const int before = PinDialogs();
        PinAnswer(std::string("pin ") + ending.pinAfter);
        EXPECT_TRUE(VerifyRaw(P1String("three"), "three", "kept", "sha256")) << LastMessage();
        EXPECT_EQ(PinDialogs(), before + 1);
        EXPECT_TRUE(probe.UserLoggedIn("IVY Kept"));
    }

    // An object that goes takes the logins made with its PINs along.
    auto* other = new CReferenceClient();
    other->AddFilter(1, CBstr(L"Kept Login").Get(), &result);
    // The first object's login ends here, so the login seen after the second object signs is its
    // own, and it ends with that object's Release.
    client->DestoryAuth(&result);
    CBstr signature;
    other->P1SignString(CBstr(L"x").Get(), signature.Out());
    EXPECT_NE(Narrow(signature), "");
    EXPECT_TRUE(probe.UserLoggedIn("IVY Kept"));
    other->Release();
    EXPECT_FALSE(probe.UserLoggedIn("IVY Kept"));
}

TEST_F(Component, APinJustEnteredOrGivenIsCheckedByTheTokenWhileALoginIsKept)
{
    TokenProbe probe;
    ASSERT_NO_FATAL_FAILURE(SignOnceWithTheKeptToken(probe));

    int32_t result = -1;
    // A forced dialog answered wrongly.
    client->SetForcePinDialog(1, &result);
    // A forced dialog answered with a wrong PIN is refused although the token is still logged in:
    // the PIN is checked by the token, not taken as proven by the login.
    PinAnswer("pin 0000");
    EXPECT_EQ(P1String("two"), "");
    EXPECT_TRUE(IsPinRefusal(LastError())) << std::hex << LastError();
    client->SetForcePinDialog(0, &result);
    // A PIN given with the call.
    CBstr signature;
    client->P1SignWithPin(CBstr(L"0D77").Get(), CBstr(L"0000").Get(), CBstr(L"org").Get(), signature.Out());
    EXPECT_EQ(Narrow(signature), "");
    EXPECT_TRUE(IsPinRefusal(LastError())) << std::hex << LastError();
    // Another object whose user enters a wrong PIN while this one's login would still do.
    PinAnswer("pin 2468");
    EXPECT_NE(P1String("three"), "");
    ASSERT_TRUE(probe.UserLoggedIn("IVY Kept"));
    // A second object whose dialog gives a wrong PIN is refused too, while the first object's
    // login is still there.
    auto* other = new CReferenceClient();
    other->AddFilter(1, CBstr(L"Kept Login").Get(), &result);
    PinAnswer("pin 0000");
    CBstr otherSignature;
    other->P1SignString(CBstr(L"x").Get(), otherSignature.Out());
    EXPECT_EQ(Narrow(otherSignature), "");
    int32_t code = 0;
    other->GetLastErrorCode(&code);
    EXPECT_TRUE(IsPinRefusal(static_cast<uint32_t>(code))) << std::hex << code;
    other->Release();
    // The right PIN still signs.
    PinAnswer("pin 2468");
    EXPECT_TRUE(VerifyRaw(P1String("four"), "four", "kept", "sha256")) << LastMessage();

    // The PIN changed elsewhere while the login stays: the old PIN entered again is checked
    // (and refused), and a login made with the new PIN is not used with another kept PIN.
    other = new CReferenceClient();
    other->AddFilter(1, CBstr(L"Kept Login").Get(), &result);
    auto otherSigns = [&] {
        CBstr made;
        other->P1SignString(CBstr(L"x").Get(), made.Out());
        return !Narrow(made).empty();
    };
    EXPECT_TRUE(otherSigns());  // asks, and keeps 2468
    // The probe changes the PIN to 1470 while the login stays; C_SetPIN through a shared session
    // leaves the kept login in place.
    ASSERT_TRUE(probe.ChangePin("IVY Kept", "2468", "1470"));
    ASSERT_TRUE(probe.UserLoggedIn("IVY Kept"));
    client->SetForcePinDialog(1, &result);
    // The forced dialog still answers 2468, now wrong, so the signature is refused; with 1470 it
    // signs.
    EXPECT_EQ(P1String("five"), "");
    EXPECT_TRUE(IsPinRefusal(LastError())) << std::hex << LastError();
    PinAnswer("pin 1470");
    EXPECT_TRUE(VerifyRaw(P1String("six"), "six", "kept", "sha256")) << LastMessage();
    client->SetForcePinDialog(0, &result);
    PinAnswer("cancel");
    const int dialogs = PinDialogs();
    // The second object kept 2468: it is refused without a new dialog, so the dialog count stays
    // put.
    EXPECT_FALSE(otherSigns());
    other->GetLastErrorCode(&code);
    EXPECT_TRUE(IsPinRefusal(static_cast<uint32_t>(code))) << std::hex << code;
    EXPECT_EQ(PinDialogs(), dialogs);
    other->Release();
    // The fixture PIN 2468 is restored before the test ends.
    ASSERT_TRUE(probe.ChangePin("IVY Kept", "1470", "2468"));
    client->DestoryAuth(&result);
}

TEST_F(Component, ALoginThatWentAwayIsMadeAgainWithTheKeptPinButNeverWithARefusedOne)
{
    TokenProbe probe;
    ASSERT_NO_FATAL_FAILURE(SignOnceWithTheKeptToken(probe));

    // The sessions close under the component (another part of the process, a token pulled
    // out and back): the next signature logs in again with the kept PIN, asking nothing.
    ASSERT_TRUE(probe.CloseAllSessions("IVY Kept"));
    ASSERT_FALSE(probe.UserLoggedIn("IVY Kept"));
    PinAnswer("cancel");
    EXPECT_EQ(VerifyCms(P7String("two", true, true), "two"), "two") << LastMessage();
    EXPECT_EQ(PinDialogs(), 1);
    EXPECT_TRUE(probe.UserLoggedIn("IVY Kept"));

    // The PIN changed elsewhere meanwhile: the kept PIN is refused once and then forgotten.
    ASSERT_TRUE(probe.ChangePin("IVY Kept", "2468", "1470"));
    // With the PIN now 1470 and the sessions gone, the kept 2468 is tried once, refused and
    // forgotten without a dialog; the next signature asks and signs with 1470.
    ASSERT_TRUE(probe.CloseAllSessions("IVY Kept"));
    EXPECT_EQ(P1String("three"), "");
    EXPECT_TRUE(IsPinRefusal(LastError())) << std::hex << LastError();
    EXPECT_EQ(PinDialogs(), 1);
    PinAnswer("pin 1470");
    EXPECT_TRUE(VerifyRaw(P1String("four"), "four", "kept", "sha256")) << LastMessage();
    EXPECT_EQ(PinDialogs(), 2);

    ASSERT_TRUE(probe.ChangePin("IVY Kept", "1470", "2468"));
    int32_t result = -1;
    client->DestoryAuth(&result);
}

TEST_F(Component, ACertificateWrittenToATokenSignsNextTimeAndGoesWhenDeleted)
{
    const std::string added = "IVY Kept O=Acme,CN=Added Later";
    auto listed = [&](const std::string& cert) {
        std::vector<std::string> certs = ListedFrom(CertList(), "pkcs11");
        return std::find(certs.begin(), certs.end(), cert) != certs.end();
    };
    EXPECT_TRUE(listed("IVY Kept O=Acme,CN=Kept Login"));
    EXPECT_FALSE(listed(added));
    // A login is kept on the token while the objects change under it.
    ASSERT_EQ(Filter(1, L"Kept Login"), 0);
    PinAnswer("pin 2468");
    EXPECT_NE(P1String("one"), "");

    // p11tool logs in with the fixture PIN; the key, public key and certificate files lie in root,
    // hence the cd. The URI is quoted for the shell.
    const std::string p11tool = "p11tool --provider " IVY_TEST_SOFTHSM2_MODULE " --login --set-pin 2468 ";
    const std::string uri = "'pkcs11:token=IVY%20Kept'";
    for (const char* part : {"--load-privkey added.key", "--load-pubkey added.pub", "--load-certificate added.pem"})
        ASSERT_EQ(Shell("cd " + root + " && " + p11tool + "--write " + part + " --label added --id 02 " + uri), 0);
    // A signature looks for its certificate among what was read of the token before, and
    // reads the token again when it is not there.
    int32_t result = -1;
    client->ClearFilter(&result);
    ASSERT_EQ(Filter(1, L"Added Later"), 0);
    // The new certificate was not read before; signing reads the token again, finds it and signs
    // without a new dialog thanks to the kept login.
    EXPECT_TRUE(VerifyRaw(P1String("two"), "two", "added", "sha256")) << LastMessage();
    EXPECT_EQ(PinDialogs(), 1);
    EXPECT_TRUE(listed(added));

    // Deleted: the signature finds it gone from the token (its kept key no longer signs) and
    // reads the token again, which no longer has it.
    ASSERT_EQ(Shell(p11tool + "--batch --delete 'pkcs11:token=IVY%20Kept;object=added'"), 0);
    // Deleted on the token: the signature fails with NO_MATCHING_CERT and the listing loses it,
    // while Kept Login still signs with no dialog.
    EXPECT_EQ(P1String("three"), "");
    EXPECT_EQ(LastError(), IVYREF_E_NO_MATCHING_CERT);
    EXPECT_FALSE(listed(added));
    EXPECT_TRUE(listed("IVY Kept O=Acme,CN=Kept Login"));
    client->ClearFilter(&result);
    ASSERT_EQ(Filter(1, L"Kept Login"), 0);
    EXPECT_NE(P1String("four"), "");
    EXPECT_EQ(PinDialogs(), 1);
    client->DestoryAuth(&result);
}

TEST_F(Component, SeveralCandidatesGoToTheFirstOrTheChooser)
{
    // p12two holds alice.p12 and carol.pfx, listed in that order.
    Configure("pkcs11_module = /nonexistent/none.so", "p12two");
    PinAnswer("pin alicepass");
    Json::Value list = CertList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["token"].asString(), "alice.p12");
    EXPECT_EQ(list[1]["token"].asString(), "carol.pfx");

    // Two candidates and no chooser: signing stops with SEVERAL_CERTS before any PIN dialog.
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_SEVERAL_CERTS);
    EXPECT_EQ(LastMessage(), "Several certificates match: add a filter");
    EXPECT_EQ(PinDialogs(), 0);

    int32_t result = -1;
    // SetChooseSingleCert(1) takes the first listed candidate, alice's.
    client->SetChooseSingleCert(1, &result);
    EXPECT_NE(P1String("data"), "");
    EXPECT_EQ(SignerCert(), list[0]["certificate"].asString());
    client->SetChooseSingleCert(0, &result);

    const std::string chooser = "chooser = " + root + "/bin/chooser";
    Configure("pkcs11_module = /nonexistent/none.so", "p12two", chooser);
    // "index 1" counts from zero: list[1] is carol.pfx, whose password comes next.
    ChooserAnswer("index 1");
    PinAnswer("pin carolpass");
    std::string signature = P1String("carol signs");
    EXPECT_EQ(LastError(), 0u) << LastMessage();
    EXPECT_EQ(SignerCert(), list[1]["certificate"].asString());
    EXPECT_TRUE(VerifyRaw(signature, "carol signs", "carol", "sha256"));
    // The chooser saw exactly the candidates, as listed.
    EXPECT_EQ(ReadText(root + "/bin/chooser-input"), Narrow([&] {
                  CBstr text;
                  client->GetCertList(text.Out());
                  return text;
              }()));

    ChooserAnswer("cancel");
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_CANCELLED);
    // An id no candidate has makes the chooser step fail with CHOOSER_FAILED rather than cancel.
    ChooserAnswer("id 0000");
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_CHOOSER_FAILED);

    // A filter narrows the candidates to one: no chooser needed.
    ChooserAnswer("cancel");
    // Filter 3 matches serial B44 despite the leading zero and lower case, leaving only alice, so
    // the cancelling chooser is never asked.
    ASSERT_EQ(Filter(3, L"0b44"), 0);
    PinAnswer("pin alicepass");
    EXPECT_NE(P1String("data"), "");
    EXPECT_EQ(SignerCert(), list[0]["certificate"].asString());
}

TEST_F(Component, FiltersAndDigestSettingsRefuseWhatTheyDoNotKnow)
{
    struct Case {
        uint32_t type;
        const wchar_t* value;
        int32_t expected;
    };
    // Types 0 and 7 are unknown and an empty value is refused; only type 6 with "rsa" is accepted,
    // and only it stays in the object's filters.
    for (const Case& c : {Case{0, L"x", static_cast<int32_t>(IVYREF_E_UNKNOWN_FILTER)},
                          Case{7, L"x", static_cast<int32_t>(IVYREF_E_UNKNOWN_FILTER)},
                          Case{1, L"", static_cast<int32_t>(IVYREF_E_UNKNOWN_FILTER)}, Case{6, L"rsa", 0}}) {
        EXPECT_EQ(Filter(c.type, c.value), c.expected) << c.type;
        EXPECT_EQ(LastError(), static_cast<uint32_t>(c.expected));
    }
    EXPECT_EQ(client->Snapshot().filters, (std::vector<std::pair<uint32_t, std::wstring>>{{6, L"rsa"}}));

    EXPECT_EQ(Digest(L"sha384"), 0);
    // Digest names are kept in upper case; a refused name leaves the earlier setting.
    EXPECT_EQ(client->Snapshot().digestAlg, L"SHA384");
    EXPECT_EQ(Digest(L"MD5"), static_cast<int32_t>(IVYREF_E_UNKNOWN_DIGEST));
    EXPECT_EQ(LastError(), IVYREF_E_UNKNOWN_DIGEST);
    EXPECT_EQ(client->Snapshot().digestAlg, L"SHA384");
    // SM3 stays set, so alice's RSA key below refuses it with KEY_UNSUPPORTED.
    EXPECT_EQ(Digest(L"sm3"), 0);

    // A digest the key cannot use is refused as such.
    Configure("pkcs11_module = /nonexistent/none.so", "p12");
    PinAnswer("pin alicepass");
    EXPECT_EQ(P1String("data"), "");
    EXPECT_EQ(LastError(), IVYREF_E_KEY_UNSUPPORTED);
}

// Each filter type against certificates that meet it and ones that do not.
TEST(CertFilters, EachTypeMatchesItsField)
{
    CertRecord cert;
    cert.subject = "O=Acme,CN=\xe5\xbc\xa0\xe4\xb8\x89 Token";
    cert.issuer = "O=IVY,CN=IVY Test CA";
    cert.serial = "A11";
    cert.id = "5e2d1d3b";
    cert.keyType = "EC";
    cert.keyUsage = {"digitalSignature", "nonRepudiation"};
    cert.keyUsageRestricted = true;
    struct Case {
        uint32_t type;
        const wchar_t* value;
        bool meets;
    };
    // Type 1 looks for the text in the subject ignoring case; "IVY Test" is only in the issuer.
    // Type 3 compares the whole serial ignoring case, leading zeros and colons: "000A11" and
    // "0A:11" meet A11, "A1" and "A110" do not. Type 4 wants the whole id; types 5 and 6 ignore
    // case; type 9 meets nothing.
    const Case cases[] = {
        {1, L"cn=\u5f20\u4e09", true}, {1, L"ACME", true},         {1, L"IVY Test", false},
        {2, L"ivy test ca", true},     {2, L"Acme", false},          {3, L"0a11", true},
        {3, L"000A11", true},          {3, L"0A:11", true},          {3, L"A1", false},
        {3, L"A110", false},           {4, L"5E2D1D3B", true},       {4, L"5e2d1d3", false},
        {5, L"nonrepudiation", true},  {5, L"keyEncipherment", false}, {6, L"ec", true},
        {6, L"RSA", false},            {9, L"x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetsFilter(cert, c.type, c.value), c.meets) << c.type << " " << WideToUtf8(c.value);
    // A certificate without a key usage extension does not restrict it.
    cert.keyUsage.clear();
    cert.keyUsageRestricted = false;
    EXPECT_TRUE(MeetsFilter(cert, 5, L"keyEncipherment"));
}

TEST_F(Component, SignWithPinUsesTheSerialAndTheGivenPinOnly)
{
    // Any dialog would cancel, so a signature here can only come from the PIN given with the call.
    PinAnswer("cancel");
    CBstr signature;
    // Serial "0a11" finds tokrsa's A11 despite case and the leading zero.
    ASSERT_EQ(client->P1SignWithPin(CBstr(L"0a11").Get(), CBstr(L"1234").Get(), CBstr(L"Acme Org").Get(),
                                    signature.Out()),
              S_OK);
    ASSERT_EQ(LastError(), 0u) << LastMessage();
    EXPECT_TRUE(VerifyRaw(Narrow(signature), "Acme Org", "tokrsa", "sha256"));
    client->P1SignWithPin(CBstr(L"0A11").Get(), CBstr(L"4321").Get(), CBstr(L"Acme Org").Get(), signature.Out());
    EXPECT_EQ(Narrow(signature), "");
    uint32_t wrong = LastError();
    EXPECT_TRUE(wrong == IVYREF_E_PIN_INCORRECT || wrong == IVYREF_E_PIN_FEW_TRIES) << std::hex << wrong;
    // A serial no certificate has gives NO_MATCHING_CERT; none of these calls showed a dialog.
    client->P1SignWithPin(CBstr(L"FFFF").Get(), CBstr(L"1234").Get(), CBstr(L"Acme Org").Get(), signature.Out());
    EXPECT_EQ(LastError(), IVYREF_E_NO_MATCHING_CERT);
    EXPECT_EQ(PinDialogs(), 0);

    // A page never gets a PIN back.
    CBstr pin(L"stale");
    EXPECT_EQ(client->GetPinCode(pin.Out()), S_OK);
    EXPECT_EQ(Narrow(pin), "");
    EXPECT_EQ(LastError(), IVYREF_E_NOT_SUPPORTED);
}

TEST_F(Component, ChangePinOnATokenAndInAFile)
{
    // The result must equal the thread's last error; it is returned as unsigned to compare with
    // the codes.
    auto change = [&](const wchar_t* serial, int32_t type, const wchar_t* current, const wchar_t* next) {
        int32_t result = -1;
        EXPECT_EQ(client->ChangePinCode(CBstr(serial).Get(), type, CBstr(current).Get(), CBstr(next).Get(), &result),
                  S_OK);
        EXPECT_EQ(static_cast<uint32_t>(result), LastError());
        return static_cast<uint32_t>(result);
    };
    auto signsWith = [&](const wchar_t* serial, const wchar_t* pin) {
        CBstr signature;
        client->P1SignWithPin(CBstr(serial).Get(), CBstr(pin).Get(), CBstr(L"org").Get(), signature.Out());
        return !Narrow(signature).empty();
    };
    // Token: a wrong current PIN changes nothing.
    uint32_t wrong = change(L"0C33", 1, L"0000", L"3333");
    EXPECT_TRUE(wrong == IVYREF_E_PIN_INCORRECT || wrong == IVYREF_E_PIN_FEW_TRIES) << std::hex << wrong;
    EXPECT_TRUE(signsWith(L"0C33", L"1111"));
    // Type 0 changes the user PIN like type 1: afterwards 1111 fails and 3333 signs.
    EXPECT_EQ(change(L"0C33", 0, L"1111", L"3333"), 0u);
    EXPECT_FALSE(signsWith(L"0C33", L"1111"));
    EXPECT_TRUE(signsWith(L"0C33", L"3333"));
    // The SO PIN.
    EXPECT_NE(change(L"0C33", 2, L"0000", L"4444"), 0u);
    // Type 2 is the SO PIN; after each change only the newest SO PIN is accepted.
    EXPECT_EQ(change(L"0C33", 2, L"2222", L"4444"), 0u);
    // The new SO PIN is the one that works now.
    EXPECT_NE(change(L"0C33", 2, L"2222", L"5555"), 0u);
    EXPECT_EQ(change(L"0C33", 2, L"4444", L"5555"), 0u);
    EXPECT_TRUE(signsWith(L"0C33", L"3333"));
    // Types -1 and 3 and an empty new PIN are refused as arguments, and the user PIN stays 3333.
    for (int32_t type : {-1, 3})
        EXPECT_EQ(change(L"0C33", type, L"3333", L"6666"), IVYREF_E_INVALID_ARGUMENT);
    EXPECT_EQ(change(L"0C33", 1, L"3333", L""), IVYREF_E_INVALID_ARGUMENT);
    EXPECT_TRUE(signsWith(L"0C33", L"3333"));

    // A PIN kept by another object goes stale when the PIN changes: refused once, then dropped.
    auto* other = new CReferenceClient();
    auto otherSigns = [&] {
        CBstr signature;
        other->P1SignString(CBstr(L"data").Get(), signature.Out());
        return !Narrow(signature).empty();
    };
    int32_t result = -1;
    other->AddFilter(1, CBstr(L"Change Me").Get(), &result);
    PinAnswer("pin 3333");
    EXPECT_TRUE(otherSigns());
    // The other object kept 3333; after the change to 7777 it tries the kept PIN without a dialog,
    // is refused, and on the next call asks and signs.
    EXPECT_EQ(change(L"0C33", 1, L"3333", L"7777"), 0u);
    PinAnswer("pin 7777");
    int dialogs = PinDialogs();
    EXPECT_FALSE(otherSigns());
    EXPECT_EQ(PinDialogs(), dialogs);  // the kept PIN was tried, no dialog
    EXPECT_TRUE(otherSigns());
    EXPECT_EQ(PinDialogs(), dialogs + 1);
    other->Release();

    // File: written again under the new password, same mode; a wrong one leaves it whole.
    fs::create_directories(work + "/certs");
    const std::string file = work + "/certs/alice.p12";
    fs::copy_file(root + "/p12/alice.p12", file);
    // Mode 0640 on the copy; after the change the file must keep it and no second file may remain
    // in the folder.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Configure("pkcs11_module = /nonexistent/none.so", "work-" +
                                                         std::string(::testing::UnitTest::GetInstance()
                                                                         ->current_test_info()
                                                                         ->name()) +
                                                         "/certs");
    const std::string before = ReadText(file);
    // A wrong password and type 2, which a file does not have, both leave the file byte for byte
    // as before.
    EXPECT_EQ(change(L"B44", 1, L"wrong", L"newpass"), IVYREF_E_PIN_INCORRECT);
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(change(L"B44", 2, L"alicepass", L"newpass"), IVYREF_E_INVALID_ARGUMENT);
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(change(L"B44", 1, L"alicepass", L"newpass"), 0u);
    // openssl opens the rewritten file with newpass and no longer with alicepass.
    EXPECT_EQ(Shell("openssl pkcs12 -in " + file + " -passin pass:newpass -nodes -noout"), 0);
    EXPECT_NE(Shell("openssl pkcs12 -in " + file + " -passin pass:alicepass -nodes -noout"), 0);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(work + "/certs"), fs::directory_iterator()), 1);
    // Still listed without a password, and signs with the new one.
    EXPECT_EQ(CertList().size(), 1u);
    EXPECT_TRUE(signsWith(L"0B44", L"newpass"));
}

TEST_F(Component, LastErrorBelongsToTheCallingThreadAndSpeaksTheLanguage)
{
    int32_t result = -1;
    // Sets this thread's last error to UNKNOWN_DIGEST before the other thread looks.
    EXPECT_EQ(Digest(L"MD4"), static_cast<int32_t>(IVYREF_E_UNKNOWN_DIGEST));
    uint32_t seenFirst = 0;
    uint32_t seenAfterOwnCall = 0;
    // A thread new to the object first reads the object's latest outcome, then after its own
    // failing AddFilter reads its own code.
    std::thread other([&] {
        // A thread new to the object sees its latest outcome, then its own.
        int32_t code = -1;
        client->GetLastErrorCode(&code);
        seenFirst = static_cast<uint32_t>(code);
        client->AddFilter(99, CBstr(L"x").Get(), &code);
        client->GetLastErrorCode(&code);
        seenAfterOwnCall = static_cast<uint32_t>(code);
    });
    other.join();
    EXPECT_EQ(seenFirst, IVYREF_E_UNKNOWN_DIGEST);
    EXPECT_EQ(seenAfterOwnCall, IVYREF_E_UNKNOWN_FILTER);
    // This thread still reads its own.
    EXPECT_EQ(LastError(), IVYREF_E_UNKNOWN_DIGEST);
    // After SetLanguage the same failure's message comes in that language; a successful call in
    // English clears code and message.
    client->SetLanguage(CBstr(L"zh-CN").Get(), &result);
    EXPECT_EQ(Digest(L"MD4"), static_cast<int32_t>(IVYREF_E_UNKNOWN_DIGEST));
    EXPECT_EQ(LastMessage(), "未知的摘要算法：请使用 SHA1、SHA256、SHA384、SHA512 或 SM3");
    client->SetLanguage(CBstr(L"en").Get(), &result);
    EXPECT_EQ(Digest(L"SHA1"), 0);
    EXPECT_EQ(LastError(), 0u);
    EXPECT_EQ(LastMessage(), "");
}

TEST_F(Component, APinDialogDoesNotHoldUpListingOrOtherCalls)
{
    ASSERT_EQ(Filter(1, L"Token EC"), 0);
    int32_t result = -1;
    client->SetForcePinDialog(1, &result);
    // The dialog is forced so a dialog is open while the other calls run.
    PinAnswer("pin 1234 3");
    std::string signature;
    std::thread signer([&] { signature = P7String("slow", false, true); });
    // Wait until the dialog is up.
    for (int i = 0; i < 200 && PinentryLog().find("GETPIN") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = std::chrono::steady_clock::now();
    // Four: only the token certificates, since the default folder is empty. Listing and
    // GetClientVersion must return within 1.5 s while the dialog is still open.
    EXPECT_EQ(CertList().size(), 4u);
    CBstr version;
    client->GetClientVersion(version.Out());
    auto took = std::chrono::steady_clock::now() - start;
    signer.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(VerifyCms(signature, ""), "slow");
}

TEST_F(Component, NavigateUrlOpensOnlyWebUrlsAsOneArgument)
{
    const std::string bin = work + "/bin";
    fs::create_directories(bin);
    WriteText(bin + "/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + work + "/opened\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    struct Case {
        const wchar_t* url;
        uint32_t code;
    };
    // Non-web schemes, an empty URL, a URL without host and one with a space are refused; the
    // last, full of shell characters, must reach xdg-open as one unchanged argument.
    for (const Case& c : {Case{L"file:///etc/passwd", IVYREF_E_INVALID_ARGUMENT},
                          Case{L"javascript:alert(1)", IVYREF_E_INVALID_ARGUMENT}, Case{L"", IVYREF_E_INVALID_ARGUMENT},
                          Case{L"http://", IVYREF_E_INVALID_ARGUMENT},
                          Case{L"https://a.example/x y", IVYREF_E_INVALID_ARGUMENT},
                          Case{L"https://a.example/p?q=1;touch${IFS}/tmp/x&r=$(id)", 0}}) {
        int32_t result = -1;
        EXPECT_EQ(client->NavigateUrl(CBstr(c.url).Get(), &result), S_OK);
        EXPECT_EQ(static_cast<uint32_t>(result), c.code) << WideToUtf8(c.url);
    }
    // Opening happens in the background: wait up to two seconds for the file, then 50 ms more for
    // its write to finish.
    for (int i = 0; i < 200 && !fs::exists(work + "/opened"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadText(work + "/opened"), "https://a.example/p?q=1;touch${IFS}/tmp/x&r=$(id)\n");
    // PATH is restored for the tests that follow.
    setenv("PATH", path.c_str(), 1);
}

TEST_F(Component, ClientIpIsTheLocalAddressTowardsTheGateway)
{
    CBstr address;
    EXPECT_EQ(client->GetClientIP(CBstr(L"127.0.0.1").Get(), address.Out()), S_OK);
    EXPECT_EQ(Narrow(address), "127.0.0.1");
    EXPECT_EQ(LastError(), 0u);
    client->GetClientIP(CBstr(L"127.1.2.3").Get(), address.Out());
    EXPECT_EQ(Narrow(address), "127.0.0.1");
    // A host name or an invalid address gives an empty answer and NO_ROUTE; a null argument gives
    // INVALID_ARGUMENT.
    for (const wchar_t* bad : {L"gateway.example", L"300.1.1.1"}) {
        client->GetClientIP(CBstr(bad).Get(), address.Out());
        EXPECT_EQ(Narrow(address), "");
        EXPECT_EQ(LastError(), IVYREF_E_NO_ROUTE);
    }
    client->GetClientIP(nullptr, address.Out());
    EXPECT_EQ(LastError(), IVYREF_E_INVALID_ARGUMENT);
}

TEST(ClientConfig, ParsesNamesRepeatsModulesAndSkipsWhatItDoesNotKnow)
{
    std::vector<std::string> problems;
    // Nine lines: spaces around names and values are dropped but kept inside "/certs dir",
    // repeated modules add up, and an empty chooser value leaves "ch".
    ClientConfig config = ParseClientConfig("# comment\n pkcs11_module = /a.so \npkcs11_module=/b.so\n"
                                            "pkcs12_dir = /certs dir\nbogus line\ncolour = red\npinentry = pe\n"
                                            "chooser = ch\nchooser =\n",
                                            problems);
    EXPECT_EQ(config.pkcs11Modules, (std::vector<std::string>{"/a.so", "/b.so"}));
    EXPECT_TRUE(config.modulesConfigured);
    EXPECT_EQ(config.pkcs12Dir, "/certs dir");
    EXPECT_EQ(config.pinentry, "pe");
    EXPECT_EQ(config.chooser, "ch");
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("line 5"), std::string::npos);
    EXPECT_NE(problems[1].find("colour"), std::string::npos);
    EXPECT_NE(problems[2].find("line 9"), std::string::npos);

    problems.clear();
    // Empty text gives the default module and folder, with modulesConfigured false and no
    // problems.
    ClientConfig defaults = ParseClientConfig("", problems);
    EXPECT_EQ(defaults.pkcs11Modules, (std::vector<std::string>{DEFAULT_PKCS11_MODULE}));
    EXPECT_FALSE(defaults.modulesConfigured);
    EXPECT_EQ(defaults.pkcs12Dir, DefaultPkcs12Dir());
    EXPECT_TRUE(problems.empty());
}

// What it links in statically (libp11 users, the pinentry client, the OS layer) stays hidden.
TEST(ComponentLibrary, ExportsOnlyItsClassFactory)
{
    // nm -D --defined-only prints "address kind name" for each symbol the library defines for
    // dynamic linking.
    std::string command = "nm -D --defined-only " + std::string(IVY_TEST_COMPONENT_LIBRARY);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        // Kind "u" marks unique global symbols; all others count as exports and must be
        // DllGetClassObject alone.
        if (kind != "u")  // unique template statics of the C++ library
            exported.push_back(name);
    }
    // Zero means nm ran and found the library.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, std::vector<std::string>{"DllGetClassObject"});
}

}  // namespace

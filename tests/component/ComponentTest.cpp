// The client automation component against SoftHSM2 tokens and PKCS#12 files made at test
// time; every signature is checked with the openssl command line, outside the component.

#include "component/ReferenceClient.h"
#include "component/Signing.h"
#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int Shell(const std::string& command)
{
    int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Narrow(const CBstr& text)
{
    return WideToUtf8(text.Text());
}

// The SHA-256 of a PEM certificate's DER and its DER as Base64, computed here.
struct PemCert {
    std::string id;
    std::string base64;
};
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
    int size = i2d_X509(cert, &der);
    unsigned char digest[32];
    unsigned int digestSize = 0;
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

class Component : public ::testing::Test {
protected:
    static inline std::string root;
    static inline bool ready = false;

    static void SetUpTestSuite()
    {
        char folder[] = "/tmp/ivy-component-XXXXXX";
        if (!mkdtemp(folder))
            return;
        root = folder;
        ready = Shell(std::string(IVY_TEST_FIXTURES_SCRIPT) + " " + root) == 0;
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/config/IVYClient");
        fs::copy_file(IVY_TEST_PINENTRY, root + "/bin/pinentry");
        fs::copy_file(IVY_TEST_CHOOSER, root + "/bin/chooser");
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

    void SetUp() override
    {
        ASSERT_TRUE(ready) << "fixtures could not be made in " << root;
        Configure();
        PinAnswer("pin 1234");
        ChooserAnswer("cancel");
        fs::remove(root + "/bin/pinentry.log");
        unsetenv("IVY_TEST_TOKEN_STATE");
        work = root + "/work-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work);
    }
    void TearDown() override { client->Release(); }

    // IVYClient.conf: the SoftHSM2 module and no files unless told otherwise.
    static void Configure(const std::string& modules = "pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE,
                          const std::string& folder = "empty", const std::string& extra = "")
    {
        WriteText(root + "/config/IVYClient/IVYClient.conf",
                  "# written by the test\n" + modules + "\npkcs12_dir = " + root + "/" + folder +
                      "\npinentry = " + root + "/bin/pinentry\n" + extra + "\n");
    }
    static void PinAnswer(const std::string& answer) { WriteText(root + "/bin/pin-answer", answer + "\n"); }
    static void ChooserAnswer(const std::string& answer) { WriteText(root + "/bin/chooser-answer", answer + "\n"); }
    static std::string PinentryLog() { return ReadText(root + "/bin/pinentry.log"); }
    static int PinDialogs()
    {
        std::istringstream lines(PinentryLog());
        int count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line == "GETPIN";
        return count;
    }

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
    std::string P1String(const std::string& text)
    {
        CBstr signature;
        EXPECT_EQ(client->P1SignString(CBstr(Utf8ToWide(text.c_str())).Get(), signature.Out()), S_OK);
        return Narrow(signature);
    }
    std::string P7String(const std::string& text, bool detach, bool includeCert)
    {
        CBstr signature;
        EXPECT_EQ(client->P7SignString(CBstr(Utf8ToWide(text.c_str())).Get(), detach, includeCert, signature.Out()),
                  S_OK);
        return Narrow(signature);
    }
    std::string SignerCert()
    {
        CBstr cert;
        client->GetSignCert(cert.Out());
        return Narrow(cert);
    }

    // Writes Base64 to a binary file; false when openssl cannot decode it.
    bool Decode(const std::string& base64, const std::string& path)
    {
        WriteText(path + ".b64", base64);
        return !base64.empty() && Shell("openssl base64 -d -A -in " + Quote(path + ".b64") + " -out " + Quote(path)) == 0;
    }
    // A raw signature checked against the certificate's public key over the same digest.
    bool VerifyRaw(const std::string& base64, const std::string& data, const std::string& certName,
                   const std::string& digest)
    {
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
        if (!Decode(base64, work + "/cms.der"))
            return std::nullopt;
        std::string command = "openssl cms -verify -binary -inform DER -in " + work + "/cms.der -CAfile " + root +
                              "/ca.pem -purpose any -out " + work + "/cms.out";
        if (!detachedData.empty()) {
            WriteText(work + "/cms.content", detachedData);
            command += " -content " + work + "/cms.content";
        }
        if (!signerCertName.empty())
            command += " -certfile " + root + "/" + signerCertName + ".pem";
        if (Shell(command) != 0)
            return std::nullopt;
        return ReadText(work + "/cms.out");
    }
    // The text openssl prints about a CMS structure.
    std::string CmsPrint(const std::string& base64)
    {
        Decode(base64, work + "/print.der");
        Shell("openssl cms -cmsout -print -inform DER -in " + work + "/print.der > " + work + "/print.txt");
        return ReadText(work + "/print.txt");
    }

    CReferenceClient* client = new CReferenceClient();
    std::string work;
};

TEST_F(Component, ListsUsableCertificatesOfTokensAndFilesWithTheirFields)
{
    Configure("pkcs11_module = " IVY_TEST_SOFTHSM2_MODULE, "p12");
    Json::Value list = CertList();
    EXPECT_EQ(LastError(), 0u);
    ASSERT_TRUE(list.isArray());
    // The certificate without a key on the token is not usable; the CA in the file has no key.
    ASSERT_EQ(list.size(), 4u) << list.toStyledString();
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
    const Expected expected[] = {
        {"tokrsa", "O=Acme,CN=Token RSA", "A11", "RSA", 2048, "pkcs11", "IVY Test", {"digitalSignature", "nonRepudiation"}},
        {"tokec", "O=Acme,CN=Token EC", "E22", "EC", 256, "pkcs11", "IVY Test", {"digitalSignature"}},
        {"change", "O=Acme,CN=Change Me", "C33", "RSA", 2048, "pkcs11", "IVY Change", {"digitalSignature"}},
        {"alice", "O=Files,CN=Alice File", "B44", "RSA", 2048, "pkcs12", "alice.p12", {"digitalSignature"}},
    };
    // Tokens first (slot by slot), then files; the file's certificate is last.
    EXPECT_EQ(list[3]["source"].asString(), "pkcs12");
    for (const Expected& want : expected) {
        SCOPED_TRACE(want.name);
        Json::Value cert;
        for (const Json::Value& listed : list) {
            if (listed["subject"].asString() == want.subject)
                cert = listed;
        }
        ASSERT_TRUE(cert.isObject());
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
    Configure("pkcs11_module = /nonexistent/libnothing.so", "empty");
    EXPECT_EQ(CertList(), Json::Value(Json::arrayValue));
    EXPECT_EQ(LastError(), 0u);
    EXPECT_EQ(LastMessage(), "");
    EXPECT_EQ(P7String("text", false, true), "");
    EXPECT_EQ(LastError(), IVYREF_E_MODULE_LOAD);
    EXPECT_NE(LastMessage().find("/nonexistent/libnothing.so"), std::string::npos) << LastMessage();

    // A module that loads but holds nothing for the filters: no certificate matches.
    Configure();
    ASSERT_EQ(Filter(1, L"Nobody Of That Name"), 0);
    EXPECT_EQ(P1String("text"), "");
    EXPECT_EQ(LastError(), IVYREF_E_NO_MATCHING_CERT);
    EXPECT_EQ(PinDialogs(), 0);
}

// Every kind of signature with each key kind, checked by openssl.
TEST_F(Component, SignaturesVerifyWithOpenSslOutsideTheComponent)
{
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
        client->ClearFilter(&result);
        ASSERT_EQ(Filter(1, Utf8ToWide(c.subject)), 0);
        ASSERT_EQ(Digest(c.digest), 0);
        PinAnswer(std::string("pin ") + c.pin);
        client->DestoryAuth(&result);
        std::string signature = c.cms ? P7String(data, c.detach, c.includeCert) : P1String(data);
        ASSERT_EQ(LastError(), 0u) << LastMessage();
        if (!c.cms) {
            EXPECT_TRUE(VerifyRaw(signature, data, c.cert, c.opensslDigest));
            EXPECT_FALSE(VerifyRaw(signature, data + "x", c.cert, c.opensslDigest));
        } else {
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
    const std::string data("bin\0ary\xff", 8);
    std::vector<unsigned char> bytes(data.begin(), data.end());
    CBstr signature;
    ASSERT_EQ(client->P7Sign(CBstr(Utf8ToWide(Base64Text(bytes).c_str())).Get(), 0, 1, signature.Out()), S_OK);
    ASSERT_EQ(LastError(), 0u) << LastMessage();
    EXPECT_EQ(VerifyCms(Narrow(signature), ""), data);

    for (const wchar_t* bad : {L"", L"!!!!"}) {
        EXPECT_EQ(client->P1Sign(CBstr(bad).Get(), signature.Out()), S_OK);
        EXPECT_EQ(Narrow(signature), "");
        EXPECT_EQ(LastError(), IVYREF_E_BAD_DATA) << WideToUtf8(bad);
    }
}

}  // namespace

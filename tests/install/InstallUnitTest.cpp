// The installation's TLS identity (making, keeping, renewing), the configuration reader,
// the socket-activation variables, input passed to a launched process and browser trust.

#include "IVYClientHost/BrowserTrust.h"
#include "IVYClientHost/HostConfig.h"
#include "http/TlsBundle.h"
#include "http/TlsKeyStore.h"
#include "platform/Process.h"
#include "platform/SocketActivation.h"
#include "tests/foundation/TempDir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    // trunc replaces any earlier content; chmod then applies the mode whatever mode the file had
    // before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission and special bits, so the result compares directly with 0600 or
    // 0644.
    return st.st_mode & 07777;
}

// Runs a shell command line; its exit status.
int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

// Lets unique_ptr free an X509 with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Returns an empty pointer when the text holds no PEM certificate.
std::unique_ptr<X509, X509Free> ParseCert(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<X509, X509Free>(cert);
}

// Sets IVYCLIENTHOST_ROOT to a fresh folder for the test's lifetime.
class StateRoot {
public:
    StateRoot()
    {
        // The earlier value is saved so the destructor can put it back and later tests see the
        // environment as it was.
        const char* old = std::getenv("IVYCLIENTHOST_ROOT");
        if (old != nullptr)
            saved = old;
        setenv("IVYCLIENTHOST_ROOT", dir.Path().c_str(), 1);
    }
    ~StateRoot()
    {
        if (saved.empty())
            unsetenv("IVYCLIENTHOST_ROOT");
        else
            setenv("IVYCLIENTHOST_ROOT", saved.c_str(), 1);
    }
    std::string Join(const std::string& relative) const { return dir.File(relative); }

private:
    // The fresh folder that IVYCLIENTHOST_ROOT points to while the object lives.
    TempDir dir;
    std::string saved;
};

TEST(TlsIdentityTest, AFreshIdentityIsAP256LeafForLoopbackValidForAboutTwoYears)
{
    const std::optional<TlsIdentity> identity = MakeTlsIdentity();
    ASSERT_TRUE(identity);
    EXPECT_TRUE(IsMatchingTlsIdentity(*identity));
    auto cert = ParseCert(identity->certificatePem);
    ASSERT_TRUE(cert);

    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[64] = {};
    size_t groupLength = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength), 1);
    // "prime256v1" is OpenSSL's name for the P-256 curve.
    EXPECT_STREQ(group, "prime256v1");

    // A leaf: not a CA, for TLS servers, for 127.0.0.1 and localhost only.
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    // The basicConstraints extension must be present, not just absent-and-therefore-not-a-CA.
    EXPECT_NE(X509_get_extension_flags(cert.get()) & EXFLAG_BCONS, 0u);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 1);
    EXPECT_NE(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 1);

    const std::optional<int64_t> left = SecondsUntilExpiry(identity->certificatePem);
    ASSERT_TRUE(left);
    // 730 days is 63,072,000 seconds; two minutes of slack cover the time from making to checking.
    EXPECT_NEAR(static_cast<double>(*left), 730.0 * 86400, 120.0);

    // Every identity has a key of its own.
    const std::optional<TlsIdentity> other = MakeTlsIdentity();
    ASSERT_TRUE(other);
    EXPECT_NE(other->privateKeyPem, identity->privateKeyPem);
}

TEST(TlsIdentityTest, ThePassedTextNeedsBothPartsAndAKeyThatBelongsToTheCertificate)
{
    const std::optional<TlsIdentity> a = MakeTlsIdentity();
    const std::optional<TlsIdentity> b = MakeTlsIdentity();
    ASSERT_TRUE(a && b);
    // The serialized form must round-trip to the same certificate and key text.
    const std::optional<TlsIdentity> back = ParseTlsIdentity(SerializeTlsIdentity(*a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->certificatePem, a->certificatePem);
    EXPECT_EQ(back->privateKeyPem, a->privateKeyPem);

    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"certificate only", a->certificatePem},
        {"key only", a->privateKeyPem},
        {"another certificate's key", a->certificatePem + b->privateKeyPem},
        {"cut short", SerializeTlsIdentity(*a).substr(0, SerializeTlsIdentity(*a).size() / 2)},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(ParseTlsIdentity(c.text)) << c.name;

    // The public text never carries the key.
    const std::string normalized = NormalizeCertificatePem(SerializeTlsIdentity(*a));
    EXPECT_EQ(normalized, a->certificatePem);
    EXPECT_EQ(normalized.find("PRIVATE KEY"), std::string::npos);
}

class TlsKeyStoreTest : public ::testing::Test {
protected:
    // Paths under the temporary state root, where LoadOrMakeInstallationTlsIdentity keeps the
    // identity.
    std::string Key() const { return root.Join("var/lib/IVYClientHost/tls/key.pem"); }
    std::string Cert() const { return root.Join("var/lib/IVYClientHost/tls/cert.pem"); }
    StateRoot root;
};

TEST_F(TlsKeyStoreTest, TheFirstCallMakesAPrivateKeyAndLaterCallsKeepIt)
{
    const TlsStoreResult first = LoadOrMakeInstallationTlsIdentity();
    ASSERT_EQ(first.outcome, TlsStoreOutcome::Made) << first.detail;
    ASSERT_TRUE(first.identity);
    EXPECT_EQ(ModeOf(Key()), 0600u);
    EXPECT_EQ(ModeOf(Cert()), 0644u);
    EXPECT_EQ(ReadFile(Key()), first.identity->privateKeyPem);
    EXPECT_EQ(ReadFile(Cert()), first.identity->certificatePem);
    struct stat st {};
    ASSERT_EQ(stat(Key().c_str(), &st), 0);
    // The key belongs to whoever ran the call, here the test's own effective user.
    EXPECT_EQ(st.st_uid, geteuid());

    // A second call finds a usable store and must return the same key without rewriting it.
    const TlsStoreResult second = LoadOrMakeInstallationTlsIdentity();
    EXPECT_EQ(second.outcome, TlsStoreOutcome::Loaded) << second.detail;
    ASSERT_TRUE(second.identity);
    EXPECT_EQ(second.identity->privateKeyPem, first.identity->privateKeyPem);
    EXPECT_EQ(ReadFile(Key()), first.identity->privateKeyPem);
}

// Stored files that must not be used as they stand: each is replaced by a new identity.
TEST_F(TlsKeyStoreTest, ANearlyExpiredOrUnusableStoreIsReplaced)
{
    std::filesystem::create_directories(root.Join("var/lib/IVYClientHost/tls"));
    const std::string work = root.Join("work");
    std::filesystem::create_directories(work);
    // Certificates made by openssl itself: 29 days left (renewed), 31 days left (kept).
    for (int days : {29, 31}) {
        ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
                        " -keyout " + work + "/k" + std::to_string(days) + ".pem -out " + work + "/c" +
                        std::to_string(days) + ".pem -days " + std::to_string(days) + " 2>/dev/null"),
                  0);
    }
    const std::string key29 = ReadFile(work + "/k29.pem");
    const std::string cert29 = ReadFile(work + "/c29.pem");
    const std::string key31 = ReadFile(work + "/k31.pem");
    const std::string cert31 = ReadFile(work + "/c31.pem");

    const struct {
        const char* name;
        std::string key;
        mode_t keyMode;
        std::string cert;
        TlsStoreOutcome expected;
    } cases[] = {
        {"31 days left", key31, 0600, cert31, TlsStoreOutcome::Loaded},
        {"29 days left", key29, 0600, cert29, TlsStoreOutcome::Renewed},
        {"key readable by others", key31, 0644, cert31, TlsStoreOutcome::Replaced},
        {"key of another certificate", key29, 0600, cert31, TlsStoreOutcome::Replaced},
        {"certificate missing", key31, 0600, "", TlsStoreOutcome::Replaced},
        {"garbage", "not a key", 0600, "not a certificate", TlsStoreOutcome::Replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Key(), c.key, c.keyMode);
        if (c.cert.empty())
            std::filesystem::remove(Cert());
        else
            WriteFile(Cert(), c.cert, 0644);
        const TlsStoreResult result = LoadOrMakeInstallationTlsIdentity();
        EXPECT_EQ(result.outcome, c.expected) << result.detail;
        ASSERT_TRUE(result.identity);
        EXPECT_TRUE(IsMatchingTlsIdentity(*result.identity));
        // Only a loaded store keeps the given key; every other outcome writes a new 0600 key with
        // more than 700 days left.
        if (c.expected == TlsStoreOutcome::Loaded) {
            EXPECT_EQ(result.identity->privateKeyPem, c.key);
        } else {
            EXPECT_NE(result.identity->privateKeyPem, c.key);
            EXPECT_EQ(ReadFile(Key()), result.identity->privateKeyPem);
            EXPECT_EQ(ModeOf(Key()), 0600u);
            EXPECT_GT(*SecondsUntilExpiry(ReadFile(Cert())), 700LL * 86400);
        }
    }
}

TEST(HostConfigTest, TrustBrowsersSwitch)
{
    // An empty configuration leaves browser trust on.
    EXPECT_TRUE(ParseHostConfig("").trustBrowsers) << "on unless turned off";
    // Comments, extra spaces around key and value, a trailing CR and other keys do not stop the
    // line from being read.
    EXPECT_FALSE(ParseHostConfig("# a comment\n  trust_browsers =  no  \r\nallow_origin = https://a.example\n")
                     .trustBrowsers);
    const struct {
        const char* value;
        bool expected;
    } words[] = {{"yes", true}, {"On", true}, {"1", true}, {"TRUE", true}, {"no", false},
                 {"off", false}, {"0", false}, {"False", false}, {"maybe", true}, {"", true}};
    for (const auto& w : words)
        EXPECT_EQ(ParseHostConfig(std::string("trust_browsers = ") + w.value).trustBrowsers, w.expected) << w.value;
    // The last valid line wins.
    EXPECT_TRUE(ParseHostConfig("trust_browsers = no\ntrust_browsers = yes\n").trustBrowsers);
    // "perhaps" is not a valid value, so the earlier "no" stays in force.
    EXPECT_FALSE(ParseHostConfig("trust_browsers = no\ntrust_browsers = perhaps\n").trustBrowsers);
}

TEST(HostConfigTest, LoadReadsTheFileUnderTheStateRoot)
{
    StateRoot root;
    // With no file under the state root, the defaults apply.
    EXPECT_TRUE(LoadHostConfig().trustBrowsers) << "no file: defaults";
    std::filesystem::create_directories(root.Join("etc/IVYClientHost"));
    WriteFile(root.Join("etc/IVYClientHost/IVYClientHost.conf"), "trust_browsers = no\n", 0644);
    EXPECT_FALSE(LoadHostConfig().trustBrowsers);
}

TEST(SocketActivationTest, TheVariablesNameTheDescriptorsFromThreeOn)
{
    using Entries = std::vector<std::pair<int, std::string>>;
    auto run = [](const char* pid, const char* fds, const char* names) {
        Entries out;
        // 4242 is passed as the current pid, so LISTEN_PID must equal it for any entry to come
        // back.
        for (const ActivationEntry& e : ParseListenEnvironment(pid, fds, names, 4242))
            out.emplace_back(e.fd, e.name);
        return out;
    };
    EXPECT_EQ(run("4242", "2", "http:https"), (Entries{{3, "http"}, {4, "https"}}));
    EXPECT_EQ(run("4242", "2", nullptr), (Entries{{3, ""}, {4, ""}}));
    // Fewer names than descriptors leaves the rest unnamed, and extra names are dropped.
    EXPECT_EQ(run("4242", "3", "http"), (Entries{{3, "http"}, {4, ""}, {5, ""}}));
    EXPECT_EQ(run("4242", "1", "a:b:c"), (Entries{{3, "a"}}));
    EXPECT_EQ(run("4242", "0", ""), Entries{});
    // Meant for another process, or not a count: nothing.
    EXPECT_EQ(run("4243", "2", "http:https"), Entries{});
    EXPECT_EQ(run(nullptr, "2", "http:https"), Entries{});
    EXPECT_EQ(run("4242", nullptr, "http:https"), Entries{});
    // A count must be all digits; "2x" and "-1" give nothing, and so does 65.
    EXPECT_EQ(run("4242", "2x", "http:https"), Entries{});
    EXPECT_EQ(run("4242", "-1", ""), Entries{});
    EXPECT_EQ(run("4242", "65", ""), Entries{});
    // "42420" begins with "4242" but is a different pid, so the whole number is compared.
    EXPECT_EQ(run("42420", "2", ""), Entries{});
}

TEST(LaunchInputTest, TheChildReadsExactlyThePassedBytesAndThenTheEnd)
{
    TempDir dir;
    const std::string out = dir.File("out");
    const struct {
        const char* name;
        std::optional<std::string> input;
        std::string expected;
    } cases[] = {
        {"none: /dev/null", std::nullopt, ""},
        {"some bytes", std::string("line one\nline two\0three", 23), std::string("line one\nline two\0three", 23)},
        {"64 KiB", std::string(64 * 1024, 'k'), std::string(64 * 1024, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRequest request;
        request.path = "/bin/sh";
        request.args = {"-c", "cat > " + out};
        request.standardInput = c.input;
        int error = 0;
        ProcessHandle child = StartProcess(request, &error);
        ASSERT_TRUE(child) << error;
        uint32_t code = 1;
        ASSERT_TRUE(child.Wait(10000, &code));
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(ReadFile(out), c.expected);
    }
    LaunchRequest tooMuch;
    tooMuch.path = "/bin/true";
    // One byte over 64 KiB makes StartProcess refuse to start the child and report EMSGSIZE.
    tooMuch.standardInput = std::string(64 * 1024 + 1, 'x');
    int error = 0;
    EXPECT_FALSE(StartProcess(tooMuch, &error));
    EXPECT_EQ(error, EMSGSIZE);
}

// Browser trust against real NSS databases made by certutil in a fresh home.
class BrowserTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/certutil", X_OK) != 0)
            GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    }
    // "nickname<TAB>trust" of every certificate in a database.
    std::string List(const std::string& folder)
    {
        const std::string file = home.File("list.txt");
        Shell("certutil -L -d sql:" + folder + " > " + file + " 2>&1");
        std::istringstream lines(ReadFile(file));
        std::string line;
        std::string out;
        // Header lines and blank lines are skipped; for each certificate line, trailing spaces are
        // trimmed, the nickname runs up to the first double space, and the trust flags are the
        // last word, so "other      C,," becomes "other\tC,,".
        while (std::getline(lines, line)) {
            const size_t end = line.find_last_not_of(' ');
            if (line.empty() || line.find("Certificate Nickname") == 0 || line.find("SSL,S/MIME") != std::string::npos)
                continue;
            const std::string trimmed = line.substr(0, end + 1);
            const size_t gap = trimmed.find("  ");
            const size_t trust = trimmed.find_last_of(' ');
            out += trimmed.substr(0, gap) + "\t" + trimmed.substr(trust + 1) + "\n";
        }
        return out;
    }
    std::string Exported(const std::string& folder)
    {
        const std::string file = home.File("exported.pem");
        // The old file is removed first, so a failed export reads back as empty text.
        std::remove(file.c_str());
        Shell("certutil -L -d sql:" + folder + " -n '" + BROWSER_TRUST_NICKNAME + "' -a > " + file + " 2>/dev/null");
        // Normalized so it can be compared with a certificatePem as made by MakeTlsIdentity.
        return NormalizeCertificatePem(ReadFile(file));
    }
    TempDir home;
};

TEST_F(BrowserTrustTest, TheSharedDatabaseIsMadeAndEveryFirefoxProfileGetsTheCertificate)
{
    const std::string nssdb = home.File(".pki/nssdb");
    const std::string profile = home.File(".mozilla/firefox/abcd.default-release");
    // A profile folder without a database, which must be left without one.
    const std::string noDatabase = home.File(".mozilla/firefox/empty.profile");
    std::filesystem::create_directories(profile);
    std::filesystem::create_directories(noDatabase);
    ASSERT_EQ(Shell("certutil -N --empty-password -d sql:" + profile), 0);
    // Someone else's certificate in the profile stays as it is.
    const std::optional<TlsIdentity> foreign = MakeTlsIdentity(10);
    ASSERT_TRUE(foreign);
    WriteFile(home.File("foreign.pem"), foreign->certificatePem, 0644);
    ASSERT_EQ(Shell("certutil -A -n other -t C,, -d sql:" + profile + " -i " + home.File("foreign.pem")), 0);

    // The shared database is listed even before it exists, and the profile without a database is
    // not listed.
    EXPECT_EQ(FindBrowserCertDatabases(home.Path()), (std::vector<std::string>{nssdb, profile}));

    const std::optional<TlsIdentity> ours = MakeTlsIdentity();
    ASSERT_TRUE(ours);
    BrowserTrustReport report = TrustCertificateInBrowsers(home.Path(), ours->certificatePem);
    EXPECT_EQ(report.trusted, (std::vector<std::string>{nssdb, profile}));
    EXPECT_TRUE(report.failed.empty()) << report.failed.front();
    // The shared database the call made has mode 0700, owner only.
    EXPECT_EQ(ModeOf(nssdb), 0700u);
    const std::string nick = BROWSER_TRUST_NICKNAME;
    EXPECT_EQ(List(nssdb), nick + "\tP,,\n");
    // The foreign certificate keeps its trust "C,," next to ours.
    EXPECT_EQ(List(profile), "other\tC,,\n" + nick + "\tP,,\n");
    EXPECT_EQ(Exported(nssdb), ours->certificatePem);
    EXPECT_FALSE(std::filesystem::exists(noDatabase + "/cert9.db"));

    // A renewed certificate replaces ours and nothing else.
    const std::optional<TlsIdentity> renewed = MakeTlsIdentity();
    ASSERT_TRUE(renewed);
    // A new certificate under our nickname takes the place of the old one in each database,
    // leaving a single entry.
    report = TrustCertificateInBrowsers(home.Path(), renewed->certificatePem);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(List(nssdb), nick + "\tP,,\n");
    EXPECT_EQ(List(profile), "other\tC,,\n" + nick + "\tP,,\n");
    EXPECT_EQ(Exported(nssdb), renewed->certificatePem);
    EXPECT_EQ(Exported(profile), renewed->certificatePem);
}

TEST_F(BrowserTrustTest, FailuresAreReportedAndDoNotStopTheOtherDatabases)
{
    // The shared database's place is a file: it cannot be made; the profile still gets it.
    std::filesystem::create_directories(home.File(".pki"));
    // A file where the shared database's folder should be makes that folder impossible to create.
    WriteFile(home.File(".pki/nssdb"), "in the way", 0644);
    const std::string profile = home.File(".mozilla/firefox/p1");
    std::filesystem::create_directories(profile);
    ASSERT_EQ(Shell("certutil -N --empty-password -d sql:" + profile), 0);
    const std::optional<TlsIdentity> ours = MakeTlsIdentity();
    ASSERT_TRUE(ours);
    const BrowserTrustReport report = TrustCertificateInBrowsers(home.Path(), ours->certificatePem);
    EXPECT_EQ(report.trusted, std::vector<std::string>{profile});
    ASSERT_EQ(report.failed.size(), 1u);
    // The failure text names the database it is about.
    EXPECT_NE(report.failed[0].find(".pki/nssdb"), std::string::npos) << report.failed[0];

    // Text that is no certificate: certutil refuses it, reported per database.
    const BrowserTrustReport bad = TrustCertificateInBrowsers(home.Path(), "not a certificate");
    EXPECT_TRUE(bad.trusted.empty());
    // Both the blocked shared database and the profile report a failure.
    EXPECT_EQ(bad.failed.size(), 2u);
    // With an empty home the call still reports exactly one failure.
    EXPECT_EQ(TrustCertificateInBrowsers("", ours->certificatePem).failed.size(), 1u);
}

}  // namespace

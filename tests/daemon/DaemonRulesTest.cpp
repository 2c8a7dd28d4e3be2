// The daemon's rules: command-line splitting, the protected list, which sessions get a user copy.

#include <gtest/gtest.h>

#include "IVYClientHost/DaemonCurrentProcess.h"
#include "platform/OsVersion.h"

#include <list>
#include <vector>

namespace {

TEST(ProcessText, SplitCommandLineArguments)
{
    using Args = std::vector<std::wstring>;
    const std::pair<std::wstring, Args> cases[] = {
        {L"-UserProcess", {L"-UserProcess"}},
        {L"  a   b\tc  ", {L"a", L"b", L"c"}},
        {L"\"two words\" x", {L"two words", L"x"}},
        {L"pre\"fix mid\"post", {L"prefix midpost"}},
        {L"\"\"", {L""}},
        {L"a \"\" b", {L"a", L"", L"b"}},
        {L"say \\\"hi\\\"", {L"say", L"\"hi\""}},
        {L"\"C:\\dir\\\\\" next", {L"C:\\dir\\", L"next"}},
        {L"a\\\\b \\\\\\\\\"x y\"", {L"a\\\\b", L"\\\\x y"}},
        {L"\"unterminated quote", {L"unterminated quote"}},
        {L"", {}},
        {L"   ", {}},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        EXPECT_EQ(SplitCommandLineArguments(line), expected);
    }
}

TEST(ProtectedList, RecordsAreEqualOnlyWhenAllFiveFieldsAre)
{
    // The fields, in order: system flag, session, path, parameter, create-as-user flag; each
    // variant differs from this record in exactly one of them.
    const stProtectProcess base{0, 3, L"/opt/OAK/RIZOD/IVYClientHost", L"-UserProcess", 0};
    std::vector<stProtectProcess> variants(5, base);
    variants[0].bSystemProcess = 1;
    variants[1].dwSessionId = 4;
    variants[2].strPath = L"/opt/OAK/RIZOD/ivyclienthost";  // strings compare exactly
    variants[3].strParam = L"-userprocess";
    variants[4].bCreateAsUser = 1;

    CDaemonCurrentProcess daemon;
    // Nothing after this checks the return values as accepted or refused; the list copied at the
    // end shows what was kept.
    daemon.AddProtectProcess(base);
    for (const stProtectProcess& variant : variants) {
        EXPECT_FALSE(variant == base);
        EXPECT_EQ(daemon.AddProtectProcess(variant), 0);
    }
    // Adding every record again changes nothing.
    EXPECT_EQ(daemon.AddProtectProcess(base), 0);
    for (const stProtectProcess& variant : variants)
        daemon.AddProtectProcess(variant);

    // The stale entry proves that CopyProtectProcess replaces the list's contents instead of
    // appending to them.
    std::list<stProtectProcess> copy{stProtectProcess{1, 99, L"stale", L"", 1}};
    EXPECT_EQ(daemon.CopyProtectProcess(copy), 0);
    std::list<stProtectProcess> expected{base};
    expected.insert(expected.end(), variants.begin(), variants.end());
    // Six entries in the order they were added: each one-field variant was kept, and adding them
    // all a second time added none.
    EXPECT_EQ(copy, expected);
}

TEST(ProtectedList, WhichSessionsGetAUserCopy)
{
    // Only these five versions are compared: 5.1, 5.2 on a 64-bit machine, 5.2 with product type
    // 3, 6.1, and a Linux record.
    OsVersionRecord xp;
    xp.majorVersion = 5;
    xp.minorVersion = 1;
    xp.hasWow64Query = false;
    OsVersionRecord xp64;
    xp64.majorVersion = 5;
    xp64.minorVersion = 2;
    xp64.nativeProcessorArchitecture = OS_ARCH_AMD64;
    xp64.wow64 = true;
    OsVersionRecord server2003 = xp64;
    server2003.productType = 3;
    OsVersionRecord win7;
    win7.majorVersion = 6;
    win7.minorVersion = 1;
    const OsVersionRecord linux = MakeLinuxOsVersion("PRETTY_NAME=\"Debian\"\n", "x86_64", "6.1", true);

    struct Case {
        const char* label;
        // References into the records declared above, which outlive the loop.
        const OsVersionRecord& version;
        bool session0;
    };
    const Case cases[] = {
        {"xp", xp, true}, {"xp_x64", xp64, true}, {"server2003", server2003, false}, {"win7", win7, false},
        {"linux", linux, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Only session 0 depends on the version: it gets a copy on the first two records and on
        // none of the others, while sessions 1 and 700001 get one on every version.
        EXPECT_EQ(SessionGetsUserCopy(c.version, 0), c.session0);
        EXPECT_TRUE(SessionGetsUserCopy(c.version, 1));
        EXPECT_TRUE(SessionGetsUserCopy(c.version, 700001));
    }
}

}  // namespace

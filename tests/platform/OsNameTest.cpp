/*
 * Tests the operating-system naming calls on OsVersionRecord values built by hand, on records made
 * from Linux text, and on the running system. Nt and Win9x fill a record as the Win32 version
 * queries would. Each table row pairs a record with its expected short name, full name, WOW64 flag
 * and 64-bit workstation flag. GetShortOSName leaves its output untouched when no short name
 * applies, so rows with nullptr expect the earlier text to remain. MakeLinuxOsVersion turns
 * os-release text, a machine name and a kernel release into a record whose names and version
 * numbers are checked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/utsname.h>

#include "platform/OsName.h"

namespace {

// How the process sees its processor: Wow64 means a 32-bit program on a 64-bit native
// architecture, while the other two report the native architecture unchanged.
enum class Width { Bit32, Wow64, Native64 };

// For a Wow64 record, processorArchitecture reads Intel while nativeProcessorArchitecture keeps
// the real value. IsWow64 and the width suffix can then disagree with the 32-bit view, as the
// tests that drop the query show.
OsVersionRecord Nt(uint32_t major, uint32_t minor, uint8_t productType, uint16_t nativeArchitecture, Width width,
                   uint32_t productInfo = 0, uint32_t ntMajor = 0)
{
    OsVersionRecord v;
    v.platformId = OS_PLATFORM_WIN32_NT;
    v.majorVersion = major;
    v.minorVersion = minor;
    v.productType = productType;
    v.nativeProcessorArchitecture = nativeArchitecture;
    v.wow64 = width == Width::Wow64;
    v.processorArchitecture = width == Width::Wow64 ? OS_ARCH_INTEL : nativeArchitecture;
    v.productInfoType = productInfo;
    v.ntMajorVersion = ntMajor;
    return v;
}

// The older family is always major version 4. The rows tell the members apart by minor version and
// service pack text. With minor 0, " B" or " C" adds OSR2; with minor 10, " A" adds SE. Minor 90
// is its own name, and an unlisted minor such as 20 gives an empty full name. There is no WOW64
// query.
OsVersionRecord Win9x(uint32_t minor, const wchar_t* servicePack)
{
    OsVersionRecord v;
    v.platformId = OS_PLATFORM_WIN32_WINDOWS;
    v.majorVersion = 4;
    v.minorVersion = minor;
    v.servicePack = servicePack;
    v.hasWow64Query = false;
    return v;
}

struct NameCase {
    const char* label;
    OsVersionRecord version;
    const wchar_t* shortName;  // nullptr: no name applies, the output keeps its value
    const wchar_t* fullName;
    bool wow64;
    bool xp64;
};

constexpr uint8_t kServer = 3;

// As a worked row, win7_professional_64 has version 6.1, edition 48 and an AMD64 native processor
// with WOW64. That gives the short name "windows 7" and the full name "Windows 7" + " Professional
// Edition" + " 64bit". Other rows show that 6.2 records take their full-name text from ntMajor but
// keep the 6.2 short name. Versions 3.51, 6.3 and 10.0 keep the earlier short name. A 5.0 record
// never reports WOW64, and only the 5.2 workstation record with WOW64 sets the 64-bit workstation
// flag.
const NameCase kNameCases[] = {
    {"xp_x64", Nt(5, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64), L"windows 2003",
     L"windows xp  64bit", true, true},
    {"server2003_amd64", Nt(5, 2, kServer, OS_ARCH_AMD64, Width::Wow64), L"windows 2003",
     L"Windows Server 2003  64bit", true, false},
    {"server2003_x86", Nt(5, 2, kServer, OS_ARCH_INTEL, Width::Bit32), L"windows 2003", L"Windows Server 2003 ",
     false, false},
    {"win7_professional_64", Nt(6, 1, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64, 48), L"windows 7",
     L"Windows 7 Professional Edition 64bit", true, false},
    {"win7_ultimate_32", Nt(6, 1, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 1), L"windows 7",
     L"Windows 7 Ultimate Edition", false, false},
    {"nt63_reported", Nt(6, 3, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 48), nullptr,
     L" Professional Edition", false, false},
    {"product_type_16", Nt(6, 0, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 16), L"windows vista",
     L"Windows Vista ", false, false},
    {"product_type_16_64", Nt(6, 0, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64, 16), L"windows vista",
     L"Windows Vista  64bit", true, false},
    {"win8", Nt(6, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 4, 8), L"windows 8",
     L"Windows 8 Enterprise Edition", false, false},
    {"win10_as_62", Nt(6, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64, 48, 10), L"windows 8",
     L"Windows 10 Professional Edition 64bit", true, false},
    {"win81_as_62", Nt(6, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 12, 6), L"windows 8",
     L" Datacenter Edition (core installation)", false, false},
    {"major_above_6", Nt(10, 0, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 25), nullptr,
     L"Unknown Version Small Business Server Premium Edition", false, false},
    {"xp", Nt(5, 1, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32), L"windows xp", L"Windows XP ", false,
     false},
    // Windows 2000 never reports WOW64, whatever the query says.
    {"win2000", Nt(5, 0, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64), L"windows 2000", L"Windows 2000 ",
     false, false},
    {"nt4", Nt(4, 0, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32), L"windows nt", L"Windows NT ", false,
     false},
    {"nt351", Nt(3, 51, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32), nullptr, L"Windows NT ", false, false},
    {"itanium", Nt(5, 2, kServer, OS_ARCH_IA64, Width::Native64), L"windows 2003", L"Windows Server 2003  IA64",
     false, false},
    {"win95", Win9x(0, L""), L"windows 9x", L"Windows 95", false, false},
    {"win95_osr2_c", Win9x(0, L" C"), L"windows 9x", L"Windows 95OSR2", false, false},
    {"win95_osr2_b", Win9x(0, L" B"), L"windows 9x", L"Windows 95OSR2", false, false},
    {"win98", Win9x(10, L" "), L"windows 9x", L"Windows 98", false, false},
    {"win98_se", Win9x(10, L" A"), L"windows 9x", L"Windows 98SE", false, false},
    {"millennium", Win9x(90, L""), L"windows 9x", L"Windows Millennium Edition", false, false},
    {"win9x_other", Win9x(20, L" A"), L"windows 9x", L"", false, false},
};

// Both outputs start as "previous", so a row can tell a written name from one left alone. The full
// name is always written, even when it is empty, as win9x_other shows.
TEST(OsName, NamesOfVersionRecords)
{
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.label);
        std::wstring shortName = L"previous";
        EXPECT_TRUE(GetShortOSName(c.version, shortName));
        EXPECT_EQ(shortName, c.shortName ? c.shortName : L"previous");

        std::wstring fullName = L"previous";
        EXPECT_TRUE(GetFullOSName(c.version, fullName));
        EXPECT_EQ(fullName, c.fullName);
        EXPECT_EQ(IsWow64(c.version), c.wow64);
        EXPECT_EQ(IsWindowsXP64(c.version), c.xp64);
    }
}

TEST(OsName, EveryEditionOfTheTableAndNoneForOthers)
{
    // Edition text for each productInfoType under a 6.1 record. Unlisted values such as 16, 26,
    // 47, 49, 0 and a large value add nothing, leaving only the space after the version.
    const std::pair<uint32_t, const wchar_t*> table[] = {
        {1, L"Ultimate Edition"}, {2, L"Home Basic Edition"}, {3, L"Home Premium Edition"},
        {4, L"Enterprise Edition"}, {5, L"Home Basic N Edition"}, {6, L"Business Edition"},
        {7, L"Standard Edition"}, {8, L"Datacenter Edition"}, {9, L"Small Business Server"},
        {10, L"Enterprise Edition"}, {11, L"Starter Edition"}, {12, L"Datacenter Edition (core installation)"},
        {13, L"Standard Edition (core installation)"}, {14, L"Enterprise Edition (core installation)"},
        {15, L"Enterprise Edition for Itanium-based Systems"}, {16, L""}, {17, L"Web Server Edition"},
        {18, L"Cluster Server Edition"}, {19, L"Home Server Edition"}, {20, L"Storage Express Server Edition"},
        {21, L"Storage Standard Server Edition"}, {22, L"Storage Workgroup Edition"},
        {23, L"Storage Enterprise Edition"}, {24, L"Server for Small Business Edition"},
        {25, L"Small Business Server Premium Edition"}, {26, L""}, {47, L""}, {48, L"Professional Edition"},
        {49, L""}, {0, L""}, {0xABCDABCD, L""},
    };
    for (const auto& [type, edition] : table) {
        SCOPED_TRACE(type);
        std::wstring fullName;
        ASSERT_TRUE(GetFullOSName(Nt(6, 1, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, type), fullName));
        EXPECT_EQ(fullName, std::wstring(L"Windows 7 ") + edition);
    }
    // Before Vista there is no edition query.
    std::wstring xpName;
    ASSERT_TRUE(GetFullOSName(Nt(5, 1, OS_PRODUCT_WORKSTATION, OS_ARCH_INTEL, Width::Bit32, 48), xpName));
    EXPECT_EQ(xpName, L"Windows XP ");
}

TEST(OsName, FailedVersionCallsAndMissingQueries)
{
    OsVersionRecord noVersion = Nt(6, 1, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64, 48);
    noVersion.versionAvailable = false;
    std::wstring out = L"untouched";
    // With the plain version call failed, the short name fails and its output keeps its old text.
    EXPECT_FALSE(GetShortOSName(noVersion, out));
    EXPECT_EQ(out, L"untouched");
    // The extended call still answers, so the full name is there.
    EXPECT_TRUE(GetFullOSName(noVersion, out));
    EXPECT_EQ(out, L"Windows 7 Professional Edition 64bit");

    // With the extended call failed too, the full name fails without touching its output, and the
    // 64-bit workstation check is false.
    noVersion.extendedVersionAvailable = false;
    out = L"untouched";
    EXPECT_FALSE(GetFullOSName(noVersion, out));
    EXPECT_EQ(out, L"untouched");
    EXPECT_FALSE(IsWindowsXP64(noVersion));

    // Only the plain call answers: no product type, so XP x64 reads as a server.
    OsVersionRecord plainOnly = Nt(5, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64);
    plainOnly.extendedVersionAvailable = false;
    EXPECT_TRUE(GetFullOSName(plainOnly, out));
    EXPECT_EQ(out, L"Windows Server 2003  64bit");

    // With no WOW64 query, IsWow64 is false and the full name uses processorArchitecture. Nt set
    // that to Intel for this WOW64 record, so no width suffix appears.
    OsVersionRecord noQuery = Nt(5, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64);
    noQuery.hasWow64Query = false;
    EXPECT_FALSE(IsWow64(noQuery));
    // Without WOW64 the 32-bit view of the processor is used: no width suffix.
    EXPECT_TRUE(GetFullOSName(noQuery, out));
    EXPECT_EQ(out, L"Windows Server 2003 ");
    EXPECT_FALSE(IsWindowsXP64(noQuery));

    // Here the query exists but answers false, which also gives no WOW64.
    OsVersionRecord failedQuery = Nt(5, 2, OS_PRODUCT_WORKSTATION, OS_ARCH_AMD64, Width::Wow64);
    failedQuery.wow64Query = false;
    EXPECT_FALSE(IsWow64(failedQuery));
}

TEST(OsName, Win32sAndUnknownPlatforms)
{
    OsVersionRecord v;
    // Win32s has no short name, so the earlier text stays. An unknown platform id such as 7 gives
    // an empty full name, still with success.
    v.platformId = OS_PLATFORM_WIN32S;
    std::wstring shortName = L"previous";
    std::wstring fullName;
    EXPECT_TRUE(GetShortOSName(v, shortName));
    EXPECT_EQ(shortName, L"previous");
    EXPECT_TRUE(GetFullOSName(v, fullName));
    EXPECT_EQ(fullName, L"Win32s");

    v.platformId = 7;
    EXPECT_TRUE(GetFullOSName(v, fullName));
    EXPECT_EQ(fullName, L"");
}

// A full os-release sample; only its PRETTY_NAME line decides the expected names below.
const char kDebianOsRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "VERSION_CODENAME=bookworm\n"
    "ID=debian\n"
    "HOME_URL=\"https://www.debian.org/\"\n";

TEST(OsName, OsReleaseValues)
{
    struct Case {
        const char* label;
        std::string text;
        const char* expected;
    };
    // Single quotes keep their text literally. Double quotes turn a backslash before a quote,
    // dollar or backslash into that character, but keep others such as \n as two characters.
    // Blanks and CR after the value are dropped, and comment and blank lines are skipped. The key
    // must match whole, and a later assignment wins. The default is returned only when the key is
    // absent, so an empty value stays empty.
    const Case cases[] = {
        {"debian", kDebianOsRelease, "Debian GNU/Linux 12 (bookworm)"},
        {"single_quotes", "PRETTY_NAME='Arch \"Linux\"'\n", "Arch \"Linux\""},
        {"bare_word", "ID=fedora\nPRETTY_NAME=Fedora\n", "Fedora"},
        {"escapes_in_double_quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name \\\\ \\n\"\n", "A \"quoted\" $name \\ \\n"},
        {"crlf_and_trailing_blanks", "PRETTY_NAME=\"Alpine Linux v3.19\"  \r\n", "Alpine Linux v3.19"},
        {"comment_and_blank_lines", "# PRETTY_NAME=\"commented\"\n\n  \nPRETTY_NAME=\"Real\"\n", "Real"},
        {"longer_key_does_not_match", "PRETTY_NAME_EXTRA=\"no\"\nPRETTY_NAME=\"yes\"\n", "yes"},
        {"later_assignment_wins", "PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
        {"missing_key", "NAME=Something\n", "Linux"},
        {"empty_text", "", "Linux"},
        {"no_final_newline", "PRETTY_NAME=\"Ubuntu 24.04 LTS\"", "Ubuntu 24.04 LTS"},
        {"empty_value", "PRETTY_NAME=\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ParseOsReleaseValue(c.text, "PRETTY_NAME", "Linux"), c.expected);
    }
}

TEST(OsName, LinuxRecords)
{
    struct Case {
        const char* label;
        std::string osRelease;
        const char* machine;
        const char* release;
        bool program64Bit;
        const wchar_t* fullName;
        bool wow64;
        uint32_t major, minor, build;
    };
    // The machine name decides the " 64bit" suffix: x86_64 adds it, aarch64 does not, and a 32-bit
    // program on x86_64 counts as WOW64. Version numbers come from the leading dotted digits of
    // the release, so "6.6.20+rpt-rpi-v8" gives 6, 6, 20 and "5.10" gives 5, 10, 0. An empty or
    // non-numeric release gives zeros. The name is decoded as UTF-8 with U+FFFD for a bad byte,
    // and it falls back to "Linux" when os-release is empty.
    const Case cases[] = {
        {"debian_x86_64", kDebianOsRelease, "x86_64", "6.1.0-18-amd64", true,
         L"Debian GNU/Linux 12 (bookworm) 64bit", false, 6, 1, 0},
        {"32bit_program_on_x86_64", kDebianOsRelease, "x86_64", "6.18.44-fc", false,
         L"Debian GNU/Linux 12 (bookworm) 64bit", true, 6, 18, 44},
        {"i686", "PRETTY_NAME=\"Old\"\n", "i686", "4.19.0", false, L"Old", false, 4, 19, 0},
        {"aarch64", "PRETTY_NAME=\"Pi OS\"\n", "aarch64", "6.6.20+rpt-rpi-v8", true, L"Pi OS", false, 6, 6, 20},
        {"utf8_name", "PRETTY_NAME=\"Système Ω\"\n", "x86_64", "", true, L"Syst\u00e8me \u03a9 64bit", false, 0, 0,
         0},
        {"invalid_utf8", "PRETTY_NAME=\"A\xff" "B\"\n", "x86_64", "garbage", true, L"A\uFFFDB 64bit", false, 0, 0,
         0},
        {"no_os_release", "", "x86_64", "5.10", true, L"Linux 64bit", false, 5, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const OsVersionRecord v = MakeLinuxOsVersion(c.osRelease, c.machine, c.release, c.program64Bit);
        std::wstring shortName;
        std::wstring fullName;
        EXPECT_TRUE(GetShortOSName(v, shortName));
        EXPECT_EQ(shortName, L"linux");
        EXPECT_TRUE(GetFullOSName(v, fullName));
        EXPECT_EQ(fullName, c.fullName);
        EXPECT_EQ(IsWow64(v), c.wow64);
        EXPECT_FALSE(IsWindowsXP64(v));
        EXPECT_EQ(v.majorVersion, c.major);
        EXPECT_EQ(v.minorVersion, c.minor);
        EXPECT_EQ(v.buildNumber, c.build);
    }
}

TEST(OsName, LongDisplayNameIsCutToTheNameBuffer)
{
    // The 400-character name is cut to 259 characters before the width suffix is appended, so the
    // suffix survives the cut.
    const std::string longName(400, 'x');
    const OsVersionRecord v = MakeLinuxOsVersion("PRETTY_NAME=" + longName + "\n", "x86_64", "6.1", true);
    std::wstring fullName;
    ASSERT_TRUE(GetFullOSName(v, fullName));
    EXPECT_EQ(fullName, std::wstring(259, L'x') + L" 64bit");
}

TEST(OsName, RunningSystem)
{
    std::wstring shortName;
    ASSERT_TRUE(GetShortOSName(shortName));
    EXPECT_EQ(shortName, L"linux");
    EXPECT_FALSE(IsWindowsXP64());
    EXPECT_FALSE(IsWow64());

    std::ifstream in("/etc/os-release");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pretty = ParseOsReleaseValue(text.str(), "PRETTY_NAME", "Linux");
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    std::wstring expected(pretty.begin(), pretty.end());  // ASCII on the machines we test on
    // Only x86_64 gets the suffix, matching the LinuxRecords rows where aarch64 does not.
    if (std::string(names.machine) == "x86_64")
        expected += L" 64bit";
    std::wstring fullName;
    ASSERT_TRUE(GetFullOSName(fullName));
    EXPECT_EQ(fullName, expected);
}

}  // namespace

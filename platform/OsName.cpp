/*
 * Turns an OsVersionRecord into short and full operating-system names. GetShortOSName maps
 * platform and version numbers to fixed lower-case names. GetFullOSName picks a base name per
 * platform (NtBaseName for NT, Win9xName for 9x, prettyName for Linux), appends an edition for NT
 * 6 and above, and adds a width suffix for the architecture that IsWow64 selects. IsWindowsXP64
 * compares that full name, so it depends on its exact spelling; the argument-less overloads apply
 * each rule to GetRunningOsVersion().
 */
#include "platform/OsName.h"

#include <cwctype>

namespace {

constexpr size_t kNameBufferChars = 260;

// Compares character by character through towlower, and the lengths must match too, so "Windows
// 2000" equals "windows 2000" but "windows 2000 sp" does not.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == L'\0';
}

// The NT branch of the full name, before the edition.
std::wstring NtBaseName(const OsVersionRecord& v, uint16_t architecture)
{
    const uint32_t major = v.majorVersion;
    const uint32_t minor = v.minorVersion;
    if (major > 6)
        return L"Unknown Version";
    // Minor 2 covers both Windows 8 and 10 here; ntMajorVersion tells them apart, and any other
    // value yields an empty base name.
    if (major == 6) {
        if (minor == 2) {
            if (v.ntMajorVersion == 8)
                return L"Windows 8";
            if (v.ntMajorVersion == 10)
                return L"Windows 10";
            return L"";
        }
        if (minor == 1)
            return L"Windows 7";
        if (minor == 0)
            return L"Windows Vista";
        return L"";
    }
    if (major == 5) {
        if (minor == 2) {
            // Without the extended call the product type reads as zero, so 5.2 then always names
            // the server. The lower-case "windows xp" for a 64-bit workstation is the spelling
            // IsWindowsXP64 matches.
            const uint8_t productType = v.extendedVersionAvailable ? v.productType : 0;
            if (productType == OS_PRODUCT_WORKSTATION && architecture == OS_ARCH_AMD64)
                return L"windows xp";
            return L"Windows Server 2003";
        }
        if (minor == 1)
            return L"Windows XP";
        if (minor == 0)
            return L"Windows 2000";
        return L"";
    }
    return L"Windows NT";
}

std::wstring Win9xName(const OsVersionRecord& v)
{
    if (v.majorVersion != 4)
        return L"";
    // The second character of the service-pack text marks the release: " C" or " B" on 4.0 gives
    // 95 OSR2, " A" on 4.10 gives 98 SE.
    const wchar_t marker = v.servicePack.size() > 1 ? v.servicePack[1] : L'\0';
    if (v.minorVersion == 0)
        return (marker == L'C' || marker == L'B') ? L"Windows 95OSR2" : L"Windows 95";
    if (v.minorVersion == 10)
        return marker == L'A' ? L"Windows 98SE" : L"Windows 98";
    if (v.minorVersion == 90)
        return L"Windows Millennium Edition";
    return L"";
}

}  // namespace

const wchar_t* GetEditionName(uint32_t productType)
{
    switch (productType) {
    case 1: return L"Ultimate Edition";
    case 2: return L"Home Basic Edition";
    case 3: return L"Home Premium Edition";
    case 4: return L"Enterprise Edition";
    case 5: return L"Home Basic N Edition";
    case 6: return L"Business Edition";
    case 7: return L"Standard Edition";
    case 8: return L"Datacenter Edition";
    case 9: return L"Small Business Server";
    case 10: return L"Enterprise Edition";
    case 11: return L"Starter Edition";
    case 12: return L"Datacenter Edition (core installation)";
    case 13: return L"Standard Edition (core installation)";
    case 14: return L"Enterprise Edition (core installation)";
    case 15: return L"Enterprise Edition for Itanium-based Systems";
    case 17: return L"Web Server Edition";
    case 18: return L"Cluster Server Edition";
    case 19: return L"Home Server Edition";
    case 20: return L"Storage Express Server Edition";
    case 21: return L"Storage Standard Server Edition";
    case 22: return L"Storage Workgroup Edition";
    case 23: return L"Storage Enterprise Edition";
    case 24: return L"Server for Small Business Edition";
    case 25: return L"Small Business Server Premium Edition";
    case 48: return L"Professional Edition";
    default: return L"";
    }
}

bool GetShortOSName(const OsVersionRecord& v, std::wstring& out)
{
    if (!v.versionAvailable)
        return false;
    if (v.platformId == OS_PLATFORM_LINUX) {
        out = L"linux";
    } else if (v.platformId == OS_PLATFORM_WIN32_WINDOWS) {
        out = L"windows 9x";
    } else if (v.platformId == OS_PLATFORM_WIN32_NT) {
        const uint32_t major = v.majorVersion;
        const uint32_t minor = v.minorVersion;
        // NT versions not listed here leave `out` as it was yet still return true, as do platforms
        // other than the three handled.
        if (major == 4)
            out = L"windows nt";
        else if (major == 5 && minor == 0)
            out = L"windows 2000";
        else if (major == 5 && minor == 1)
            out = L"windows xp";
        else if (major == 5 && minor == 2)
            out = L"windows 2003";
        else if (major == 6 && minor == 0)
            out = L"windows vista";
        else if (major == 6 && minor == 1)
            out = L"windows 7";
        else if (major == 6 && minor == 2)
            out = L"windows 8";
    }
    return true;
}

bool IsWow64(const OsVersionRecord& v)
{
    std::wstring shortName;
    GetShortOSName(v, shortName);
    // An unassigned short name stays empty and never equals this, so only an NT 5.0 record is
    // excluded here.
    if (EqualsNoCase(shortName, L"windows 2000"))
        return false;
    if (!v.hasWow64Query || !v.wow64Query)
        return false;
    return v.wow64;
}

bool GetFullOSName(const OsVersionRecord& v, std::wstring& out)
{
    // Under WOW64 the machine's native architecture names the width, not the 32-bit view of this
    // process.
    const uint16_t architecture = IsWow64(v) ? v.nativeProcessorArchitecture : v.processorArchitecture;
    // Fails only when both version calls are unavailable.
    if (!v.extendedVersionAvailable && !v.versionAvailable)
        return false;

    std::wstring name;
    switch (v.platformId) {
    case OS_PLATFORM_WIN32S:
        name = L"Win32s";
        break;
    case OS_PLATFORM_WIN32_WINDOWS:
        name = Win9xName(v);
        break;
    case OS_PLATFORM_WIN32_NT:
        name = NtBaseName(v, architecture);
        // The space is appended even when no edition follows, so names below NT 6 and unknown
        // editions end in a blank.
        name += L' ';
        if (v.majorVersion >= 6)
            name += GetEditionName(v.productInfoType);
        break;
    case OS_PLATFORM_LINUX:
        name = v.prettyName;
        break;
    default:
        break;
    }
    // Truncated to 259 characters before the width suffix is added, so the suffix always survives.
    if (name.size() > kNameBufferChars - 1)
        name.resize(kNameBufferChars - 1);

    out = name;
    if (architecture == OS_ARCH_AMD64)
        out += L" 64bit";
    else if (architecture == OS_ARCH_IA64)
        out += L" IA64";
    return true;
}

bool IsWindowsXP64(const OsVersionRecord& v)
{
    std::wstring fullName;
    GetFullOSName(v, fullName);
    // Two spaces: a 5.2 workstation on AMD64 gives "windows xp", then the separator blank, then "
    // 64bit".
    return EqualsNoCase(fullName, L"windows xp  64bit");
}

bool GetShortOSName(std::wstring& out) { return GetShortOSName(GetRunningOsVersion(), out); }
bool GetFullOSName(std::wstring& out) { return GetFullOSName(GetRunningOsVersion(), out); }
bool IsWow64() { return IsWow64(GetRunningOsVersion()); }
bool IsWindowsXP64() { return IsWindowsXP64(GetRunningOsVersion()); }

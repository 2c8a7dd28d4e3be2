#pragma once
// What the running operating system says about its version: the facts the naming rules
// of OsName.h work on.

#include <cstdint>
#include <string>

inline constexpr uint32_t OS_PLATFORM_WIN32S = 0;
inline constexpr uint32_t OS_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t OS_PLATFORM_WIN32_NT = 2;
inline constexpr uint32_t OS_PLATFORM_LINUX = 0x100;

inline constexpr uint16_t OS_ARCH_INTEL = 0;
inline constexpr uint16_t OS_ARCH_IA64 = 6;
inline constexpr uint16_t OS_ARCH_AMD64 = 9;
inline constexpr uint16_t OS_ARCH_ARM64 = 12;
inline constexpr uint16_t OS_ARCH_UNKNOWN = 0xFFFF;

inline constexpr uint8_t OS_PRODUCT_WORKSTATION = 1;

struct OsVersionRecord {
    // The plain version call; false makes every name call fail.
    bool versionAvailable = true;
    // The extended version call (product type, service-pack numbers); when false, those
    // fields read as zero.
    bool extendedVersionAvailable = true;

    uint32_t platformId = OS_PLATFORM_WIN32_NT;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    std::wstring servicePack;  // e.g. L"Service Pack 2", or " C" on Windows 95 OSR2
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint8_t productType = OS_PRODUCT_WORKSTATION;

    // Processor architecture as this process sees it, and as the machine has it.
    uint16_t processorArchitecture = OS_ARCH_INTEL;
    uint16_t nativeProcessorArchitecture = OS_ARCH_INTEL;

    bool hasWow64Query = true;  // false: the query function is missing
    bool wow64Query = true;     // the query call succeeds
    bool wow64 = false;         // its answer

    uint32_t productInfoType = 0;  // edition number; 0 when unknown
    uint32_t ntMajorVersion = 0;   // true kernel version numbers
    uint32_t ntMinorVersion = 0;

    std::wstring prettyName;  // Linux: the distribution's display name
};

// The record of the running system (read once, then cached).
const OsVersionRecord& GetRunningOsVersion();

// The record for a Linux system from the text of os-release, the machine name of uname
// ("x86_64", "aarch64", ...), the kernel release ("6.1.0-18-amd64") and whether this
// program is a 64-bit build.
OsVersionRecord MakeLinuxOsVersion(const std::string& osReleaseText, const std::string& machine,
                                   const std::string& kernelRelease, bool program64Bit);

// The value of one key of os-release text with its quoting removed; `fallback` when the
// key is absent.
std::string ParseOsReleaseValue(const std::string& osReleaseText, const std::string& key,
                                const std::string& fallback);

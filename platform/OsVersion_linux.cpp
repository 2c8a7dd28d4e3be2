/*
 * Builds the OsVersionRecord of a Linux system. ParseOsReleaseValue scans os-release text line by
 * line for one key and hands its raw value to Unquote. MakeLinuxOsVersion takes the display name
 * from PRETTY_NAME, the version numbers from the kernel release and the widths from the uname
 * machine name. GetRunningOsVersion reads the real files and uname once and caches the result.
 */
#include "platform/OsVersion.h"

#include "platform/Utf.h"
#include "platform/WholeFile.h"

#include <sys/utsname.h>

#include <sstream>

namespace {

// One shell-quoted os-release value: "..." with \" \\ \$ \` escapes, '...' verbatim,
// or a bare word with backslash escapes.
std::string Unquote(const std::string& raw)
{
    std::string out;
    // Holds 0 outside quotes, or the quote character that opened the current run; runs
    // concatenate, so "a"'b'c gives abc.
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
        } else if (quote == '"') {
            // Inside double quotes a backslash escapes only ", \, $ and `; before any other
            // character it is kept, so "a\nb" stays a\nb.
            if (c == '\\' && i + 1 < raw.size() && std::string("\"\\$`").find(raw[i + 1]) != std::string::npos)
                out += raw[++i];
            else if (c == '"')
                quote = 0;
            else
                out += c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ' ' || c == '\t') {
            break;  // an unquoted blank ends the value
        } else {
            out += c;
        }
    }
    return out;
}

uint16_t ArchitectureOfMachine(const std::string& machine)
{
    if (machine == "x86_64" || machine == "amd64")
        return OS_ARCH_AMD64;
    if (machine == "aarch64" || machine == "arm64")
        return OS_ARCH_ARM64;
    if (machine == "ia64")
        return OS_ARCH_IA64;
    // Matches four-character names of the form i?86, such as i386 or i686.
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return OS_ARCH_INTEL;
    return OS_ARCH_UNKNOWN;
}

}  // namespace

std::string ParseOsReleaseValue(const std::string& osReleaseText, const std::string& key,
                                const std::string& fallback)
{
    std::string value = fallback;
    std::istringstream lines(osReleaseText);
    std::string line;
    while (std::getline(lines, line)) {
        // Trailing CR and blanks go first, so CRLF text parses like LF text.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        const size_t equals = line.find('=', start);
        // The key must fill the whole span up to '=', so PRETTY_NAME_X= and PRETTY_NAME = (blank
        // before '=') do not match.
        if (equals == std::string::npos || line.compare(start, equals - start, key) != 0 ||
            equals - start != key.size())
            continue;
        // A present but empty value replaces the fallback with an empty string.
        value = Unquote(line.substr(equals + 1));  // a later assignment wins, as in a shell
    }
    return value;
}

OsVersionRecord MakeLinuxOsVersion(const std::string& osReleaseText, const std::string& machine,
                                   const std::string& kernelRelease, bool program64Bit)
{
    OsVersionRecord v;
    v.platformId = OS_PLATFORM_LINUX;
    v.productType = OS_PRODUCT_WORKSTATION;
    v.prettyName = Utf8ToWideReplacingErrors(ParseOsReleaseValue(osReleaseText, "PRETTY_NAME", "Linux"));

    // "6.1.0-18-amd64" yields 6, 1, 0: parsing stops at the first character that is neither a
    // digit nor the dot after a part; "5.10" gives 5, 10, 0, and missing parts stay 0.
    uint32_t numbers[3] = {0, 0, 0};
    size_t position = 0;
    for (uint32_t& number : numbers) {
        size_t digits = 0;
        // At most nine digits per part keep each value below 10^9, within uint32_t.
        while (position < kernelRelease.size() && kernelRelease[position] >= '0' && kernelRelease[position] <= '9'
               && digits < 9) {
            number = number * 10 + static_cast<uint32_t>(kernelRelease[position] - '0');
            ++position;
            ++digits;
        }
        if (position >= kernelRelease.size() || kernelRelease[position] != '.')
            break;
        ++position;
    }
    v.majorVersion = v.ntMajorVersion = numbers[0];
    v.minorVersion = v.ntMinorVersion = numbers[1];
    v.buildNumber = numbers[2];

    v.nativeProcessorArchitecture = ArchitectureOfMachine(machine);
    const bool machine64Bit =
        v.nativeProcessorArchitecture == OS_ARCH_AMD64 || v.nativeProcessorArchitecture == OS_ARCH_ARM64 ||
        v.nativeProcessorArchitecture == OS_ARCH_IA64;
    v.wow64 = machine64Bit && !program64Bit;
    // A 32-bit build on x86_64 sees itself as Intel; on the other 64-bit machines its own
    // architecture is recorded as unknown.
    if (v.wow64)
        v.processorArchitecture = v.nativeProcessorArchitecture == OS_ARCH_AMD64 ? OS_ARCH_INTEL : OS_ARCH_UNKNOWN;
    else
        v.processorArchitecture = v.nativeProcessorArchitecture;
    return v;
}

const OsVersionRecord& GetRunningOsVersion()
{
    // Built once through thread-safe static initialisation. With neither file the text is empty
    // and the name falls back to "Linux"; a failing uname leaves the architecture unknown and the
    // version 0.0.0.
    static const OsVersionRecord record = [] {
        std::optional<std::string> found = ReadWholeFile("/etc/os-release");
        if (!found)
            found = ReadWholeFile("/usr/lib/os-release");
        std::string text = found.value_or(std::string());
        struct utsname names {};
        std::string machine;
        std::string release;
        if (uname(&names) == 0) {
            machine = names.machine;
            release = names.release;
        }
        return MakeLinuxOsVersion(text, machine, release, sizeof(void*) == 8);
    }();
    return record;
}

/*
 * Joins the arguments into one line and scans it for '-' and '/' switch marks. The word after each
 * mark is compared case-insensitively with fixed switch names. A separate helper maps a 32-bit
 * result code to an eight-bit exit status.
 */
#include "IVYClientHost/CommandLine.h"

#include <cstdint>
#include <cwctype>

namespace {

// The word at `position`: up to a blank, a tab or the end.
std::wstring WordAt(const std::wstring& text, size_t position)
{
    size_t end = text.find_first_of(L" \t", position);
    // A mark followed by a blank gives an empty word.
    return text.substr(position, end == std::wstring::npos ? std::wstring::npos : end - position);
}

bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    std::wstring other = b;
    if (a.size() != other.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Compares character by character with towlower, so the result follows the current locale.
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(other[i])))
            return false;
    }
    return true;
}

// Calls `match` with the word after every '-' or '/' in order until it returns true.
template <typename Match>
bool ScanSwitches(const std::wstring& commandLine, Match match)
{
    // Every '-' or '/' counts, even inside a word. In "--RegServer" the first mark sees
    // "-RegServer" and the second sees "RegServer", which matches.
    for (size_t at = commandLine.find_first_of(L"-/"); at != std::wstring::npos;
         at = commandLine.find_first_of(L"-/", at + 1)) {
        if (match(WordAt(commandLine, at + 1)))
            return true;
    }
    return false;
}

}  // namespace

std::wstring JoinArguments(const std::vector<std::wstring>& arguments)
{
    std::wstring line;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i)
            line += L' ';
        line += arguments[i];
    }
    return line;
}

bool IsUserProcessCommand(const std::vector<std::wstring>& arguments)
{
    return arguments.size() == 1 && EqualNoCase(arguments[0], L"-UserProcess");
}

RegistrationSwitch FindRegistrationSwitch(const std::wstring& commandLine)
{
    RegistrationSwitch found = RegistrationSwitch::None;
    // The first matching switch in line order wins, and the scan stops there.
    ScanSwitches(commandLine, [&](const std::wstring& word) {
        if (EqualNoCase(word, L"UnregServer"))
            found = RegistrationSwitch::UnregServer;
        else if (EqualNoCase(word, L"RegServer"))
            found = RegistrationSwitch::RegServer;
        else if (EqualNoCase(word, L"UnregServerPerUser"))
            found = RegistrationSwitch::UnregServerPerUser;
        else if (EqualNoCase(word, L"RegServerPerUser"))
            found = RegistrationSwitch::RegServerPerUser;
        return found != RegistrationSwitch::None;
    });
    return found;
}

bool HasServiceSwitch(const std::wstring& commandLine)
{
    return ScanSwitches(commandLine, [](const std::wstring& word) { return EqualNoCase(word, L"Service"); });
}

RegistrationSwitch SelectServiceSwitch(const std::wstring& commandLine)
{
    RegistrationSwitch found = FindRegistrationSwitch(commandLine);
    if (found != RegistrationSwitch::None)
        return found;
    // A registration switch wins over Service wherever the two appear.
    return HasServiceSwitch(commandLine) ? RegistrationSwitch::Service : RegistrationSwitch::None;
}

int ExitStatusFromResult(int32_t result)
{
    if (result == 0)
        return 0;
    // Example: 0x100 has low byte 0 and gives 1; -1 has low byte 0xFF and gives 255.
    int low = static_cast<int>(static_cast<uint32_t>(result) & 0xFFu);
    return low == 0 ? 1 : low;
}

#pragma once
// The command line as the two modules see it.
//
// On Linux the program gets an argument vector. The Windows command line that the design
// scans is rebuilt from it: the arguments after the program, joined by single blanks
// (the program path itself is left out: its "/" separators would read as switch marks).
// User mode is exactly one argument equal to "-UserProcess" without regard to case.

#include <cstdint>
#include <string>
#include <vector>

enum class RegistrationSwitch {
    None,
    RegServer,
    UnregServer,
    RegServerPerUser,
    UnregServerPerUser,
    Service,
};

// The arguments after the program, joined by single blanks.
std::wstring JoinArguments(const std::vector<std::wstring>& arguments);
// True for exactly one argument that equals "-UserProcess" without regard to case.
bool IsUserProcessCommand(const std::vector<std::wstring>& arguments);

// The first of "UnregServer", "RegServer", "UnregServerPerUser", "RegServerPerUser" that
// follows a '-' or '/' (the word ends at a blank, a tab or the end; letter case does not
// matter); None when there is none.
RegistrationSwitch FindRegistrationSwitch(const std::wstring& commandLine);
// True when "Service" follows a '-' or '/' as a whole word.
bool HasServiceSwitch(const std::wstring& commandLine);
// What the service module does with a command line: a registration switch, else
// Service, else None (run).
RegistrationSwitch SelectServiceSwitch(const std::wstring& commandLine);

// The process exit status for a result code: 0 for 0; otherwise its low byte, or 1 when
// that byte is 0 (an exit status has eight bits, and a failure must not read as success).
int ExitStatusFromResult(int32_t result);

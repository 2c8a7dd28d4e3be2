/*
 * Checks the command-line helpers through case tables: which argument lists select user mode,
 * which registration switch a command line picks, how arguments are joined, and how a result code
 * becomes a process exit status. Each table loop tags a failing expectation with its input, so a
 * broken case names itself.
 */
#include "IVYClientHost/CommandLine.h"

#include "foundation/TextHelpers.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, UserModeIsExactlyOneArgumentEqualToUserProcess)
{
    struct Case {
        std::vector<std::wstring> arguments;
        bool userMode;
    } cases[] = {
        {{L"-UserProcess"}, true},
        {{L"-userprocess"}, true},
        {{L"-USERPROCESS"}, true},
        {{L"-UserProcess "}, false},  // trailing blank
        {{L" -UserProcess"}, false},
        {{L"/UserProcess"}, false},
        {{L"-UserProcessX"}, false},
        {{L"-UserProcess", L""}, false},
        {{L"-UserProcess", L"-Service"}, false},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUserProcessCommand(c.arguments), c.userMode) << WideToUtf8(JoinArguments(c.arguments));
}

// The four registration switches beat -Service, and among them the first one in the line wins. A
// switch needs a leading dash or slash and must end its word, but may sit inside a longer word, as
// "x-RegServer" shows.
TEST(CommandLine, TheFirstSwitchFoundDecides)
{
    struct Case {
        const wchar_t* line;
        RegistrationSwitch expected;
    } cases[] = {
        {L"", RegistrationSwitch::None},
        {L"-Service", RegistrationSwitch::Service},
        {L"/service", RegistrationSwitch::Service},
        {L"-SERVICE", RegistrationSwitch::Service},
        {L"-Servicex", RegistrationSwitch::None},
        {L"-Service\tmore", RegistrationSwitch::Service},
        {L"Service", RegistrationSwitch::None},
        {L"-RegServer", RegistrationSwitch::RegServer},
        {L"/unregserver", RegistrationSwitch::UnregServer},
        {L"-RegServerPerUser", RegistrationSwitch::RegServerPerUser},
        {L"-UnregServerPerUser", RegistrationSwitch::UnregServerPerUser},
        // "Service" is only looked for when none of the four is present.
        {L"-Service -RegServer", RegistrationSwitch::RegServer},
        {L"/Service /UnregServer", RegistrationSwitch::UnregServer},
        {L"-UnregServer -RegServer", RegistrationSwitch::UnregServer},
        {L"-RegServer -UnregServer", RegistrationSwitch::RegServer},
        // Words that are no switch are skipped.
        {L"-foo -bar /RegServer", RegistrationSwitch::RegServer},
        {L"--Service", RegistrationSwitch::Service},
        {L"x-RegServer", RegistrationSwitch::RegServer},
        {L"-RegServerX", RegistrationSwitch::None},
        {L"-UserProcess", RegistrationSwitch::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelectServiceSwitch(c.line), c.expected) << WideToUtf8(c.line);
}

TEST(CommandLine, ArgumentsJoinWithSingleBlanks)
{
    EXPECT_EQ(JoinArguments({}), L"");
    // An empty last argument still gets its blank, so the joined text ends in a space.
    EXPECT_EQ(JoinArguments({L"-a", L"b c", L""}), L"-a b c ");
}

// The expected status is the result's low byte, with a zero low byte taken as 1 unless the whole
// result is 0. For example, 1063 is 0x427, giving 0x27; 0x80070100 has low byte 0, giving 1; and
// -1 gives 255.
TEST(CommandLine, ExitStatusNeverReadsAFailureAsSuccess)
{
    struct Case {
        int32_t result;
        int status;
    } cases[] = {
        {0, 0},
        {2, 2},
        {static_cast<int32_t>(0x80004005), 5},  // E_FAIL
        {static_cast<int32_t>(0x80070002), 2},
        {static_cast<int32_t>(0x80070100), 1},  // low byte 0
        {1063, 0x27},
        {-1, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExitStatusFromResult(c.result), c.status) << c.result;
}

}  // namespace

// IVYClientHost: the system service, or with "-UserProcess" a user-session copy.

#include "IVYClientHost/CommandLine.h"
#include "IVYClientHost/ExeModule.h"
#include "IVYClientHost/MessageLoop.h"
#include "IVYClientHost/ServiceModule.h"
#include "foundation/TextHelpers.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef IVY_VERSION
// Fallback used only when the build defines no version; it appears solely in the --version output.
#define IVY_VERSION "0.0.0"
#endif

namespace {

// Show-state argument passed unchanged to both modules' WinMain; nothing on the command line
// alters it.
constexpr int kShowNormal = 1;

// main recognises only --help, -h and --version itself; the switches listed here reach the modules
// as the joined command line.
void PrintUsage()
{
    std::printf(
        "Usage: IVYClientHost [switch]\n"
        "\n"
        "Run modes:\n"
        "  (no switch)        start as the service \"IVYClientHost\" when it is installed as one,\n"
        "                     else, once registered with -RegServer, run in the foreground\n"
        "                     (Ctrl-C stops it); without registration exit with code 2\n"
        "  -UserProcess       run as the copy of a user session (the service starts these)\n"
        "\n"
        "Switches (after - or /, any letter case; the first one found decides):\n"
        "  -Service           install the service, register it and configure it\n"
        "                     (auto start, restart after failures)\n"
        "  -RegServer         remove the service and register the program to run in the foreground\n"
        "  -UnregServer       stop and remove the service and its registration\n"
        "  -RegServerPerUser  as -RegServer, registered for the current user\n"
        "  -UnregServerPerUser as -UnregServer, for the current user\n"
        "\n"
        "  --help             this text\n"
        "  --version          the program's version\n"
        "\n"
        "State lies under $IVYCLIENTHOST_ROOT (default /).\n");
}

// The user flag is set before InitIVYClient and before the init thread starts, so both run with it
// already set; the object returned by QuitLoopOnStopSignal lives until this function returns,
// covering all of WinMain.
int RunUserMode(const std::wstring& commandLine)
{
    CIVYClientHostExeModule module;
    module.Base().m_bUserProcess = 1;
    module.Base().InitIVYClient();
    module.StartInitThread();
    // A user copy runs until it is terminated; SIGINT and SIGTERM end its loop so that it
    // stops its threads before it exits.
    auto signals = QuitLoopOnStopSignal();
    return module.WinMain(kShowNormal, commandLine);
}

// Unlike the user copy, this path sets no flag, does no initialisation and installs no stop-signal
// hook before WinMain.
int RunServiceMode(const std::wstring& commandLine)
{
    CIVYClientHostServiceModule module;
    return module.WinMain(kShowNormal, commandLine);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread starts: the control signals go to whoever waits for them.
    BlockControlSignals();
    // Takes the locale from the environment before any argument is converted to wide text.
    std::setlocale(LC_ALL, "");

    // Help and version count only as the sole argument; "--help x" falls through to mode selection
    // with both words.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("IVYClientHost %s\n", IVY_VERSION);
        return 0;
    }

    // argv[0] is skipped; the vector decides the mode while the joined string is what WinMain
    // receives.
    std::vector<std::wstring> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(AnsiToWide(argv[i], std::strlen(argv[i])));
    std::wstring commandLine = JoinArguments(arguments);

    // The module's int32_t result goes through ExitStatusFromResult before it becomes the process
    // status.
    int32_t result = IsUserProcessCommand(arguments) ? RunUserMode(commandLine) : RunServiceMode(commandLine);
    return ExitStatusFromResult(result);
}

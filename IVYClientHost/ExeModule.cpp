/*
 * Runs a user-session copy: WinMain lets ParseCommandLine handle a registration switch and returns
 * its registry result as the exit code, otherwise it pumps messages. Init of the module base runs
 * on its own thread, which the destructor asks to stop and then joins.
 */
#include "IVYClientHost/ExeModule.h"

#include "IVYClientHost/CommandLine.h"
#include "IVYClientHost/MessageLoop.h"
#include "IVYClientHost/Resources.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"

CIVYClientHostExeModule::~CIVYClientHostExeModule()
{
    m_base.RequestStop();
    if (m_initThread.joinable())
        m_initThread.join();
}

void CIVYClientHostExeModule::StartInitThread()
{
    // The thread stays joinable after Init ends until it is joined, so a second call never reruns
    // Init.
    if (m_initThread.joinable())
        return;
    m_initThread = std::thread([this] { m_base.Init(); });
}

int32_t CIVYClientHostExeModule::WinMain(int /*showCmd*/, const std::wstring& commandLine)
{
    int32_t retCode = 0;
    if (!ParseCommandLine(commandLine, &retCode))
        return retCode;
    RunMessageLoop();
    return 0;
}

bool CIVYClientHostExeModule::ParseCommandLine(const std::wstring& commandLine, int32_t* retCode)
{
    *retCode = 0;
    switch (FindRegistrationSwitch(commandLine)) {
    // The per-user variants only switch to per-user registration, then fall through to the same
    // registry update.
    case RegistrationSwitch::RegServerPerUser:
        SetPerUserRegistration(true);
        [[fallthrough]];
    case RegistrationSwitch::RegServer:
        *retCode = UpdateRegistryFromResource(true, EXE_MODULE_APPID);
        return false;
    case RegistrationSwitch::UnregServerPerUser:
        SetPerUserRegistration(true);
        [[fallthrough]];
    case RegistrationSwitch::UnregServer:
        *retCode = UpdateRegistryFromResource(false, EXE_MODULE_APPID);
        return false;
    // No switch and the service switch both go on to the message loop.
    case RegistrationSwitch::None:
    case RegistrationSwitch::Service:
        break;
    }
    return true;
}

void CIVYClientHostExeModule::RunMessageLoop()
{
    PumpMessages();
}

#pragma once
// User mode: the module of a user-session copy ("-UserProcess").

#include <cstdint>
#include <string>
#include <thread>

#include "IVYClientHost/IVYModuleBase.h"

inline constexpr const wchar_t* EXE_MODULE_APPID = L"{D016E196-F299-407B-AE9A-EB3EA7849F8E}";

class CIVYClientHostExeModule {
public:
    CIVYClientHostExeModule() = default;
    // Stops a running Init (its retry waits) and joins it before the module base goes.
    ~CIVYClientHostExeModule();
    CIVYClientHostExeModule(const CIVYClientHostExeModule&) = delete;
    CIVYClientHostExeModule& operator=(const CIVYClientHostExeModule&) = delete;

    // Runs Init on a thread of its own (once).
    void StartInitThread();
    // Handles a switch, else pumps the message loop until WM_QUIT. The exit code.
    int32_t WinMain(int showCmd, const std::wstring& commandLine);
    // False when a switch was handled (its result in *retCode).
    bool ParseCommandLine(const std::wstring& commandLine, int32_t* retCode);
    void RunMessageLoop();

    CIVYModuleBase& Base() { return m_base; }

private:
    CIVYModuleBase m_base;
    std::thread m_initThread;
};

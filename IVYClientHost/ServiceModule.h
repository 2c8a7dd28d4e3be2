#pragma once
// Service mode: the module that runs as the system service "IVYClientHost", and the
// switches that install, configure and remove it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "IVYClientHost/IVYModuleBase.h"
#include "platform/Com.h"
#include "platform/ServiceManager.h"

inline constexpr const wchar_t* SERVICE_MODULE_APPID = L"{A7E20C8B-8A92-425B-ABE5-AEF5C6E8EC41}";

class CIVYClientHostServiceModule {
public:
    // Loads the service name and sets up the status record; starts nothing.
    CIVYClientHostServiceModule();
    ~CIVYClientHostServiceModule() = default;
    CIVYClientHostServiceModule(const CIVYClientHostServiceModule&) = delete;
    CIVYClientHostServiceModule& operator=(const CIVYClientHostServiceModule&) = delete;

    // Handles a switch, else starts the service (or runs it directly). The exit code.
    int32_t WinMain(int showCmd, const std::wstring& commandLine);
    // False when a switch was handled (its result in *retCode); true to go on and run.
    bool ParseCommandLine(const std::wstring& commandLine, int32_t* retCode);
    // Looks the AppID up and runs under the service dispatcher, or directly when the
    // AppID has no "LocalService" value. A missing AppID key: its registry error.
    int32_t Start(int showCmd);
    void ServiceMain(uint32_t argc, wchar_t** argv);
    void ServiceHandler(uint32_t control);
    void OnStop();
    int32_t Run(int showCmd);
    int32_t PreMessageLoop(int showCmd);
    void RunMessageLoop();
    // Formats (at most 255 characters) and reports to the event log; also on standard
    // output when not running as a service.
    void LogEvent(const wchar_t* format, ...);

    bool IsInstalled();
    bool Install();
    bool Uninstall();
    HRESULT RegisterAppId(bool bService);
    HRESULT UnregisterAppId();
    // What the switches call: RegisterAppId, then (for the service, once installed) its
    // configuration.
    int32_t RegisterAppIdAndConfigure(bool bService);
    uint32_t ConfigIVYClientHost();
    uint32_t ConfigIVYClientHost2(const CScHandle& service);

    // Sets the current state and reports the status record.
    void SetServiceStatus(uint32_t state);
    SERVICE_STATUS GetStatus();

    CIVYModuleBase& Base() { return m_base; }
    const std::wstring& ServiceName() const { return m_szServiceName; }
    int32_t IsService() const { return m_bService; }

private:
    std::wstring m_szServiceName;
    std::atomic<SERVICE_STATUS_HANDLE> m_hServiceStatus{0};
    std::mutex m_statusLock;
    SERVICE_STATUS m_status;
    std::atomic<int32_t> m_bService{1};
    std::atomic<uint32_t> m_dwThreadID{0};
    CIVYModuleBase m_base;
};

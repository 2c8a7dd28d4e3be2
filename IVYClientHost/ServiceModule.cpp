/*
 * Runs the program as a system service or in the foreground, and carries out the switches that
 * register, install, configure and remove it. Start reads the AppID key to choose the mode. In
 * service mode the dispatcher calls ServiceMain, which registers ServiceHandler and then calls
 * Run; in foreground mode Start calls Run directly. Run starts the module base and pumps messages
 * until a WM_QUIT posted to m_dwThreadID ends the loop. Outside the constructor, m_status is read
 * and written only under m_statusLock, because the dispatcher callbacks and the main thread share
 * it.
 */
#include "IVYClientHost/ServiceModule.h"

#include "IVYClientHost/BrowserPolicy.h"
#include "IVYClientHost/CommandLine.h"
#include "IVYClientHost/MessageLoop.h"
#include "IVYClientHost/Resources.h"
#include "foundation/DebugLog.h"
#include "foundation/TextHelpers.h"
#include "platform/EventLog.h"
#include "platform/MessageQueue.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Signals.h"
#include "platform/SocketActivation.h"
#include "platform/Thread.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

// The systemd unit template, embedded at build time.
extern const char* const g_serviceUnitTemplate;

namespace {

constexpr size_t kMaxPath = 260;

}  // namespace

// The service name comes from the string table without a language choice, so every registry and
// manager call uses the same name.
CIVYClientHostServiceModule::CIVYClientHostServiceModule() : m_szServiceName(LoadStringResource(IDS_SERVICENAME))
{
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    // Stop is the only control offered; ServiceHandler ignores pause, continue, interrogate and
    // shutdown in any case.
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    SetServiceUnitTemplate(g_serviceUnitTemplate);
    // Before any thread of ours runs: the variables that describe them are removed.
    m_base.m_activatedSockets = TakeActivatedSockets();
}

// A handled switch ends here with its result; the service is not started after it.
int32_t CIVYClientHostServiceModule::WinMain(int showCmd, const std::wstring& commandLine)
{
    int32_t retCode = 0;
    if (!ParseCommandLine(commandLine, &retCode))
        return retCode;
    return Start(showCmd);
}

// The per-user variants set per-user registration and then do the same work as the plain switches.
// RegServer registers without the service flag, which uninstalls any existing service and clears
// LocalService; Service registers, installs and configures the service.
bool CIVYClientHostServiceModule::ParseCommandLine(const std::wstring& commandLine, int32_t* retCode)
{
    *retCode = 0;
    switch (SelectServiceSwitch(commandLine)) {
    case RegistrationSwitch::None:
        return true;
    case RegistrationSwitch::RegServer:
        *retCode = RegisterAppIdAndConfigure(false);
        return false;
    case RegistrationSwitch::UnregServer:
        *retCode = UnregisterAppId();
        return false;
    case RegistrationSwitch::RegServerPerUser:
        SetPerUserRegistration(true);
        *retCode = RegisterAppIdAndConfigure(false);
        return false;
    case RegistrationSwitch::UnregServerPerUser:
        SetPerUserRegistration(true);
        *retCode = UnregisterAppId();
        return false;
    case RegistrationSwitch::Service:
        *retCode = RegisterAppIdAndConfigure(true);
        return false;
    }
    // Reached only for a value outside the switch's cases; the program then runs.
    return true;
}

// A missing AppID key or subkey ends startup, and its registry error is both recorded as the exit
// code and returned.
int32_t CIVYClientHostServiceModule::Start(int showCmd)
{
    bool service = false;
    {
        CRegKey keyAppID;
        LSTATUS result = keyAppID.Open(RegRoot::ClassesRoot, L"AppID", KEY_READ);
        if (result != ERROR_SUCCESS) {
            std::lock_guard<std::mutex> hold(m_statusLock);
            m_status.dwWin32ExitCode = static_cast<uint32_t>(result);
            return result;
        }
        CRegKey key;
        result = key.Open(keyAppID, SERVICE_MODULE_APPID, KEY_READ);
        if (result != ERROR_SUCCESS) {
            std::lock_guard<std::mutex> hold(m_statusLock);
            m_status.dwWin32ExitCode = static_cast<uint32_t>(result);
            return result;
        }
        std::wstring value;
        // Only whether LocalService exists matters; its text is never used.
        service = key.QueryStringValue(L"LocalService", value, kMaxPath) == ERROR_SUCCESS;
    }
    m_bService = service ? 1 : 0;

    if (m_bService) {
        // Blocks until the service stops. A dispatcher error overrides the exit code ServiceMain
        // stored; otherwise that stored code is returned.
        uint32_t error = StartServiceCtrlDispatcher(
            m_szServiceName, [this](uint32_t argc, wchar_t** argv) { ServiceMain(argc, argv); });
        std::lock_guard<std::mutex> hold(m_statusLock);
        if (error != 0)
            m_status.dwWin32ExitCode = error;
        return static_cast<int32_t>(m_status.dwWin32ExitCode);
    }

    // Registered, but not as a service: run in the foreground. Nothing in the design stops
    // this mode, so SIGINT and SIGTERM post WM_QUIT to the loop.
    auto signals = QuitLoopOnStopSignal();
    return Run(showCmd);
}

// The status handle exists only after the control handler is registered, so START_PENDING is
// reported only then. If registration fails, the method returns without reporting any status.
// Run's result becomes the exit code reported with STOPPED.
void CIVYClientHostServiceModule::ServiceMain(uint32_t /*argc*/, wchar_t** /*argv*/)
{
    {
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_status.dwCurrentState = SERVICE_START_PENDING;
    }
    SERVICE_STATUS_HANDLE handle = 0;
    uint32_t error =
        RegisterServiceCtrlHandler(m_szServiceName, [this](uint32_t control) { ServiceHandler(control); }, handle);
    if (error != 0) {
        LogEvent(L"Handler not installed");
        return;
    }
    m_hServiceStatus = handle;
    SetServiceStatus(SERVICE_START_PENDING);
    {
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_status.dwWin32ExitCode = 0;
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
    }
    // COM is initialised for the service thread only, around Run.
    CoInitialize(nullptr);
    int32_t exitCode = Run(0);
    CoUninitialize();
    {
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_status.dwWin32ExitCode = static_cast<uint32_t>(exitCode);
    }
    SetServiceStatus(SERVICE_STOPPED);
    LogEvent(L"Service stopped");
}

void CIVYClientHostServiceModule::ServiceHandler(uint32_t control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        OnStop();
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogEvent(L"Bad service request");
    }
}

// RequestStop tells the module base to wind down, and WM_QUIT ends the message loop. Because Run
// creates the queue first, a quit posted before the loop starts stays queued.
void CIVYClientHostServiceModule::OnStop()
{
    SetServiceStatus(SERVICE_STOP_PENDING);
    m_base.RequestStop();
    PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
}

// Returns Init's nonzero result unchanged. Otherwise it returns PreMessageLoop's result if that is
// negative, and 0 once the loop ends.
int32_t CIVYClientHostServiceModule::Run(int showCmd)
{
    // The loop's queue exists from the start, so a stop request that comes while Init is
    // still running is kept and ends the loop as soon as it runs.
    m_dwThreadID = GetCurrentThreadId();
    EnsureMessageQueue();

    // The browser policies are rewritten from the host configuration on every run, before the
    // module starts.
    WriteBrowserPolicies(LoadHostConfig());
    m_base.InitIVYClient();
    const int32_t init = m_base.Init();
    if (init != 0)
        return init;  // without its ports the service stops, and its manager starts it again
    m_base.StartAuthProcessWatch();
    int32_t hr = PreMessageLoop(showCmd);
    if (hr == 0) {
        // RUNNING is reported only after Init and PreMessageLoop have both succeeded.
        SetServiceStatus(SERVICE_RUNNING);
        RunMessageLoop();
    }
    return hr < 0 ? hr : 0;
}

int32_t CIVYClientHostServiceModule::PreMessageLoop(int /*showCmd*/)
{
    if (m_bService) {
        // Runs on Run's thread, so this records the same id again. Process-wide COM security is
        // set only in service mode.
        m_dwThreadID = GetCurrentThreadId();
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                             EOAC_NONE, nullptr);
    }
    return 0;
}

void CIVYClientHostServiceModule::RunMessageLoop()
{
    PumpMessages();
}

// Copies the record under the lock and reports the copy outside it, so the lock is not held during
// the system call.
void CIVYClientHostServiceModule::SetServiceStatus(uint32_t state)
{
    SERVICE_STATUS status;
    {
        std::lock_guard<std::mutex> hold(m_statusLock);
        m_status.dwCurrentState = state;
        status = m_status;
    }
    ::SetServiceStatus(m_hServiceStatus, status);
}

SERVICE_STATUS CIVYClientHostServiceModule::GetStatus()
{
    std::lock_guard<std::mutex> hold(m_statusLock);
    return m_status;
}

void CIVYClientHostServiceModule::LogEvent(const wchar_t* format, ...)
{
    wchar_t text[256] = {};
    va_list args;
    va_start(args, format);
    // If the text does not fit in 256 characters, formatting fails and the last character is
    // forced to the terminator.
    if (std::vswprintf(text, 256, format, args) < 0)
        text[255] = L'\0';
    va_end(args);
    // In the foreground the text also goes to standard output as UTF-8. The event source is opened
    // on each call, and the report is skipped when it cannot be opened.
    if (!m_bService) {
        std::string line = WideToUtf8(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    CEventSource source(m_szServiceName);
    if (source.IsOpen())
        source.Report(EVENTLOG_INFORMATION_TYPE, text);
}

// Any failure to open the manager or the service counts as not installed.
bool CIVYClientHostServiceModule::IsInstalled()
{
    CScHandle manager;
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, manager) != 0)
        return false;
    CScHandle service;
    return OpenService(manager, m_szServiceName, SERVICE_QUERY_CONFIG, service) == 0;
}

// An installed service counts as success.
bool CIVYClientHostServiceModule::Install()
{
    if (IsInstalled())
        return true;
    std::wstring path = Utf8ToWide(GetExecutablePath().c_str());
    // An empty path, or one of 260 characters or more, is refused without a message.
    if (path.empty() || path.size() >= kMaxPath)
        return false;
    CScHandle manager;
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, manager) != 0) {
        MessageBoxW(L"Could not open Service Manager", m_szServiceName);
        return false;
    }
    ServiceRecord config;
    config.name = m_szServiceName;
    config.displayName = m_szServiceName;
    config.serviceType = SERVICE_WIN32_OWN_PROCESS;
    // The service is created as demand-start with its path in quotes; ConfigIVYClientHost later
    // switches it to auto-start.
    config.startType = SERVICE_DEMAND_START;
    config.errorControl = SERVICE_ERROR_NORMAL;
    config.binaryPathName = L"\"" + path + L"\"";
    config.dependencies = {L"RPCSS"};
    CScHandle service;
    if (CreateService(manager, config, SERVICE_ALL_ACCESS, service) != 0) {
        MessageBoxW(L"Could not start service", m_szServiceName);
        return false;
    }
    return true;
}

// A service that is not installed counts as removed.
bool CIVYClientHostServiceModule::Uninstall()
{
    if (!IsInstalled())
        return true;
    CScHandle manager;
    if (OpenSCManager(SC_MANAGER_ALL_ACCESS, manager) != 0) {
        MessageBoxW(L"Could not open Service Manager", m_szServiceName);
        return false;
    }
    CScHandle service;
    if (OpenService(manager, m_szServiceName, SERVICE_STOP | SERVICE_DELETE, service) != 0) {
        MessageBoxW(L"Could not open service", m_szServiceName);
        return false;
    }
    SERVICE_STATUS status;
    // A failed stop is shown but deletion still goes ahead. Not-active, or a stop already pending,
    // is not reported.
    uint32_t error = ControlService(service, SERVICE_CONTROL_STOP, status);
    if (error != 0 && error != ERROR_SERVICE_NOT_ACTIVE &&
        !(error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING)) {
        MessageBoxW(L"Could not stop service", m_szServiceName);
    }
    if (DeleteService(service) != 0) {
        MessageBoxW(L"Could not delete service", m_szServiceName);
        return false;
    }
    return true;
}

// Always uninstalls first, so registering again replaces any existing service.
HRESULT CIVYClientHostServiceModule::RegisterAppId(bool bService)
{
    if (!Uninstall())
        return E_FAIL;
    HRESULT hr = UpdateRegistryFromResource(true, SERVICE_MODULE_APPID);
    if (FAILED(hr))
        return hr;
    CRegKey keyAppID;
    LSTATUS result = keyAppID.Open(RegRoot::ClassesRoot, L"AppID", KEY_WRITE);
    if (result != ERROR_SUCCESS)
        return HResultFromWin32(result);
    CRegKey key;
    result = key.Create(keyAppID, SERVICE_MODULE_APPID, KEY_READ | KEY_WRITE);
    if (result != ERROR_SUCCESS)
        return HResultFromWin32(result);
    // LocalService is cleared and written back only for service registration; that value is what
    // makes Start choose service mode.
    key.DeleteValue(L"LocalService");
    if (bService) {
        result = key.SetStringValue(L"LocalService", m_szServiceName);
        if (result != ERROR_SUCCESS)
            return HResultFromWin32(result);
        if (!Install()) {
            // Nothing stays registered for a service that does not exist.
            key.DeleteValue(L"LocalService");
            return E_FAIL;
        }
    }
    return S_OK;
}

// Removes the service and the LocalService value, then runs the registry script in removal mode.
HRESULT CIVYClientHostServiceModule::UnregisterAppId()
{
    if (!Uninstall())
        return E_FAIL;
    CRegKey keyAppID;
    LSTATUS result = keyAppID.Open(RegRoot::ClassesRoot, L"AppID", KEY_WRITE);
    if (result != ERROR_SUCCESS)
        return HResultFromWin32(result);
    CRegKey key;
    result = key.Open(keyAppID, SERVICE_MODULE_APPID, KEY_WRITE);
    if (result != ERROR_SUCCESS)
        return HResultFromWin32(result);
    key.DeleteValue(L"LocalService");
    return UpdateRegistryFromResource(false, SERVICE_MODULE_APPID);
}

// Configuration runs only for service registration and only when the service now exists; its
// result becomes the exit code.
int32_t CIVYClientHostServiceModule::RegisterAppIdAndConfigure(bool bService)
{
    HRESULT hr = RegisterAppId(bService);
    if (FAILED(hr))
        return hr;
    if (bService && IsInstalled()) {
        WriteBrowserPolicies(LoadHostConfig());
        return static_cast<int32_t>(ConfigIVYClientHost());
    }
    return 0;
}

// Returns an error only when the manager or the service cannot be opened. After that it returns 0
// whatever the configuration, description and failure-action calls give.
uint32_t CIVYClientHostServiceModule::ConfigIVYClientHost()
{
    CScHandle manager;
    uint32_t result = OpenSCManager(SC_MANAGER_ALL_ACCESS, manager);
    if (result != 0) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYClientHostServiceModule::ConfigIVYClientHost", 194},
                 L"打开服务管理器失败，返回值0x%08X。", result);
        return result;
    }
    CScHandle service;
    result = OpenService(manager, m_szServiceName, 0xF003F, service);
    if (result != 0) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYClientHostServiceModule::ConfigIVYClientHost", 223},
                 L"注册服务失败，返回值0x%08X。", result);
        return result;
    }
    const std::vector<std::wstring> noDependencies;
    ChangeServiceConfig(service, SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, nullptr,
                        nullptr, &noDependencies, nullptr, &m_szServiceName);
    // The description is cut to at most 1023 characters.
    ChangeServiceDescription(service, LoadStringResource(IDS_DESCRIPTION).substr(0, 1023));
    ConfigIVYClientHost2(service);
    return 0;
}

// Three restart actions, each after 60000 ms, with the failure count reset after 86400 seconds. A
// failure to apply them is logged and returned.
uint32_t CIVYClientHostServiceModule::ConfigIVYClientHost2(const CScHandle& service)
{
    SERVICE_FAILURE_ACTIONS actions;
    actions.dwResetPeriod = 86400;
    actions.actions = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    uint32_t result = ChangeServiceFailureActions(service, actions);
    if (result != 0) {
        WriteLog(LogSite{LOG_ERROR, L"IVYClientHost", L"CIVYClientHostServiceModule::ConfigIVYClientHost2", 176},
                 L"修改服务配置（失败行为）失败，返回值0x%08X。", result);
        return result;
    }
    WriteLog(LogSite{LOG_INFO, L"IVYClientHost", L"CIVYClientHostServiceModule::ConfigIVYClientHost2", 180},
             L"修改服务配置（失败行为）成功。");
    return 0;
}

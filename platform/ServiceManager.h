#pragma once
// The service control manager: a file-backed record per service under
// <root>/var/lib/IVYClientHost/services/ (configuration, current state, process id), a
// systemd unit rendered from it at <root>/etc/systemd/system/<name>.service on every
// configuration change, and the dispatcher that runs a service in this process.
//
// Results are Windows error codes, 0 for success. No call throws.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;

inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;

inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
// The first user-defined control code; SIGUSR1 delivers it to a running service.
inline constexpr uint32_t SERVICE_CONTROL_USER = 128;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;

inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;  // DELETE
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr uint32_t SC_ACTION_NONE = 0;
inline constexpr uint32_t SC_ACTION_RESTART = 1;
inline constexpr uint32_t SC_ACTION_REBOOT = 2;
inline constexpr uint32_t SC_ACTION_RUN_COMMAND = 3;

inline constexpr uint32_t SCM_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t SCM_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t SCM_ERROR_INVALID_NAME = 123;
inline constexpr uint32_t SCM_ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

struct SERVICE_STATUS {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

struct SC_ACTION {
    uint32_t Type = SC_ACTION_NONE;
    uint32_t Delay = 0;  // milliseconds
};

struct SERVICE_FAILURE_ACTIONS {
    uint32_t dwResetPeriod = 0;  // seconds
    std::wstring rebootMsg;
    std::wstring command;
    std::vector<SC_ACTION> actions;
};

// Everything the manager keeps about one service.
struct ServiceRecord {
    std::wstring name;
    std::wstring displayName;
    std::wstring description;
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t startType = SERVICE_DEMAND_START;
    uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::wstring binaryPathName;  // a command line: the program, quoted, then arguments
    std::wstring loadOrderGroup;
    std::vector<std::wstring> dependencies;
    std::wstring serviceStartName;  // the account; empty: the system account
    SERVICE_FAILURE_ACTIONS failureActions;
    SERVICE_STATUS status;  // status.dwCurrentState is SERVICE_STOPPED when no process runs it
    uint32_t processId = 0;
};

// An open manager or service (the handle holds no system resource).
struct CScHandle {
    bool IsOpen() const { return open; }
    void Close() { *this = CScHandle(); }

    bool open = false;
    bool isManager = false;
    std::wstring name;  // the service's name as recorded
    uint32_t access = 0;
};

// Opens the manager. SCM_ERROR_ACCESS_DENIED when its store cannot be written.
uint32_t OpenSCManager(uint32_t access, CScHandle& manager);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no record of that name (names are matched
// without regard to case).
uint32_t OpenService(const CScHandle& manager, const std::wstring& name, uint32_t access, CScHandle& service);
// Creates the record (stopped) from `config` (name, display name, type, start type, error
// control, binary path, group, dependencies, account). ERROR_SERVICE_EXISTS when it exists.
uint32_t CreateService(const CScHandle& manager, const ServiceRecord& config, uint32_t access, CScHandle& service);
// SERVICE_NO_CHANGE and null leave a setting as it is; an empty dependency list removes all.
uint32_t ChangeServiceConfig(const CScHandle& service, uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                             const std::wstring* binaryPathName, const std::wstring* loadOrderGroup,
                             const std::vector<std::wstring>* dependencies, const std::wstring* serviceStartName,
                             const std::wstring* displayName);
uint32_t ChangeServiceDescription(const CScHandle& service, const std::wstring& description);
uint32_t ChangeServiceFailureActions(const CScHandle& service, const SERVICE_FAILURE_ACTIONS& actions);
uint32_t QueryServiceRecord(const CScHandle& service, ServiceRecord& record);
// STOP signals the process that runs the service (SIGTERM), after checking that the
// recorded process still runs the service's program, and waits up to 10 s for it to report
// STOP_PENDING or to end. SERVICE_CONTROL_USER sends SIGUSR1; INTERROGATE only reads.
// ERROR_SERVICE_NOT_ACTIVE when no process runs it; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while
// it is stopping. `status` receives the state after the call.
uint32_t ControlService(const CScHandle& service, uint32_t control, SERVICE_STATUS& status);
// Removes the record and the rendered unit. A process still running the service goes on;
// its later status reports no longer touch any record.
uint32_t DeleteService(const CScHandle& service);

// Where the record and the unit of a service lie.
std::string ServiceRecordPath(const std::wstring& name);
std::string ServiceUnitPath(const std::wstring& name);
// Reads a record by name, without a handle (diagnostics and tests).
uint32_t ReadServiceRecord(const std::wstring& name, ServiceRecord& record);
// The text of the systemd unit for a record, rendered from `unitTemplate` (@IVY_UNIT_*@
// placeholders).
std::string RenderServiceUnit(const ServiceRecord& record, const std::string& unitTemplate);
// The template every configuration change renders; without one no unit is written.
void SetServiceUnitTemplate(const std::string& unitTemplate);

// Dispatcher. The service's main function runs on a service thread; the calling thread
// turns SIGTERM/SIGINT into SERVICE_CONTROL_STOP and SIGUSR1 into SERVICE_CONTROL_USER for
// the registered handler. Returns when the main function has returned:
// 0, or ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the service has no record,
// ERROR_SERVICE_ALREADY_RUNNING when another live process runs it.
using ServiceMainFunction = std::function<void(uint32_t argc, wchar_t** argv)>;
using ServiceHandlerFunction = std::function<void(uint32_t control)>;
uint32_t StartServiceCtrlDispatcher(const std::wstring& serviceName, const ServiceMainFunction& serviceMain);

// A registered handler's handle for status reports; 0 is none.
using SERVICE_STATUS_HANDLE = uint64_t;
// Only for the service this process's dispatcher runs: ERROR_SERVICE_NOT_IN_EXE otherwise.
uint32_t RegisterServiceCtrlHandler(const std::wstring& serviceName, const ServiceHandlerFunction& handler,
                                    SERVICE_STATUS_HANDLE& handle);
// Writes the status into the record (while this process runs the service) and, under
// systemd (NOTIFY_SOCKET), sends READY=1 for RUNNING and STOPPING=1 for STOP_PENDING, each
// with STATUS=<state>. SCM_ERROR_INVALID_HANDLE for a handle that is not the registered one.
uint32_t SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);
// "STOPPED", "START_PENDING", ... for a state number.
const char* ServiceStateName(uint32_t state);

/*
 * Keeps a store of service records, one text file per service in a state folder, and runs a
 * service control manager over it. Records are written as escaped Key=value lines and replaced
 * whole on each change. Changes load, modify and store a record while holding StoreLock, a lock
 * file in the same folder, so processes do not overwrite each other's updates. Creating or
 * changing a service also renders a systemd unit from the template given to
 * SetServiceUnitTemplate, when one is set. Callers open a manager handle, then service handles,
 * then query, control, change or delete. A service process calls StartServiceCtrlDispatcher, which
 * runs its main on a thread and passes stop and user signals to the handler it registers;
 * SetServiceStatus writes the process's status into the record and the notify socket.
 */
#include "platform/ServiceManager.h"

#include "platform/LockFile_linux.h"
#include "platform/ScopedFd.h"
#include "platform/Utf.h"
#include "platform/WholeFile.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Guards g_unitTemplate, which is set from any thread and read on each unit render.
std::mutex g_templateLock;
// The unit template; while it is empty, no unit files are written.
std::string g_unitTemplate;

std::string ServicesFolder()
{
    return StatePath("var/lib/IVYClientHost/services");
}

// Lowercases one wide character at a time with towlower, which follows the current C locale;
// record paths use it so names match regardless of case.
std::wstring Lower(const std::wstring& text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// Accepts only a name that can serve as a single file name in the store. A leading dot is refused,
// which also keeps out "." and ".." and keeps a service from sharing a name with the ".lock" file.
bool ValidName(const std::wstring& name)
{
    // Example: "" and ".svc" fail here, as does any name longer than 256 characters.
    if (name.empty() || name.size() > 256 || name[0] == L'.')
        return false;
    for (wchar_t c : name) {
        // A slash or backslash would leave the services folder, and a control character (below
        // 0x20) would break the one-line-per-field record format.
        if (c == L'/' || c == L'\\' || c < 0x20)
            return false;
    }
    return true;
}

// Holds the store's lock file for one read-modify-write. The file is its owner's alone, so no
// other account can hold it to stall service control; past the limit the change goes ahead
// unlocked rather than hang a stop.
constexpr uint32_t kStoreLockLimitMs = 5000;

// Creates the services folder if needed. Gives an empty path when it cannot be created, and
// HeldLockFile deals with that path.
std::string StoreLockPath()
{
    std::string folder = ServicesFolder();
    return CreateDirectories(folder, 0755) ? folder + "/.lock" : std::string();
}

// Held from construction to the end of its scope. Callers declare it before loading a record, so
// the load, the change and the store happen under one lock.
class StoreLock : public HeldLockFile {
public:
    StoreLock() : HeldLockFile(StoreLockPath(), kStoreLockLimitMs) {}
};

// Converts to UTF-8 and escapes backslash, LF and CR so each field stays on its own line. Example:
// a value of a, LF, b is stored as the four characters a, backslash, n, b.
std::string Escape(const std::wstring& text)
{
    std::string utf8 = WideToUtf8(text);
    std::string out;
    for (char c : utf8) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Reverses Escape: a backslash followed by n gives LF, by r gives CR, and by any other character
// gives that character. A backslash at the very end is kept as it is.
std::wstring Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return Utf8ToWide(out.c_str());
}

// Reads a decimal value with strtoul; text that does not start with digits reads as 0.
uint32_t ToNumber(const std::string& text)
{
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// One Key=value line per field. Dependency and FailureAction repeat once per element, in order,
// and a failure action is written as Type:Delay. The status fields are stored too, so other
// processes can see what the service reported.
std::string SerializeRecord(const ServiceRecord& r)
{
    std::ostringstream out;
    out << "Name=" << Escape(r.name) << "\n";
    out << "DisplayName=" << Escape(r.displayName) << "\n";
    out << "Description=" << Escape(r.description) << "\n";
    out << "ServiceType=" << r.serviceType << "\n";
    out << "StartType=" << r.startType << "\n";
    out << "ErrorControl=" << r.errorControl << "\n";
    out << "BinaryPathName=" << Escape(r.binaryPathName) << "\n";
    out << "LoadOrderGroup=" << Escape(r.loadOrderGroup) << "\n";
    for (const std::wstring& dependency : r.dependencies)
        out << "Dependency=" << Escape(dependency) << "\n";
    out << "ServiceStartName=" << Escape(r.serviceStartName) << "\n";
    out << "FailureResetPeriod=" << r.failureActions.dwResetPeriod << "\n";
    out << "FailureRebootMsg=" << Escape(r.failureActions.rebootMsg) << "\n";
    out << "FailureCommand=" << Escape(r.failureActions.command) << "\n";
    for (const SC_ACTION& action : r.failureActions.actions)
        out << "FailureAction=" << action.Type << ":" << action.Delay << "\n";
    out << "CurrentState=" << r.status.dwCurrentState << "\n";
    out << "ControlsAccepted=" << r.status.dwControlsAccepted << "\n";
    out << "Win32ExitCode=" << r.status.dwWin32ExitCode << "\n";
    out << "ServiceSpecificExitCode=" << r.status.dwServiceSpecificExitCode << "\n";
    out << "CheckPoint=" << r.status.dwCheckPoint << "\n";
    out << "WaitHint=" << r.status.dwWaitHint << "\n";
    out << "ProcessId=" << r.processId << "\n";
    return out.str();
}

// The key runs up to the first '=', so values may contain '='. Lines with no '=' and unknown keys
// are skipped, and fields that are missing keep ServiceRecord's defaults. For a repeated scalar
// key the last value wins, while repeated list keys are appended.
ServiceRecord ParseRecord(const std::string& text)
{
    ServiceRecord r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "Name")
            r.name = Unescape(value);
        else if (key == "DisplayName")
            r.displayName = Unescape(value);
        else if (key == "Description")
            r.description = Unescape(value);
        else if (key == "ServiceType")
            r.serviceType = ToNumber(value);
        else if (key == "StartType")
            r.startType = ToNumber(value);
        else if (key == "ErrorControl")
            r.errorControl = ToNumber(value);
        else if (key == "BinaryPathName")
            r.binaryPathName = Unescape(value);
        else if (key == "LoadOrderGroup")
            r.loadOrderGroup = Unescape(value);
        else if (key == "Dependency")
            r.dependencies.push_back(Unescape(value));
        else if (key == "ServiceStartName")
            r.serviceStartName = Unescape(value);
        else if (key == "FailureResetPeriod")
            r.failureActions.dwResetPeriod = ToNumber(value);
        else if (key == "FailureRebootMsg")
            r.failureActions.rebootMsg = Unescape(value);
        else if (key == "FailureCommand")
            r.failureActions.command = Unescape(value);
        else if (key == "FailureAction") {
            // Example: "1:60000" gives Type 1 and Delay 60000. With no colon, substr(0, npos)
            // takes the whole value as the type and the delay is 0.
            auto colon = value.find(':');
            SC_ACTION action;
            action.Type = ToNumber(value.substr(0, colon));
            action.Delay = colon == std::string::npos ? 0 : ToNumber(value.substr(colon + 1));
            r.failureActions.actions.push_back(action);
        } else if (key == "CurrentState")
            r.status.dwCurrentState = ToNumber(value);
        else if (key == "ControlsAccepted")
            r.status.dwControlsAccepted = ToNumber(value);
        else if (key == "Win32ExitCode")
            r.status.dwWin32ExitCode = ToNumber(value);
        else if (key == "ServiceSpecificExitCode")
            r.status.dwServiceSpecificExitCode = ToNumber(value);
        else if (key == "CheckPoint")
            r.status.dwCheckPoint = ToNumber(value);
        else if (key == "WaitHint")
            r.status.dwWaitHint = ToNumber(value);
        else if (key == "ProcessId")
            r.processId = ToNumber(value);
    }
    // The service type inside status is not stored separately, so it is rebuilt from serviceType.
    r.status.dwServiceType = r.serviceType;
    return r;
}

// Writes next to the target and renames over it.
uint32_t WriteFileAtomic(const std::string& path, const std::string& text)
{
    // The temporary name is built from the target path, so the temporary file sits in the same
    // folder as the file it replaces.
    int error = ReplaceWholeFile(path, path + ".tmp-XXXXXX", text.data(), text.size(), 0644);
    if (error == 0)
        return 0;
    // Permission and read-only file system errors are reported as access denied; every other
    // failure is reported as a write fault.
    return error == EACCES || error == EPERM || error == EROFS ? SCM_ERROR_ACCESS_DENIED : SCM_ERROR_WRITE_FAULT;
}

// A record file that cannot be read counts as a service that does not exist. The file is found by
// the lowercased name.
uint32_t LoadRecord(const std::wstring& name, ServiceRecord& record)
{
    std::optional<std::string> text = ReadWholeFile(ServiceRecordPath(name));
    if (!text)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    record = ParseRecord(*text);
    return 0;
}

// Copies the template under the mutex so that rendering and writing run without holding it. With
// no template it succeeds and writes nothing.
uint32_t RenderUnitFile(const ServiceRecord& record)
{
    std::string unitTemplate;
    {
        std::lock_guard<std::mutex> hold(g_templateLock);
        unitTemplate = g_unitTemplate;
    }
    if (unitTemplate.empty())
        return 0;
    std::string path = ServiceUnitPath(record.name);
    // Creates the folder of the unit path, which is everything before its last '/'.
    if (!CreateDirectories(path.substr(0, path.rfind('/')), 0755))
        return SCM_ERROR_ACCESS_DENIED;
    return WriteFileAtomic(path, RenderServiceUnit(record, unitTemplate));
}

// Writes the record first; if that fails, the unit is left untouched. Status-only updates pass
// renderUnit false, so the unit is not rewritten on every status change.
uint32_t StoreRecord(const ServiceRecord& record, bool renderUnit)
{
    if (uint32_t error = WriteFileAtomic(ServiceRecordPath(record.name), SerializeRecord(record)))
        return error;
    return renderUnit ? RenderUnitFile(record) : 0;
}

// The program a command line names: the quoted first part, else up to the first blank.
std::wstring ProgramOfCommandLine(const std::wstring& commandLine, std::wstring* rest = nullptr)
{
    // Example: the line "/opt/a b/svc" -x y (with quotes around the path) gives "/opt/a b/svc" and
    // rest "-x y". The line /usr/bin/svc --flag gives "/usr/bin/svc" and rest "--flag". An
    // unclosed quote makes everything after it the program, with an empty rest.
    std::wstring program;
    size_t end = 0;
    if (!commandLine.empty() && commandLine[0] == L'"') {
        size_t close = commandLine.find(L'"', 1);
        program = commandLine.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        // For a quoted program, end lies just past the closing quote, so that quote is not part of
        // rest.
        end = close == std::wstring::npos ? commandLine.size() : close + 1;
    } else {
        end = commandLine.find(L' ');
        if (end == std::wstring::npos)
            end = commandLine.size();
        program = commandLine.substr(0, end);
    }
    if (rest) {
        // Skips the blanks between program and arguments. When end equals the size, this returns
        // npos and rest is empty.
        size_t start = commandLine.find_first_not_of(L' ', end);
        *rest = start == std::wstring::npos ? std::wstring() : commandLine.substr(start);
    }
    return program;
}

// True while `pid` lives and runs the program `programPath`.
bool ProcessRunsProgram(uint32_t pid, const std::wstring& programPath)
{
    // Checks the program as well as the pid, so a recorded pid that the system reused for another
    // program does not count as the service. The paths are compared exactly, as UTF-8.
    return IsProcessAliveById(pid) && GetProcessImagePath(pid) == WideToUtf8(programPath);
}

bool IsLive(const ServiceRecord& record)
{
    return ProcessRunsProgram(record.processId, ProgramOfCommandLine(record.binaryPathName));
}

// Doubles '%' so systemd does not read it as a specifier, and turns CR and LF into spaces so a
// value cannot start a new unit line.
std::string UnitEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// Wraps the text in double quotes, puts a backslash before backslashes and quotes, and doubles '%'
// and '$' so systemd expands neither specifiers nor variables. Example: /a"b%c becomes "/a\"b%%c"
// (quotes included).
std::string UnitQuote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out + "\"";
}

void Replace(std::string& text, const std::string& placeholder, const std::string& value)
{
    // Starts the next search after the inserted value, so a value that contains the placeholder is
    // not replaced again and the loop always ends.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// The dispatcher of this process: which service it runs, its handler and status handle.
struct DispatcherState {
    // Guards every field below; the dispatcher thread, the service thread and the handler all use
    // them.
    std::mutex lock;
    // True while StartServiceCtrlDispatcher is running, which limits a process to one dispatcher
    // at a time.
    bool running = false;
    std::wstring serviceName;
    ServiceHandlerFunction handler;
    // The handle SetServiceStatus accepts; 0 means no handler has been registered.
    SERVICE_STATUS_HANDLE statusHandle = 0;
    // Increases with each registration, so a handle from an earlier registration stops matching.
    SERVICE_STATUS_HANDLE nextHandle = 1;
};

DispatcherState& Dispatcher()
{
    // Allocated and never deleted, so it stays valid while static objects are being destroyed.
    static auto* state = new DispatcherState;
    return *state;
}

// Sends one datagram over the systemd notify protocol. It does nothing outside a unit that sets
// NOTIFY_SOCKET, and send errors are ignored.
void NotifySystemd(const std::string& message)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    // Keeps a path that does not fit in sun_path from being cut short.
    if (length >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, socketPath, length);
    // A leading '@' names an abstract socket, which the kernel expects to begin with a NUL byte.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return;
    // The length counts only the path bytes, so an abstract name is not padded with trailing NULs,
    // which would change the name.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t ignored =
        sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
    (void)ignored;
}

}  // namespace

// These names appear in the STATUS= line that SetServiceStatus sends; any other value gives
// "UNKNOWN".
const char* ServiceStateName(uint32_t state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return "STOPPED";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
        return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
        return "PAUSE_PENDING";
    case SERVICE_PAUSED:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

std::string ServiceRecordPath(const std::wstring& name)
{
    // Lowercased, so "Foo" and "foo" share one record file.
    return ServicesFolder() + "/" + WideToUtf8(Lower(name));
}

std::string ServiceUnitPath(const std::wstring& name)
{
    // Keeps the name's case, unlike the record path; callers pass the name stored in the record.
    return StatePath("etc/systemd/system/" + WideToUtf8(name) + ".service");
}

uint32_t ReadServiceRecord(const std::wstring& name, ServiceRecord& record)
{
    // The name is checked before it becomes part of a path.
    if (!ValidName(name))
        return SCM_ERROR_INVALID_NAME;
    StoreLock hold;
    return LoadRecord(name, record);
}

// Passing an empty string turns off unit rendering.
void SetServiceUnitTemplate(const std::string& unitTemplate)
{
    std::lock_guard<std::mutex> hold(g_templateLock);
    g_unitTemplate = unitTemplate;
}

std::string RenderServiceUnit(const ServiceRecord& record, const std::string& unitTemplate)
{
    std::string text = unitTemplate;
    // Falls back to the display name when there is no description.
    std::wstring description = record.description.empty() ? record.displayName : record.description;
    std::string dependencies;
    for (const std::wstring& dependency : record.dependencies) {
        // Each dependency becomes both Wants= and After= on "<name>.service", so systemd starts it
        // and orders this unit after it.
        std::string unit = UnitEscape(WideToUtf8(dependency)) + ".service";
        dependencies += "Wants=" + unit + "\nAfter=" + unit + "\n";
    }
    std::wstring arguments;
    std::wstring program = ProgramOfCommandLine(record.binaryPathName, &arguments);
    // Only the program is quoted. The arguments are only %-escaped, so systemd splits them itself.
    std::string execStart = UnitQuote(WideToUtf8(program));
    if (!arguments.empty())
        execStart += " " + UnitEscape(WideToUtf8(arguments));
    size_t restarts = 0;
    uint32_t restartDelay = 0;
    // Counts the restart actions; only the first one's delay is used.
    for (const SC_ACTION& action : record.failureActions.actions) {
        if (action.Type == SC_ACTION_RESTART) {
            if (restarts == 0)
                restartDelay = action.Delay;
            ++restarts;
        }
    }
    bool autoStart = record.startType == SERVICE_AUTO_START || record.startType == SERVICE_BOOT_START ||
                     record.startType == SERVICE_SYSTEM_START;
    Replace(text, "@IVY_UNIT_DESCRIPTION@", UnitEscape(WideToUtf8(description)));
    Replace(text, "@IVY_UNIT_DEPENDENCIES@", dependencies);
    Replace(text, "@IVY_UNIT_EXEC_START@", execStart);
    Replace(text, "@IVY_UNIT_RESTART@", restarts ? "on-failure" : "no");
    // The delay is in milliseconds and is rounded up to whole seconds: 1500 becomes
    // (1500+999)/1000 = 2, and 0 stays 0.
    Replace(text, "@IVY_UNIT_RESTART_SEC@", std::to_string((restartDelay + 999) / 1000));
    // With restart actions, the burst is their count and the interval is the failure reset period.
    // With none, the values are 5 and 10.
    Replace(text, "@IVY_UNIT_START_LIMIT_BURST@", std::to_string(restarts ? restarts : 5));
    Replace(text, "@IVY_UNIT_START_LIMIT_INTERVAL@",
            std::to_string(restarts ? record.failureActions.dwResetPeriod : 10));
    // Only automatic, boot and system start types install the unit into multi-user.target.
    Replace(text, "@IVY_UNIT_WANTED_BY@", autoStart ? "WantedBy=multi-user.target" : "");
    return text;
}

uint32_t OpenSCManager(uint32_t access, CScHandle& manager)
{
    // Closes the output handle first, so it is left closed on any failure.
    manager.Close();
    std::string folder = ServicesFolder();
    // The manager opens only if this process can create and write the services folder.
    if (!CreateDirectories(folder, 0755) || ::access(folder.c_str(), W_OK) != 0)
        return SCM_ERROR_ACCESS_DENIED;
    manager.open = true;
    manager.isManager = true;
    manager.access = access;
    return 0;
}

uint32_t OpenService(const CScHandle& manager, const std::wstring& name, uint32_t access, CScHandle& service)
{
    service.Close();
    if (!manager.IsOpen() || !manager.isManager)
        return SCM_ERROR_INVALID_HANDLE;
    if (!ValidName(name))
        return SCM_ERROR_INVALID_NAME;
    StoreLock hold;
    ServiceRecord record;
    // Checks under the lock that the record exists. The handle keeps only the name and access;
    // each later call reloads the record.
    if (uint32_t error = LoadRecord(name, record))
        return error;
    service.open = true;
    // Prefers the stored name, with its original case, so the handle finds the same unit path that
    // CreateService wrote.
    service.name = record.name.empty() ? name : record.name;
    service.access = access;
    return 0;
}

uint32_t CreateService(const CScHandle& manager, const ServiceRecord& config, uint32_t access, CScHandle& service)
{
    service.Close();
    if (!manager.IsOpen() || !manager.isManager)
        return SCM_ERROR_INVALID_HANDLE;
    // An empty binary path is also reported as an invalid name.
    if (!ValidName(config.name) || config.binaryPathName.empty())
        return SCM_ERROR_INVALID_NAME;
    StoreLock hold;
    ServiceRecord existing;
    // Because record paths are lowercased, a name that differs from an existing one only in case
    // is a duplicate.
    if (LoadRecord(config.name, existing) == 0)
        return ERROR_SERVICE_EXISTS;
    ServiceRecord record = config;
    // Drops any status the caller passed in: a new service starts stopped, with no process.
    record.status = SERVICE_STATUS{};
    record.status.dwServiceType = record.serviceType;
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.processId = 0;
    if (record.displayName.empty())
        record.displayName = record.name;
    if (uint32_t error = StoreRecord(record, true))
        return error;
    service.open = true;
    service.name = record.name;
    service.access = access;
    return 0;
}

namespace {

// Loads the record behind a service handle, checking the handle and its access.
uint32_t RecordOf(const CScHandle& service, uint32_t neededAccess, ServiceRecord& record)
{
    if (!service.IsOpen() || service.isManager)
        return SCM_ERROR_INVALID_HANDLE;
    if ((service.access & neededAccess) != neededAccess)
        return SCM_ERROR_ACCESS_DENIED;
    return LoadRecord(service.name, record);
}

}  // namespace

uint32_t ChangeServiceConfig(const CScHandle& service, uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                             const std::wstring* binaryPathName, const std::wstring* loadOrderGroup,
                             const std::vector<std::wstring>* dependencies, const std::wstring* serviceStartName,
                             const std::wstring* displayName)
{
    // The lock is taken before the load so that two changes cannot both start from the same old
    // record.
    StoreLock hold;
    ServiceRecord record;
    if (uint32_t error = RecordOf(service, SERVICE_CHANGE_CONFIG, record))
        return error;
    // SERVICE_NO_CHANGE keeps a numeric field, and a null pointer keeps a text field. A new
    // service type is also copied into the status.
    if (serviceType != SERVICE_NO_CHANGE)
        record.serviceType = record.status.dwServiceType = serviceType;
    if (startType != SERVICE_NO_CHANGE)
        record.startType = startType;
    if (errorControl != SERVICE_NO_CHANGE)
        record.errorControl = errorControl;
    if (binaryPathName)
        record.binaryPathName = *binaryPathName;
    if (loadOrderGroup)
        record.loadOrderGroup = *loadOrderGroup;
    if (dependencies)
        record.dependencies = *dependencies;
    if (serviceStartName)
        record.serviceStartName = *serviceStartName;
    if (displayName)
        record.displayName = *displayName;
    return StoreRecord(record, true);
}

uint32_t ChangeServiceDescription(const CScHandle& service, const std::wstring& description)
{
    StoreLock hold;
    ServiceRecord record;
    if (uint32_t error = RecordOf(service, SERVICE_CHANGE_CONFIG, record))
        return error;
    record.description = description;
    // Renders the unit again because the description is used in it.
    return StoreRecord(record, true);
}

uint32_t ChangeServiceFailureActions(const CScHandle& service, const SERVICE_FAILURE_ACTIONS& actions)
{
    StoreLock hold;
    ServiceRecord record;
    if (uint32_t error = RecordOf(service, SERVICE_CHANGE_CONFIG, record))
        return error;
    record.failureActions = actions;
    // Renders the unit again because failure actions set its restart settings.
    return StoreRecord(record, true);
}

uint32_t QueryServiceRecord(const CScHandle& service, ServiceRecord& record)
{
    StoreLock hold;
    if (uint32_t error = RecordOf(service, SERVICE_QUERY_CONFIG, record))
        return error;
    // A record that says the service is not stopped, but whose process no longer runs the program,
    // is reported as stopped. The stored record is not changed.
    if (record.status.dwCurrentState != SERVICE_STOPPED && !IsLive(record)) {
        record.status.dwCurrentState = SERVICE_STOPPED;
        record.processId = 0;
    }
    return 0;
}

uint32_t ControlService(const CScHandle& service, uint32_t control, SERVICE_STATUS& status)
{
    ServiceRecord record;
    // Stop needs SERVICE_STOP, interrogate needs SERVICE_QUERY_STATUS, and any other control needs
    // SERVICE_USER_DEFINED_CONTROL.
    uint32_t needed = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                      : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_QUERY_STATUS
                                                               : SERVICE_USER_DEFINED_CONTROL;
    {
        // The lock is released before any signal is sent, because the service's SetServiceStatus
        // takes the same lock to record the change being waited for.
        StoreLock hold;
        if (uint32_t error = RecordOf(service, needed, record))
            return error;
    }
    bool live = record.status.dwCurrentState != SERVICE_STOPPED && IsLive(record);
    if (!live) {
        status = record.status;
        status.dwCurrentState = SERVICE_STOPPED;
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    status = record.status;
    if (control == SERVICE_CONTROL_INTERROGATE)
        return 0;
    if (control == SERVICE_CONTROL_STOP) {
        // A stop already in progress is not requested again.
        if (record.status.dwCurrentState == SERVICE_STOP_PENDING)
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (kill(static_cast<pid_t>(record.processId), SIGTERM) != 0)
            return ERROR_SERVICE_NOT_ACTIVE;
        // Polls every 20 ms for up to 10 seconds, reloading the record under the lock each time. A
        // deleted record ends the loop and is reported as a timeout.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            ServiceRecord now;
            {
                StoreLock hold;
                if (LoadRecord(service.name, now) != 0)
                    break;
            }
            // The process is gone or the record names another process: the stop is done.
            if (!IsLive(now) || now.processId != record.processId) {
                status.dwCurrentState = SERVICE_STOPPED;
                return 0;
            }
            // The service has acknowledged the stop by reporting STOP_PENDING or STOPPED. Its
            // status is returned without waiting for the process to exit.
            if (now.status.dwCurrentState == SERVICE_STOP_PENDING || now.status.dwCurrentState == SERVICE_STOPPED) {
                status = now.status;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // Codes from SERVICE_CONTROL_USER to 255 all send SIGUSR1. The signal does not carry the code,
    // so the handler receives SERVICE_CONTROL_USER.
    if (control >= SERVICE_CONTROL_USER && control <= 255) {
        if (kill(static_cast<pid_t>(record.processId), SIGUSR1) != 0)
            return ERROR_SERVICE_NOT_ACTIVE;
        return 0;
    }
    return ERROR_INVALID_SERVICE_CONTROL;
}

uint32_t DeleteService(const CScHandle& service)
{
    StoreLock hold;
    ServiceRecord record;
    // Requires SERVICE_DELETE access. A running service process is not stopped here.
    if (uint32_t error = RecordOf(service, SERVICE_DELETE, record))
        return error;
    // A record that is already gone counts as deleted. Failing to remove the unit file does not
    // change the result.
    if (::unlink(ServiceRecordPath(service.name).c_str()) != 0 && errno != ENOENT)
        return SCM_ERROR_ACCESS_DENIED;
    ::unlink(ServiceUnitPath(record.name).c_str());
    return 0;
}

uint32_t StartServiceCtrlDispatcher(const std::wstring& serviceName, const ServiceMainFunction& serviceMain)
{
    // A missing service main is also reported as an invalid name.
    if (!ValidName(serviceName) || !serviceMain)
        return SCM_ERROR_INVALID_NAME;
    DispatcherState& dispatcher = Dispatcher();
    {
        std::lock_guard<std::mutex> hold(dispatcher.lock);
        // Only one dispatcher can run per process.
        if (dispatcher.running)
            return ERROR_SERVICE_ALREADY_RUNNING;
    }
    {
        StoreLock hold;
        ServiceRecord record;
        // The service must have been created; this process only claims the existing record.
        if (LoadRecord(serviceName, record) != 0)
            return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        // Refuses when another process that is still alive holds the record. A dead holder or this
        // process's own pid does not block the claim.
        if (record.processId != 0 && record.processId != static_cast<uint32_t>(getpid()) &&
            record.status.dwCurrentState != SERVICE_STOPPED && IsLive(record))
            return ERROR_SERVICE_ALREADY_RUNNING;
        record.processId = static_cast<uint32_t>(getpid());
        record.status.dwCurrentState = SERVICE_START_PENDING;
        record.status.dwWin32ExitCode = 0;
        record.status.dwCheckPoint = 0;
        record.status.dwWaitHint = 0;
        // Writes START_PENDING and this pid without rendering the unit. This pid is what later
        // status writes check before changing the record.
        if (uint32_t error = StoreRecord(record, false))
            return error;
    }
    {
        std::lock_guard<std::mutex> hold(dispatcher.lock);
        dispatcher.running = true;
        dispatcher.serviceName = serviceName;
        // The handler stays empty until the service main calls RegisterServiceCtrlHandler; signals
        // that arrive before then are dropped.
        dispatcher.handler = nullptr;
        dispatcher.statusHandle = 0;
    }

    // Created before the thread so that the thread can wake it when the service main returns.
    CSignalWaiter waiter;
    // Captures by reference; the join below keeps serviceName and waiter alive until the thread
    // ends. The service main gets argv holding only the service name.
    std::thread serviceThread([&] {
        std::wstring name = serviceName;
        wchar_t* argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
        waiter.Wake();
    });
    for (;;) {
        // Woken means the service main has returned; Error also ends the loop. After either, the
        // join waits for the service main to finish.
        ControlSignal signal = waiter.Wait();
        if (signal == ControlSignal::Woken || signal == ControlSignal::Error)
            break;
        ServiceHandlerFunction handler;
        {
            std::lock_guard<std::mutex> hold(dispatcher.lock);
            // The handler is copied and called outside the lock, so it can call SetServiceStatus,
            // which takes dispatcher.lock, without deadlocking.
            handler = dispatcher.handler;
        }
        if (handler)
            handler(signal == ControlSignal::Stop ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_USER);
    }
    serviceThread.join();

    {
        std::lock_guard<std::mutex> hold(dispatcher.lock);
        dispatcher.running = false;
        dispatcher.handler = nullptr;
        dispatcher.statusHandle = 0;
    }
    StoreLock hold;
    ServiceRecord record;
    // Marks the service stopped only if the record still names this process.
    if (LoadRecord(serviceName, record) == 0 && record.processId == static_cast<uint32_t>(getpid())) {
        record.processId = 0;
        record.status.dwCurrentState = SERVICE_STOPPED;
        StoreRecord(record, false);
    }
    return 0;
}

uint32_t RegisterServiceCtrlHandler(const std::wstring& serviceName, const ServiceHandlerFunction& handler,
                                    SERVICE_STATUS_HANDLE& handle)
{
    handle = 0;
    DispatcherState& dispatcher = Dispatcher();
    std::lock_guard<std::mutex> hold(dispatcher.lock);
    // Works only inside a running dispatcher, for its service; names are compared ignoring case.
    if (!dispatcher.running || Lower(dispatcher.serviceName) != Lower(serviceName))
        return ERROR_SERVICE_NOT_IN_EXE;
    dispatcher.handler = handler;
    // Each registration issues a new handle, so a handle from an earlier registration is rejected
    // by SetServiceStatus.
    dispatcher.statusHandle = dispatcher.nextHandle++;
    handle = dispatcher.statusHandle;
    return 0;
}

uint32_t SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status)
{
    std::wstring name;
    {
        DispatcherState& dispatcher = Dispatcher();
        std::lock_guard<std::mutex> hold(dispatcher.lock);
        if (handle == 0 || handle != dispatcher.statusHandle)
            return SCM_ERROR_INVALID_HANDLE;
        name = dispatcher.serviceName;
    }
    {
        StoreLock hold;
        ServiceRecord record;
        // The record is written only while it still names this process, so a process that no
        // longer owns the service cannot overwrite its status. The stored service type replaces
        // the one the caller passed.
        if (LoadRecord(name, record) == 0 && record.processId == static_cast<uint32_t>(getpid())) {
            uint32_t type = record.serviceType;
            record.status = status;
            record.status.dwServiceType = type;
            StoreRecord(record, false);
        }
    }
    std::string message;
    // Example: RUNNING sends "READY=1\nSTATUS=RUNNING\n". STOP_PENDING adds STOPPING=1, and any
    // other state sends only the STATUS line.
    if (status.dwCurrentState == SERVICE_RUNNING)
        message = "READY=1\n";
    else if (status.dwCurrentState == SERVICE_STOP_PENDING)
        message = "STOPPING=1\n";
    message += std::string("STATUS=") + ServiceStateName(status.dwCurrentState) + "\n";
    NotifySystemd(message);
    return 0;
}

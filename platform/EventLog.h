#pragma once
// The system event log (syslog with the source name as ident) and the installer's
// messages to the operator (standard error).
//
// With IVYCLIENTHOST_EVENTLOG_COPY=1 in the environment every event is also appended, as
// "<source>: <text>", to <root>/var/log/IVYClientHost/eventlog, so tests can read it.

#include <cstdint>
#include <string>

inline constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

class CEventSource {
public:
    // Registers the source; an empty name gives a source that is not open.
    explicit CEventSource(const std::wstring& sourceName);
    ~CEventSource() = default;
    CEventSource(const CEventSource&) = delete;
    CEventSource& operator=(const CEventSource&) = delete;

    bool IsOpen() const { return !ident.empty(); }
    // Writes one event; false when the source is not open. Thread-safe.
    bool Report(uint16_t type, const std::wstring& text);

private:
    std::string ident;
};

// Where the copy of the event log goes (whether or not copying is switched on).
std::string EventLogCopyPath();

// An installer message with an OK button on Windows: here "<caption>: <text>" on standard error.
void MessageBoxW(const std::wstring& text, const std::wstring& caption);

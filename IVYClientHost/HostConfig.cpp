/*
 * Turns the configuration text into a HostConfig, one line at a time. ParseHostConfig trims each
 * line, skips blank and '#' lines, splits at the first '=' and applies known keys. A line it
 * cannot use is logged with its 1-based number and changes nothing. LoadHostConfig reads the file
 * at HostConfigPath and falls back to default settings when no text comes back.
 */
#include "IVYClientHost/HostConfig.h"

#include "foundation/DebugLog.h"
#include "http/Origin.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <optional>

namespace {

// Strips only spaces, tabs and carriage returns, so CRLF endings and padding around '=' vanish.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// yes/true/on/1 and no/false/off/0, any case; nullopt for anything else.
std::optional<bool> ParseSwitch(std::string_view value)
{
    // ASCII-only lowering: "TRUE" matches "true", but non-ASCII bytes pass unchanged and never
    // match.
    std::string lower;
    for (char c : value)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "yes" || lower == "true" || lower == "on" || lower == "1")
        return true;
    if (lower == "no" || lower == "false" || lower == "off" || lower == "0")
        return false;
    return std::nullopt;
}

// sourceLine is the caller's __LINE__, so the log points to the check that rejected the line.
void LogSkippedLine(int sourceLine, size_t fileLine, std::string_view reason)
{
    WriteLog(LogSite{LOG_WARNING, L"IVYClientHost", L"ParseHostConfig", sourceLine},
             L"配置文件第 %u 行无效（%s），已忽略", static_cast<unsigned>(fileLine), std::string(reason).c_str());
}

}  // namespace

HostConfig ParseHostConfig(std::string_view text)
{
    HostConfig config;
    size_t lineNumber = 0;
    while (!text.empty()) {
        // With no '\n' left, end is npos, so the rest is the last line; "a=1\n" yields one line,
        // not an empty second one.
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.empty() || line.front() == '#')
            continue;
        // Only the first '=' splits: "pinentry = /x --o=a" gives the value "/x --o=a".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            LogSkippedLine(__LINE__, lineNumber, "no '='");
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string value(Trim(line.substr(equals + 1)));
        if (key == "allow_origin") {
            if (!IsOriginPattern(value)) {
                LogSkippedLine(__LINE__, lineNumber, "not an origin: " + value);
                continue;
            }
            // A repeated origin is dropped silently, keeping the first one's position.
            if (std::find(config.allowedOrigins.begin(), config.allowedOrigins.end(), value) ==
                config.allowedOrigins.end())
                config.allowedOrigins.push_back(value);
        } else if (key == "pinentry") {
            // The last pinentry line wins, and an empty value is kept.
            config.pinentryProgram = value;
        } else if (key == "trust_browsers") {
            const std::optional<bool> on = ParseSwitch(value);
            if (!on) {
                LogSkippedLine(__LINE__, lineNumber, "not yes or no: " + value);
                // A bad value leaves the earlier setting, by default true.
                continue;
            }
            config.trustBrowsers = *on;
        } else {
            // Also catches an empty key, as in "= x".
            LogSkippedLine(__LINE__, lineNumber, "unknown key " + std::string(key));
        }
    }
    return config;
}

std::string HostConfigPath()
{
    return StatePath("etc/IVYClientHost/IVYClientHost.conf");
}

HostConfig LoadHostConfig()
{
    std::optional<std::string> text = ReadWholeFile(HostConfigPath());
    // Defaults: no origins, empty pinentry, trustBrowsers true.
    return text ? ParseHostConfig(*text) : HostConfig{};
}

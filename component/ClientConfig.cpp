/*
 * Finds and parses the component's configuration and keeps the last result. LoadClientConfig tries
 * UserConfigPath, then SystemConfigPath, and reads the first file it can. ParseClientConfig
 * applies that text over the defaults and collects a problem for each bad line. The parsed result
 * is stored with its path and FileIdentity in function-local statics guarded by one mutex. A later
 * call returns the stored copy while the same path still has the same identity.
 */
#include "component/ClientConfig.h"

#include "component/ComponentLog.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

// Returns empty when the text is all blanks. "\r" counts as a blank so files with CRLF line ends
// parse the same; for example "  pinentry = x \r" trims to "pinentry = x".
std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// $NAME when it is set and not empty, else $HOME/<fallback>.
std::string XdgFolder(const char* name, const char* fallback)
{
    const char* value = getenv(name);
    if (value && *value)
        return value;
    const char* home = getenv("HOME");
    // With HOME unset or empty this yields a root-level path such as "/.config".
    return std::string(home && *home ? home : "") + "/" + fallback;
}

// Reads in binary so the text is passed on byte for byte. Returns false only when the file cannot
// be opened, and then leaves `text` untouched.
bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

}  // namespace

std::string UserConfigPath()
{
    return XdgFolder("XDG_CONFIG_HOME", ".config") + "/IVYClient/IVYClient.conf";
}

std::string SystemConfigPath()
{
    return StatePath("etc/IVYClient/IVYClient.conf");
}

std::string DefaultPkcs12Dir()
{
    return XdgFolder("XDG_DATA_HOME", ".local/share") + "/IVYClient/certs";
}

ClientConfig ParseClientConfig(const std::string& text, std::vector<std::string>& problems)
{
    ClientConfig config;
    config.pkcs11Modules = {DEFAULT_PKCS11_MODULE};
    config.pkcs12Dir = DefaultPkcs12Dir();
    std::istringstream lines(text);
    std::string line;
    // Counts every line, blank and comment lines included, so the numbers in `problems` match the
    // file.
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::string content = Trim(line);
        if (content.empty() || content[0] == '#')
            continue;
        // Splits at the first '=', so "a = b=c" gives the value "b=c". A line with no '=', an
        // empty name or an empty value ("pinentry =") is reported and skipped.
        size_t equals = content.find('=');
        std::string name = equals == std::string::npos ? std::string() : Trim(content.substr(0, equals));
        std::string value = equals == std::string::npos ? std::string() : Trim(content.substr(equals + 1));
        if (name.empty() || value.empty()) {
            problems.push_back("line " + std::to_string(number) + ": not \"name = value\"");
            continue;
        }
        // The first pkcs11_module line drops the default module; each later one appends. Two such
        // lines give exactly those two modules, in file order.
        if (name == "pkcs11_module") {
            if (!config.modulesConfigured)
                config.pkcs11Modules.clear();
            config.modulesConfigured = true;
            config.pkcs11Modules.push_back(value);
        } else if (name == "pkcs12_dir") {
            // For these single-valued names a later line overrides an earlier one.
            config.pkcs12Dir = value;
        } else if (name == "pinentry") {
            config.pinentry = value;
        } else if (name == "chooser") {
            config.chooser = value;
        } else {
            problems.push_back("line " + std::to_string(number) + ": unknown name \"" + name + "\"");
        }
    }
    return config;
}

ClientConfig LoadClientConfig()
{
    // The configuration last read, kept while its file stays the same version.
    static std::mutex lock;
    static std::string keptPath;
    static std::optional<FileIdentity> keptIdentity;
    static ClientConfig kept;

    std::string text;
    std::string path;
    std::optional<FileIdentity> identity;
    for (const std::string& candidate : {UserConfigPath(), SystemConfigPath()}) {
        identity = IdentityOf(candidate);
        // Only the cache comparison holds the lock, and it happens before any reading. A candidate
        // whose identity is unknown is never served from the cache.
        if (identity) {
            std::lock_guard<std::mutex> hold(lock);
            if (candidate == keptPath && identity == keptIdentity)
                return kept;
        }
        // A file that exists but cannot be opened falls through to the next candidate. If neither
        // can be read, `text` stays empty and the parse yields the defaults.
        if (ReadFile(candidate, text)) {
            path = candidate;
            break;
        }
        // Clearing the identity keeps it tied to the file actually read, or leaves it empty when
        // none was read.
        identity.reset();
    }
    std::vector<std::string> problems;
    ClientConfig config = ParseClientConfig(text, problems);
    for (const std::string& problem : problems)
        ComponentLog(path + ", " + problem + ": skipped");
    std::lock_guard<std::mutex> hold(lock);
    // The result is cached only for a file with a known identity for which ChangedLately is false.
    // Otherwise the stored identity is dropped so the next call reads again.
    if (identity && !ChangedLately(*identity)) {
        keptPath = path;
        keptIdentity = identity;
        kept = config;
    } else {
        keptIdentity.reset();
    }
    return config;
}

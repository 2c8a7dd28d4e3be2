#pragma once
// The host's configuration file, <root>/etc/IVYClientHost/IVYClientHost.conf: one
// "name = value" per line, blanks around both ignored, "#" starts a comment line, names
// compared without regard to case. A missing file is an empty configuration.

#include <optional>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* HOST_CONFIG_PATH = "etc/IVYClientHost/IVYClientHost.conf";

class CHostConfig {
public:
    // Reads the file under the state root; a missing or unreadable file gives no entries.
    static CHostConfig Load();
    // Parses the text of such a file.
    static CHostConfig Parse(const std::string& text);

    // The last value given for `name`; nullopt when it is not set.
    std::optional<std::string> Get(const std::string& name) const;
    // Every value given for `name`, in file order.
    std::vector<std::string> GetAll(const std::string& name) const;
    // "yes", "true", "on", "1" and "no", "false", "off", "0" (any case); `fallback` when the
    // name is unset or its last value is none of these.
    bool GetBool(const std::string& name, bool fallback) const;

private:
    std::vector<std::pair<std::string, std::string>> m_entries;  // names in lower case
};

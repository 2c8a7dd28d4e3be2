#include "IVYClientHost/HostConfig.h"

#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

CHostConfig CHostConfig::Load()
{
    const std::optional<std::string> text = ReadWholeFile(StatePath(HOST_CONFIG_PATH));
    return text ? Parse(*text) : CHostConfig();
}

CHostConfig CHostConfig::Parse(const std::string& text)
{
    CHostConfig config;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = Lower(Trim(line.substr(0, equals)));
        if (!name.empty())
            config.m_entries.emplace_back(name, Trim(line.substr(equals + 1)));
    }
    return config;
}

std::optional<std::string> CHostConfig::Get(const std::string& name) const
{
    const std::string key = Lower(name);
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->first == key)
            return it->second;
    }
    return std::nullopt;
}

std::vector<std::string> CHostConfig::GetAll(const std::string& name) const
{
    const std::string key = Lower(name);
    std::vector<std::string> values;
    for (const auto& entry : m_entries) {
        if (entry.first == key)
            values.push_back(entry.second);
    }
    return values;
}

bool CHostConfig::GetBool(const std::string& name, bool fallback) const
{
    const std::optional<std::string> value = Get(name);
    if (!value)
        return fallback;
    const std::string word = Lower(*value);
    if (word == "yes" || word == "true" || word == "on" || word == "1")
        return true;
    if (word == "no" || word == "false" || word == "off" || word == "0")
        return false;
    return fallback;
}

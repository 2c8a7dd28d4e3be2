#include "http/Origin.h"

namespace {

std::string Lower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool IsHostNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsIPv6Char(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Parses scheme://host[:port]; a host may start with "*." when `allowWildcard` is set.
std::optional<WebOrigin> Parse(std::string_view text, bool allowWildcard)
{
    const std::string lower = Lower(text);
    const size_t separator = lower.find("://");
    if (separator == std::string::npos)
        return std::nullopt;
    WebOrigin origin;
    origin.scheme = lower.substr(0, separator);
    if (origin.scheme == "http")
        origin.port = 80;
    else if (origin.scheme == "https")
        origin.port = 443;
    else
        return std::nullopt;

    std::string_view rest = std::string_view(lower).substr(separator + 3);
    size_t hostEnd = 0;
    if (!rest.empty() && rest[0] == '[') {
        hostEnd = rest.find(']');
        if (hostEnd == std::string_view::npos || hostEnd < 2)
            return std::nullopt;
        for (char c : rest.substr(1, hostEnd - 1)) {
            if (!IsIPv6Char(c))
                return std::nullopt;
        }
        ++hostEnd;
    } else {
        hostEnd = rest.find(':');
        if (hostEnd == std::string_view::npos)
            hostEnd = rest.size();
        std::string_view host = rest.substr(0, hostEnd);
        if (allowWildcard && host.substr(0, 2) == "*.")
            host.remove_prefix(2);
        if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
            return std::nullopt;
        for (char c : host) {
            if (!IsHostNameChar(c))
                return std::nullopt;
        }
    }
    origin.host = std::string(rest.substr(0, hostEnd));
    rest.remove_prefix(hostEnd);
    if (!rest.empty()) {
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6)
            return std::nullopt;
        uint32_t port = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535)
            return std::nullopt;
        origin.port = static_cast<uint16_t>(port);
    }
    return origin;
}

bool IsIPv4Loopback(std::string_view host)
{
    if (host.substr(0, 4) != "127.")
        return false;
    int dots = 0;
    size_t digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0 && dots > 0)
                return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9' && ++digits <= 3) {
            continue;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

}  // namespace

std::optional<WebOrigin> ParseOrigin(std::string_view text)
{
    return Parse(text, false);
}

bool IsLoopbackOrigin(std::string_view text)
{
    std::optional<WebOrigin> origin = ParseOrigin(text);
    if (!origin)
        return false;
    return origin->host == "localhost" || origin->host == "[::1]" || IsIPv4Loopback(origin->host);
}

bool IsOriginPattern(std::string_view pattern)
{
    return Parse(pattern, true).has_value();
}

bool OriginMatchesPattern(std::string_view text, std::string_view patternText)
{
    std::optional<WebOrigin> origin = ParseOrigin(text);
    std::optional<WebOrigin> pattern = Parse(patternText, true);
    if (!origin || !pattern || origin->scheme != pattern->scheme || origin->port != pattern->port)
        return false;
    if (pattern->host.substr(0, 2) != "*.")
        return origin->host == pattern->host;
    const std::string suffix = pattern->host.substr(1);  // ".domain"
    return origin->host.size() > suffix.size() &&
           origin->host.compare(origin->host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

#pragma once
// Web page origins ("scheme://host[:port]") as browsers send them in the Origin header, and
// the patterns an administrator allows them by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct WebOrigin {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // lower case; an IPv6 address keeps its brackets
    uint16_t port = 0;   // the scheme's default when the text names none
};

// nullopt for anything but an http or https origin without path, query, user or fragment
// ("null" included).
std::optional<WebOrigin> ParseOrigin(std::string_view text);

// An origin served from this machine's loopback address (127.0.0.0/8, localhost, [::1]).
bool IsLoopbackOrigin(std::string_view origin);

// Whether the text is an origin, or one whose host starts with "*." (a pattern).
bool IsOriginPattern(std::string_view pattern);

// Whether `origin` is what the pattern allows: the same scheme and port, and the same host,
// or, for a pattern host "*.domain", any host below that domain (not the domain itself).
// A malformed origin or pattern matches nothing.
bool OriginMatchesPattern(std::string_view origin, std::string_view pattern);

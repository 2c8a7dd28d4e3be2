// Page origins: parsing, loopback, and the allow patterns of the host's configuration.

#include "http/Origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Origin, ParsesSchemeHostAndPort)
{
    // Each row gives the text, whether ParseOrigin accepts it and, when it does, the host and port
    // it must yield; the host comes back lowercased and a missing port is filled from the scheme,
    // 443 for https and 80 for http.
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"https://Portal.Example.COM", true, "portal.example.com", 443},
        {"http://portal.example.com", true, "portal.example.com", 80},
        {"http://127.0.0.1:8000", true, "127.0.0.1", 8000},
        {"https://[::1]:8443", true, "[::1]", 8443},
        {"null", false, "", 0},
        {"file://", false, "", 0},
        {"ftp://example.com", false, "", 0},
        {"https://example.com/", false, "", 0},
        {"https://example.com:0", false, "", 0},
        {"https://example.com:65536", false, "", 0},
        {"https://example.com:", false, "", 0},
        {"https://user@example.com", false, "", 0},
        {"https://*.example.com", false, "", 0},
        {"https://", false, "", 0},
        {"https://exa mple.com", false, "", 0},
    };
    for (const Case& c : cases) {
        std::optional<WebOrigin> origin = ParseOrigin(c.text);
        // ASSERT ends the test at the first row whose acceptance differs, so host and port are
        // read only from an origin that exists.
        ASSERT_EQ(origin.has_value(), c.valid) << c.text;
        if (origin) {
            EXPECT_EQ(origin->host, c.host) << c.text;
            EXPECT_EQ(origin->port, c.port) << c.text;
        }
    }
}

TEST(Origin, Loopback)
{
    for (const char* text : {"http://127.0.0.1:8000", "https://localhost", "http://127.1.2.3", "https://[::1]:1"})
        EXPECT_TRUE(IsLoopbackOrigin(text)) << text;
    // Near misses that must be refused: loopback names as the start of another host, a letter
    // after the last octet, only three octets, and a last octet too long to be a number up to 255.
    for (const char* text : {"http://127.0.0.1.evil.com", "http://localhost.evil.com", "http://128.0.0.1", "null",
                             "http://10.0.0.1", "http://127.0.0.1x", "http://127.0.0", "http://127.0.0.1234"})
        EXPECT_FALSE(IsLoopbackOrigin(text)) << text;
}

TEST(Origin, PatternsMatchExactSchemeHostAndPort)
{
    struct Case {
        const char* origin;
        const char* pattern;
        bool matches;
    };
    // Scheme and port must be equal, with 443 filled in for a bare https pattern, and the host
    // compares case-insensitively; "*." matches one or more leading labels but never the bare
    // domain or a name that merely ends in the same letters, and neither "null" nor a lone "*"
    // matches anything.
    const std::vector<Case> cases = {
        {"https://portal.example.com", "https://portal.example.com", true},
        {"https://portal.example.com", "https://portal.example.com:443", true},
        {"https://PORTAL.example.com", "https://portal.example.com", true},
        {"http://portal.example.com", "https://portal.example.com", false},
        {"https://portal.example.com:8443", "https://portal.example.com", false},
        {"https://portal.example.com.evil.net", "https://portal.example.com", false},
        {"https://a.example.com", "https://*.example.com", true},
        {"https://b.a.example.com", "https://*.example.com", true},
        {"https://example.com", "https://*.example.com", false},
        {"https://badexample.com", "https://*.example.com", false},
        {"https://a.example.com:8443", "https://*.example.com:8443", true},
        {"https://a.example.com", "https://*.example.com:8443", false},
        {"http://a.example.com", "https://*.example.com", false},
        {"null", "null", false},
        {"https://a.example.com", "*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OriginMatchesPattern(c.origin, c.pattern), c.matches) << c.origin << " vs " << c.pattern;
}

}  // namespace

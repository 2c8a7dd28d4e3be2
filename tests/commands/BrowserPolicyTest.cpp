// The managed browser policy the service writes from the allowed origins.

#include "IVYClientHost/BrowserPolicy.h"
#include "tests/host/HostTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

TEST(BrowserPolicy, OriginsBecomeUrlPatterns)
{
    struct Case {
        const char* origin;
        const char* pattern;
    };
    const std::vector<Case> cases = {
        {"https://portal.example.com", "https://portal.example.com:443"},
        {"http://portal.example.com:8080", "http://portal.example.com:8080"},
        {"https://*.corp.example", "https://[*.]corp.example:443"},
        {"https://*.corp.example:8443", "https://[*.]corp.example:8443"},
        {"not an origin", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BrowserUrlPattern(c.origin), c.pattern) << c.origin;

    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(BrowserPolicyJson({"https://a.example", "https://*.b.example"}), document));
    // Comparing the member names with a one-element vector proves the document holds this key and
    // no other.
    ASSERT_EQ(document.getMemberNames(), std::vector<std::string>{"LocalNetworkAccessAllowedForUrls"});
    for (const std::string& name : document.getMemberNames()) {
        const Json::Value& list = document[name];
        ASSERT_EQ(list.size(), 2u) << name;
        EXPECT_EQ(list[0].asString(), "https://a.example:443") << name;
        EXPECT_EQ(list[1].asString(), "https://[*.]b.example:443") << name;
    }
}

// Returns 0 when stat fails, for example when the file is missing.
uint64_t InodeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(BrowserPolicy, WrittenReplacedAndRemovedLeavingOtherFilesAlone)
{
    // BrowserPolicyFolders answers paths under the TempRoot (checked just below), so the test
    // writes only inside it.
    TempRoot root;
    const std::vector<std::string> folders = BrowserPolicyFolders();
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0], root.Join("etc/chromium/policies/managed"));
    EXPECT_EQ(folders[1], root.Join("etc/opt/chrome/policies/managed"));
    EXPECT_EQ(folders[2], root.Join("etc/opt/edge/policies/managed"));
    // Only the first folder exists beforehand, to hold a neighbour file. The other two must be
    // created by WriteBrowserPolicies, because the test then reads a policy file from all three.
    std::filesystem::create_directories(folders[0]);
    const std::string neighbour = folders[0] + "/site.json";
    std::ofstream(neighbour) << "{\"HomepageLocation\": \"https://intranet\"}\n";

    HostConfig config;
    config.allowedOrigins = {"https://portal.example.com"};
    ASSERT_EQ(WriteBrowserPolicies(config), 0);
    std::vector<uint64_t> firstInodes;
    for (const std::string& folder : folders) {
        const std::string path = folder + "/IVYClientHost.json";
        EXPECT_EQ(ReadTextFile(path), BrowserPolicyJson(config.allowedOrigins)) << path;
        // Masking with perms::all compares only the permission bits: owner read and write,
        // everyone else read.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0644));
        firstInodes.push_back(InodeOf(path));
    }

    // A new list replaces the file as a whole (a new file renamed over the old one).
    config.allowedOrigins.push_back("https://*.corp.example");
    ASSERT_EQ(WriteBrowserPolicies(config), 0);
    for (size_t i = 0; i < folders.size(); ++i) {
        const std::string path = folders[i] + "/IVYClientHost.json";
        EXPECT_NE(ReadTextFile(path).find("https://[*.]corp.example:443"), std::string::npos);
        // A new inode shows that the old file was replaced rather than written over in place.
        EXPECT_NE(InodeOf(path), firstInodes[i]) << "replaced by rename, never rewritten in place";
        size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folders[i]))
            ++entries;
        // The first folder holds site.json and the policy file, so it has 2 entries; the others
        // have 1. Any extra entry would be a leftover temporary file.
        EXPECT_EQ(entries, i == 0 ? 2u : 1u) << "no temporary file is left behind";
    }

    // The last origin gone: the file goes; the neighbour stays as it was.
    ASSERT_EQ(WriteBrowserPolicies(HostConfig{}), 0);
    for (const std::string& folder : folders)
        EXPECT_FALSE(FileExists(folder + "/IVYClientHost.json")) << folder;
    EXPECT_EQ(ReadTextFile(neighbour), "{\"HomepageLocation\": \"https://intranet\"}\n");
    // Removing again when no policy file exists must still return 0.
    EXPECT_EQ(WriteBrowserPolicies(HostConfig{}), 0) << "nothing to remove is no error";
}

}  // namespace

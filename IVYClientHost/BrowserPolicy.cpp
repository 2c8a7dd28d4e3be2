/*
 * Turns the configured origins into browser URL patterns and puts them in one JSON policy
 * document. It then writes that document into each managed-policy folder, or removes it when no
 * origin is configured.
 */
#include "IVYClientHost/BrowserPolicy.h"

#include "foundation/DebugLog.h"
#include "http/Origin.h"
#include "platform/Paths.h"
#include "platform/WholeFile.h"

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

std::vector<std::string> BrowserPolicyFolders()
{
    // Built through StatePath, so the folders lie under the state root.
    return {StatePath("etc/chromium/policies/managed"), StatePath("etc/opt/chrome/policies/managed"),
            StatePath("etc/opt/edge/policies/managed")};
}

std::string BrowserUrlPattern(const std::string& origin)
{
    if (!IsOriginPattern(origin))
        return {};
    std::optional<WebOrigin> parsed = ParseOrigin(origin);
    std::string host;
    WebOrigin shape;
    if (parsed) {
        shape = *parsed;
        host = shape.host;
    } else {
        // A wildcard host: parse the same origin with the domain alone.
        const size_t star = origin.find("*.");
        std::optional<WebOrigin> domain = ParseOrigin(origin.substr(0, star) + origin.substr(star + 2));
        if (!domain)
            return {};
        shape = *domain;
        host = "[*.]" + shape.host;
    }
    // The port is always written, even when it is the scheme's default.
    return shape.scheme + "://" + host + ":" + std::to_string(shape.port);
}

std::string BrowserPolicyJson(const std::vector<std::string>& origins)
{
    Json::Value list(Json::arrayValue);
    for (const std::string& origin : origins) {
        std::string pattern = BrowserUrlPattern(origin);
        // Malformed origins are dropped without notice; the list may end up empty.
        if (!pattern.empty())
            list.append(pattern);
    }
    Json::Value document(Json::objectValue);
    document["LocalNetworkAccessAllowedForUrls"] = list;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, document) + "\n";
}

int WriteBrowserPolicies(const HostConfig& config)
{
    const LogSite site{LOG_INFO, L"IVYClientHost", L"WriteBrowserPolicies", __LINE__};
    const std::string document = BrowserPolicyJson(config.allowedOrigins);
    for (const std::string& folder : BrowserPolicyFolders()) {
        const std::string path = folder + "/" + BROWSER_POLICY_FILE_NAME;
        // std::filesystem::remove reports no error for a file that is already absent.
        if (config.allowedOrigins.empty()) {
            std::error_code error;
            std::filesystem::remove(path, error);
            if (error) {
                WriteLog(site, L"删除浏览器策略 %s 失败: %s", path.c_str(), error.message().c_str());
                // Stops at the first failure; the later folders are left as they were.
                return error.value();
            }
            continue;
        }
        if (!CreateDirectories(folder, 0755)) {
            WriteLog(site, L"创建浏览器策略目录 %s 失败", folder.c_str());
            // Every directory failure is reported as EACCES.
            return EACCES;
        }
        int error = ReplaceWholeFile(path, path + ".XXXXXX", document.data(), document.size(), 0644);
        if (error != 0) {
            WriteLog(site, L"写入浏览器策略 %s 失败，错误 %d", path.c_str(), error);
            return error;
        }
        WriteLog(site, L"浏览器策略 %s 已写入 %u 个来源", path.c_str(),
                 static_cast<unsigned>(config.allowedOrigins.size()));
    }
    return 0;
}

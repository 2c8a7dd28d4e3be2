#pragma once
// The managed browser policy that lets the pages allowed in the host's configuration reach
// the loopback ports from a public address (LocalNetworkAccessAllowedForUrls), written for
// Chromium, Chrome and Edge as one file of this program's own in each managed-policy folder.

#include "IVYClientHost/HostConfig.h"

#include <string>
#include <vector>

inline constexpr const char* BROWSER_POLICY_FILE_NAME = "IVYClientHost.json";

// The managed-policy folders under the state root.
std::vector<std::string> BrowserPolicyFolders();

// An allowed origin in the browsers' URL-pattern syntax: scheme, host and the explicit port;
// a host "*.domain" becomes "[*.]domain". Empty for a malformed origin.
std::string BrowserUrlPattern(const std::string& origin);

// The policy document for these origins.
std::string BrowserPolicyJson(const std::vector<std::string>& origins);

// Writes (atomically replaces) the policy file in every folder, or removes it when no origin
// is configured; touches no other file. 0, or the errno of the first step that failed
// (logged).
int WriteBrowserPolicies(const HostConfig& config);

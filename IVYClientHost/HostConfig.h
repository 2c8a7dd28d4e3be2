#pragma once
// The host's configuration file, <root>/etc/IVYClientHost/IVYClientHost.conf: lines
// "key = value"; "#" starts a comment line. Keys:
//   allow_origin = https://portal.example.com   (a page origin allowed guarded commands;
//                  a host "*.example.com" allows the subdomains; scheme and port exact)
//   pinentry = /usr/bin/pinentry-gnome3           (the program that asks the user)
//   trust_browsers = no                           (the copies leave the users' browser
//                  certificate databases alone; yes/no, true/false, on/off, 1/0)

#include <string>
#include <string_view>
#include <vector>

struct HostConfig {
    std::vector<std::string> allowedOrigins;  // valid patterns, in file order, without repeats
    std::string pinentryProgram;              // empty: "pinentry" on PATH
    bool trustBrowsers = true;                // the copies add our certificate to NSS databases
};

// The settings of a configuration text. Lines it cannot use (unknown keys, malformed
// origins) are skipped and logged with their line number.
HostConfig ParseHostConfig(std::string_view text);

// Where the file lies under the state root.
std::string HostConfigPath();

// The file's settings; empty settings when there is no file.
HostConfig LoadHostConfig();

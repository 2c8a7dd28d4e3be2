#pragma once
// The component's configuration file, IVYClient.conf: lines "name = value", "#" comments.
//
//   pkcs11_module = <path>   a PKCS#11 module to read tokens through; repeatable. Without
//                            one, p11-kit's proxy module (every module registered with p11-kit).
//   pkcs12_dir = <path>      the folder of the user's *.p12 / *.pfx files.
//   pinentry = <program>     the PIN dialog; default "pinentry" on $PATH.
//   chooser = <program>      asked which certificate to use when several match.
//
// Read from $XDG_CONFIG_HOME/IVYClient/IVYClient.conf (default ~/.config/IVYClient/), or else
// etc/IVYClient/IVYClient.conf under the state root. No file: the defaults.

#include <string>
#include <vector>

inline constexpr const char* DEFAULT_PKCS11_MODULE = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";

struct ClientConfig {
    std::vector<std::string> pkcs11Modules;  // in the order given
    bool modulesConfigured = false;          // false: pkcs11Modules holds the default only
    std::string pkcs12Dir;
    std::string pinentry;
    std::string chooser;
};

// Parses the text of a configuration file over the defaults. Unknown names and lines that
// are not "name = value" are skipped, each with a line in `problems`.
ClientConfig ParseClientConfig(const std::string& text, std::vector<std::string>& problems);

// The configuration in force now: the first file found, parsed, its problems logged.
ClientConfig LoadClientConfig();

// The file LoadClientConfig reads first, and the one it falls back to.
std::string UserConfigPath();
std::string SystemConfigPath();
// $XDG_DATA_HOME/IVYClient/certs (default ~/.local/share/IVYClient/certs).
std::string DefaultPkcs12Dir();

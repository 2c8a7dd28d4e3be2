#pragma once
// The system folders the program finds its install and config folders under.
// Program Files = <root>/opt, the public profile folder = <root>/var/lib.

#include <string>

// The Program Files folder, without a trailing "/"; empty when it cannot be named.
std::string GetProgramFilesDir();
// The public profile folder, without a trailing "/"; empty when it cannot be named.
std::string GetPublicProfileDir();
// True when a file or folder exists at the path (PathFileExistsW).
bool PathFileExists(const std::string& path);

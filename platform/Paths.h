#pragma once
// Where the program and its state live.

#include <string>

// The state root: "/" by default, or $IVYCLIENTHOST_ROOT. Never ends in "/" unless it is "/".
std::string GetStateRoot();
// <root> joined with a relative path ("var/lib/IVYClientHost" -> "/var/lib/IVYClientHost").
std::string StatePath(const std::string& relative);
// Full path of the running executable (/proc/self/exe); empty on failure.
std::string GetExecutablePath();
// Folder of the running executable, without a trailing "/".
std::string GetExecutableDir();
// Creates a folder and its parents (mode applies to the folders created); true when it exists.
bool CreateDirectories(const std::string& path, unsigned mode = 0755);

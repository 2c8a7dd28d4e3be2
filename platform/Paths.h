#pragma once
// Where the program and its state live.

#include <string>
#include <vector>

// The state root: "/" by default, or $IVYCLIENTHOST_ROOT. Never ends in "/" unless it is "/".
std::string GetStateRoot();
// The state root another process works in, from its environment ("NAME=value" entries, as
// /proc/PID/environ holds them): the first IVYCLIENTHOST_ROOT, by the same rules.
std::string StateRootOfEnvironment(const std::vector<std::string>& environment);
// <root> joined with a relative path ("var/lib/IVYClientHost" -> "/var/lib/IVYClientHost").
std::string StatePath(const std::string& relative);
// Full path of the running executable (/proc/self/exe); empty on failure.
std::string GetExecutablePath();
// Folder of the running executable, without a trailing "/".
std::string GetExecutableDir();
// Creates a folder and its parents (mode applies to the folders created); true when it exists.
bool CreateDirectories(const std::string& path, unsigned mode = 0755);

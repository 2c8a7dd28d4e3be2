#pragma once
// Reading a whole file at once, /proc pseudo-files included (their size is not known
// before they are read).

#include <optional>
#include <string>

// The file's bytes; nullopt when it cannot be opened or a read fails.
std::optional<std::string> ReadWholeFile(const std::string& path);

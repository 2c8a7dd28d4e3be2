#pragma once
// Symbols of shared libraries loaded into this process.

#include <string>

// The address of `symbol` in the shared library at `path`, loading it when it is not loaded
// yet; the library then stays loaded for the life of the process. Null when the library
// cannot be loaded or does not export the symbol.
void* FindLibrarySymbol(const std::string& path, const char* symbol);

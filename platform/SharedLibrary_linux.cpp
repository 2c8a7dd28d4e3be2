#include "platform/SharedLibrary.h"

#include <dlfcn.h>

void* FindLibrarySymbol(const std::string& path, const char* symbol)
{
    // Never closed: what the library handed out may be used until the process ends.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library ? dlsym(library, symbol) : nullptr;
}

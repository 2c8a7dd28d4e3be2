/*
 * Resolves the state root and the executable's location, and creates folders. Every state path is
 * built by StatePath on top of GetStateRoot, which rereads the environment on each call.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string NormalizeStateRoot(const char* value)
{
    // Unset or empty means "/"; trailing slashes go but a lone "/" stays, so "/srv//" gives "/srv"
    // and "///" gives "/".
    std::string root = (value && *value) ? value : "/";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

}  // namespace

std::string GetStateRoot()
{
    return NormalizeStateRoot(std::getenv("IVYCLIENTHOST_ROOT"));
}

std::string StateRootOfEnvironment(const std::vector<std::string>& environment)
{
    constexpr const char kPrefix[] = "IVYCLIENTHOST_ROOT=";
    for (const std::string& entry : environment) {
        // rfind from position 0 is a prefix test; sizeof counts the prefix's terminating NUL,
        // hence the -1, and an empty value still gives "/".
        if (entry.rfind(kPrefix, 0) == 0)
            return NormalizeStateRoot(entry.c_str() + sizeof(kPrefix) - 1);
    }
    return NormalizeStateRoot(nullptr);
}

std::string StatePath(const std::string& relative)
{
    std::string root = GetStateRoot();
    std::string rest = relative;
    while (!rest.empty() && rest.front() == '/')
        rest.erase(rest.begin());
    if (root == "/")
        return "/" + rest;
    return rest.empty() ? root : root + "/" + rest;
}

std::string GetExecutablePath()
{
    std::string buffer(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminator; a result that fills the whole buffer may be cut off, so it
    // counts as failure.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
        return {};
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::string GetExecutableDir()
{
    std::string path = GetExecutablePath();
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool CreateDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    // Parents are made first by recursion; a path that already exists but is not a folder fails.
    if (slash != std::string::npos && slash > 0 && !CreateDirectories(path.substr(0, slash), mode))
        return false;
    if (mkdir(path.c_str(), mode) == 0) {
        chmod(path.c_str(), mode);  // not narrowed by the umask
        return true;
    }
    // Another process may have made the folder between the stat and the mkdir; that still counts
    // as success.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

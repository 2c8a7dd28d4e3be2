/*
 * Names the Program Files and public profile folders as folders under StatePath, and tests whether
 * paths exist with stat.
 */
#include "platform/KnownFolders.h"

#include "platform/Paths.h"

#include <sys/stat.h>

std::string GetProgramFilesDir()
{
    return StatePath("opt");
}

std::string GetPublicProfileDir()
{
    return StatePath("var/lib");
}

bool PathFileExists(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

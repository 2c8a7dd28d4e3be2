/*
 * Reads /proc/PID/loginuid; unreadable text, or 4294967295 and above, gives nullopt.
 */
#include "platform/ProcessTrust.h"

#include <fstream>
#include <string>

std::optional<uint32_t> ProcessLoginUid(uint32_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/loginuid");
    unsigned long long value = 0;
    if (!(file >> value) || value >= 4294967295ull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}


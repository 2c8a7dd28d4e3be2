/*
 * Sends each line, prefixed "IVYClient: " and widened from UTF-8, to OutputDebugStringW.
 */
#include "component/ComponentLog.h"

#include "foundation/TextHelpers.h"
#include "platform/DebugOutput.h"

void ComponentLog(const std::string& line)
{
    OutputDebugStringW(L"IVYClient: " + Utf8ToWide(line.c_str()));
}

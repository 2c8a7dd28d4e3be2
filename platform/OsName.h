#pragma once
// Names of the operating system, as text.

#include <string>

#include "platform/OsVersion.h"

// Lower-case name from the version numbers ("windows 7", "linux"). False only when the
// version is unavailable; `out` is assigned only when a name applies.
bool GetShortOSName(const OsVersionRecord& version, std::wstring& out);
// Display name with edition and processor width ("Windows 7 Ultimate Edition 64bit").
// False only when the version is unavailable (then `out` is untouched).
bool GetFullOSName(const OsVersionRecord& version, std::wstring& out);
// True when a 32-bit program runs on a 64-bit system.
bool IsWow64(const OsVersionRecord& version);
// True when the full name is "windows xp  64bit" (any case).
bool IsWindowsXP64(const OsVersionRecord& version);

// The same for the running system.
bool GetShortOSName(std::wstring& out);
bool GetFullOSName(std::wstring& out);
bool IsWow64();
bool IsWindowsXP64();

// Edition text for a product type; empty for an unknown type.
const wchar_t* GetEditionName(uint32_t productType);

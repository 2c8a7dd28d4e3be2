#pragma once
// The program's string resources.

#include <cstdint>
#include <string>

inline constexpr uint32_t IDS_SERVICENAME = 100;
inline constexpr uint32_t IDS_DESCRIPTION = 101;

// The string in the language of the locale (LC_ALL, LC_MESSAGES, LANG: "zh..." is
// Chinese, anything else English); empty for an id the program does not have.
std::wstring LoadStringResource(uint32_t id);
std::wstring LoadStringResource(uint32_t id, bool chinese);

// Runs the registration script (resource "REGISTRY" 101) with the replacement APPID =
// appId, for registration or removal. The script is an empty block for HKCR: it writes
// nothing and succeeds.
int32_t UpdateRegistryFromResource(bool bRegister, const wchar_t* appId);

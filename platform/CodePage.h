#pragma once
// The locale's codeset, which stands in for the "ANSI" code page.

#include <string>

// Sets the process locale from the environment once (setlocale(LC_ALL, "")). Where that
// leaves the plain ASCII "C" locale, character handling switches to C.UTF-8, since ASCII
// is a subset of it and modern systems store UTF-8 text.
void EnsureSystemLocale();
// True when the user's language is Chinese: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty begins with "zh".
bool UserLanguageIsChinese();
// Name of the codeset in effect after EnsureSystemLocale ("UTF-8", "GB18030", ...).
std::string GetAnsiCodeset();
// Conversions through iconv; false when the input is not valid in the source encoding.
bool AnsiBytesToWide(const char* bytes, size_t count, std::wstring& out);
bool WideToAnsiBytes(const std::wstring& text, std::string& out);

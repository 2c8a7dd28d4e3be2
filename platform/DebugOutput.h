#pragma once
// The debugger output: on Linux one line on standard error per call.

#include <string>

void OutputDebugStringW(const std::wstring& text);

#pragma once
// The component's diagnostics: one line on standard error each (the host's journal). Never
// given a PIN or a key.

#include <string>

void ComponentLog(const std::string& line);

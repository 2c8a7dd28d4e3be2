#pragma once
// The URL of each session's user copy, as reported over IPC (HTTP list and HTTPS list).
// Guarded by the named mutex "SessionIDURL_List_MutextName" in every process.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

using SessionUrlList = std::list<std::pair<uint32_t, std::wstring>>;

inline constexpr const wchar_t* SESSION_URL_LIST_MUTEX_NAME = L"SessionIDURL_List_MutextName";

inline constexpr size_t SESSION_URL_LIST_LIMIT = 256;

// Stores or replaces one session's URL (new sessions are appended), under the named mutex.
// False when the session is new and the list already holds SESSION_URL_LIST_LIMIT entries.
bool SetSessionUrl(uint32_t sessionId, const std::wstring& url, SessionUrlList& list);

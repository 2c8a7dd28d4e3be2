/*
 * Stores a session's reported URL under the named mutex, replacing an existing entry in place. A
 * new session is refused once the list holds SESSION_URL_LIST_LIMIT entries, and a lock time-out
 * also returns false.
 */
#include "IVYClientHost/SessionUrlList.h"

#include "foundation/Locks.h"

bool SetSessionUrl(uint32_t sessionId, const std::wstring& url, SessionUrlList& list)
{
    CCusMutex hold(SESSION_URL_LIST_MUTEX_NAME, NamedMutexScope::ThisProcess, REQUEST_LOCK_LIMIT_MS);
    if (!hold.Held())
        return false;  // the time-out is logged by the lock
    for (auto& entry : list) {
        if (entry.first == sessionId) {
            entry.second = url;
            return true;
        }
    }
    if (list.size() >= SESSION_URL_LIST_LIMIT)
        return false;
    list.emplace_back(sessionId, url);
    return true;
}

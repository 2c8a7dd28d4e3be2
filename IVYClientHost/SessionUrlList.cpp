#include "IVYClientHost/SessionUrlList.h"

#include "foundation/Locks.h"

void SetSessionUrl(uint32_t sessionId, const std::wstring& url, SessionUrlList& list)
{
    CCusMutex hold(SESSION_URL_LIST_MUTEX_NAME);
    for (auto& entry : list) {
        if (entry.first == sessionId) {
            entry.second = url;
            return;
        }
    }
    list.emplace_back(sessionId, url);
}

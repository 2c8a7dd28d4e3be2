// The auth-process watch: once a second (SpyAuthProcessRun), each stored gateway whose
// registered processes have now all exited loses its policy.

#include "IVYClientHost/IVYModuleBase.h"

#include "policy/PolicyContainer.h"
#include "IVYClientHost/DaemonCurrentProcess.h"
#include "foundation/DebugLog.h"

namespace {

constexpr const wchar_t* kSource = L"IVYClientHost";
constexpr const wchar_t* kWatch = L"CIVYClientHostServiceModule::SpyAuthProcessRun";

}  // namespace

// A gateway loses its policy only in the pass that finds its last process gone; a gateway
// whose set was already empty (91) or that has no entry keeps it. A failure ends this pass
// only (logged); the next pass starts afresh.
void CIVYModuleBase::SpyAuthProcessPass()
{
    try {
        // Held across the store's operations: the store's lock is taken inside, never the
        // other way round.
        CAttachCritical hold(&m_csAuthProcess);
        CPolicyContainer& store = *m_pPolicyContainer;
        auto entries = store.CreateIterator();
        for (entries->First(); !entries->IsDone(); entries->Next()) {
            const std::wstring& key = entries->GetKey();
            auto registered = m_mapAuthProcess.find(key);
            if (registered == m_mapAuthProcess.end() || !registered->second)
                continue;
            std::set<uint32_t>& processes = *registered->second;
            const size_t before = processes.size();
            std::erase_if(processes, [](uint32_t processId) { return !IsProcessAlive(processId); });
            if (processes.size() != before && processes.empty()) {
                WriteLog(LogSite{LOG_INFO, kSource, kWatch, 1759}, L"%ls。", L"认证程序退出，身份认证无效");
                store.RemovePolicy(key);
            }
        }
    } catch (...) {
        WriteLog(LogSite{LOG_ERROR, kSource, kWatch, 1777}, L"未定义的错误");
    }
}

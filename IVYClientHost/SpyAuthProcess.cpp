#include "IVYClientHost/IVYModuleBase.h"

// The auth-process watch goes here: once a second, drop the gateways whose registered
// processes have all exited (m_mapAuthProcess under m_csAuthProcess). Until it is
// written a pass only takes and releases the table's lock.
void CIVYModuleBase::SpyAuthProcessPass()
{
    CAttachCritical hold(&m_csAuthProcess);
}

/*
 * Defines the process-wide client object pointer, null until InitIVYClient stores into it.
 */
#include "IVYClientHost/IVYClientObject.h"

IIVYClient* g_IVYClientObj = nullptr;

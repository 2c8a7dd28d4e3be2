#pragma once
// Creation of the client automation object.

#include "component/IIVYClient.h"

// Creates an IVYClient object (in-process, class context CLSCTX_ALL) and hands out its
// IIVYClient interface, or null with the failing HRESULT. The caller owns one reference.
HRESULT CreateIVYClient(IIVYClient** client);

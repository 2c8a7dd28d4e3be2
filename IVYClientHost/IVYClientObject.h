#pragma once
// The process-wide client automation object.

class IIVYClient;

// Set once by CIVYModuleBase::InitIVYClient before the web servers start; null when the
// object could not be created. Web workers call it concurrently and never change it.
extern IIVYClient* g_IVYClientObj;

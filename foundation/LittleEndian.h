#pragma once
// Little-endian numbers in byte buffers live in the OS layer, which needs them too.
#include "platform/LittleEndian.h"

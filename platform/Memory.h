#pragma once
// The process's heap.

// Hands free heap memory back to the system (after a large buffer was released).
void ReleaseFreeMemory();

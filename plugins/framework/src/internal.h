#pragma once
// The framework's process-wide state that more than one of its files uses.

// The live proxy objects of this plug-in (pointers only, never read).
void BrxAddLiveObject(const void* object);
void BrxRemoveLiveObject(const void* object);
bool BrxIsLiveObject(const void* object);

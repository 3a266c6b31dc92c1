// A plug-in file that exports only eight of the nine entry points (no
// BrxActivateObject): the host must refuse to load it.
#include "framework/brx.h"
#include "platform/export.h"

extern "C" {
HV_EXPORT plat::BOOL BrxStartup(const BrxStartupRecord*, CProperty** p) {
    if (p != nullptr)
        *p = nullptr;
    return 0;
}
HV_EXPORT plat::BOOL BrxCleanup() {
    return 0;
}
HV_EXPORT plat::BOOL BrxCreateObject(unsigned, void**) {
    return 0;
}
HV_EXPORT plat::BOOL BrxFreeObject(void*) {
    return 0;
}
HV_EXPORT plat::BOOL BrxSetObjectProperty(void*, CProperty*, CValue*) {
    return 0;
}
HV_EXPORT CProperty* BrxGetObjectProperty(void*) {
    return nullptr;
}
HV_EXPORT plat::BOOL BrxGetNotificationQueue(int, CProperty** q) {
    if (q != nullptr)
        *q = nullptr;
    return 0;
}
HV_EXPORT int BrxGetLastError() {
    return 1;
}
}

#pragma once
// The Brx plug-in interface: what the engine's plug-in host and every
// protocol plug-in (.brx) agree on. The host includes this header alone
// (target brxinterface); the plug-ins get it through the framework.
//
// A plug-in is an ELF shared object that exports exactly the nine entry
// points named below (extern "C", bound by name), plus the resource table
// that the platform layer reads its strings and bitmaps from. All nine run
// under the plug-in's own lock; the host must not hold its engine lock while
// it calls one, because the plug-in takes that lock inside (lock order: the
// plug-in's lock, then the engine lock).
#include <cstddef>

#include "platform/base.h"
#include "platform/types.h"

class CProperty;
class CValue;

// The host's notification message (WM_USER + 101), posted to the host's
// window with the word the host gave it (word 4) as wParam and 0 as lParam.
inline constexpr plat::UINT WM_BRX_NOTIFY = plat::WM_USER + 101;

// What the host passes to BrxStartup. The plug-in reads it once during the
// call and keeps copies of words 2 to 4. Every word is pointer-sized.
struct BrxStartupRecord {
    plat::DWORD_PTR dwReserved0;         // word 0: 0
    plat::CRITICAL_SECTION* pEngineLock; // word 1: guards the trees the host shares (may be null)
    plat::HWND hNotifyWindow;            // word 2: where notifications are announced (may be null)
    plat::DWORD_PTR dwNotifyMessage;     // word 3: WM_BRX_NOTIFY
    plat::DWORD_PTR dwNotifyWParam;      // word 4: names the plug-in (this engine: its module id)
    plat::DWORD_PTR dwReserved5;         // word 5: 0
};
static_assert(sizeof(BrxStartupRecord) == 6 * sizeof(void*));

// (submap key << 16) | object index, given by the host at activation and
// echoed in every notification of the object.
using BrxObjectCookie = plat::DWORD;

// Status levels; the low 10 bits of a status event's id carry one.
enum BrxStatusLevel : int {
    BRX_STATUS_NONE = 0,
    BRX_STATUS_NORMAL = 32,
    BRX_STATUS_UNKNOWN = 64,
    BRX_STATUS_INFORMATIONAL = 128,
    BRX_STATUS_WARNING = 256,
    BRX_STATUS_CRITICAL = 512,
};
inline constexpr plat::DWORD BRX_LEVEL_MASK = 0x3FF;

// Event id of a notification that says "the object's properties changed,
// read them again" (time 0, no text). Any other id is a status event.
inline constexpr plat::DWORD BRX_EVENT_PROPERTIES_CHANGED = 1;

// Notification tree (BrxNotification): id = event id; children by position
// and id.
inline constexpr plat::DWORD BRX_NOTIFY_COOKIE = 0; // int: the object's cookie
inline constexpr plat::DWORD BRX_NOTIFY_TIME = 1; // uint32: seconds since 1970 UTC (0 for event 1)
inline constexpr plat::DWORD BRX_NOTIFY_TEXT = 2; // string, or no value without text

// Module description tree (BrxModuleProperty), named "Module property".
inline constexpr const char* BRX_MODULE_PROPERTY_NAME = "Module property";
inline constexpr plat::DWORD BRX_MODULE_NAME = 0;       // string
inline constexpr plat::DWORD BRX_MODULE_VENDOR = 1;     // string
inline constexpr plat::DWORD BRX_MODULE_USAGE = 2;      // int, 0; the host keeps it afterwards
inline constexpr plat::DWORD BRX_MODULE_VERSION = 3;    // uint32: (major << 16) | minor
inline constexpr plat::DWORD BRX_MODULE_FIRST_TYPE = 4; // child 4 + k: object type k
inline constexpr plat::DWORD BRX_TYPE_NAME = 0;         // in a type's subtree: string
inline constexpr plat::DWORD BRX_TYPE_SMALL_BITMAP = 1; // int: bitmap resource id
inline constexpr plat::DWORD BRX_TYPE_LARGE_BITMAP = 2; // int: bitmap resource id

// The codes BrxGetLastError gives.
enum BrxError : int {
    BRX_ERROR_NONE = 0,
    BRX_ERROR_NOT_STARTED = 1,    // no module: BrxStartup has not run or BrxCleanup has
    BRX_ERROR_BAD_HANDLE = 2,     // not a live object (or type) of this plug-in
    BRX_ERROR_NO_DESCRIPTION = 3, // no module description tree exists
    BRX_ERROR_BAD_ITEM = 5,       // the item carries no key, or its group does not know the key
    BRX_ERROR_BAD_OBJECT = 6,     // a type's factory made something that is not a proxy object
    BRX_ERROR_BAD_TYPE = 7,       // object type index out of range
    BRX_ERROR_QUEUE_EMPTY = 8,    // no notification is queued
    BRX_ERROR_BAD_FLAGS = 9,      // unsupported flags value
    BRX_ERROR_NO_SLOT = 100,      // the calling thread has no error slot (never stored)
    BRX_ERROR_NO_MEMORY = 102,    // out of memory
    BRX_ERROR_INIT_FAILED = 103,  // a type, object or item handler could not do its work
};

// The entry points. Results: TRUE (1) or a pointer for success, FALSE or
// null for failure with the reason in the calling thread's error slot.
extern "C" {
using PFN_BrxStartup = plat::BOOL (*)(const BrxStartupRecord* record, CProperty** moduleProperty);
using PFN_BrxCleanup = plat::BOOL (*)();
using PFN_BrxCreateObject = plat::BOOL (*)(unsigned typeIndex, void** object);
using PFN_BrxFreeObject = plat::BOOL (*)(void* object);
using PFN_BrxSetObjectProperty = plat::BOOL (*)(void* object, CProperty* item, CValue* value);
using PFN_BrxGetObjectProperty = CProperty* (*)(void* object);
using PFN_BrxActivateObject = plat::BOOL (*)(void* object, unsigned cookie);
using PFN_BrxGetNotificationQueue = plat::BOOL (*)(int flags, CProperty** queue);
using PFN_BrxGetLastError = int (*)();
}

// The exported names, in the order the host binds them.
inline constexpr const char* kBrxEntryPointNames[9] = {
    "BrxStartup",        "BrxCleanup",           "BrxGetLastError",      "BrxCreateObject",
    "BrxFreeObject",     "BrxSetObjectProperty", "BrxGetObjectProperty", "BrxGetNotificationQueue",
    "BrxActivateObject",
};

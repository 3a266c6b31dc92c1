// The nine entry points of the plug-in and the framework's globals. Every
// plug-in links its own copy: the globals below are per plug-in.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "framework/module.h"
#include "framework/object.h"
#include "internal.h"
#include "platform/export.h"
#include "platform/module.h"
#include "treeval/treeval.h"

using namespace plat;

extern "C" {
HV_EXPORT BOOL BrxStartup(const BrxStartupRecord* record, CProperty** moduleProperty);
HV_EXPORT BOOL BrxCleanup();
HV_EXPORT BOOL BrxCreateObject(unsigned typeIndex, void** object);
HV_EXPORT BOOL BrxFreeObject(void* object);
HV_EXPORT BOOL BrxSetObjectProperty(void* object, CProperty* item, CValue* value);
HV_EXPORT CProperty* BrxGetObjectProperty(void* object);
HV_EXPORT BOOL BrxActivateObject(void* object, unsigned cookie);
HV_EXPORT BOOL BrxGetNotificationQueue(int flags, CProperty** queue);
HV_EXPORT int BrxGetLastError();
}

namespace {

// Defined before the image below: it outlives the clean-up at unload.
struct LiveObjects {
    // Separate from the plug-in lock, so the set can be used whether or not the caller holds that
    // one. The functions below call nothing that takes the plug-in lock while they hold this
    // mutex.
    std::mutex mutex;
    std::unordered_set<const void*> set;
} g_live;

CRITICAL_SECTION g_pluginLock;
CProxyModule* g_pModule = nullptr; // guarded by g_pluginLock
// Set once while the plug-in loads; BrxLoadString takes its strings from this image.
HINSTANCE g_hInstance = nullptr;

// The calling thread's error slot. A thread has one from its first entry
// point call on (the loading thread from the load on); trivially
// destructible, so the plug-in can still be unloaded.
thread_local bool t_hasSlot = false;
// Code of this thread's latest entry point call, so a failure on one thread does not overwrite
// what another is about to read.
thread_local int t_code = 0;

// Steps 1 and 2 of every entry point but BrxGetLastError.
void OpenSlot() {
    t_hasSlot = true;
    t_code = BRX_ERROR_NONE;
}

// Stores the code (100 never) and gives the result of the call.
BOOL CloseSlot(int code) {
    // BRX_ERROR_NO_SLOT is how BrxGetLastError reports a thread without a slot, so a stored one
    // could not be told apart from that. The result below still tests the code as passed in.
    t_code = code == BRX_ERROR_NO_SLOT ? BRX_ERROR_INIT_FAILED : code;
    return code == BRX_ERROR_NONE ? TRUE : FALSE;
}

// Call it only inside a catch block: it rethrows the exception being handled to sort it by type,
// and a throw with none active ends the process.
int CodeOfException() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return BRX_ERROR_NO_MEMORY;
    } catch (...) {
        return BRX_ERROR_INIT_FAILED;
    }
}

// Runs work(module) under the plug-in lock once a module exists (else code
// 1); exceptions become codes.
template <class Work> int WithModule(Work&& work) {
    // Held until work returns, so no other thread can delete the module through CleanupLocked
    // while work is using it.
    CriticalSectionLock lock(&g_pluginLock);
    if (g_pModule == nullptr)
        return BRX_ERROR_NOT_STARTED;
    try {
        return work(*g_pModule);
    } catch (...) {
        return CodeOfException();
    }
}

// BrxCleanup's work (plug-in lock held).
int CleanupLocked() {
    if (g_pModule == nullptr)
        return BRX_ERROR_NOT_STARTED;
    // The global still points to the module during its Cleanup, so code called from there can
    // reach it through BrxGetModule. It is cleared before the delete, so nothing finds a
    // half-destroyed module. An exception from Cleanup is dropped and the delete still happens.
    CProxyModule* module = g_pModule;
    try {
        module->Cleanup();
    } catch (...) {
    }
    g_pModule = nullptr;
    delete module;
    return BRX_ERROR_NONE;
}

struct CleanupRequest {
    int code;
};

// Runs on the window's thread. Cleanup has let go of the lock by then, so it is taken here; if
// another clean-up got in first, CleanupLocked answers BRX_ERROR_NOT_STARTED.
void CleanupOnWindowThread(void* arg) {
    CriticalSectionLock lock(&g_pluginLock);
    static_cast<CleanupRequest*>(arg)->code = CleanupLocked();
}

// The module's windows can only be destroyed by their thread: a clean-up
// asked for on another thread is carried there while that thread lives.
// Without the plug-in lock held, so that a timer callback waiting for it on
// that thread can finish first.
int Cleanup() {
    HWND window = nullptr;
    {
        // Only the window handle is carried out of this block. The module itself may be gone once
        // the lock is released.
        CriticalSectionLock lock(&g_pluginLock);
        if (g_pModule == nullptr)
            return BRX_ERROR_NOT_STARTED;
        if (CTimerList* timers = g_pModule->GetTimerList())
            window = timers->GetWindow();
    }
    if (window != nullptr && GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
        // Lives on this stack, so RunOnWindow has to be finished with it when it returns. The code
        // is used only if the call reports that it ran.
        CleanupRequest request{BRX_ERROR_NOT_STARTED};
        if (CTimerList::RunOnWindow(window, &CleanupOnWindowThread, &request))
            return request.code;
        // Gone with its thread: nothing of the module's windows is left.
    }
    // Reached when there is no window, when this is already its thread, or when the hand-over
    // failed. CleanupLocked looks at g_pModule again because the lock was free in between.
    CriticalSectionLock lock(&g_pluginLock);
    return CleanupLocked();
}

// Process attach and detach of the plug-in.
struct PluginImage {
    PluginImage() {
        InitializeCriticalSection(&g_pluginLock);
        // The address of a global inside this plug-in picks the plug-in's own handle and not the
        // host's. The reference count is left alone, otherwise the plug-in would keep itself
        // loaded.
        GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&g_pluginLock), &g_hInstance);
        OpenSlot(); // the loading thread
    }
    // Covers a host that unloads the plug-in without BrxCleanup. The flag is read in its own block
    // because Cleanup must start without the lock; the lock is deleted last, since Cleanup uses
    // it.
    ~PluginImage() {
        bool started;
        {
            CriticalSectionLock lock(&g_pluginLock);
            started = g_pModule != nullptr;
        }
        if (started) {
            fprintf(stderr, "plug-in unloaded while started: cleaning up\n");
            Cleanup();
        }
        DeleteCriticalSection(&g_pluginLock);
    }
};
PluginImage g_image;

} // namespace

void BrxAddLiveObject(const void* object) {
    std::lock_guard<std::mutex> g(g_live.mutex);
    g_live.set.insert(object);
}

void BrxRemoveLiveObject(const void* object) {
    std::lock_guard<std::mutex> g(g_live.mutex);
    g_live.set.erase(object);
}

// Compares addresses without reading through the pointer, so it can be asked about a pointer that
// is stale or was never an object.
bool BrxIsLiveObject(const void* object) {
    if (object == nullptr)
        return false;
    std::lock_guard<std::mutex> g(g_live.mutex);
    return g_live.set.count(object) != 0;
}

// Takes no lock, so hold the plug-in lock for as long as the result is used. Null before
// BrxStartup and after a clean-up.
CProxyModule* BrxGetModule() {
    return g_pModule;
}

CRITICAL_SECTION* BrxGetPluginLock() {
    return &g_pluginLock;
}

HINSTANCE BrxGetInstance() {
    return g_hInstance;
}

// On a missing string the buffer becomes empty and the result is false, which lets callers put in
// their own text. A string that is too long is shortened and still counts as loaded: a buffer of
// 1024 takes at most 1023 bytes and the terminator.
bool BrxLoadString(UINT id, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    std::string text;
    if (!LoadString(g_hInstance, id, &text)) {
        buffer[0] = '\0';
        return false;
    }
    const size_t n = Utf8CutLength(text, size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

// --- the entry points ---

BOOL BrxStartup(const BrxStartupRecord* record, CProperty** moduleProperty) {
    OpenSlot();
    if (moduleProperty != nullptr)
        *moduleProperty = nullptr;
    CriticalSectionLock lock(&g_pluginLock);
    // Starting again is a success that hands out the same property, even with a null record.
    // Starts are not counted, so a single BrxCleanup ends them all.
    if (g_pModule != nullptr) {
        if (moduleProperty != nullptr)
            *moduleProperty = g_pModule->GetDescription();
        return CloseSlot(BRX_ERROR_NONE);
    }
    if (record == nullptr || moduleProperty == nullptr)
        return CloseSlot(BRX_ERROR_INIT_FAILED);
    CProxyModule* module = nullptr;
    try {
        module = BrxCreateModule();
    } catch (...) {
        module = nullptr;
    }
    if (module == nullptr || !module->IsValid())
        return CloseSlot(BRX_ERROR_NO_MEMORY);
    // Published before Startup runs, so that code called from it can use BrxGetModule and
    // CleanupLocked below can find the module if the start fails.
    g_pModule = module;
    bool keepStarted = false;
    int code;
    try {
        code = module->Startup(record, &keepStarted);
    } catch (...) {
        code = CodeOfException();
        keepStarted = false;
    }
    // keepStarted decides whether the module stays, not the code. A module that stays with an
    // error code gives FALSE here, yet its property is handed out.
    if (keepStarted) {
        *moduleProperty = module->GetDescription();
        return CloseSlot(code);
    }
    // The lock is already held, so this goes straight to CleanupLocked. A start that was not kept
    // but gave no error is reported as BRX_ERROR_INIT_FAILED, so the caller never sees success
    // without a module.
    CleanupLocked();
    return CloseSlot(code != BRX_ERROR_NONE ? code : BRX_ERROR_INIT_FAILED);
}

BOOL BrxCleanup() {
    OpenSlot();
    return CloseSlot(Cleanup());
}

BOOL BrxCreateObject(unsigned typeIndex, void** object) {
    OpenSlot();
    if (object != nullptr)
        *object = nullptr;
    return CloseSlot(WithModule([&](CProxyModule& module) {
        // Only the low 16 bits count: 0x10002 selects type 2.
        const DWORD index = typeIndex & 0xFFFF;
        if (index >= module.GetTypeCount())
            return static_cast<int>(BRX_ERROR_BAD_TYPE);
        CProxyObjectType* type = module.GetType(index);
        if (type == nullptr || !type->IsValid())
            return static_cast<int>(BRX_ERROR_BAD_HANDLE);
        if (object == nullptr)
            return static_cast<int>(BRX_ERROR_BAD_HANDLE);
        int code = BRX_ERROR_NONE;
        // A refusal may leave code at BRX_ERROR_NONE; it is then replaced, as CloseSlot would
        // otherwise return TRUE with no object.
        if (!module.CanCreateObject(type, &code))
            return code != BRX_ERROR_NONE ? code : static_cast<int>(BRX_ERROR_INIT_FAILED);
        CProxyObject* created = type->CreateObject(&code);
        if (created == nullptr)
            return code != BRX_ERROR_NONE ? code : static_cast<int>(BRX_ERROR_INIT_FAILED);
        *object = created;
        return static_cast<int>(BRX_ERROR_NONE);
    }));
}

BOOL BrxFreeObject(void* object) {
    OpenSlot();
    return CloseSlot(WithModule([&](CProxyModule&) {
        int code = BRX_ERROR_NONE;
        if (!CProxyObject::IsProxyObject(object, &code))
            return code;
        CProxyObject* o = static_cast<CProxyObject*>(object);
        // The type is told first, while the object is still whole: CBrxIndexedDeviceType reads the
        // instance number from it to drop its index entry.
        CProxyObjectType* type = o->GetType();
        if (type != nullptr && type->IsValid())
            type->OnObjectFreed(o);
        CProxyObject::FreeProxyObject(o, &code);
        return code;
    }));
}

BOOL BrxSetObjectProperty(void* object, CProperty* item, CValue* value) {
    OpenSlot();
    return CloseSlot(WithModule([&](CProxyModule&) {
        int code = BRX_ERROR_NONE;
        if (!CProxyObject::IsProxyObject(object, &code))
            return code;
        try {
            static_cast<CProxyObject*>(object)->SetProperty(item, value, &code);
        } catch (...) {
            code = CodeOfException();
        }
        return code;
    }));
}

CProperty* BrxGetObjectProperty(void* object) {
    OpenSlot();
    CProperty* root = nullptr;
    // The BOOL is dropped because this entry point returns a pointer. A caller that gets null
    // finds the reason through BrxGetLastError.
    CloseSlot(WithModule([&](CProxyModule&) {
        int code = BRX_ERROR_NONE;
        if (!CProxyObject::IsProxyObject(object, &code))
            return code;
        root = static_cast<CProxyObject*>(object)->GetRootProperty();
        return code;
    }));
    return root;
}

BOOL BrxActivateObject(void* object, unsigned cookie) {
    OpenSlot();
    return CloseSlot(WithModule([&](CProxyModule&) {
        int code = BRX_ERROR_NONE;
        if (!CProxyObject::IsProxyObject(object, &code))
            return code;
        static_cast<CProxyObject*>(object)->Activate(cookie);
        return code;
    }));
}

BOOL BrxGetNotificationQueue(int flags, CProperty** queue) {
    OpenSlot();
    if (queue != nullptr)
        *queue = nullptr;
    return CloseSlot(WithModule([&](CProxyModule& module) {
        if (flags != 0)
            return static_cast<int>(BRX_ERROR_BAD_FLAGS);
        if (queue == nullptr)
            return static_cast<int>(BRX_ERROR_BAD_HANDLE);
        CNotificationQueue& q = module.GetNotificationQueue();
        // An empty queue is an error code of its own, so a host can call until it gets this one.
        if (q.Count() == 0)
            return static_cast<int>(BRX_ERROR_QUEUE_EMPTY);
        CProperty* container = new CProperty(nullptr);
        if (container == nullptr)
            return static_cast<int>(BRX_ERROR_NO_MEMORY);
        // Moves the queued trees into the container, oldest first. One that cannot be added goes
        // back and ends the loop: if the third of three fails, the caller gets two and the third
        // waits for the next call.
        while (CProperty* tree = q.TakeOldest()) {
            if (container->AddProperty(tree, 0) == PROP_NO_INDEX) {
                q.PutBack(tree);
                break;
            }
        }
        // Not even the first tree could be added, and it is back in the queue. The caller gets an
        // error, not an empty container.
        if (container->GetPropertyArraySize() == 0) {
            delete container;
            return static_cast<int>(BRX_ERROR_NO_MEMORY);
        }
        *queue = container;
        return static_cast<int>(BRX_ERROR_NONE);
    }));
}

// Does not open a slot, so asking leaves the code as it is and can be repeated.
int BrxGetLastError() {
    return t_hasSlot ? t_code : static_cast<int>(BRX_ERROR_NO_SLOT);
}

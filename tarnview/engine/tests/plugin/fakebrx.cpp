// fakebrx.brx: a plug-in for the tests and benchmarks of the engine's
// plug-in host, written straight against the nine entry points. What it
// does at start-up follows from words in its file name, so that copies
// under other names behave differently and can be installed side by side:
//   "notree"  BrxStartup returns 1 without a description;
//   "fails"   BrxStartup returns 0;
//   "throws"  BrxStartup throws;
//   "slow"    BrxCreateObject takes 30 ms.
// Its module is named "Fake <file name>". Beside the nine entry points it
// exports controls for the tests: FakeBrxPost queues notifications and
// announces them with one message, FakeBrxForeignCalls counts entry-point
// calls that came on another thread than BrxStartup's.
#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

#include "framework/brx.h"
#include "platform/export.h"
#include "platform/kernel.h"
#include "platform/message.h"
#include "treeval/property.h"

using namespace plat;

namespace {

struct Object {
    unsigned serial;
};

std::mutex g_lock; // the plug-in lock
CRITICAL_SECTION* g_engineLock = nullptr;
HWND g_window = nullptr;
UINT g_message = 0;
WPARAM g_number = 0;
std::thread::id g_thread;
CProperty* g_description = nullptr;
CProperty* g_queue = nullptr;
std::unordered_set<Object*> g_objects;
unsigned g_serial = 0;
std::atomic<int> g_foreignCalls{0};
thread_local int t_lastError = BRX_ERROR_NONE;

std::string FileName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FileName), &info) == 0 || info.dli_fname == nullptr)
        return "fakebrx";
    std::string name = info.dli_fname;
    name = name.substr(name.find_last_of('/') + 1);
    const size_t dot = name.rfind(".brx");
    return dot != std::string::npos ? name.substr(0, dot) : name;
}

bool Says(const char* word) {
    return FileName().find(word) != std::string::npos;
}

void CheckThread() {
    if (std::this_thread::get_id() != g_thread)
        ++g_foreignCalls;
}

CProperty* AddChild(CProperty* parent, DWORD id) {
    CProperty* child = nullptr;
    return parent->AddProperty(child, 2, id) != PROP_NO_INDEX ? child : nullptr;
}

CProperty* BuildDescription() {
    auto* root = new CProperty(g_engineLock);
    root->SetName(BRX_MODULE_PROPERTY_NAME);
    const std::string name = "Fake " + FileName();
    AddChild(root, BRX_MODULE_NAME)->SetValue(PROP_SYNTAX_OCTETS, name.c_str());
    AddChild(root, BRX_MODULE_VENDOR)->SetValue(PROP_SYNTAX_OCTETS, "HALVERN Test");
    AddChild(root, BRX_MODULE_USAGE)->SetValue(PROP_SYNTAX_INT, 0);
    AddChild(root, BRX_MODULE_VERSION)->SetValue(PROP_SYNTAX_UINT32, DWORD{0x10000});
    CProperty* type = AddChild(root, BRX_MODULE_FIRST_TYPE);
    AddChild(type, BRX_TYPE_NAME)->SetValue(PROP_SYNTAX_OCTETS, "Fake Item");
    AddChild(type, BRX_TYPE_SMALL_BITMAP)->SetValue(PROP_SYNTAX_INT, 1);
    AddChild(type, BRX_TYPE_LARGE_BITMAP)->SetValue(PROP_SYNTAX_INT, 2);
    return root;
}

} // namespace

extern "C" {

HV_EXPORT BOOL BrxStartup(const BrxStartupRecord* record, CProperty** description) {
    if (record == nullptr || description == nullptr)
        return FALSE;
    if (Says("throws"))
        throw std::runtime_error("start-up failed");
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_description != nullptr) {
        // Started already: the same file installed again.
        *description = g_description;
        return TRUE;
    }
    if (Says("fails"))
        return FALSE;
    g_engineLock = record->pEngineLock;
    g_window = record->hNotifyWindow;
    g_message = static_cast<UINT>(record->dwNotifyMessage);
    g_number = record->dwNotifyWParam;
    g_thread = std::this_thread::get_id();
    if (Says("notree")) {
        *description = nullptr;
        return TRUE;
    }
    g_description = BuildDescription();
    *description = g_description;
    return TRUE;
}

HV_EXPORT BOOL BrxCleanup() {
    std::lock_guard<std::mutex> lock(g_lock);
    CheckThread();
    for (Object* o : g_objects)
        delete o;
    g_objects.clear();
    delete g_queue;
    g_queue = nullptr;
    // The host turned the description's auto-delete on before this call.
    delete g_description;
    g_description = nullptr;
    return TRUE;
}

HV_EXPORT int BrxGetLastError() {
    return t_lastError;
}

HV_EXPORT BOOL BrxCreateObject(unsigned typeIndex, void** object) {
    if (Says("slow"))
        Sleep(30);
    std::lock_guard<std::mutex> lock(g_lock);
    CheckThread();
    if (typeIndex != 0 || object == nullptr) {
        t_lastError = BRX_ERROR_BAD_TYPE;
        return FALSE;
    }
    auto* o = new Object{++g_serial};
    g_objects.insert(o);
    *object = o;
    return TRUE;
}

HV_EXPORT BOOL BrxFreeObject(void* object) {
    std::lock_guard<std::mutex> lock(g_lock);
    CheckThread();
    auto* o = static_cast<Object*>(object);
    if (g_objects.erase(o) == 0) {
        t_lastError = BRX_ERROR_BAD_HANDLE;
        return FALSE;
    }
    delete o;
    return TRUE;
}

HV_EXPORT BOOL BrxSetObjectProperty(void*, CProperty*, CValue*) {
    t_lastError = BRX_ERROR_BAD_ITEM;
    return FALSE;
}

HV_EXPORT CProperty* BrxGetObjectProperty(void*) {
    t_lastError = BRX_ERROR_BAD_HANDLE;
    return nullptr;
}

HV_EXPORT BOOL BrxActivateObject(void* object, unsigned) {
    std::lock_guard<std::mutex> lock(g_lock);
    CheckThread();
    return g_objects.count(static_cast<Object*>(object)) != 0 ? TRUE : FALSE;
}

HV_EXPORT BOOL BrxGetNotificationQueue(int flags, CProperty** queue) {
    std::lock_guard<std::mutex> lock(g_lock);
    CheckThread();
    if (flags != 0 || queue == nullptr) {
        t_lastError = BRX_ERROR_BAD_FLAGS;
        return FALSE;
    }
    if (g_queue == nullptr || g_queue->GetPropertyArraySize() == 0) {
        t_lastError = BRX_ERROR_QUEUE_EMPTY;
        return FALSE;
    }
    *queue = g_queue;
    g_queue = nullptr;
    return TRUE;
}

// Queues count notifications (id code, the cookie, the current time, text
// "<text> <i>" for i = 1 .. count, or the text alone for one) and posts
// one notification message. The number queued.
HV_EXPORT unsigned FakeBrxPost(unsigned count, unsigned code, int cookie, const char* text) {
    unsigned queued = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_queue == nullptr)
            g_queue = new CProperty(g_engineLock);
        const auto now = static_cast<DWORD>(time(nullptr));
        for (unsigned i = 1; i <= count; ++i) {
            auto* n = new CProperty(g_engineLock);
            n->SetId(code);
            AddChild(n, BRX_NOTIFY_COOKIE)->SetValue(PROP_SYNTAX_INT, cookie);
            AddChild(n, BRX_NOTIFY_TIME)->SetValue(PROP_SYNTAX_UINT32, now);
            const std::string t = count == 1 ? text : std::string(text) + " " + std::to_string(i);
            AddChild(n, BRX_NOTIFY_TEXT)->SetValue(PROP_SYNTAX_OCTETS, t.c_str());
            CProperty* appended = n;
            if (g_queue->AddProperty(appended, 0) == PROP_NO_INDEX) {
                delete n;
                break;
            }
            ++queued;
        }
    }
    PostMessage(g_window, g_message, g_number, 0);
    return queued;
}

HV_EXPORT int FakeBrxForeignCalls() {
    return g_foreignCalls.load();
}

} // extern "C"

#pragma once
// A plug-in host for tests: loads a .brx as the engine does (the nine entry
// points bound by name), runs it on a module thread that owns the
// notification window, carries calls there, and drains the notification
// queue whenever the notification message arrives, keeping every
// notification for the test to look at.
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/brx.h"
#include "platform/base.h"
#include "platform/message.h"
#include "platform/module.h"
#include "treeval/treeval.h"

namespace hvtest {

// A plug-in file: a name in HALVERN_TEST_BIN, or a path with a slash as it
// stands.
std::string BrxPluginPath(const std::string& file);

// The text and the number a description item holds: "<none>" and -1 when
// it is missing or holds another syntax.
inline std::string DescriptionText(const CProperty* p) {
    char* s = nullptr;
    std::string out = p != nullptr && p->GetValue(PROP_SYNTAX_OCTETS, s) ? s : "<none>";
    CProperty::FreeDescriptor(s);
    return out;
}

inline int DescriptionNumber(const CProperty* p) {
    int v = -1;
    return p != nullptr && p->GetValue(PROP_SYNTAX_INT, v) ? v : -1;
}

// One drained notification.
struct BrxNote {
    plat::DWORD id = 0; // 1: properties changed; else the status level
    int cookie = 0;
    plat::DWORD time = 0;
    bool hasText = false;
    std::string text;
};

// The bound entry points, in the host's binding order.
struct BrxEntryPoints {
    PFN_BrxStartup Startup;
    PFN_BrxCleanup Cleanup;
    PFN_BrxGetLastError GetLastError;
    PFN_BrxCreateObject CreateObject;
    PFN_BrxFreeObject FreeObject;
    PFN_BrxSetObjectProperty SetObjectProperty;
    PFN_BrxGetObjectProperty GetObjectProperty;
    PFN_BrxGetNotificationQueue GetNotificationQueue;
    PFN_BrxActivateObject ActivateObject;
};

class BrxHost {
public:
    // The module number the host passes as the notification's wParam.
    static constexpr plat::DWORD kModuleNumber = 3;

    BrxHost();
    // Cleans the plug-in up on its thread, ends the thread, unloads.
    ~BrxHost();
    BrxHost(const BrxHost&) = delete;
    BrxHost& operator=(const BrxHost&) = delete;

    // Loads file (a name in HALVERN_TEST_BIN, or a path with a slash), binds
    // the nine names and starts the module thread; setup runs first on that
    // thread (to enter a network namespace, to give up a right, ...).
    bool Load(const std::string& file, std::string* error,
              const std::function<void()>& setup = nullptr);
    // BrxStartup on the module thread; false with the plug-in's code.
    bool Startup(int* code = nullptr);
    // BrxCleanup on the module thread.
    bool Cleanup();
    // Unloads the plug-in now, on the calling thread, without cleaning it
    // up first; the module thread goes on.
    bool Unload();

    // Runs fn on the module thread and waits for it.
    void Call(const std::function<void()>& fn);
    const BrxEntryPoints& Brx() const { return m_brx; }
    CProperty* Description() const { return m_pDescription; }
    plat::DWORD ThreadId() const { return m_dwThreadId; }
    plat::HMODULE Module() const { return m_hModule; }
    // The lock the start-up record hands the plug-in as the engine's.
    plat::CRITICAL_SECTION* EngineLock() { return &m_engineLock; }

    // Objects, each call on the module thread.
    void* Create(unsigned typeIndex = 0);
    bool Activate(void* object, unsigned cookie);
    bool Free(void* object);
    // New values for the item at this path of child indexes of the
    // object's tree (BrxSetObjectProperty).
    bool SetText(void* object, std::initializer_list<plat::DWORD> path, const std::string& text);
    bool SetUInt(void* object, std::initializer_list<plat::DWORD> path, plat::DWORD value);
    bool SetBool(void* object, std::initializer_list<plat::DWORD> path, bool value);
    // Values read from the object's tree; "<none>" or 0xFFFFFFFF when the
    // item is missing or holds another syntax.
    std::string Text(void* object, std::initializer_list<plat::DWORD> path);
    plat::DWORD UInt(void* object, std::initializer_list<plat::DWORD> path);

    // Every notification drained so far, oldest first.
    std::vector<BrxNote> Notes();
    // How many notifications were drained so far.
    size_t NoteCount();
    // On the module thread: drains what is queued now.
    void DrainNow() { Drain(); }
    // How many drains ended otherwise than with the plug-in saying that its
    // queue is empty (BRX_ERROR_QUEUE_EMPTY).
    size_t DrainsNotEndingEmpty();
    // Whether drained notifications are kept for Notes (the default) or
    // only counted (a long run with many devices).
    void KeepNotes(bool keep);
    // Waits until the notes satisfy pred, up to timeoutMs.
    bool WaitFor(const std::function<bool(const std::vector<BrxNote>&)>& pred,
                 int timeoutMs = 20000);
    // The levels of cookie's status events, in order.
    static std::vector<plat::DWORD> Levels(const std::vector<BrxNote>& notes, int cookie);
    // Waits until cookie's status events are exactly these levels.
    bool WaitForLevels(int cookie, const std::vector<plat::DWORD>& levels, int timeoutMs = 20000);
    // Polls cond every few milliseconds until it holds, up to timeoutMs.
    static bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 20000);

    // The item of root's tree at this path of child indexes, or null.
    static CProperty* At(CProperty* root, std::initializer_list<plat::DWORD> path);

private:
    void Run(std::function<void()> setup);
    static plat::LRESULT Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                              plat::LPARAM lParam);
    void Drain();
    // BrxSetObjectProperty with the value fill makes, on the module thread.
    bool SetValue(void* object, std::initializer_list<plat::DWORD> path,
                  const std::function<void(CValue&)>& fill);

    plat::CRITICAL_SECTION m_engineLock;
    plat::HMODULE m_hModule = nullptr;
    BrxEntryPoints m_brx{};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    plat::HWND m_hWnd = nullptr;
    plat::DWORD m_dwThreadId = 0;
    bool m_bThreadReady = false;
    CProperty* m_pDescription = nullptr;
    std::vector<BrxNote> m_notes;
    size_t m_noteCount = 0;
    size_t m_drainsNotEndingEmpty = 0;
    bool m_bKeepNotes = true;
};

// Requests sent and answers counted, summed over polled devices whose
// statistics group (requests at 2, answers at 3) is the given property of
// the object; read on the module thread.
inline void SumPollCounters(BrxHost& host, const std::vector<void*>& devices, int group,
                            double* sent, double* answered) {
    host.Call([&] {
        double s = 0, a = 0;
        for (void* d : devices) {
            CProperty* stats = host.Brx().GetObjectProperty(d)->GetProperty(group);
            plat::DWORD v = 0;
            if (stats->GetProperty(2)->GetValue(PROP_SYNTAX_UINT32, v))
                s += v;
            if (stats->GetProperty(3)->GetValue(PROP_SYNTAX_UINT32, v))
                a += v;
        }
        *sent = s;
        *answered = a;
    });
}

} // namespace hvtest

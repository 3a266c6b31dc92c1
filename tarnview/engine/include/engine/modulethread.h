#pragma once
// A module thread: the worker thread on which plug-ins run. Its hidden
// window (of the module manager's class) is where a plug-in's notifications
// arrive (WM_BRX_NOTIFY, wParam = the plug-in's module number); the window
// procedure drains the plug-in's queue and hands every notification to the
// event manager as an event. The windows and timers a plug-in makes live on
// this thread too. Calls that must run on the plug-in's own thread
// (start-up, clean-up, creating and freeing objects) are carried over and
// the caller waits for the result of its own call. Map objects queue their
// activations here, and the thread starts them one per pass of its loop,
// spaced by the activation pause, without ever sleeping through the pause:
// the plug-ins' timers, sockets and notifications go on meanwhile.
//
// Thread 0 is shared by every plug-in installed without a thread of its
// own. A caller of the marshalled calls must not hold EngineLock: the
// plug-in takes it on this thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "framework/brx.h"
#include "loopkit/wthread.h"
#include "platform/message.h"
#include "platform/types.h"

class CModule;
class CModuleMng;
class CMessageRouter;
class ISubmap;
class CProperty;

class CModuleThread : public CWThread, public CHandler {
public:
    static constexpr plat::DWORD kDefaultActivationPause = 20;
    static constexpr const char* kWindowTitle = "HALVERN Tarnview Module Manager Window";

    CModuleThread();
    ~CModuleThread() override;

    // Keeps the router (null: the program's MessageRouter), the window class
    // (null: no window) and the module manager whose plug-ins the window's
    // notifications come from (null: the router's service-1 handler), and
    // starts the thread. 1 when it runs.
    int Create(CMessageRouter* router, const char* windowClass, CModuleMng* owner = nullptr);
    // Ends the thread (its hidden window goes with it) and drops what is
    // still queued for activation.
    void Destroy() override;
    // Waits until the thread runs and its hidden window exists: false when
    // the window could not be made or ms passed first.
    bool WaitUntilReady(plat::DWORD ms);

    plat::HWND GetWindow() const { return m_hWnd.load(std::memory_order_acquire); }
    plat::UINT GetNotifyMessage() const { return m_uNotifyMessage; }
    CMessageRouter* GetRouter() const;
    plat::DWORD GetActivationPause() const { return m_dwPause.load(); }
    // The pause between two activations, from the end of one to the start
    // of the next; 0 starts them back to back, still one per pass.
    void SetActivationPause(plat::DWORD ms) { m_dwPause.store(ms); }
    // Runs the thread below normal priority (as far as the system allows).
    void LowerPriority();
    // Window messages dispatched per pass of the loop (-1: all).
    void SetMessageLimit(int limit) { m_nMsgLimit.store(limit); }

    // The plug-in's entry points, run on this thread; the caller waits for
    // its own call's result. A plug-in that throws, a thread that is gone or
    // a null record gives 0.
    // BrxStartup (start-up record, address of the record's description).
    int CallStartup(CModule* record, const BrxStartupRecord* startup);
    int CallCleanup(CModule* record);
    // BrxCreateObject (item index in 16 bits, handle); *object is written
    // only when the call ran.
    int CallCreateObject(CModule* record, unsigned itemIndex, void** object);
    int CallFreeObject(CModule* record, void* object);

    // Appends an activation (submap, object id) under the queue lock. 1, or
    // 0 for a null submap.
    int QueueActivation(ISubmap* submap, plat::DWORD objectId);
    // From another thread: asks the thread to run its queue (1). On the
    // thread: activates the first entry now unless a run is already under
    // way, and schedules the next one a pause later; 0 when the queue was
    // cleared while the entry was activated.
    int RunActivationQueue();
    // Asks the thread to run its queue on its next pass, from any thread,
    // the module thread included (1).
    int RequestActivationRun();
    // Drops every queued activation; one that runs meanwhile finishes and
    // nothing after it starts. 1.
    int ClearActivationQueue();

    // The run request: 1 when it was this thread's handle.
    int OnHandle(void** handle) override;

protected:
    void Init() override;
    // Runs a due activation at the top of a pass and sets the wait to the
    // next one.
    void CalcTimeout() override;
    unsigned long Exit() override;

private:
    // A module thread is started with its router and window class only.
    using CWThread::Create;
    friend plat::LRESULT ModuleWindowProc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
    struct Request;
    struct Activation {
        ISubmap* submap;
        plat::DWORD objectId;
    };

    int Call(Request* request);
    static void Run(Request* request);
    // On the thread: activates the first queued entry.
    int ActivateNext();
    // On the thread: drains the queue of the plug-in numbered wParam.
    plat::LRESULT DrainNotifications(plat::HWND hwnd, plat::UINT message, plat::WPARAM wParam,
                                     plat::LPARAM lParam);
    CModuleMng* FindModuleManager(CMessageRouter* router) const;
    // A status event's source name, from the map object its cookie names.
    void NameSource(CMessageRouter* router, CProperty* event);
    // Hands the event to the event manager, or deletes it when there is none.
    void Deliver(CMessageRouter* router, CProperty* event);

    std::atomic<plat::HWND> m_hWnd{nullptr};
    plat::UINT m_uNotifyMessage = WM_BRX_NOTIFY;
    std::atomic<plat::DWORD> m_dwPause{kDefaultActivationPause};
    std::string m_strWindowClass; // empty: no window
    CMessageRouter* m_pRouter = nullptr;
    CModuleMng* m_pOwner = nullptr;

    // The activation queue and its lock; every clear is counted, so that a
    // run learns that the queue was cleared while it activated an entry.
    std::mutex m_queueLock;
    std::deque<Activation> m_queue;
    unsigned long m_nClears = 0;
    // Asks the thread to run its queue (auto-reset).
    plat::HANDLE m_hRunRequest = nullptr;
    // The thread's side: a run under way, when its next entry is due, and
    // whether this turn of the loop has activated one already.
    bool m_bRunPending = false;
    bool m_bActivatedThisTurn = false;
    std::chrono::steady_clock::time_point m_nextDue;

    enum class State { Stopped, Starting, Ready, NoWindow };
    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    State m_state = State::Stopped;
};

// The window procedure of every module thread's hidden window.
plat::LRESULT ModuleWindowProc(plat::HWND hwnd, plat::UINT message, plat::WPARAM wParam,
                               plat::LPARAM lParam);

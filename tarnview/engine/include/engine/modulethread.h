#pragma once
// A module thread: the worker thread on which plug-ins run. Its hidden
// window (of the module manager's class) is where a plug-in's notifications
// arrive, and the windows and timers a plug-in makes while it starts live on
// it too. Calls that must run on the plug-in's own thread (start-up and
// clean-up here) are carried over and the caller waits for their result.
// Thread 0 is shared by every plug-in installed without a thread of its own.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "framework/brx.h"
#include "loopkit/wthread.h"
#include "platform/message.h"
#include "platform/types.h"

class CModule;
class CMessageRouter;

class CModuleThread : public CWThread {
public:
    static constexpr plat::DWORD kDefaultActivationPause = 20;
    static constexpr const char* kWindowTitle = "HALVERN Tarnview Module Manager Window";

    CModuleThread();
    ~CModuleThread() override;

    // Keeps the router and the window class (null: no window) and starts the
    // thread. 1 when it runs.
    int Create(CMessageRouter* router, const char* windowClass);
    // Ends the thread (its hidden window goes with it).
    void Destroy() override;
    // Waits until the thread runs and its hidden window exists: false when
    // the window could not be made or ms passed first.
    bool WaitUntilReady(plat::DWORD ms);

    plat::HWND GetWindow() const { return m_hWnd.load(std::memory_order_acquire); }
    plat::UINT GetNotifyMessage() const { return m_uNotifyMessage; }
    CMessageRouter* GetRouter() const { return m_pRouter; }
    plat::DWORD GetActivationPause() const { return m_dwPause.load(); }
    void SetActivationPause(plat::DWORD ms) { m_dwPause.store(ms); }
    // Runs the thread below normal priority (as far as the system allows).
    void LowerPriority();
    // Window messages dispatched per pass of the loop (-1: all).
    void SetMessageLimit(int limit) { m_nMsgLimit.store(limit); }

    // BrxStartup (start-up record, address of the record's description
    // pointer) and BrxCleanup of the record's plug-in, run on this thread.
    // An exception thrown by the plug-in, or a thread that is gone, gives 0.
    int CallStartup(CModule* record, const BrxStartupRecord* startup);
    int CallCleanup(CModule* record);

protected:
    void Init() override;
    unsigned long Exit() override;

private:
    // A module thread is started with its router and window class only.
    using CWThread::Create;
    friend plat::LRESULT ModuleWindowProc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);
    struct Request;
    int Call(Request* request);
    static void Run(Request* request);

    std::atomic<plat::HWND> m_hWnd{nullptr};
    plat::UINT m_uNotifyMessage = WM_BRX_NOTIFY;
    std::atomic<plat::DWORD> m_dwPause{kDefaultActivationPause};
    std::string m_strWindowClass; // empty: no window
    CMessageRouter* m_pRouter = nullptr;

    enum class State { Stopped, Starting, Ready, NoWindow };
    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    State m_state = State::Stopped;
};

// The window procedure of every module thread's hidden window.
plat::LRESULT ModuleWindowProc(plat::HWND hwnd, plat::UINT message, plat::WPARAM wParam,
                               plat::LPARAM lParam);

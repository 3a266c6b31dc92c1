#pragma once
// The timer manager (CTimerList): all timed work of a plug-in (object polls,
// discovery scheduling, query time-outs) as one-shot entries, ticked every
// 100 ms by a window timer on the thread that created it (the module
// thread), so callbacks run there, between the host's entry-point calls.
//
// The window's timer runs only while entries are listed: it stops on a tick
// that leaves the list empty and starts again with the next entry (from
// another thread through a message to the window), so a plug-in without
// timed work does not wake its thread ten times a second.
//
// Entries keep absolute due times on a list clock that follows the
// monotonic clock, except that a gap of more than 10 s between two looks at
// it counts as 100 ms (a stalled thread does not fire everything at once).
// Entries fire in the order (due time, order of scheduling). An entry
// scheduled from a callback counts its delay from the firing entry's due
// time, so repeating work keeps its phase, and it fires in the same tick
// when it is due before that tick's time; a delay of 0 from a callback waits
// for the next tick.
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/message.h"
#include "platform/types.h"

using BrxTimerCallback = void (*)(void* userData);

class CTimerList {
public:
    static constexpr plat::DWORD kGuard = 0x7fabc328;
    static constexpr plat::UINT_PTR kTimerId = 1234;
    static constexpr plat::UINT kTickPeriod = 100;        // ms
    static constexpr plat::ULONGLONG kStallLimit = 10000; // ms
    static constexpr const char* kClassName = "HALVERN BRX Timer Class";
    static constexpr const char* kWindowTitle = "HALVERN BRX Timer Window";

    // Cancel's ways of matching.
    static constexpr int kMatchOwner = 1;
    static constexpr int kMatchKey = 2;

    CTimerList();
    ~CTimerList();
    CTimerList(const CTimerList&) = delete;
    CTimerList& operator=(const CTimerList&) = delete;

    // Registers the window class (an existing one is accepted), creates the
    // hidden window on the calling thread and starts its 100 ms timer; false
    // when the class, window or timer cannot be made.
    bool Create(plat::HINSTANCE instance);
    // Stops ticking, destroys the window and unregisters the class. Entries
    // still listed are dropped without being called. Must run on the thread
    // that created the window.
    void Destroy();
    bool IsValid() const { return m_dwGuard == kGuard; }

    // False only when no entry can be allocated (the caller keeps its data).
    bool Schedule(BrxTimerCallback callback, void* userData, const void* owner, int key,
                  plat::DWORD delayMs);
    // Removes the first entry (in firing order) of that owner (kMatchOwner)
    // or key (kMatchKey); gives its user data in *userData and returns the
    // milliseconds since it was scheduled. Returns 0 and gives null when
    // nothing matched. The caller owns the user data it gets back.
    plat::DWORD Cancel(int matchBy, const void* owner, int key, void** userData);
    // Fires every entry that is due; the window's WM_TIMER calls it.
    void Tick();

    size_t GetCount() const;
    // The window's timer runs (or has been asked to start).
    bool IsTicking() const;
    plat::HWND GetWindow() const { return m_hWnd; }
    plat::DWORD GetWindowThread() const { return m_dwThread; }

    // The window procedure of the class; the module also carries its own
    // work to the module thread through it (RunOnWindow).
    static plat::LRESULT WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                    plat::LPARAM lParam);
    // Runs fn(arg) on the thread of a timer manager's window: at once on that
    // thread, else by a sent message that waits until it has run. False when
    // the window (or its thread) is gone.
    static bool RunOnWindow(plat::HWND window, void (*fn)(void*), void* arg);

private:
    struct Due {
        plat::ULONGLONG time; // on the list clock
        plat::ULONGLONG seq;  // order of scheduling
        bool operator<(const Due& o) const { return time != o.time ? time < o.time : seq < o.seq; }
    };
    struct Entry {
        plat::DWORD guard;
        plat::ULONGLONG start; // real ms when scheduled
        BrxTimerCallback callback;
        void* userData;
        const void* owner;
        int key;
    };

    using Entries = std::map<Due, Entry>;
    using Owners = std::unordered_multimap<const void*, Due>;

    // Moves the list clock to now (lock held).
    plat::ULONGLONG SyncLocked();
    // Starts the window's timer for a first entry (lock held).
    void StartTickingLocked();
    // After a tick on the window's thread: stops the timer when nothing is listed.
    void StopTickingWhenIdle();
    // On the window's thread: starts the timer that StartTickingLocked asked for.
    void StartTickingOnWindow();
    void UnlinkLocked(Entries::iterator it);

    volatile plat::DWORD m_dwGuard = 0;
    mutable std::mutex m_lock;
    Entries m_entries;
    Owners m_byOwner;
    // Nodes of entries gone, kept for the next ones: repeating work
    // reschedules without allocating.
    std::vector<Entries::node_type> m_spareEntries;
    std::vector<Owners::node_type> m_spareOwners;
    plat::ULONGLONG m_nextSeq = 0;
    plat::ULONGLONG m_listNow = 0;  // the list clock
    plat::ULONGLONG m_lastReal = 0; // the real clock when the list clock last moved
    // While a callback runs: its thread and its entry's due time.
    plat::DWORD m_firingThread = 0;
    plat::ULONGLONG m_firingDue = 0;
    plat::ULONGLONG m_tickNow = 0;

    plat::HWND m_hWnd = nullptr;
    plat::DWORD m_dwThread = 0;
    plat::HINSTANCE m_hInstance = nullptr;
    bool m_bClassRegistered = false;
    bool m_bTicking = false; // the timer runs, or a message asks for it (lock held)
};

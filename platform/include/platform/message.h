#pragma once
// Thread message queues, message windows and window timers.
//
// Every thread has one queue, made before the routine of a CreateThread thread
// runs and on the first message call for any other thread (the main thread,
// the GUI thread, test threads). Windows live inside the process only: an HWND
// names an entry of the process-wide window table, checked by generation, and
// is bound to the thread that created it, which runs its window procedure.
//
// Retrieval order, as Windows has it: messages sent from other threads are
// served first (their window procedure runs inside the call that retrieves),
// then posted messages in order, then WM_QUIT, then WM_TIMER of due timers.
#include "platform/export.h"
#include "platform/kernel.h"
#include "platform/types.h"

namespace plat {

struct HMENU__;
using HMENU = HMENU__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// lParam of WM_CREATE.
struct CREATESTRUCT {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

// lParam of WM_COPYDATA.
struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    LPVOID lpData;
};

inline constexpr UINT WM_TIMECHANGE = 0x001E;
inline constexpr UINT WM_COMMAND = 0x0111;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_ALLEVENTS = 0x04BF;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;

inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWL_USERDATA = -21;

inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
inline constexpr UINT USER_TIMER_MINIMUM = 10;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// The most posted messages one queue holds; PostMessage and PostThreadMessage
// fail with ERROR_NOT_ENOUGH_QUOTA beyond it, as on Windows.
inline constexpr DWORD POSTED_MESSAGE_LIMIT = 10000;

inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// A class name given as its atom.
inline LPCSTR MAKEINTATOM(ATOM atom) {
    return reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(atom));
}

// --- thread queues ---

// Fails with ERROR_INVALID_THREAD_ID for a thread that does not exist or has
// ended, and with ERROR_NOT_ENOUGH_QUOTA when its queue is full.
HV_EXPORT BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);

// hwnd null: any message of the thread; (HWND)-1: thread messages only;
// a window of the calling thread: that window's messages. Both filter bounds
// 0: any message number. flags: PM_REMOVE or PM_NOREMOVE.
HV_EXPORT BOOL PeekMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT flags);
// Blocks until a message matches; 0 for WM_QUIT, -1 for a bad window filter.
HV_EXPORT BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
// WM_QUIT with this code is retrieved once no posted message (that the
// retrieval's filter takes) is left.
HV_EXPORT void PostQuitMessage(int exitCode);
// Nothing to translate: there is no keyboard input.
HV_EXPORT BOOL TranslateMessage(const MSG* msg);
// Calls the window procedure of msg->hwnd; a thread message, a window that
// no longer exists or a window of another thread gives 0 and calls nothing.
HV_EXPORT LRESULT DispatchMessage(const MSG* msg);

// Waits for any one handle (lowest index first, as WaitForMultipleObjects)
// or for input of the kinds in wakeMask; returns WAIT_OBJECT_0 + count
// whenever the calling thread's queue holds such input, also input that was
// already there before the call. Due window timers count as input (QS_TIMER)
// and their due times shorten the wait. At most 63 handles; bWaitAll must be
// FALSE.
HV_EXPORT DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL bWaitAll,
                                          DWORD milliseconds, DWORD wakeMask);

// --- windows ---

// A class is known by its name (letter case aside) and its instance. Fails with
// ERROR_CLASS_ALREADY_EXISTS for a name already registered with that instance.
HV_EXPORT ATOM RegisterClass(const WNDCLASS* wc);
// Refused with ERROR_CLASS_HAS_WINDOWS while windows of the class exist.
HV_EXPORT BOOL UnregisterClass(LPCSTR className, HINSTANCE hInstance);

// Creates a window bound to the calling thread; its procedure gets WM_CREATE
// (returning -1 there cancels the creation). Position, size, style, parent and
// menu are kept for nobody: message windows are never shown.
HV_EXPORT HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                              int x, int y, int width, int height, HWND parent, HMENU menu,
                              HINSTANCE hInstance, LPVOID param);
inline HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                         int height, HWND parent, HMENU menu, HINSTANCE hInstance, LPVOID param) {
    return CreateWindowEx(0, className, windowName, style, x, y, width, height, parent, menu,
                          hInstance, param);
}
// Only the owner thread destroys a window (else ERROR_ACCESS_DENIED). The
// procedure gets WM_DESTROY and WM_NCDESTROY; the window's timers and posted
// messages go with it. A window still alive when its thread ends is destroyed
// then.
HV_EXPORT BOOL DestroyWindow(HWND hwnd);
HV_EXPORT BOOL IsWindow(HWND hwnd);
// The id of the thread that owns the window (0 for no window).
HV_EXPORT DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);

// Only GWLP_USERDATA is kept; any thread may read and write it.
HV_EXPORT LONG_PTR GetWindowLongPtr(HWND hwnd, int index);
HV_EXPORT LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value);

// Fails with ERROR_INVALID_WINDOW_HANDLE for a window that no longer exists.
// A null hwnd posts a thread message to the calling thread.
HV_EXPORT BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// On the owner thread a plain call of the window procedure. From another
// thread the message waits in the owner's queue until the owner retrieves
// messages; the caller blocks until it has been processed and meanwhile serves
// messages sent to its own windows, so two threads sending to each other do
// not deadlock. 0 with ERROR_INVALID_WINDOW_HANDLE when the window is gone
// (also when it goes, or its thread ends, before the message is processed).
HV_EXPORT LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// WM_CLOSE destroys the window; every other message gives 0.
HV_EXPORT LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Window timers: one per (window, id), set by the owner thread. A due timer
// produces WM_TIMER (wParam = id) after the posted messages, and never a second
// one while the first has not been retrieved: a late thread gets one WM_TIMER,
// and the timer keeps its phase. The period is clamped to 10..0x7FFFFFFF ms.
// Setting an existing id restarts it with the new period. hwnd must be a
// window and timerProc null.
HV_EXPORT UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc);
HV_EXPORT BOOL KillTimer(HWND hwnd, UINT_PTR idEvent);

// Process-wide: the same name (letter case aside) always gives the same
// number, from 0xC000 on.
HV_EXPORT UINT RegisterWindowMessage(LPCSTR name);
// The first window of this process whose class name and title match (letter
// case aside); a null argument matches anything.
HV_EXPORT HWND FindWindow(LPCSTR className, LPCSTR windowName);

// For tests and for threads that own windows without a loop of their own:
// retrieves and dispatches messages for about ms milliseconds. Stops early at
// WM_QUIT, which it leaves for the caller (PostQuitMessage again). Returns
// the number of messages dispatched.
HV_EXPORT DWORD PumpMessagesFor(DWORD ms);

namespace detail {

// The calling thread's queue descriptor, for an outside event loop (the GUI
// thread's). The loop retrieves with PeekMessage until it returns FALSE, then
// calls ArmThreadQueue: FALSE means input is still queued (retrieve again);
// TRUE means the descriptor is quiet and becomes readable when input (posted
// or sent messages, WM_QUIT) arrives, so the loop may sleep on it. A readiness
// with nothing to retrieve is possible now and then (arm again). Due timers do
// not make it readable: ask ThreadTimerTimeout.
HV_EXPORT int ThreadQueueFd();
HV_EXPORT BOOL ArmThreadQueue();
// Milliseconds until the calling thread's next window timer is due (0 when one
// is due now), INFINITE when it has none.
HV_EXPORT DWORD ThreadTimerTimeout();

// The calling thread's epoll set, made on first use. Every wait of the thread
// on its queue (MsgWaitForMultipleObjects, GetMessage) also watches this set
// and calls the poll handler on the thread when it is ready; a PeekMessage that
// finds nothing calls it too (unless the thread looked at the set within the
// last millisecond), so that a thread busy with messages still hears its
// sockets. The handler runs without any lock of the layer held, must not
// block (epoll_wait with timeout 0) and posts what it finds with PostMessage
// to the thread's windows; it must take what it reports (or stop watching it),
// as the set is level-triggered. An entry whose 64-bit key is all ones is the
// layer's own: the handler skips it.
HV_EXPORT int ThreadEpollFd();
// The epoll set of the thread that owns hwnd (a socket selected to a window is
// watched by the window's thread); -1 with ERROR_INVALID_WINDOW_HANDLE.
HV_EXPORT int WindowEpollFd(HWND hwnd);
using ThreadPollHandler = void (*)(int epollFd);
// One handler for the process (the socket layer sets it when it loads).
HV_EXPORT void SetThreadPollHandler(ThreadPollHandler handler);
// Runs the poll handler on the calling thread's epoll set (it finds nothing
// when nothing is ready); for outside event loops that watch ThreadEpollFd
// themselves.
HV_EXPORT void ServiceThreadPoll();

} // namespace detail

} // namespace plat

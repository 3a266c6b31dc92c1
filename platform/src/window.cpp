// Message windows: classes, the window table, sending, timers, registered
// messages and FindWindow.
#include <algorithm>
#include <poll.h>
#include <shared_mutex>
#include <string>
#include <unistd.h>

#include "slot_table.h"
#include "thread_locals.h"
#include "thread_state.h"

namespace plat::detail {
namespace {

struct WindowClass {
    std::string name;
    HINSTANCE instance;
    WNDPROC proc;
    ATOM atom;
    std::atomic<int> windows{0};
};

struct WindowData {
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc;
    std::shared_ptr<ThreadState> owner;
    DWORD ownerId;
    std::string title;
    std::atomic<LONG_PTR> userData{0};
    bool destroying = false; // owner thread only
    // Out of the table and what was queued for it dropped: posts fail from
    // now on. Guarded by owner->mu, so that a poster holding this data
    // without the table's lock either lands before the drop or fails.
    bool gone = false;
};

// An HWND's low 32 bits are at most 2^24: never -1.
using WindowTable = SlotTable<WindowData, 0>;
using WindowSlot = WindowTable::Slot;

constexpr size_t kMaxWindows = size_t{1} << 24;
constexpr ATOM kFirstAtom = 0xC000;

WindowTable& Windows() {
    static WindowTable* table = new WindowTable; // lives as long as the process
    return *table;
}

// Classes and the atom table that class names and registered messages share.
struct ClassTable {
    std::mutex mu;
    std::vector<std::shared_ptr<WindowClass>> classes;
    std::vector<std::string> atoms; // folded names; atom = kFirstAtom + index
};

ClassTable& Classes() {
    static ClassTable* table = new ClassTable;
    return *table;
}

HWND Encode(uint32_t index, uint32_t generation) {
    return reinterpret_cast<HWND>(WindowTable::Encode(index, generation));
}

WindowSlot* FindSlot(WindowTable& t, HWND h) {
    return t.Find(reinterpret_cast<uintptr_t>(h));
}

std::shared_ptr<WindowData> FindWindowData(HWND h) {
    WindowTable& t = Windows();
    std::shared_lock lock(t.mu);
    WindowSlot* s = FindSlot(t, h);
    return s ? s->object : nullptr;
}

// Names compare without regard to the case of ASCII letters.
std::string Fold(const char* s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A class name may be given as its atom (a "pointer" below 0x10000).
bool IsAtom(LPCSTR name) {
    return reinterpret_cast<uintptr_t>(name) < 0x10000;
}
ATOM AsAtom(LPCSTR name) {
    return static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
}

ATOM AtomLocked(ClassTable& ct, const char* name) {
    const std::string folded = Fold(name);
    auto it = std::find(ct.atoms.begin(), ct.atoms.end(), folded);
    if (it != ct.atoms.end())
        return static_cast<ATOM>(kFirstAtom + (it - ct.atoms.begin()));
    if (ct.atoms.size() >= 0x10000u - kFirstAtom) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    ct.atoms.push_back(folded);
    return static_cast<ATOM>(kFirstAtom + ct.atoms.size() - 1);
}

bool ClassNameMatches(const WindowClass& c, LPCSTR name) {
    if (IsAtom(name))
        return c.atom == AsAtom(name);
    return Fold(c.name.c_str()) == Fold(name);
}

// The class registered under this name with this instance; when there is
// none, the only class of that name whatever its instance.
std::vector<std::shared_ptr<WindowClass>>::iterator FindClassLocked(ClassTable& ct, LPCSTR name,
                                                                    HINSTANCE instance) {
    auto only = ct.classes.end();
    int named = 0;
    for (auto it = ct.classes.begin(); it != ct.classes.end(); ++it) {
        if (!ClassNameMatches(**it, name))
            continue;
        if ((*it)->instance == instance)
            return it;
        ++named;
        only = it;
    }
    return named == 1 ? only : ct.classes.end();
}

std::shared_ptr<WindowData> OwnWindow(HWND hwnd) {
    auto w = FindWindowData(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->ownerId != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return w;
}

} // namespace

bool LookupWindow(HWND hwnd, WindowTarget* out) {
    WindowTable& t = Windows();
    std::shared_lock lock(t.mu);
    WindowSlot* s = FindSlot(t, hwnd);
    if (!s)
        return false;
    out->proc = s->object->proc;
    out->ownerId = s->object->ownerId;
    return true;
}

BOOL PostToWindow(HWND hwnd, const MSG& m) {
    // The window a thread posted to last is kept: posting again to it skips
    // the table and its lock, which every poster would otherwise share. A
    // handle is never reused, and the window's gone flag, read under its
    // owner's queue lock, refuses the post once DestroyWindow has dropped
    // what was queued for it.
    ThreadLocals* l = Locals();
    WindowData* w = nullptr;
    std::shared_ptr<WindowData> held; // when there is no cache to keep it
    if (l && l->postHwnd == hwnd && l->postWindow) {
        w = static_cast<WindowData*>(l->postWindow.get());
    } else {
        {
            WindowTable& t = Windows();
            std::shared_lock lock(t.mu);
            WindowSlot* s = FindSlot(t, hwnd);
            if (!s) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            held = s->object;
        }
        w = held.get();
        if (l) {
            l->postHwnd = hwnd;
            l->postWindow = std::move(held);
        }
    }
    const BOOL posted = w->owner->Post(m, &w->gone);
    if (!posted && l && l->postHwnd == hwnd && GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
        l->postHwnd = nullptr; // it is destroyed: let its data go
        l->postWindow.reset();
    }
    return posted;
}

bool QueueSent(HWND hwnd, SentRecord* r) {
    WindowTable& t = Windows();
    std::shared_lock lock(t.mu);
    WindowSlot* s = FindSlot(t, hwnd);
    if (!s)
        return false;
    ThreadState* owner = s->object->owner.get();
    std::lock_guard ownerLock(owner->mu);
    if (owner->ended)
        return false;
    owner->PushSentLocked(r);
    owner->WakeLocked();
    return true;
}

std::shared_ptr<ThreadState> OwnerOfWindow(HWND hwnd) {
    auto w = FindWindowData(hwnd);
    return w ? w->owner : nullptr;
}

std::vector<HWND> WindowsOfThread(DWORD threadId) {
    std::vector<HWND> out;
    WindowTable& t = Windows();
    std::shared_lock lock(t.mu);
    for (size_t i = 0; i < t.slots.size(); ++i) {
        const WindowSlot& s = t.slots[i];
        if (s.object && s.object->ownerId == threadId)
            out.push_back(Encode(static_cast<uint32_t>(i), s.generation));
    }
    return out;
}

} // namespace plat::detail

namespace plat {

using namespace detail;

ATOM RegisterClass(const WNDCLASS* wc) {
    if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || IsAtom(wc->lpszClassName) ||
        !*wc->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassTable& ct = Classes();
    std::lock_guard lock(ct.mu);
    for (const auto& c : ct.classes)
        if (c->instance == wc->hInstance && ClassNameMatches(*c, wc->lpszClassName)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    const ATOM atom = AtomLocked(ct, wc->lpszClassName);
    if (!atom)
        return 0;
    auto c = std::make_shared<WindowClass>();
    c->name = wc->lpszClassName;
    c->instance = wc->hInstance;
    c->proc = wc->lpfnWndProc;
    c->atom = atom;
    ct.classes.push_back(std::move(c));
    return atom;
}

BOOL UnregisterClass(LPCSTR className, HINSTANCE hInstance) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ClassTable& ct = Classes();
    std::lock_guard lock(ct.mu);
    auto it = FindClassLocked(ct, className, hInstance);
    if (it == ct.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Its procedure may live in a library about to be unloaded.
    if ((*it)->windows.load() > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    ct.classes.erase(it);
    return TRUE;
}

HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE hInstance,
                    LPVOID param) {
    auto owner = CurrentStateShared();
    if (!owner)
        return nullptr;
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto w = std::make_shared<WindowData>();
    {
        ClassTable& ct = Classes();
        std::lock_guard lock(ct.mu);
        auto it = FindClassLocked(ct, className, hInstance);
        if (it == ct.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        w->cls = *it;
        w->cls->windows.fetch_add(1);
    }
    {
        std::lock_guard lock(owner->mu);
        if (owner->ended) { // a thread on its way out makes no more windows
            w->cls->windows.fetch_sub(1);
            SetLastError(ERROR_INVALID_THREAD_ID);
            return nullptr;
        }
    }
    w->proc = w->cls->proc;
    w->owner = owner;
    w->ownerId = owner->id;
    w->title = windowName ? windowName : "";

    HWND h;
    {
        WindowTable& t = Windows();
        std::unique_lock lock(t.mu);
        h = reinterpret_cast<HWND>(t.Insert(w, kMaxWindows));
        if (!h) {
            w->cls->windows.fetch_sub(1);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }

    CREATESTRUCT cs{
        param,      hInstance, menu,   parent, height, width, y, x, static_cast<LONG>(style),
        windowName, className, exStyle};
    if (w->proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return h;
}

BOOL DestroyWindow(HWND hwnd) {
    auto w = OwnWindow(hwnd);
    if (!w)
        return FALSE;
    if (w->destroying)
        return TRUE; // again from inside its own WM_DESTROY
    w->destroying = true;
    w->proc(hwnd, WM_DESTROY, 0, 0);
    w->proc(hwnd, WM_NCDESTROY, 0, 0);
    {
        WindowTable& t = Windows();
        std::unique_lock lock(t.mu);
        WindowSlot* s = FindSlot(t, hwnd);
        if (s)
            t.Free(s);
    }
    NoteWindowDestroyed();
    // Nothing can be posted to it any more: drop its timers and what is queued for it.
    {
        ThreadState* s = w->owner.get();
        std::lock_guard lock(s->mu);
        w->gone = true;
        auto& timers = s->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [&](const WindowTimer& t) { return t.hwnd == hwnd; }),
                     timers.end());
        auto forIt = [&](const MSG& m) { return m.hwnd == hwnd; };
        s->posted.RemoveIf(forIt);
        s->local.RemoveIf(forIt); // we are its owner thread
        s->NoteLocalSize();
    }
    w->cls->windows.fetch_sub(1);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    return FindWindowData(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
    auto w = FindWindowData(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId)
        *processId = GetCurrentProcessId();
    return w->ownerId;
}

namespace {
// The window whose long value Get/SetWindowLongPtr reads; null, with the
// error set, for a dead window or an index other than the user data.
std::shared_ptr<WindowData> WindowOfLong(HWND hwnd, int index) {
    auto w = FindWindowData(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return nullptr;
    }
    return w;
}
} // namespace

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
    auto w = WindowOfLong(hwnd, index);
    if (!w)
        return 0;
    return w->userData.load(std::memory_order_acquire);
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
    auto w = WindowOfLong(hwnd, index);
    if (!w)
        return 0;
    return w->userData.exchange(value, std::memory_order_acq_rel);
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) {
        if (!CurrentState())
            return FALSE;
        return PostThreadMessage(GetCurrentThreadId(), msg, wParam, lParam);
    }
    return PostToWindow(hwnd, MSG{hwnd, msg, wParam, lParam, MessageTime(), POINT{0, 0}});
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowTarget target;
    if (!LookupWindow(hwnd, &target)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (target.ownerId == GetCurrentThreadId())
        return target.proc(hwnd, msg, wParam, lParam);

    auto self = CurrentStateShared();
    if (!self)
        return 0;
    SentRecord record;
    record.hwnd = hwnd;
    record.message = msg;
    record.wParam = wParam;
    record.lParam = lParam;
    record.sender = self;
    if (!QueueSent(hwnd, &record)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Wait for the reply; meanwhile serve what other threads send to us, so
    // that an owner that is itself sending to us can go on. Posted messages
    // wait for the caller's own loop: the descriptor is emptied before each
    // sleep and made readable again at the end if input is left.
    bool force = false;
    for (;;) {
        SentRecord* incoming = nullptr;
        bool drain = false;
        {
            std::lock_guard lock(self->mu);
            if (record.done) {
                self->RestoreWakeLocked();
                break;
            }
            incoming = self->PopSentLocked();
            if (!incoming && (self->signalled || force)) {
                self->signalled = false;
                drain = true;
            }
        }
        if (incoming) {
            ServeSent(self.get(), incoming);
            continue;
        }
        force = false;
        if (drain) {
            self->ReadWake();
            std::lock_guard lock(self->mu);
            if (self->signalled || record.done)
                continue; // something came while the lock was free
        }
        pollfd p{self->wakeFd, POLLIN, 0};
        if (::poll(&p, 1, -1) > 0)
            force = true; // readable: news, or a write that landed late
    }
    if (record.failed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return record.result;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE)
        DestroyWindow(hwnd);
    return 0;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc) {
    if (timerProc) {
        SetLastError(ERROR_INVALID_PARAMETER); // timers are delivered to windows only
        return 0;
    }
    auto w = OwnWindow(hwnd);
    if (!w)
        return 0;
    elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    const int64_t period = static_cast<int64_t>(elapse) * 1000000;
    const int64_t due = NowNs() + period;
    ThreadState* s = w->owner.get();
    {
        std::lock_guard lock(s->mu);
        auto it = std::find_if(s->timers.begin(), s->timers.end(), [&](const WindowTimer& t) {
            return t.hwnd == hwnd && t.id == idEvent;
        });
        if (it != s->timers.end()) {
            it->periodNs = period;
            it->dueNs = due;
        } else {
            s->timers.push_back(WindowTimer{hwnd, idEvent, period, due});
        }
        s->NoteAddedLocked();
    }
    return idEvent ? idEvent : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
    auto w = FindWindowData(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    ThreadState* s = w->owner.get();
    std::lock_guard lock(s->mu);
    auto it = std::find_if(s->timers.begin(), s->timers.end(),
                           [&](const WindowTimer& t) { return t.hwnd == hwnd && t.id == idEvent; });
    if (it == s->timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    s->timers.erase(it);
    return TRUE;
}

UINT RegisterWindowMessage(LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassTable& ct = Classes();
    std::lock_guard lock(ct.mu);
    return AtomLocked(ct, name);
}

HWND FindWindow(LPCSTR className, LPCSTR windowName) {
    const std::string title = windowName ? Fold(windowName) : std::string();
    WindowTable& t = Windows();
    std::shared_lock lock(t.mu);
    for (size_t i = 0; i < t.slots.size(); ++i) {
        const WindowSlot& s = t.slots[i];
        if (!s.object)
            continue;
        if (className && !ClassNameMatches(*s.object->cls, className))
            continue;
        if (windowName && Fold(s.object->title.c_str()) != title)
            continue;
        return Encode(static_cast<uint32_t>(i), s.generation);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

namespace detail {

int WindowEpollFd(HWND hwnd) {
    auto owner = OwnerOfWindow(hwnd);
    if (!owner) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    return EpollFdOfState(owner.get());
}

} // namespace detail

} // namespace plat

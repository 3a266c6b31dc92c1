#pragma once
// A message window that records what its procedure receives, for the queue
// and window tests.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"

namespace plat::testing {

struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// Reached through the window's user data, set from WM_CREATE's parameter.
struct Recorder {
    std::mutex mu;
    std::vector<Seen> seen;
    // Optional: the procedure's answer (default 0).
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> reply;

    std::vector<Seen> Take() {
        std::lock_guard lock(mu);
        return std::move(seen);
    }
    std::vector<UINT> Messages() {
        std::lock_guard lock(mu);
        std::vector<UINT> out;
        for (const Seen& s : seen)
            out.push_back(s.message);
        return out;
    }
    size_t Count(UINT message) {
        std::lock_guard lock(mu);
        size_t n = 0;
        for (const Seen& s : seen)
            n += s.message == message;
        return n;
    }
};

inline LRESULT RecorderProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Recorder* r;
    if (msg == WM_CREATE) {
        r = static_cast<Recorder*>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams);
        SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r));
    } else {
        r = reinterpret_cast<Recorder*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    }
    if (!r)
        return DefWindowProc(hwnd, msg, wParam, lParam);
    {
        std::lock_guard lock(r->mu);
        r->seen.push_back(Seen{msg, wParam, lParam, GetCurrentThreadId()});
    }
    if (r->reply)
        return r->reply(hwnd, msg, wParam, lParam);
    return DefWindowProc(hwnd, msg, wParam, lParam);
}

inline constexpr const char* kRecorderClass = "HALVERN Test Recorder Class";

// Registers the recorder class for the life of the test program.
inline void EnsureRecorderClass() {
    static const bool registered = [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = RecorderProc;
        wc.lpszClassName = kRecorderClass;
        return RegisterClass(&wc) != 0;
    }();
    (void)registered;
}

inline HWND MakeRecorderWindow(Recorder* r, const char* title = "recorder") {
    EnsureRecorderClass();
    return CreateWindowEx(0, kRecorderClass, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr,
                          r);
}

// Polls a condition with a generous deadline instead of sleeping a fixed time.
template <class F> bool Eventually(F f, DWORD ms = 10000) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (!f()) {
        if (GetTickCount64() > end)
            return false;
        Sleep(1);
    }
    return true;
}

// A thread with a message loop (GetMessage/DispatchMessage) that first runs
// `setup` on itself; stops on WM_QUIT.
class LoopThread {
public:
    explicit LoopThread(std::function<void()> setup = {}) : m_setup(std::move(setup)) {
        m_ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        m_handle = CreateThread(nullptr, 0, &LoopThread::Main, this, 0, &m_id);
        WaitForSingleObject(m_ready, 10000);
    }
    ~LoopThread() { Stop(); }
    void Stop() {
        if (!m_handle)
            return;
        PostThreadMessage(m_id, WM_QUIT, 0, 0);
        WaitForSingleObject(m_handle, 10000);
        CloseHandle(m_handle);
        CloseHandle(m_ready);
        m_handle = nullptr;
    }
    DWORD Id() const { return m_id; }

private:
    static DWORD Main(LPVOID arg) {
        auto* self = static_cast<LoopThread*>(arg);
        if (self->m_setup)
            self->m_setup();
        SetEvent(self->m_ready);
        MSG m;
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            DispatchMessage(&m);
        return 0;
    }
    std::function<void()> m_setup;
    HANDLE m_ready = nullptr;
    HANDLE m_handle = nullptr;
    DWORD m_id = 0;
};

} // namespace plat::testing

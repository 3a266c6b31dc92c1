#pragma once
// A worker whose hooks log what they see, and helpers to wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopkit/timer.h"
#include "loopkit/wthread.h"

namespace looptest {

using namespace plat;

// Waits (generously: test machines are loaded) until pred holds.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Log {
public:
    void Add(std::string s) {
        std::lock_guard lock(m_mu);
        m_items.push_back(std::move(s));
    }
    std::vector<std::string> Items() const {
        std::lock_guard lock(m_mu);
        return m_items;
    }
    size_t Size() const {
        std::lock_guard lock(m_mu);
        return m_items.size();
    }
    bool WaitForSize(size_t n, int ms = 10000) const {
        return WaitUntil([&] { return Size() >= n; }, ms);
    }

private:
    mutable std::mutex m_mu;
    std::vector<std::string> m_items;
};

// A manual-reset event that the test opens to let a blocked hook go on.
struct Gate {
    HANDLE h = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(h); }
    void Open() { SetEvent(h); }
    void Close() { ResetEvent(h); }
    bool Wait(DWORD ms = 30000) const { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// Signals `ended` once the thread that armed it has ended (a thread-local
// destructor: it sees the thread's very end, whatever the thread ran).
struct EndOfThread {
    HANDLE ended = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ~EndOfThread() { CloseHandle(ended); }
    void Arm() { Notifier().event = ended; } // on the thread to watch
    bool Wait(DWORD ms = 10000) const { return WaitForSingleObject(ended, ms) == WAIT_OBJECT_0; }

private:
    struct Signal {
        HANDLE event = nullptr;
        ~Signal() {
            if (event)
                SetEvent(event);
        }
    };
    static Signal& Notifier() {
        thread_local Signal signal;
        return signal;
    }
};

// Messages the test worker knows.
inline constexpr UINT kLogMsg = WM_USER + 10;   // logs "m<wParam>"
inline constexpr UINT kBlockMsg = WM_USER + 11; // logs "b<wParam>", then waits for the gate
inline constexpr UINT kCallMsg = WM_USER + 12;  // runs the function at lParam on the worker

// Logs every hook; Exit signals `exited` as its very last touch of the object.
template <class Base> class Probe : public Base {
public:
    using Base::Base;
    ~Probe() override {
        this->Destroy();
        CloseHandle(exited);
    }

    Log log;
    Gate gate;
    HANDLE exited = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DWORD initThread = 0;
    DWORD exitThread = 0;

    // Runs f on the worker and waits for it.
    void OnWorkerSync(std::function<void()> f) {
        HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::function<void()> call = [&] {
            f();
            SetEvent(done);
        };
        ASSERT_TRUE(this->PostThreadMessageA(kCallMsg, 0, reinterpret_cast<LPARAM>(&call), 0));
        EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        CloseHandle(done);
    }
    DWORD CurrentCount() {
        CriticalSectionLock lock(&this->m_csLock);
        return this->m_state->curCount;
    }
    DWORD PendingCount() {
        CriticalSectionLock lock(&this->m_csLock);
        return this->m_state->pendCount;
    }
    HANDLE InternalEvent() {
        CriticalSectionLock lock(&this->m_csLock);
        return this->m_state->curHandles ? this->m_state->curHandles[0] : nullptr;
    }
    void SetMessageLimit(int n) { this->m_nMsgLimit = n; }
    bool Ended() const { return WaitForSingleObject(exited, 0) == WAIT_OBJECT_0; }

protected:
    void Init() override { initThread = GetCurrentThreadId(); }
    int ProcessMsg(MSG* msg) override {
        switch (msg->message) {
        case kLogMsg:
            log.Add("m" + std::to_string(msg->wParam));
            return 1;
        case kBlockMsg:
            log.Add("b" + std::to_string(msg->wParam));
            gate.Wait();
            return 1;
        case kCallMsg:
            (*reinterpret_cast<std::function<void()>*>(msg->lParam))();
            return 1;
        case WM_USER:
            log.Add("u" + std::to_string(msg->wParam) + "," + std::to_string(msg->lParam));
            return 1;
        default:
            return Base::ProcessMsg(msg);
        }
    }
    unsigned long Exit() override {
        exitThread = GetCurrentThreadId();
        const unsigned long code = Base::Exit();
        HANDLE e = exited;
        SetEvent(e);
        return code;
    }
};

// Logs "<name>" each time one of its handles is signalled; an optional action
// runs inside OnHandle.
class LogHandler : public CHandler {
public:
    LogHandler(Log* log, std::string name) : m_log(log), m_name(std::move(name)) {}
    int OnHandle(void** handle) override {
        m_log->Add(m_name);
        if (action)
            action(handle);
        return 1;
    }
    std::function<void(void**)> action;

private:
    Log* m_log;
    std::string m_name;
};

struct AutoEvent {
    HANDLE h = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ~AutoEvent() {
        if (h)
            CloseHandle(h);
    }
};

} // namespace looptest

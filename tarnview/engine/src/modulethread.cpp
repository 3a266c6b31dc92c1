#include "engine/modulethread.h"

#include <chrono>

#include "engine/modulemng.h"
#include "platform/kernel.h"

using namespace plat;

namespace {

// The private message that carries a call over to the module thread; lParam
// is the request, which lives on the waiting caller's stack.
constexpr UINT kCallMessage = WM_APP + 0x465;

} // namespace

struct CModuleThread::Request {
    enum Kind { Startup, Cleanup } kind;
    CModule* record;
    const BrxStartupRecord* startup;
    int result;
};

CModuleThread::CModuleThread() = default;

CModuleThread::~CModuleThread() {
    CModuleThread::Destroy();
}

int CModuleThread::Create(CMessageRouter* router, const char* windowClass) {
    m_pRouter = router;
    m_strWindowClass = windowClass != nullptr ? windowClass : "";
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_state = State::Starting;
    }
    if (CWThread::Create())
        return 1;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_state = State::Stopped;
    return 0;
}

void CModuleThread::Destroy() {
    CWThread::Destroy();
    if (!OnWorker()) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_state = State::Stopped;
    }
}

bool CModuleThread::WaitUntilReady(DWORD ms) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return m_state != State::Starting; });
    return m_state == State::Ready;
}

void CModuleThread::LowerPriority() {
    if (m_hThread != nullptr)
        SetThreadPriority(m_hThread, THREAD_PRIORITY_BELOW_NORMAL);
}

void CModuleThread::Init() {
    HWND hwnd = nullptr;
    if (!m_strWindowClass.empty()) {
        hwnd = CreateWindowEx(0, m_strWindowClass.c_str(), kWindowTitle, WS_OVERLAPPEDWINDOW,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                              nullptr, nullptr, nullptr);
        if (hwnd != nullptr)
            SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    m_hWnd.store(hwnd, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_state = hwnd != nullptr ? State::Ready : State::NoWindow;
    }
    m_stateChanged.notify_all();
    CWThread::Init();
}

unsigned long CModuleThread::Exit() {
    if (HWND hwnd = m_hWnd.exchange(nullptr))
        DestroyWindow(hwnd);
    return CWThread::Exit();
}

void CModuleThread::Run(Request* request) {
    request->result = 0;
    CModule* record = request->record;
    try {
        if (request->kind == Request::Startup) {
            if (PFN_BrxStartup startup = record->Startup())
                request->result = startup(request->startup, &record->m_pDescription);
        } else {
            if (PFN_BrxCleanup cleanup = record->Cleanup())
                request->result = cleanup();
        }
    } catch (...) {
        request->result = 0;
    }
}

int CModuleThread::Call(Request* request) {
    request->result = 0;
    if (OnWorker()) {
        Run(request);
        return request->result;
    }
    const HWND hwnd = GetWindow();
    if (hwnd == nullptr)
        return 0;
    // A sent message completes this very request before SendMessage returns;
    // when the window or its thread goes first, the result stays 0.
    SendMessage(hwnd, kCallMessage, 0, reinterpret_cast<LPARAM>(request));
    return request->result;
}

int CModuleThread::CallStartup(CModule* record, const BrxStartupRecord* startup) {
    if (record == nullptr)
        return 0;
    Request request{Request::Startup, record, startup, 0};
    return Call(&request);
}

int CModuleThread::CallCleanup(CModule* record) {
    if (record == nullptr)
        return 0;
    Request request{Request::Cleanup, record, nullptr, 0};
    return Call(&request);
}

LRESULT ModuleWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kCallMessage && lParam != 0) {
        CModuleThread::Run(reinterpret_cast<CModuleThread::Request*>(lParam));
        return 1;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

#include "engine/modulethread.h"

#include <chrono>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/mapservice.h"
#include "engine/modulemng.h"
#include "engine/router.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "treeval/property.h"

using namespace plat;

namespace {

// The private message that carries a call over to the module thread; lParam
// is the request, which lives on the waiting caller's stack. Each request
// is its own completion: a sent message returns only once the window
// procedure has run it, so no call can ever see another call's result.
constexpr UINT kCallMessage = WM_APP + 0x465;

} // namespace

struct CModuleThread::Request {
    enum Kind { Startup, Cleanup, CreateObject, FreeObject } kind;
    CModule* record;
    const BrxStartupRecord* startup = nullptr;
    unsigned itemIndex = 0;
    void* object = nullptr; // create: produced; free: given
    int result = 0;
    bool ran = false;
};

CModuleThread::CModuleThread() = default;

CModuleThread::~CModuleThread() {
    CModuleThread::Destroy();
}

int CModuleThread::Create(CMessageRouter* router, const char* windowClass, CModuleMng* owner) {
    m_pRouter = router;
    m_pOwner = owner;
    m_strWindowClass = windowClass != nullptr ? windowClass : "";
    if (m_hRunRequest == nullptr)
        m_hRunRequest = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (m_hRunRequest == nullptr)
        return 0;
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
    if (OnWorker())
        return; // the loop ends at its next turn; the owner destroys again
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_state = State::Stopped;
    }
    ClearActivationQueue();
    // A thread that would not stop may still wait on the event.
    if (m_hRunRequest != nullptr && !Abandoned()) {
        CloseHandle(m_hRunRequest);
        m_hRunRequest = nullptr;
    }
}

bool CModuleThread::WaitUntilReady(DWORD ms) {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return m_state != State::Starting; });
    return m_state == State::Ready;
}

CMessageRouter* CModuleThread::GetRouter() const {
    return m_pRouter != nullptr ? m_pRouter : &MessageRouter;
}

void CModuleThread::LowerPriority() {
    if (m_hThread != nullptr)
        SetThreadPriority(m_hThread, THREAD_PRIORITY_BELOW_NORMAL);
}

void CModuleThread::Init() {
    m_bRunPending = false;
    m_bActivatedThisTurn = false;
    // On the worker the handle is in force at once, before anyone can ask
    // for a run.
    AddHandle(m_hRunRequest, this);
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

// --- marshalled calls ---

void CModuleThread::Run(Request* request) {
    request->result = 0;
    request->ran = true;
    CModule* record = request->record;
    try {
        switch (request->kind) {
        case Request::Startup:
            if (PFN_BrxStartup startup = record->Startup())
                request->result = startup(request->startup, &record->m_pDescription);
            break;
        case Request::Cleanup:
            if (PFN_BrxCleanup cleanup = record->Cleanup())
                request->result = cleanup();
            break;
        case Request::CreateObject:
            if (PFN_BrxCreateObject create = record->CreateObject())
                request->result = create(request->itemIndex & 0xFFFF, &request->object);
            break;
        case Request::FreeObject:
            if (PFN_BrxFreeObject free = record->FreeObject())
                request->result = free(request->object);
            break;
        }
    } catch (...) {
        request->result = 0;
    }
}

int CModuleThread::Call(Request* request) {
    request->result = 0;
    request->ran = false;
    if (OnWorker()) {
        Run(request);
        return request->result;
    }
    const HWND hwnd = GetWindow();
    if (hwnd == nullptr)
        return 0;
    // When the window or its thread goes before the request ran, ran stays
    // false and the result 0.
    SendMessage(hwnd, kCallMessage, 0, reinterpret_cast<LPARAM>(request));
    return request->ran ? request->result : 0;
}

int CModuleThread::CallStartup(CModule* record, const BrxStartupRecord* startup) {
    if (record == nullptr)
        return 0;
    Request request{Request::Startup, record};
    request.startup = startup;
    return Call(&request);
}

int CModuleThread::CallCleanup(CModule* record) {
    if (record == nullptr)
        return 0;
    Request request{Request::Cleanup, record};
    return Call(&request);
}

int CModuleThread::CallCreateObject(CModule* record, unsigned itemIndex, void** object) {
    if (record == nullptr)
        return 0;
    Request request{Request::CreateObject, record};
    request.itemIndex = itemIndex;
    const int result = Call(&request);
    if (request.ran && object != nullptr)
        *object = request.object;
    return result;
}

int CModuleThread::CallFreeObject(CModule* record, void* object) {
    if (record == nullptr)
        return 0;
    Request request{Request::FreeObject, record};
    request.object = object;
    return Call(&request);
}

// --- activation queue ---

int CModuleThread::QueueActivation(ISubmap* submap, DWORD objectId) {
    if (submap == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.push_back({submap, objectId});
    return 1;
}

int CModuleThread::RunActivationQueue() {
    if (!OnWorker())
        return RequestActivationRun();
    // A run under way takes up what was queued meanwhile at its own pace.
    if (m_bRunPending)
        return 1;
    return ActivateNext();
}

int CModuleThread::RequestActivationRun() {
    return m_hRunRequest != nullptr && SetEvent(m_hRunRequest) ? 1 : 0;
}

int CModuleThread::ClearActivationQueue() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_queue.clear();
    ++m_nClears;
    return 1;
}

int CModuleThread::ActivateNext() {
    Activation next{};
    unsigned long clears = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_queue.empty()) {
            m_bRunPending = false;
            return 1;
        }
        next = m_queue.front();
        m_queue.pop_front();
        clears = m_nClears;
    }
    try {
        next.submap->ActivateChild(next.objectId);
    } catch (...) {
        // The object stays inactive; the queue goes on.
    }
    // Whatever follows waits at least for the next turn of the loop.
    m_bActivatedThisTurn = true;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_nClears != clears) {
            m_bRunPending = false;
            return 0;
        }
        more = !m_queue.empty();
    }
    // The next entry waits for a later pass of the loop, the pause after
    // this one ended; the thread serves its handles, timers and window
    // messages meanwhile instead of sleeping.
    m_bRunPending = more;
    if (more)
        m_nextDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_dwPause.load());
    return 1;
}

void CModuleThread::CalcTimeout() {
    // An entry is due at the top of a turn that did not activate one: a
    // turn in between serves what came meanwhile (messages first, even
    // with no pause), and a flood of messages, served in bounded batches,
    // cannot hold the queue back.
    if (m_bRunPending && !m_bActivatedThisTurn && std::chrono::steady_clock::now() >= m_nextDue)
        ActivateNext();
    m_bActivatedThisTurn = false;
    if (!m_bRunPending) {
        m_dwTimeout = INFINITE;
        return;
    }
    const auto left = m_nextDue - std::chrono::steady_clock::now();
    m_dwTimeout =
        left.count() <= 0
            ? 0
            : static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int CModuleThread::OnHandle(void** handle) {
    if (handle == nullptr || *handle != m_hRunRequest)
        return 0;
    RunActivationQueue();
    return 1;
}

// --- notification drain ---

CModuleMng* CModuleThread::FindModuleManager(CMessageRouter* router) const {
    if (m_pOwner != nullptr)
        return m_pOwner;
    // The router's module service lives as long as the module threads.
    return dynamic_cast<CModuleMng*>(router->GetHandler(ServiceModules));
}

void CModuleThread::NameSource(CMessageRouter* router, CProperty* event) {
    int cookie = 0;
    const CProperty* child = event->GetProperty(0);
    if (child == nullptr || !child->GetValue(PROP_SYNTAX_INT, cookie))
        return;
    const auto index = static_cast<WORD>(static_cast<DWORD>(cookie) & 0xFFFF);
    const auto key = static_cast<WORD>(static_cast<DWORD>(cookie) >> 16);
    try {
        // The engine lock guards the document and its objects; the map
        // service's entry cannot change under the use.
        CriticalSectionLock lock(&EngineLock);
        CServiceUse use(*router, ServiceMap);
        auto* service = dynamic_cast<IMapService*>(use.Get());
        IMapDocument* document = service != nullptr ? service->GetMapDocument() : nullptr;
        IMapObject* object = nullptr;
        if (document != nullptr && document->LookupObject(key, MapObjectIdOfIndex(index), object) &&
            object != nullptr)
            SetEventSourceName(event, object->GetName().c_str());
    } catch (...) {
        // The event goes out without a source name.
    }
}

void CModuleThread::Deliver(CMessageRouter* router, CProperty* event) {
    // While the use lasts the event manager cannot be unregistered, let
    // alone deleted; once it is gone the event has nowhere to go.
    CServiceUse use(*router, ServiceEvents);
    if (auto* manager = dynamic_cast<CEventMng*>(use.Get()))
        manager->AddEvent(event); // it owns the event now, even on failure
    else
        delete event;
}

LRESULT CModuleThread::DrainNotifications(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CMessageRouter* router = GetRouter();
    CModuleMng* manager = FindModuleManager(router);
    if (manager == nullptr)
        return DefWindowProc(hwnd, message, wParam, lParam);
    PFN_BrxGetNotificationQueue getQueue = nullptr;
    {
        CriticalSectionLock lock(&EngineLock);
        const CProperty* description = manager->GetPlugInDescription(static_cast<DWORD>(wParam));
        if (description == nullptr)
            return DefWindowProc(hwnd, message, wParam, lParam);
        const CModule* record = GetModuleRecord(description);
        if (record == nullptr || record->m_hLibrary == nullptr)
            return 0;
        // The record stays while this runs: removing the plug-in cleans it
        // up on this very thread, after this message.
        getQueue = record->GetNotificationQueue();
    }
    if (getQueue == nullptr)
        return 0;
    std::vector<CProperty*> events;
    for (;;) {
        CProperty* queue = nullptr;
        BOOL got = FALSE;
        try {
            got = getQueue(0, &queue);
        } catch (...) {
            got = FALSE;
        }
        if (got != TRUE || queue == nullptr)
            break;
        // Every notification leaves the container oldest first, and unlocked:
        // the event manager and the event views own it from now on.
        events.clear();
        const DWORD count = queue->GetPropertyArraySize();
        for (DWORD i = 0; i < count; ++i) {
            if (CProperty* event = queue->GetProperty(i)) {
                event->SetAutoDelete(0);
                events.push_back(event);
            }
        }
        queue->ClearPropertyArray();
        delete queue;
        for (CProperty* event : events) {
            event->SetAutoDelete(1);
            event->SetCriticalSection(nullptr, true);
            if ((event->GetId() & BRX_LEVEL_MASK) >= BRX_STATUS_NORMAL)
                NameSource(router, event);
            Deliver(router, event);
        }
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

LRESULT ModuleWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kCallMessage && lParam != 0) {
        CModuleThread::Run(reinterpret_cast<CModuleThread::Request*>(lParam));
        return 1;
    }
    if (message == WM_BRX_NOTIFY) {
        auto* thread = reinterpret_cast<CModuleThread*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        if (thread != nullptr && message == thread->GetNotifyMessage())
            return thread->DrainNotifications(hwnd, message, wParam, lParam);
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

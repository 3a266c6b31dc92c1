/*
 * Loads a plug-in module and calls it from one dedicated thread that owns a window and runs its
 * message loop. Load fills the table of entry points and starts that thread; methods that use the
 * plug-in pack their work into a closure, and Call has the thread run it while the caller waits.
 * Notifications come the other way: a window message makes Proc run Drain, which stores notes and
 * counters under m_mutex and wakes waiters through m_changed. Load has to succeed before anything
 * that goes through Call, because Call needs the window.
 */
#include "testing/brxhost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/module.h"
#include "treeval/treeval.h"

using namespace plat;

namespace hvtest {

namespace {

constexpr UINT kCall = WM_APP + 1;
constexpr const char* kHostClass = "HALVERN Test Brx Host Class";

} // namespace

// A name with a slash is used as it stands; a bare one is put under HALVERN_TEST_BIN, or under the
// current folder if that is unset: "a.so" becomes "./a.so".
std::string BrxPluginPath(const std::string& file) {
    if (file.find('/') != std::string::npos)
        return file;
    const char* bin = getenv("HALVERN_TEST_BIN");
    return std::string(bin != nullptr ? bin : ".") + "/" + file;
}

BrxHost::BrxHost() {
    InitializeCriticalSection(&m_engineLock);
}

// The order matters. Cleanup runs on the module thread while its window still takes messages;
// WM_CLOSE then goes through DefWindowProc to WM_DESTROY, which ends the loop and lets join
// return. The module is freed only once that thread can no longer be inside it, and the lock goes
// last because Startup gave the plug-in its address.
BrxHost::~BrxHost() {
    if (m_hWnd != nullptr) {
        if (m_brx.Cleanup != nullptr)
            Call([this] { m_brx.Cleanup(); });
        PostMessage(m_hWnd, WM_CLOSE, 0, 0);
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_hModule != nullptr)
        FreeLibrary(m_hModule);
    DeleteCriticalSection(&m_engineLock);
}

bool BrxHost::Load(const std::string& file, std::string* error,
                   const std::function<void()>& setup) {
    const std::string path = BrxPluginPath(file);
    m_hModule = LoadLibraryEx(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m_hModule == nullptr) {
        if (error != nullptr)
            *error = GetLastLoadErrorText();
        return false;
    }
    // Treats the table as an array of nine pointers, so its members must stand in the order of
    // kBrxEntryPointNames. The assertion catches a changed size, not a changed order.
    auto* slots = reinterpret_cast<void**>(&m_brx);
    static_assert(sizeof m_brx == 9 * sizeof(void*));
    for (int i = 0; i < 9; ++i) {
        slots[i] = GetProcAddress(m_hModule, kBrxEntryPointNames[i]);
        if (slots[i] == nullptr) {
            if (error != nullptr)
                *error = std::string("Can't load function address ") + kBrxEntryPointNames[i] +
                         " from " + path + "! Terminating ...";
            m_brx = {};
            FreeLibrary(m_hModule);
            m_hModule = nullptr;
            return false;
        }
    }
    // Runs once per process, at the first Load that gets this far; the result is kept, so a failed
    // registration fails later Loads too.
    static const bool registered = [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = &BrxHost::Proc;
        wc.lpszClassName = kHostClass;
        return RegisterClass(&wc) != 0;
    }();
    if (!registered) {
        if (error != nullptr)
            *error = "cannot register the host's window class";
        return false;
    }
    m_thread = std::thread([this, setup] { Run(setup); });
    std::unique_lock<std::mutex> g(m_mutex);
    // Run sets the flag even when it got no window, so this wait ends either way and m_hWnd tells
    // the outcome.
    m_changed.wait(g, [this] { return m_bThreadReady; });
    if (m_hWnd == nullptr && error != nullptr)
        *error = "cannot create the module thread's window";
    return m_hWnd != nullptr;
}

void BrxHost::Run(std::function<void()> setup) {
    if (setup)
        setup();
    HWND w = CreateWindowEx(0, kHostClass, "module thread", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                            nullptr, nullptr, nullptr, this);
    {
        // Call later reads the thread id and the window without the lock; that holds because Load
        // returns only after seeing the flag set here.
        std::lock_guard<std::mutex> g(m_mutex);
        m_dwThreadId = GetCurrentThreadId();
        m_hWnd = w;
        m_bThreadReady = true;
    }
    m_changed.notify_all();
    if (w == nullptr)
        return;
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0)
        DispatchMessage(&msg);
}

LRESULT BrxHost::Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
        SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return 0;
    }
    // WM_CREATE stored the pointer that Run passed to CreateWindowEx; a message that comes before
    // it finds null and gets the default handling.
    auto* self = reinterpret_cast<BrxHost*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (self == nullptr)
        return DefWindowProc(hwnd, msg, wParam, lParam);
    switch (msg) {
    case kCall:
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 1;
    case WM_BRX_NOTIFY:
        if (wParam == kModuleNumber)
            self->Drain();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProc(hwnd, msg, wParam, lParam);
    }
}

// Runs fn on the module thread and returns when it is done. SendMessage blocks until Proc has run
// the closure, so passing its address and capturing the caller's locals by reference both work. On
// the module thread itself fn is called directly.
void BrxHost::Call(const std::function<void()>& fn) {
    if (GetCurrentThreadId() == m_dwThreadId) {
        fn();
        return;
    }
    SendMessage(m_hWnd, kCall, 0, reinterpret_cast<LPARAM>(&fn));
}

bool BrxHost::Startup(int* code) {
    BrxStartupRecord record{0, &m_engineLock, m_hWnd, WM_BRX_NOTIFY, kModuleNumber, 0};
    BOOL ok = FALSE;
    int error = 0;
    Call([&] {
        ok = m_brx.Startup(&record, &m_pDescription);
        // Read in the same closure, so that no Drain can call the plug-in in between and change
        // the error.
        error = m_brx.GetLastError();
    });
    if (code != nullptr)
        *code = error;
    return ok != FALSE;
}

bool BrxHost::Cleanup() {
    BOOL ok = FALSE;
    Call([&] { ok = m_brx.Cleanup(); });
    m_pDescription = nullptr;
    return ok != FALSE;
}

bool BrxHost::Unload() {
    const bool ok = m_hModule != nullptr && FreeLibrary(m_hModule);
    m_hModule = nullptr;
    m_brx = {};
    m_pDescription = nullptr;
    return ok;
}

// As the engine drains: every container until the plug-in says no more;
// each notification detached, unlocked, read, and deleted.
void BrxHost::Drain() {
    CProperty* queue = nullptr;
    // Collected without m_mutex, which is taken only for the short append at the end, so the
    // plug-in is not called here with it held.
    std::vector<BrxNote> got;
    while (m_brx.GetNotificationQueue(0, &queue) && queue != nullptr) {
        while (queue->GetPropertyArraySize() > 0) {
            CProperty* n = queue->GetProperty(0);
            // With auto-delete off, DeleteProperty takes the notification out of the container and
            // leaves it alive; switched on again, it is ours to delete below.
            n->SetAutoDelete(0);
            queue->DeleteProperty(0);
            n->SetAutoDelete(1);
            n->SetCriticalSection(nullptr, true);
            BrxNote note;
            note.id = n->GetId();
            if (CProperty* c = n->GetProperty(BRX_NOTIFY_COOKIE))
                c->GetValue(PROP_SYNTAX_INT, note.cookie);
            if (CProperty* t = n->GetProperty(BRX_NOTIFY_TIME))
                t->GetValue(PROP_SYNTAX_UINT32, note.time);
            char* text = nullptr;
            CProperty* t = n->GetProperty(BRX_NOTIFY_TEXT);
            if (t != nullptr && t->GetValue(PROP_SYNTAX_OCTETS, text)) {
                // Set even for a null text, so an empty text can be told from a missing one.
                note.hasText = true;
                note.text = text != nullptr ? text : "";
                CProperty::FreeDescriptor(text);
            }
            got.push_back(std::move(note));
            delete n;
        }
        delete queue;
        queue = nullptr;
    }
    // Must directly follow the call that ended the loop, as it asks why that call gave nothing
    // more.
    const bool endedEmpty = m_brx.GetLastError() == BRX_ERROR_QUEUE_EMPTY;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!endedEmpty)
            ++m_drainsNotEndingEmpty;
        m_noteCount += got.size();
        if (m_bKeepNotes)
            m_notes.insert(m_notes.end(), got.begin(), got.end());
    }
    m_changed.notify_all();
}

void* BrxHost::Create(unsigned typeIndex) {
    void* object = nullptr;
    Call([&] {
        if (!m_brx.CreateObject(typeIndex, &object))
            object = nullptr;
    });
    return object;
}

bool BrxHost::Activate(void* object, unsigned cookie) {
    BOOL ok = FALSE;
    Call([&] { ok = m_brx.ActivateObject(object, cookie); });
    return ok != FALSE;
}

bool BrxHost::Free(void* object) {
    BOOL ok = FALSE;
    Call([&] { ok = m_brx.FreeObject(object); });
    return ok != FALSE;
}

// Follows child indexes down from root: {2, 0} is the first child of the third child, and an empty
// path is root itself. A missing node on the way gives null.
CProperty* BrxHost::At(CProperty* root, std::initializer_list<DWORD> path) {
    CProperty* node = root;
    for (DWORD i : path) {
        if (node == nullptr)
            return nullptr;
        node = node->GetProperty(i);
    }
    return node;
}

bool BrxHost::SetValue(void* object, std::initializer_list<DWORD> path,
                       const std::function<void(CValue&)>& fill) {
    BOOL ok = FALSE;
    Call([&] {
        CValue value;
        fill(value);
        CProperty* item = At(m_brx.GetObjectProperty(object), path);
        ok = item != nullptr && m_brx.SetObjectProperty(object, item, &value);
    });
    return ok != FALSE;
}

bool BrxHost::SetText(void* object, std::initializer_list<DWORD> path, const std::string& text) {
    return SetValue(object, path, [&](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, text.c_str()); });
}

bool BrxHost::SetUInt(void* object, std::initializer_list<DWORD> path, DWORD number) {
    return SetValue(object, path, [&](CValue& v) { v.Set(PROP_SYNTAX_UINT32, number); });
}

bool BrxHost::SetBool(void* object, std::initializer_list<DWORD> path, bool flag) {
    return SetValue(object, path, [&](CValue& v) { v.Set(PROP_SYNTAX_BOOLEAN, flag ? 1 : 0); });
}

std::string BrxHost::Text(void* object, std::initializer_list<DWORD> path) {
    std::string out = "<none>";
    Call([&] {
        CProperty* item = At(m_brx.GetObjectProperty(object), path);
        char* text = nullptr;
        if (item != nullptr && item->GetValue(PROP_SYNTAX_OCTETS, text)) {
            out = text != nullptr ? text : "";
            CProperty::FreeDescriptor(text);
        }
    });
    return out;
}

DWORD BrxHost::UInt(void* object, std::initializer_list<DWORD> path) {
    // Returned for a missing or unreadable item, so a stored 0xFFFFFFFF looks the same.
    DWORD out = 0xFFFFFFFF;
    Call([&] {
        CProperty* item = At(m_brx.GetObjectProperty(object), path);
        DWORD v = 0;
        if (item != nullptr && item->GetValue(PROP_SYNTAX_UINT32, v))
            out = v;
    });
    return out;
}

size_t BrxHost::NoteCount() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_noteCount;
}

size_t BrxHost::DrainsNotEndingEmpty() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_drainsNotEndingEmpty;
}

void BrxHost::KeepNotes(bool keep) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_bKeepNotes = keep;
}

std::vector<BrxNote> BrxHost::Notes() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_notes;
}

// The predicate runs with m_mutex held, once at the start and after wake-ups, so it must not call
// Notes, NoteCount or KeepNotes, which lock the same mutex. It sees kept notes only.
bool BrxHost::WaitFor(const std::function<bool(const std::vector<BrxNote>&)>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return pred(m_notes); });
}

std::vector<DWORD> BrxHost::Levels(const std::vector<BrxNote>& notes, int cookie) {
    std::vector<DWORD> levels;
    for (const BrxNote& n : notes)
        if (n.cookie == cookie && n.id != BRX_EVENT_PROPERTIES_CHANGED)
            levels.push_back(n.id);
    return levels;
}

// Needs the whole list to be equal: once ids 1, 2, 3 are kept, waiting for {1, 2} runs into the
// time-out.
bool BrxHost::WaitForLevels(int cookie, const std::vector<DWORD>& levels, int timeoutMs) {
    return WaitFor(
        [&](const std::vector<BrxNote>& notes) { return Levels(notes, cookie) == levels; },
        timeoutMs);
}

// Polls for conditions that m_changed does not signal. No lock is held, and cond is tested at
// least once, even with a time-out of 0.
bool BrxHost::WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace hvtest

// A host that loads the test plug-in as the engine does: the nine names
// bound by name, start-up on a module thread that owns the notification
// window, objects created, activated and freed, and the notification queue
// drained when the notification message arrives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/brx.h"
#include "platform/kernel.h"
#include "platform/message.h"
#include "platform/module.h"
#include "treeval/treeval.h"

using namespace plat;

namespace {

std::string BinPath(const char* file) {
    const char* bin = getenv("HALVERN_TEST_BIN");
    return std::string(bin != nullptr ? bin : ".") + "/" + file;
}

struct Note {
    DWORD id;
    int cookie;
    DWORD time;
    bool hasText;
    std::string text;
};

// The bound entry points of one loaded plug-in.
struct EntryPoints {
    PFN_BrxStartup Startup;
    PFN_BrxCleanup Cleanup;
    PFN_BrxGetLastError GetLastError;
    PFN_BrxCreateObject CreateObject;
    PFN_BrxFreeObject FreeObject;
    PFN_BrxSetObjectProperty SetObjectProperty;
    PFN_BrxGetObjectProperty GetObjectProperty;
    PFN_BrxGetNotificationQueue GetNotificationQueue;
    PFN_BrxActivateObject ActivateObject;
};
static_assert(sizeof(EntryPoints) == 9 * sizeof(void*));

// Loads the file and binds the nine names in the host's order; the first
// missing one gives the load error text and the library is freed.
bool LoadModuleLibrary(const std::string& path, HMODULE* module, EntryPoints* entries,
                       std::string* error) {
    *module = LoadLibraryEx(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (*module == nullptr) {
        *error = GetLastLoadErrorText();
        return false;
    }
    auto* slots = reinterpret_cast<void**>(entries);
    for (int i = 0; i < 9; ++i) {
        slots[i] = GetProcAddress(*module, kBrxEntryPointNames[i]);
        if (slots[i] == nullptr) {
            char text[4096];
            snprintf(text, sizeof text, "Can't load function address %s from %s! Terminating ...",
                     kBrxEntryPointNames[i], path.c_str());
            *error = text;
            FreeLibrary(*module);
            *module = nullptr;
            return false;
        }
    }
    return true;
}

constexpr UINT kCall = WM_APP + 1;
constexpr const char* kHostClass = "Brx Test Host Module Class";

// The module thread: owns the hidden window that receives the plug-in's
// notifications, runs the calls the test carries over, drains the queue.
class ModuleThread {
public:
    explicit ModuleThread(EntryPoints* entries) : m_entries(entries) {
        static const bool registered = [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = &ModuleThread::Proc;
            wc.lpszClassName = kHostClass;
            return RegisterClass(&wc) != 0;
        }();
        EXPECT_TRUE(registered);
        m_thread = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> g(m_mutex);
        m_changed.wait(g, [this] { return m_window != nullptr; });
    }
    ~ModuleThread() {
        PostMessage(m_window, WM_CLOSE, 0, 0);
        m_thread.join();
    }

    HWND Window() const { return m_window; }
    DWORD ThreadId() const { return m_threadId; }

    // Runs fn on the module thread and waits for it.
    void Call(std::function<void()> fn) {
        SendMessage(m_window, kCall, 0, reinterpret_cast<LPARAM>(&fn));
    }

    // Waits (up to 20 s) until the notes seen satisfy pred.
    bool WaitFor(std::function<bool(const std::vector<Note>&)> pred) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, std::chrono::seconds(20), [&] { return pred(m_notes); });
    }
    std::vector<Note> Notes() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_notes;
    }
    // On the module thread: drains what is queued now.
    void DrainNow() { DrainQueue(); }

private:
    void Run() {
        HWND w = CreateWindowEx(0, kHostClass, "module thread", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                nullptr, nullptr, nullptr, this);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_threadId = GetCurrentThreadId();
            m_window = w;
        }
        m_changed.notify_all();
        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0) > 0)
            DispatchMessage(&msg);
    }

    static LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_CREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCT*>(lParam);
            SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
            return 0;
        }
        auto* self = reinterpret_cast<ModuleThread*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        if (self == nullptr)
            return DefWindowProc(hwnd, msg, wParam, lParam);
        switch (msg) {
        case kCall:
            (*reinterpret_cast<std::function<void()>*>(lParam))();
            return 1;
        case WM_BRX_NOTIFY:
            EXPECT_EQ(wParam, 3u); // the module number of the start-up record
            self->DrainQueue();
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProc(hwnd, msg, wParam, lParam);
        }
    }

    // As the engine drains: every container until the plug-in says no more;
    // each notification detached, unlocked, read, and given away.
    void DrainQueue() {
        CProperty* queue = nullptr;
        std::vector<Note> got;
        while (m_entries->GetNotificationQueue(0, &queue) && queue != nullptr) {
            while (queue->GetPropertyArraySize() > 0) {
                CProperty* n = queue->GetProperty(0);
                n->SetAutoDelete(0);
                queue->DeleteProperty(0);
                n->SetAutoDelete(1);
                n->SetCriticalSection(nullptr, true);
                Note note{n->GetId(), 0, 0, false, {}};
                n->GetProperty(BRX_NOTIFY_COOKIE)->GetValue(PROP_SYNTAX_INT, note.cookie);
                n->GetProperty(BRX_NOTIFY_TIME)->GetValue(PROP_SYNTAX_UINT32, note.time);
                char* text = nullptr;
                if (n->GetProperty(BRX_NOTIFY_TEXT)->GetValue(PROP_SYNTAX_OCTETS, text)) {
                    note.hasText = true;
                    note.text = text;
                    CProperty::FreeDescriptor(text);
                }
                got.push_back(note);
                delete n;
            }
            delete queue;
        }
        EXPECT_EQ(m_entries->GetLastError(), BRX_ERROR_QUEUE_EMPTY);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_notes.insert(m_notes.end(), got.begin(), got.end());
        }
        m_changed.notify_all();
    }

    EntryPoints* m_entries;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    HWND m_window = nullptr;
    DWORD m_threadId = 0;
    std::vector<Note> m_notes;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeCriticalSection(&engineLock);
        std::string error;
        ASSERT_TRUE(LoadModuleLibrary(BinPath("brxtest.brx"), &module, &brx, &error)) << error;
        thread = std::make_unique<ModuleThread>(&brx);
    }
    void TearDown() override {
        if (started)
            thread->Call([this] { brx.Cleanup(); });
        thread.reset();
        if (module != nullptr)
            FreeLibrary(module);
        DeleteCriticalSection(&engineLock);
    }
    void Startup() {
        BrxStartupRecord record{0, &engineLock, thread->Window(), WM_BRX_NOTIFY, 3, 0};
        BOOL ok = FALSE;
        thread->Call([&] { ok = brx.Startup(&record, &description); });
        ASSERT_TRUE(ok);
        ASSERT_NE(description, nullptr);
        started = true;
    }
    void* CreateObject() {
        void* object = nullptr;
        thread->Call([&] { EXPECT_TRUE(brx.CreateObject(0, &object)); });
        return object;
    }
    // The item of the object's tree at this path of child indexes.
    static CProperty* At(CProperty* root, std::initializer_list<DWORD> path) {
        CProperty* node = root;
        for (DWORD i : path)
            node = node->GetProperty(i);
        return node;
    }
    BOOL SetValue(void* object, CProperty* item, int syntax, const char* text, DWORD number) {
        CValue value;
        if (syntax == PROP_SYNTAX_OCTETS)
            value.Set(PROP_SYNTAX_OCTETS, text);
        else
            value.Set(PROP_SYNTAX_UINT32, number);
        return brx.SetObjectProperty(object, item, &value);
    }
    static std::string Text(const CProperty* node) {
        char* text = nullptr;
        if (!node->GetValue(PROP_SYNTAX_OCTETS, text))
            return "<none>";
        std::string s = text;
        CProperty::FreeDescriptor(text);
        return s;
    }

    CRITICAL_SECTION engineLock;
    HMODULE module = nullptr;
    EntryPoints brx{};
    std::unique_ptr<ModuleThread> thread;
    CProperty* description = nullptr;
    bool started = false;
};

auto Has(DWORD id, int cookie) {
    return [id, cookie](const std::vector<Note>& notes) {
        for (const Note& n : notes)
            if (n.id == id && n.cookie == cookie)
                return true;
        return false;
    };
}

TEST(HostLoad, ThePluginExportsTheEntryPointsAndItsResourceTableOnly) {
    const std::string command = "nm -D --defined-only '" + BinPath("brxtest.brx") + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char address[64], kind[8], name[256];
        if (sscanf(line, "%63s %7s %255s", address, kind, name) == 3)
            names.insert(name);
    }
    ASSERT_EQ(pclose(p), 0);
    std::set<std::string> want(std::begin(kBrxEntryPointNames), std::end(kBrxEntryPointNames));
    want.insert(kResourceTableSymbol);
    EXPECT_EQ(names, want);
}

TEST(HostLoad, AFileMissingAnEntryPointIsRefusedAndUnloaded) {
    const std::string path = BinPath("brxtest_missing.brx");
    HMODULE module = nullptr;
    EntryPoints entries{};
    std::string error;
    EXPECT_FALSE(LoadModuleLibrary(path, &module, &entries, &error));
    EXPECT_EQ(error,
              "Can't load function address BrxActivateObject from " + path + "! Terminating ...");
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetModuleHandle(path.c_str()), nullptr);
}

TEST_F(HostTest, TheModuleDescriptionAndItsBitmaps) {
    Startup();
    EXPECT_EQ(description->GetCriticalSection(), &engineLock);
    EXPECT_EQ(Text(At(description, {0})), "Test Echo Module");
    EXPECT_EQ(Text(At(description, {1})), "HALVERN Corporation");
    DWORD version = 0;
    At(description, {3})->GetValue(PROP_SYNTAX_UINT32, version);
    EXPECT_EQ(version, 0x00010000u);
    EXPECT_EQ(Text(At(description, {4, 0})), "Test Echo");
    for (DWORD child : {1u, 2u}) {
        int id = 0;
        ASSERT_TRUE(At(description, {4, child})->GetValue(PROP_SYNTAX_INT, id));
        HRSRC r = FindResource(module, static_cast<UINT>(id), RT_BITMAP);
        ASSERT_NE(r, nullptr) << id;
        const auto* dib = static_cast<const BYTE*>(LockResource(LoadResource(module, r)));
        EXPECT_EQ(dib[0], 40); // a packed DIB: its header size first
        EXPECT_EQ(SizeofResource(module, r), 40u + (id == 106 ? 16u * 48 : 32u * 96));
    }
}

TEST_F(HostTest, ObjectsPollAndTheirNotificationsReachTheHost) {
    Startup();
    void* object = CreateObject();
    ASSERT_NE(object, nullptr);
    CProperty* tree = brx.GetObjectProperty(object);
    ASSERT_NE(tree, nullptr);
    // Attached as the map object's component: guarded by the engine lock,
    // with its stored values copied in.
    tree->SetCriticalSection(&engineLock, true);
    At(tree, {0})->SetValue(PROP_SYNTAX_OCTETS, "127.0.0.1");
    At(tree, {2, 1})->SetValue(PROP_SYNTAX_UINT32, DWORD{1});
    At(tree, {2, 2})->SetValue(PROP_SYNTAX_UINT32, DWORD{1});

    const int cookie = (2 << 16) | 5;
    const auto t0 = static_cast<DWORD>(time(nullptr));
    BOOL activated = FALSE;
    thread->Call([&] { activated = brx.ActivateObject(object, cookie); });
    ASSERT_TRUE(activated);
    // Unknown at activation, then the answer at the plug-in's next tick.
    ASSERT_TRUE(thread->WaitFor(Has(32, cookie)));
    std::vector<Note> notes = thread->Notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0].id, 64u);
    EXPECT_EQ(notes[0].text, "Device unknown.");
    for (const Note& n : notes) {
        EXPECT_EQ(n.cookie, cookie);
        if (n.id == BRX_EVENT_PROPERTIES_CHANGED) {
            EXPECT_EQ(n.time, 0u);
            EXPECT_FALSE(n.hasText);
        } else {
            EXPECT_GE(n.time, t0);
            EXPECT_LE(n.time, static_cast<DWORD>(time(nullptr)));
        }
    }
    EXPECT_EQ(Text(At(tree, {1})), "Device contacted.");

    // Changed from this thread while the module thread polls: a silent
    // address goes to 512 after one retry, and back when it answers.
    ASSERT_TRUE(SetValue(object, At(tree, {0}), PROP_SYNTAX_OCTETS, "10.255.255.1", 0));
    ASSERT_TRUE(thread->WaitFor(Has(512, cookie)));
    ASSERT_TRUE(SetValue(object, At(tree, {0}), PROP_SYNTAX_OCTETS, "127.0.0.2", 0));
    ASSERT_TRUE(thread->WaitFor([&](const std::vector<Note>& all) {
        return !all.empty() && all.back().id != BRX_EVENT_PROPERTIES_CHANGED && all.back().id == 32;
    }));
    std::vector<DWORD> statuses;
    for (const Note& n : thread->Notes())
        if (n.id != BRX_EVENT_PROPERTIES_CHANGED)
            statuses.push_back(n.id);
    EXPECT_EQ(statuses, (std::vector<DWORD>{64, 32, 64, 512, 64, 32}));

    // Freed right after a query went out: its late answer changes nothing.
    thread->Call([&] {
        CValue on;
        on.Set(PROP_SYNTAX_BOOLEAN, 0);
        brx.SetObjectProperty(object, At(tree, {2, 0}), &on); // polling off ...
        on.Set(PROP_SYNTAX_BOOLEAN, 1);
        brx.SetObjectProperty(object, At(tree, {2, 0}), &on); // ... and on: a query now
        tree->SetCriticalSection(nullptr, true);
        EXPECT_TRUE(brx.FreeObject(object));
        thread->DrainNow();
    });
    const size_t seen = thread->Notes().size();
    Sleep(400);
    EXPECT_EQ(thread->Notes().size(), seen);
    EXPECT_FALSE(brx.ActivateObject(object, cookie));
    EXPECT_EQ(brx.GetLastError(), BRX_ERROR_BAD_HANDLE);
}

TEST_F(HostTest, CleanupFromAnotherThreadIsCarriedToTheModuleThread) {
    Startup();
    std::vector<void*> objects;
    for (int i = 0; i < 4; ++i)
        objects.push_back(CreateObject());
    for (void* o : objects) {
        CProperty* tree = brx.GetObjectProperty(o);
        At(tree, {0})->SetValue(PROP_SYNTAX_OCTETS, "127.0.0.1");
        At(tree, {2, 1})->SetValue(PROP_SYNTAX_UINT32, DWORD{1});
        thread->Call([&] { brx.ActivateObject(o, 1); });
    }
    ASSERT_NE(FindWindow("HALVERN BRX Timer Class", nullptr), nullptr);

    // Another thread keeps using the objects while this one cleans up: each
    // call either works or finds the plug-in stopped. (It only hands the
    // items back to the plug-in, which checks them under its lock.)
    std::vector<CProperty*> intervals;
    for (void* o : objects)
        intervals.push_back(At(brx.GetObjectProperty(o), {2, 1}));
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread user([&] {
        CValue interval;
        DWORD n = 1;
        while (!stop) {
            for (size_t i = 0; i < objects.size(); ++i) {
                interval.Set(PROP_SYNTAX_UINT32, n = n % 3 + 1);
                if (brx.GetObjectProperty(objects[i]) != nullptr &&
                    brx.SetObjectProperty(objects[i], intervals[i], &interval))
                    continue;
                const int code = brx.GetLastError();
                if (code != BRX_ERROR_NOT_STARTED && code != BRX_ERROR_BAD_HANDLE)
                    ++unexpected;
            }
        }
    });
    Sleep(300);
    EXPECT_TRUE(brx.Cleanup()); // not the module thread
    started = false;
    stop = true;
    user.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(FindWindow("HALVERN BRX Timer Class", nullptr), nullptr);
    EXPECT_FALSE(brx.Cleanup());
    EXPECT_EQ(brx.GetLastError(), BRX_ERROR_NOT_STARTED);
}

TEST_F(HostTest, UnloadingAStartedPluginCleansUpOnItsThread) {
    Startup();
    void* object = CreateObject();
    CProperty* tree = brx.GetObjectProperty(object);
    At(tree, {0})->SetValue(PROP_SYNTAX_OCTETS, "127.0.0.1");
    thread->Call([&] { brx.ActivateObject(object, 1); });
    ASSERT_TRUE(thread->WaitFor(Has(32, 1)));
    const std::string path = BinPath("brxtest.brx");
    EXPECT_TRUE(FreeLibrary(module));
    module = nullptr;
    started = false;
    EXPECT_EQ(FindWindow("HALVERN BRX Timer Class", nullptr), nullptr);
    EXPECT_EQ(GetModuleHandle(path.c_str()), nullptr);
    Sleep(300); // the module thread goes on without the plug-in's windows
    bool alive = false;
    thread->Call([&] { alive = true; });
    EXPECT_TRUE(alive);
}

} // namespace

/*
 * Gives each framework test a freshly started module and reads back what its host would see. SetUp
 * installs the fake clock, the engine lock and a zero-size host window; Start then stores a
 * factory for BrxCreateModule to call and runs BrxStartup with that lock and window. Run moves the
 * clock and ticks the module's timers on the calling thread, so tests wait for no real time. Drain
 * turns window posts and queued notifications into plain Note records, while Create and the Set
 * helpers go through the Brx entry points.
 */
#include "fixture.h"

#include <memory>

#include "platform/module.h"

using namespace plat;

extern "C" {
BOOL BrxStartup(const BrxStartupRecord* record, CProperty** moduleProperty);
BOOL BrxCleanup();
BOOL BrxCreateObject(unsigned typeIndex, void** object);
BOOL BrxSetObjectProperty(void* object, CProperty* item, CValue* value);
BOOL BrxGetNotificationQueue(int flags, CProperty** queue);
}

namespace {

std::function<CProxyModule*()> g_factory;

constexpr std::array<RESOURCE_STRING, 6> kOwnStrings = {{
    {1, "Test Component"},
    {8, "Test Device"},
    {9, "Test Module"},
    {10, "HALVERN Corporation"},
    {11, "Second Type"},
    {9050, "Custom status text"},
}};
constexpr auto kStrings =
    BrxJoinStrings(kOwnStrings, kBrxEchoDeviceStrings, kBrxFrameworkStrings, kBrxDiscoveryStrings);
const RESOURCE_TABLE kTable = {RESOURCE_TABLE_VERSION, kStrings.data(),
                               static_cast<UINT>(kStrings.size()), nullptr, 0};

LRESULT HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, msg, wParam, lParam);
}
constexpr const char* kHostClass = "Framework Test Host";

} // namespace

const BrxDeviceLayout kTestDeviceLayout = {"Test properties", kBrxEchoDeviceRows, 4, 32, 31, 7};

// Returns null while no factory is set, which is the state TearDown leaves behind for the next
// test.
CProxyModule* BrxCreateModule() {
    return g_factory ? g_factory() : nullptr;
}

void SetModuleFactory(std::function<CProxyModule*()> factory) {
    g_factory = std::move(factory);
}

void RegisterTestStrings() {
    // The static makes registration happen once per process; later calls only check the stored
    // result, so one failure fails each test that asks.
    static const bool once = RegisterModuleResources(&kTable) != nullptr;
    ASSERT_TRUE(once);
}

void FrameworkTest::SetUp() {
    RegisterTestStrings();
    // Window classes are registered per process and a second registration of the same name fails,
    // so the result is kept for later tests.
    static const bool once = [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = kHostClass;
        return RegisterClass(&wc) != 0;
    }();
    ASSERT_TRUE(once);
    BrxSetClock(&clock);
    InitializeCriticalSection(&engineLock);
    window =
        CreateWindowEx(0, kHostClass, "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
}

void FrameworkTest::TearDown() {
    // Cleanup comes first, while the lock, window and clock that the module was given still exist;
    // Drain then needs the window for its leftover posts.
    BrxCleanup();
    SetModuleFactory(nullptr);
    Drain();
    DestroyWindow(window);
    DeleteCriticalSection(&engineLock);
    BrxSetClock(nullptr);
}

void FrameworkTest::Start(std::function<bool(TestModule&)> registerTypes, bool withWindow) {
    // The lambda holds its own copy of registerTypes, because g_factory outlives this call.
    SetModuleFactory([registerTypes] {
        auto* m = new TestModule;
        m->registerTypes = registerTypes;
        return m;
    });
    // The 7 is the value Drain expects as wParam in each post.
    BrxStartupRecord record{0, &engineLock, withWindow ? window : nullptr, WM_BRX_NOTIFY, 7, 0};
    ASSERT_TRUE(BrxStartup(&record, &description));
    ASSERT_NE(description, nullptr);
}

void FrameworkTest::Run(ULONGLONG ms) {
    // A partial step is rounded up: with a 100 ms tick, Run(250) ticks three times and moves the
    // clock 300 ms.
    for (ULONGLONG done = 0; done < ms; done += CTimerList::kTickPeriod) {
        clock.Advance(CTimerList::kTickPeriod);
        if (CProxyModule* m = BrxGetModule())
            m->GetTimerList()->Tick();
    }
}

std::vector<Note> FrameworkTest::Drain() {
    MSG m;
    // With a null window PeekMessage would take messages from the whole thread, so the loop is
    // skipped if SetUp never made one.
    while (window != nullptr && PeekMessage(&m, window, WM_BRX_NOTIFY, WM_BRX_NOTIFY, PM_REMOVE)) {
        EXPECT_EQ(m.wParam, 7u);
        ++posts;
    }
    std::vector<Note> notes;
    CProperty* queue = nullptr;
    // Each successful call hands over a queue that is deleted here, so everything needed is first
    // copied into notes.
    while (BrxGetNotificationQueue(0, &queue)) {
        for (DWORD i = 0; i < queue->GetPropertyArraySize(); ++i) {
            CProperty* n = queue->GetProperty(i);
            Note note;
            note.id = n->GetId();
            n->GetProperty(BRX_NOTIFY_COOKIE)->GetValue(PROP_SYNTAX_INT, note.cookie);
            n->GetProperty(BRX_NOTIFY_TIME)->GetValue(PROP_SYNTAX_UINT32, note.time);
            note.hasText = n->GetProperty(BRX_NOTIFY_TEXT)->IsValueSet() != 0;
            if (note.hasText)
                note.text = Text(n->GetProperty(BRX_NOTIFY_TEXT));
            notes.push_back(note);
        }
        delete queue;
    }
    return notes;
}

void* FrameworkTest::Create(unsigned typeIndex) {
    void* object = nullptr;
    EXPECT_TRUE(BrxCreateObject(typeIndex, &object));
    return object;
}

BOOL FrameworkTest::SetText(void* object, CProperty* item, const char* text) {
    // The value stays owned by this helper and is freed on return, whether or not the set
    // succeeds.
    std::unique_ptr<CValue> v(new CValue);
    v->Set(PROP_SYNTAX_OCTETS, text);
    return BrxSetObjectProperty(object, item, v.get());
}

BOOL FrameworkTest::SetUInt(void* object, CProperty* item, DWORD value) {
    std::unique_ptr<CValue> v(new CValue);
    v->Set(PROP_SYNTAX_UINT32, value);
    return BrxSetObjectProperty(object, item, v.get());
}

BOOL FrameworkTest::SetBool(void* object, CProperty* item, bool value) {
    std::unique_ptr<CValue> v(new CValue);
    v->Set(PROP_SYNTAX_BOOLEAN, value ? 1 : 0);
    return BrxSetObjectProperty(object, item, v.get());
}

std::string Text(const CProperty* item) {
    std::string s;
    return BrxGetItemText(item, &s) ? s : std::string("<none>");
}

DWORD UInt(const CProperty* item) {
    // A recognisable start value, so a read that leaves v untouched does not look like a plausible
    // 0.
    DWORD v = 0xDEADBEEF;
    BrxGetItemUInt(item, &v);
    return v;
}

std::vector<Note> StatusEvents(const std::vector<Note>& notes) {
    std::vector<Note> out;
    for (const Note& n : notes)
        if (n.id != BRX_EVENT_PROPERTIES_CHANGED)
            out.push_back(n);
    return out;
}

size_t PropertiesChanged(const std::vector<Note>& notes) {
    size_t n = 0;
    for (const Note& note : notes)
        n += note.id == BRX_EVENT_PROPERTIES_CHANGED;
    return n;
}

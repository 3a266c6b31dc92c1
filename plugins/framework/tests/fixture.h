#pragma once
// What the in-process tests share: a clock the test moves by hand, the
// program's string table, a module whose types each test chooses, a host
// window on the test thread, and the notifications read back as records.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/framework.h"
#include "treeval/treeval.h"

class FakeClock : public CBrxClock {
public:
    plat::ULONGLONG ms = 5000000;
    plat::LONGLONG counter = 0;
    plat::LONGLONG frequency = 1000000000;
    time_t now = 1700000000;
    std::vector<int> randoms; // given out in turn, then 0
    size_t nextRandom = 0;

    plat::ULONGLONG GetTickCount64() override { return ms; }
    plat::LONGLONG QueryPerformanceCounter() override { return counter; }
    plat::LONGLONG QueryPerformanceFrequency() override { return frequency; }
    time_t Time() override { return now; }
    int Random() override { return nextRandom < randoms.size() ? randoms[nextRandom++] : 0; }
    // Moves every source by d milliseconds.
    void Advance(plat::ULONGLONG d) {
        ms += d;
        counter += static_cast<plat::LONGLONG>(d) * (frequency / 1000);
        subSecond += d;
        now += static_cast<time_t>(subSecond / 1000);
        subSecond %= 1000;
    }
    plat::ULONGLONG subSecond = 0;
};

// One notification as the host sees it.
struct Note {
    plat::DWORD id = 0;
    int cookie = 0;
    plat::DWORD time = 0;
    bool hasText = false;
    std::string text;
};

// A module whose object types the test chooses.
class TestModule : public CProxyModule {
public:
    std::function<bool(TestModule&)> registerTypes;
    int cleanups = 0;
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        if (!SetModuleInfo(9, 10, 0x00010000))
            return false;
        return registerTypes ? registerTypes(*this) : true;
    }
    void OnCleanup() override { ++cleanups; }
};

// A type whose factory the test chooses.
class TestType : public CProxyObjectType {
public:
    std::function<CProxyObject*()> factory;
    explicit TestType(std::function<CProxyObject*()> f, plat::UINT nameId = 8)
        : CProxyObjectType(nameId, 106, 105, 1), factory(std::move(f)) {}
    CProxyObject* CreateInstance() override { return factory ? factory() : nullptr; }
};

// A polled device whose queries go nowhere: the test answers them.
extern const BrxDeviceLayout kTestDeviceLayout;
class TestDevice : public CPolledDevice {
public:
    int sends = 0;
    bool sendFails = false;
    TestDevice() : CPolledDevice(kTestDeviceLayout) {}
    bool SendQuery() override {
        if (sendFails)
            return false;
        TakeSendCounter();
        ++sends;
        return true;
    }
};

// Registers the program's string table (once).
void RegisterTestStrings();

// The module is made by this factory (set by each test; null: none).
void SetModuleFactory(std::function<CProxyModule*()> factory);

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a TestModule with these types; the host window gets the posts.
    void Start(std::function<bool(TestModule&)> registerTypes, bool withWindow = true);
    TestModule* Module() { return static_cast<TestModule*>(BrxGetModule()); }
    CTimerList* Timers() { return BrxGetModule()->GetTimerList(); }
    // Moves the clock by ms in steps of the 100 ms tick, ticking after each.
    void Run(plat::ULONGLONG ms);
    // Every queued notification, oldest first; also counts the posts seen.
    std::vector<Note> Drain();
    size_t posts = 0;

    void* Create(unsigned typeIndex = 0);
    // Sets an item of the object through the entry point.
    plat::BOOL SetText(void* object, CProperty* item, const char* text);
    plat::BOOL SetUInt(void* object, CProperty* item, plat::DWORD value);
    plat::BOOL SetBool(void* object, CProperty* item, bool value);

    FakeClock clock;
    plat::HWND window = nullptr;
    plat::CRITICAL_SECTION engineLock;
    CProperty* description = nullptr;
};

// Reading items.
std::string Text(const CProperty* item);
plat::DWORD UInt(const CProperty* item);
// Filters notifications.
std::vector<Note> StatusEvents(const std::vector<Note>& notes);
size_t PropertiesChanged(const std::vector<Note>& notes);

// A host that loads the test plug-in as the engine does: the nine names
// bound by name, start-up on a module thread that owns the notification
// window, objects created, activated and freed, and the notification queue
// drained when the notification message arrives.
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/brx.h"
#include "platform/kernel.h"
#include "platform/message.h"
#include "platform/module.h"
#include "testing/brxhost.h"
#include "treeval/treeval.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::BrxNote;
using hvtest::DescriptionText;

namespace {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.Load("brxtest.brx", &error)) << error;
    }
    void TearDown() override {
        if (started)
            host.Cleanup();
        // Every drain ended with the plug-in saying its queue is empty.
        EXPECT_EQ(host.DrainsNotEndingEmpty(), 0u);
    }
    void Startup() {
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << "code " << code;
        description = host.Description();
        ASSERT_NE(description, nullptr);
        started = true;
    }
    void* CreateObject() {
        void* object = host.Create(0);
        EXPECT_NE(object, nullptr);
        return object;
    }
    static CProperty* At(CProperty* root, std::initializer_list<DWORD> path) {
        return BrxHost::At(root, path);
    }
    BOOL SetValue(void* object, CProperty* item, int syntax, const char* text, DWORD number) {
        CValue value;
        if (syntax == PROP_SYNTAX_OCTETS)
            value.Set(PROP_SYNTAX_OCTETS, text);
        else
            value.Set(PROP_SYNTAX_UINT32, number);
        return brx.SetObjectProperty(object, item, &value);
    }

    BrxHost host;
    const hvtest::BrxEntryPoints& brx = host.Brx();
    CProperty* description = nullptr;
    bool started = false;
};

auto Has(DWORD id, int cookie) {
    return [id, cookie](const std::vector<BrxNote>& notes) {
        for (const BrxNote& n : notes)
            if (n.id == id && n.cookie == cookie)
                return true;
        return false;
    };
}

TEST(HostLoad, ThePluginExportsTheEntryPointsAndItsResourceTableOnly) {
    const std::string command =
        "nm -D --defined-only '" + hvtest::BrxPluginPath("brxtest.brx") + "'";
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
    const std::string path = hvtest::BrxPluginPath("brxtest_missing.brx");
    BrxHost host;
    std::string error;
    EXPECT_FALSE(host.Load(path, &error));
    EXPECT_EQ(error,
              "Can't load function address BrxActivateObject from " + path + "! Terminating ...");
    EXPECT_EQ(host.Module(), nullptr);
    EXPECT_EQ(GetModuleHandle(path.c_str()), nullptr);
}

TEST_F(HostTest, TheModuleDescriptionAndItsBitmaps) {
    Startup();
    EXPECT_EQ(description->GetCriticalSection(), host.EngineLock());
    EXPECT_EQ(DescriptionText(At(description, {0})), "Test Echo Module");
    EXPECT_EQ(DescriptionText(At(description, {1})), "HALVERN Corporation");
    DWORD version = 0;
    At(description, {3})->GetValue(PROP_SYNTAX_UINT32, version);
    EXPECT_EQ(version, 0x00010000u);
    EXPECT_EQ(DescriptionText(At(description, {4, 0})), "Test Echo");
    for (DWORD child : {1u, 2u}) {
        int id = 0;
        ASSERT_TRUE(At(description, {4, child})->GetValue(PROP_SYNTAX_INT, id));
        HRSRC r = FindResource(host.Module(), static_cast<UINT>(id), RT_BITMAP);
        ASSERT_NE(r, nullptr) << id;
        const auto* dib = static_cast<const BYTE*>(LockResource(LoadResource(host.Module(), r)));
        EXPECT_EQ(dib[0], 40); // a packed DIB: its header size first
        EXPECT_EQ(SizeofResource(host.Module(), r), 40u + (id == 106 ? 16u * 48 : 32u * 96));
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
    tree->SetCriticalSection(host.EngineLock(), true);
    At(tree, {0})->SetValue(PROP_SYNTAX_OCTETS, "127.0.0.1");
    At(tree, {2, 1})->SetValue(PROP_SYNTAX_UINT32, DWORD{1});
    At(tree, {2, 2})->SetValue(PROP_SYNTAX_UINT32, DWORD{1});

    const int cookie = (2 << 16) | 5;
    const auto t0 = static_cast<DWORD>(time(nullptr));
    BOOL activated = FALSE;
    host.Call([&] { activated = brx.ActivateObject(object, cookie); });
    ASSERT_TRUE(activated);
    // Unknown at activation, then the answer at the plug-in's next tick.
    ASSERT_TRUE(host.WaitFor(Has(32, cookie)));
    std::vector<BrxNote> notes = host.Notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0].id, 64u);
    EXPECT_EQ(notes[0].text, "Device unknown.");
    for (const BrxNote& n : notes) {
        EXPECT_EQ(n.cookie, cookie);
        if (n.id == BRX_EVENT_PROPERTIES_CHANGED) {
            EXPECT_EQ(n.time, 0u);
            EXPECT_FALSE(n.hasText);
        } else {
            EXPECT_GE(n.time, t0);
            EXPECT_LE(n.time, static_cast<DWORD>(time(nullptr)));
        }
    }
    EXPECT_EQ(DescriptionText(At(tree, {1})), "Device contacted.");

    // Changed from this thread while the module thread polls: a silent
    // address goes to 512 after one retry, and back when it answers.
    ASSERT_TRUE(SetValue(object, At(tree, {0}), PROP_SYNTAX_OCTETS, "10.255.255.1", 0));
    ASSERT_TRUE(host.WaitFor(Has(512, cookie)));
    ASSERT_TRUE(SetValue(object, At(tree, {0}), PROP_SYNTAX_OCTETS, "127.0.0.2", 0));
    ASSERT_TRUE(host.WaitFor([&](const std::vector<BrxNote>& all) {
        return !all.empty() && all.back().id != BRX_EVENT_PROPERTIES_CHANGED && all.back().id == 32;
    }));
    std::vector<DWORD> statuses;
    for (const BrxNote& n : host.Notes())
        if (n.id != BRX_EVENT_PROPERTIES_CHANGED)
            statuses.push_back(n.id);
    EXPECT_EQ(statuses, (std::vector<DWORD>{64, 32, 64, 512, 64, 32}));

    // Freed right after a query went out: its late answer changes nothing.
    host.Call([&] {
        CValue on;
        on.Set(PROP_SYNTAX_BOOLEAN, 0);
        brx.SetObjectProperty(object, At(tree, {2, 0}), &on); // polling off ...
        on.Set(PROP_SYNTAX_BOOLEAN, 1);
        brx.SetObjectProperty(object, At(tree, {2, 0}), &on); // ... and on: a query now
        tree->SetCriticalSection(nullptr, true);
        EXPECT_TRUE(brx.FreeObject(object));
        host.DrainNow();
    });
    const size_t seen = host.Notes().size();
    Sleep(400);
    EXPECT_EQ(host.Notes().size(), seen);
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
        host.Call([&] { brx.ActivateObject(o, 1); });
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
    host.Call([&] { brx.ActivateObject(object, 1); });
    ASSERT_TRUE(host.WaitFor(Has(32, 1)));
    const std::string path = hvtest::BrxPluginPath("brxtest.brx");
    EXPECT_TRUE(host.Unload());
    started = false;
    EXPECT_EQ(FindWindow("HALVERN BRX Timer Class", nullptr), nullptr);
    EXPECT_EQ(GetModuleHandle(path.c_str()), nullptr);
    Sleep(300); // the module thread goes on without the plug-in's windows
    bool alive = false;
    host.Call([&] { alive = true; });
    EXPECT_TRUE(alive);
}

} // namespace

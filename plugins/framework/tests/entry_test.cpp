// The entry points, the module, object types and the proxy object base.
#include <atomic>
#include <memory>
#include <thread>

#include "fixture.h"
#include "platform/kernel.h"

using namespace plat;

extern "C" {
// These exports report failure through their result (FALSE or null) and leave the reason in
// BrxGetLastError, so the tests read the code right after the call they check, before another
// entry point can replace it.
BOOL BrxStartup(const BrxStartupRecord* record, CProperty** moduleProperty);
BOOL BrxCleanup();
BOOL BrxCreateObject(unsigned typeIndex, void** object);
BOOL BrxFreeObject(void* object);
BOOL BrxSetObjectProperty(void* object, CProperty* item, CValue* value);
CProperty* BrxGetObjectProperty(void* object);
BOOL BrxActivateObject(void* object, unsigned cookie);
BOOL BrxGetNotificationQueue(int flags, CProperty** queue);
int BrxGetLastError();
}

namespace {

// A group whose items record what the host does with them.
class LogGroup : public CPropertyGroup {
public:
    // One row for each way a handler can end: key 100 is accepted, 101 throws and 102 is refused
    // with a code. The keys must match the cases in OnItemChanged.
    static const BrxItemRow kRows[3];
    std::string name;
    // Borrowed, not owned: it points at the log of the object that holds the group, so group and
    // object entries land in one list and their relative order can be checked.
    std::vector<std::string>* log;
    LogGroup(std::string n, std::vector<std::string>* l)
        : CPropertyGroup(kRows, 3), name(std::move(n)), log(l) {}

protected:
    int OnStart() override {
        log->push_back("start " + name);
        return 1;
    }
    // A result of 1 claims the change. The default branch sets *code before returning 0, and that
    // code is what the host of the set call sees in BrxGetLastError. The exception for key 101 is
    // meant to leave this method, so that the caller's handling of it is tested.
    int OnItemChanged(DWORD key, CProperty*, CValue*, int* code) override {
        switch (key) {
        case 100:
            log->push_back("set " + name);
            return 1;
        case 101:
            throw std::runtime_error("handler failed");
        default:
            *code = BRX_ERROR_BAD_ITEM;
            return 0;
        }
    }
};
const BrxItemRow LogGroup::kRows[3] = {
    {100, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 1, 0, 0, nullptr},
    {101, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 2, 0, 0, nullptr},
    {102, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 3, 0, 0, nullptr},
};

// The row number doubles as the item's index in CreateProperties, and the last column is the text
// an item starts with. Tests rely on the "a" of row 0 to tell whether a set was stored.
const BrxItemRow kPlainRows[4] = {
    {0, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "a"},
    {1, 34, 34, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "b"},
    {2, 32, 32, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
    {3, 31, 31, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
};

// Root items 0 (set by key), 1 (left to the root), 2 and 3 with a group
// each, and a keyed item under 3 that nothing claims.
class PlainObject : public CProxyObject {
public:
    // Counts constructed minus destroyed objects. It is atomic because one test frees an object on
    // a second thread. Tests compare it with an earlier reading, not with zero.
    static std::atomic<int> live;
    // Declared ahead of the two groups that hold its address, so it is constructed before them and
    // destroyed after them.
    std::vector<std::string> log;
    LogGroup first{"first", &log};
    LogGroup second{"second", &log};
    // Has an effect only if set before CreateProperties runs, so a factory sets it on the new
    // object before handing it over.
    bool failProperties = false;
    int polls = 0;
    CProperty* loose = nullptr;

    PlainObject() { ++live; }
    ~PlainObject() override { --live; }

    // Order matters: the four root items must exist before GetItem(2) and GetItem(3) can supply
    // parents for the groups and the loose item. The final chain stops at the first failure, so
    // OnPropertiesBuilt runs last and only on a complete tree.
    bool CreateProperties() override {
        if (failProperties)
            return false;
        for (DWORD i = 0; i < 4; ++i)
            if (!CreateGroupItem(this, nullptr, nullptr, GetRootProperty(), kPlainRows[i], i))
                return false;
        const BrxItemRow looseRow = {9, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "a"};
        loose = CreateGroupItem(this, nullptr, nullptr, GetItem(3), looseRow, 3);
        return first.Attach(this, GetItem(2)) && second.Attach(this, GetItem(3)) && loose &&
               OnPropertiesBuilt();
    }
    // Returning 0 leaves the item to the root, which stores the value and reports it through
    // OnChildChanged. Returning 1 for key 0 claims the change without storing anything, so item 0
    // keeps its "a" after a successful set.
    int SetItemByKey(DWORD key, CProperty*, CValue*) override {
        if (key != 0)
            return 0;
        log.push_back("set key 0");
        return 1;
    }
    int OnChildChanged(DWORD index, int) override {
        log.push_back("child " + std::to_string(index));
        return 0;
    }
    void OnActivate(BrxObjectCookie) override { log.push_back("activate"); }
    void Poll() override { ++polls; }
};
std::atomic<int> PlainObject::live{0};

bool PlainTypes(TestModule& m) {
    return m.AddObjectType(new TestType([] { return new PlainObject; }));
}

// The cast from void* checks nothing, so pass only handles of objects made by a PlainObject
// factory.
PlainObject* Plain(void* handle) {
    return static_cast<PlainObject*>(handle);
}

class EntryTest : public FrameworkTest {};

TEST_F(EntryTest, EntryPointsNeedAStartedModule) {
    // Run both before the first start and after a cleanup, as the two states must look the same.
    // The handles passed are null, yet the expected code is "not started" and not "bad handle":
    // the module check comes first. The output pointer starts as 1 to prove that a refused create
    // overwrites it with null.
    auto refusedWithCode1 = [] {
        void* object = reinterpret_cast<void*>(1);
        CProperty* queue = nullptr;
        EXPECT_FALSE(BrxCleanup());
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
        EXPECT_FALSE(BrxCreateObject(0, &object));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
        EXPECT_EQ(object, nullptr);
        EXPECT_FALSE(BrxFreeObject(nullptr));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
        EXPECT_FALSE(BrxSetObjectProperty(nullptr, nullptr, nullptr));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
        EXPECT_EQ(BrxGetObjectProperty(nullptr), nullptr);
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
        EXPECT_FALSE(BrxActivateObject(nullptr, 0));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
        EXPECT_FALSE(BrxGetNotificationQueue(0, &queue));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NOT_STARTED);
    };
    refusedWithCode1();
    Start(PlainTypes);
    ASSERT_TRUE(BrxCleanup());
    // A successful call resets the code, which until here was still the "not started" left by the
    // last refusal.
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_NONE);
    refusedWithCode1();
}

TEST_F(EntryTest, StartupDescribesTheModuleOnceAndCanStartAgainAfterCleanup) {
    // Neither type has a factory, because this test only reads descriptions and creates no
    // objects. The id 11 gives the second type the name "Second Type" expected below.
    Start([](TestModule& m) {
        return m.AddObjectType(new TestType(nullptr)) && m.AddObjectType(new TestType(nullptr, 11));
    });
    EXPECT_EQ(Text(description), "<none>");
    char* name = nullptr;
    ASSERT_TRUE(description->GetName(name));
    EXPECT_STREQ(name, "Module property");
    // GetName hands its caller a string of its own, which must be given back through
    // FreeDescriptor.
    CProperty::FreeDescriptor(name);
    EXPECT_EQ(description->GetCriticalSection(), &engineLock);
    // Four module items at 0 to 3, then one container per registered type: 4 + 2 = 6.
    ASSERT_EQ(description->GetPropertyArraySize(), 6u);
    EXPECT_EQ(Text(description->GetProperty(0)), "Test Module");
    EXPECT_EQ(Text(description->GetProperty(1)), "HALVERN Corporation");
    int usage = -1;
    description->GetProperty(2)->GetValue(PROP_SYNTAX_INT, usage);
    EXPECT_EQ(usage, 0);
    EXPECT_EQ(UInt(description->GetProperty(3)), 0x00010000u);
    for (DWORD i = 0; i < 4; ++i)
        EXPECT_EQ(description->GetProperty(i)->GetId(), i);
    const char* typeNames[] = {"Test Device", "Second Type"};
    for (DWORD k = 0; k < 2; ++k) {
        // Types follow the module's items in registration order, so type k sits at 4 + k: type 0
        // at 4 and type 1 at 5.
        CProperty* type = description->GetProperty(4 + k);
        ASSERT_EQ(type->GetPropertyArraySize(), 3u);
        EXPECT_EQ(Text(type->GetProperty(0)), typeNames[k]);
        int small = 0, large = 0;
        type->GetProperty(1)->GetValue(PROP_SYNTAX_INT, small);
        type->GetProperty(2)->GetValue(PROP_SYNTAX_INT, large);
        EXPECT_EQ(small, 106);
        EXPECT_EQ(large, 105);
        EXPECT_EQ(BrxGetModule()->GetType(k)->GetTypeIndex(), static_cast<int>(k));
    }
    EXPECT_EQ(Module()->GetModuleItem(4), description->GetProperty(4));

    // Started already: the same tree, nothing made twice.
    int made = 0;
    // The counter shows whether a startup builds a module: it must stay 0 while one is running and
    // become 1 on the first startup after cleanup.
    SetModuleFactory([&made] {
        ++made;
        return new TestModule;
    });
    BrxStartupRecord record{0, &engineLock, window, WM_BRX_NOTIFY, 7, 0};
    CProperty* again = nullptr;
    EXPECT_TRUE(BrxStartup(&record, &again));
    EXPECT_EQ(again, description);
    EXPECT_EQ(made, 0);

    TestModule* first = Module();
    // Still 0 after the repeated startup, so that call did not tear down the running module and
    // rebuild it.
    EXPECT_EQ(first->cleanups, 0);
    ASSERT_TRUE(BrxCleanup());
    EXPECT_EQ(BrxGetModule(), nullptr);
    EXPECT_TRUE(BrxStartup(&record, &again));
    EXPECT_EQ(made, 1);
    EXPECT_NE(again, nullptr);
}

TEST_F(EntryTest, AFailedStartupLeavesThePluginLoadedUnlessOnlyATypeFailed) {
    BrxStartupRecord record{0, &engineLock, window, WM_BRX_NOTIFY, 7, 0};
    // Starts as a non-null value so that the null checks below prove the failing call wrote to it.
    CProperty* tree = reinterpret_cast<CProperty*>(1);
    struct Case {
        const char* what;
        std::function<CProxyModule*()> factory;
        int code;
    } cases[] = {
        {"no module", [] { return nullptr; }, BRX_ERROR_NO_MEMORY},
        {"types refused",
         [] {
             auto* m = new TestModule;
             m->registerTypes = [](TestModule&) { return false; };
             return m;
         },
         BRX_ERROR_INIT_FAILED},
    };
    // Both failures leave no module behind, so the next round can install another factory and
    // start afresh without a cleanup in between.
    for (const Case& c : cases) {
        SetModuleFactory(c.factory);
        EXPECT_FALSE(BrxStartup(&record, &tree)) << c.what;
        EXPECT_EQ(BrxGetLastError(), c.code) << c.what;
        EXPECT_EQ(tree, nullptr) << c.what;
        EXPECT_EQ(BrxGetModule(), nullptr) << c.what;
    }
    EXPECT_FALSE(BrxStartup(nullptr, &tree));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_INIT_FAILED);

    // A type that cannot describe itself (its name string is missing): the
    // others are still attached and the module stays for BrxCleanup.
    SetModuleFactory([] {
        auto* m = new TestModule;
        // The type with string id 999 is registered first, to show that its failure does not stop
        // the one after it from being attached.
        m->registerTypes = [](TestModule& t) {
            return t.AddObjectType(new TestType(nullptr, 999)) &&
                   t.AddObjectType(new TestType(nullptr));
        };
        return m;
    });
    // FALSE here does not mean that nothing was started: the tree is returned and the module is
    // live, so the caller still owes a BrxCleanup. Six entries are present, the undescribed type
    // at 4 and the good one at 5.
    EXPECT_FALSE(BrxStartup(&record, &tree));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_INIT_FAILED);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->GetPropertyArraySize(), 6u);
    EXPECT_EQ(Text(tree->GetProperty(5)->GetProperty(0)), "Test Device");
    EXPECT_TRUE(BrxCleanup());
}

TEST_F(EntryTest, CreateObjectUsesTheLowSixteenBitsOfTheTypeIndex) {
    // Stands in memory as something that is no proxy object. It is declared before the factory
    // that captures it by reference and so outlives the create calls.
    int notProxy = 0;
    Start([&notProxy](TestModule& m) {
        return m.AddObjectType(new TestType([] { return new PlainObject; })) &&
               m.AddObjectType(new TestType([] { return nullptr; })) &&
               m.AddObjectType(new TestType(
                   [&notProxy] { return reinterpret_cast<CProxyObject*>(&notProxy); })) &&
               m.AddObjectType(new TestType([] {
                   auto* o = new PlainObject;
                   o->failProperties = true;
                   return o;
               }));
    });
    void* object = nullptr;
    // The high half is ignored: 0x00010000 keeps 0 in its low sixteen bits, so type 0 is created.
    ASSERT_TRUE(BrxCreateObject(0x00010000, &object));
    EXPECT_EQ(Plain(object)->GetType(), Module()->GetType(0));
    EXPECT_EQ(BrxGetObjectProperty(object), Plain(object)->GetRootProperty());
    // Read after the first create, whose object stays alive, so the later comparison covers only
    // the refused calls.
    const int liveBefore = PlainObject::live;
    const struct {
        unsigned index;
        int code;
    } cases[] = {{4, BRX_ERROR_BAD_TYPE},
                 {0xFFFF, BRX_ERROR_BAD_TYPE},
                 {1, BRX_ERROR_NO_MEMORY},
                 {2, BRX_ERROR_BAD_OBJECT},
                 {3, BRX_ERROR_INIT_FAILED}};
    for (const auto& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_FALSE(BrxCreateObject(c.index, &out)) << c.index;
        EXPECT_EQ(BrxGetLastError(), c.code) << c.index;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(PlainObject::live, liveBefore); // the one that failed Init is freed
}

TEST_F(EntryTest, PointersThatAreNotLiveObjectsAreRefusedUnread) {
    Start(PlainTypes);
    void* freed = Create();
    ASSERT_TRUE(BrxFreeObject(freed));
    int local = 0;
    // Null, a valid address of the wrong kind, an object already freed and an address that is
    // unlikely to be mapped. Reading through the last two could crash or give stale data, so a
    // handle has to be recognised by its value alone.
    void* handles[] = {nullptr, &local, freed, reinterpret_cast<void*>(0x1000)};
    for (void* h : handles) {
        EXPECT_FALSE(BrxFreeObject(h));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_HANDLE);
        EXPECT_FALSE(BrxActivateObject(h, 5));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_HANDLE);
        EXPECT_EQ(BrxGetObjectProperty(h), nullptr);
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_HANDLE);
        EXPECT_FALSE(BrxSetObjectProperty(h, nullptr, nullptr));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_HANDLE);
    }
}

TEST_F(EntryTest, NotificationsComeBackInOneContainerInPostingOrder) {
    Start(PlainTypes);
    CProxyModule* m = BrxGetModule();
    // A clock reading unlike any time posted below. The notification posted with time 0 must come
    // out as 0, which shows that PostNotification does not fill in the clock; SetStatus does.
    clock.now = 1234567;
    ASSERT_EQ(m->PostNotification(0x00030002, 32, 1000, "one"), 1);
    ASSERT_EQ(m->PostNotification(0x00030002, BRX_EVENT_PROPERTIES_CHANGED, 0, nullptr), 1);
    ASSERT_EQ(m->PostNotification(0x00040001, 512, 3000, "three"), 1);

    CProperty* queue = reinterpret_cast<CProperty*>(1);
    // Bad flags must be refused before anything is taken from the queue; otherwise the three
    // entries would be lost to the host.
    EXPECT_FALSE(BrxGetNotificationQueue(1, &queue));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_FLAGS);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(m->GetNotificationQueue().Count(), 3u); // still queued

    ASSERT_TRUE(BrxGetNotificationQueue(0, &queue));
    ASSERT_NE(queue, nullptr);
    // The container and its notifications carry no lock, unlike the module's description, which
    // shares the engine lock.
    EXPECT_EQ(queue->GetCriticalSection(), nullptr);
    ASSERT_EQ(queue->GetPropertyArraySize(), 3u);
    const struct {
        DWORD id;
        int cookie;
        DWORD time;
        const char* text;
    } want[] = {{32, 0x00030002, 1000, "one"},
                {BRX_EVENT_PROPERTIES_CHANGED, 0x00030002, 0, nullptr},
                {512, 0x00040001, 3000, "three"}};
    for (DWORD i = 0; i < 3; ++i) {
        // The event id is the node's own id; its children 0, 1 and 2 hold cookie, time and text.
        CProperty* n = queue->GetProperty(i);
        EXPECT_EQ(n->GetId(), want[i].id);
        EXPECT_EQ(n->GetCriticalSection(), nullptr);
        ASSERT_EQ(n->GetPropertyArraySize(), 3u);
        for (DWORD c = 0; c < 3; ++c)
            EXPECT_EQ(n->GetProperty(c)->GetId(), c);
        int cookie = 0;
        // Starts at 99 because one expected time is 0, which an untouched zero would match by
        // accident.
        DWORD time = 99;
        EXPECT_TRUE(n->GetProperty(0)->GetValue(PROP_SYNTAX_INT, cookie));
        EXPECT_TRUE(n->GetProperty(1)->GetValue(PROP_SYNTAX_UINT32, time));
        EXPECT_EQ(cookie, want[i].cookie);
        EXPECT_EQ(time, want[i].time);
        if (want[i].text != nullptr) {
            EXPECT_EQ(Text(n->GetProperty(2)), want[i].text);
        } else {
            // A null text leaves the item without a value, which a reader can tell apart from an
            // empty string.
            EXPECT_FALSE(n->GetProperty(2)->IsValueSet());
        }
    }
    // The container belongs to the caller once it is returned. The call also emptied the queue, so
    // the next one reports "queue empty" and nulls the pointer.
    delete queue;
    EXPECT_FALSE(BrxGetNotificationQueue(0, &queue));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(Drain().size(), 0u);
    EXPECT_EQ(posts, 3u);
}

TEST_F(EntryTest, WithoutAWorkingHostWindowNothingIsQueued) {
    Start(PlainTypes, /*withWindow=*/false);
    // Started without a window, posting counts as success but drops the notification. With a
    // window that has since been destroyed, the call below fails instead, and it must not leave an
    // entry queued that no message announces.
    EXPECT_EQ(BrxGetModule()->PostNotification(1, 32, 1, "x"), 1);
    EXPECT_EQ(BrxGetModule()->GetNotificationQueue().Count(), 0u);
    ASSERT_TRUE(BrxCleanup());

    Start(PlainTypes);
    DestroyWindow(window);
    // Cleared because the handle is dead and must not be used again.
    window = nullptr;
    EXPECT_EQ(BrxGetModule()->PostNotification(1, 32, 1, "x"), 0);
    EXPECT_EQ(BrxGetModule()->GetNotificationQueue().Count(), 0u);
}

TEST_F(EntryTest, ErrorSlotsBelongToTheirThreads) {
    Start(PlainTypes);
    EXPECT_FALSE(BrxFreeObject(nullptr));
    int before = -1, after = -1;
    // The new thread first has no slot at all, then gets one from its first entry point call. The
    // main thread's "bad handle" from before must survive both, which the last check confirms.
    std::thread t([&] {
        before = BrxGetLastError(); // no entry point called yet
        CProperty* queue = nullptr;
        BrxGetNotificationQueue(0, &queue);
        after = BrxGetLastError();
    });
    // The join also makes it valid to read before and after here, since the other thread wrote
    // them without a lock.
    t.join();
    EXPECT_EQ(before, BRX_ERROR_NO_SLOT);
    EXPECT_EQ(after, BRX_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_HANDLE);
}

TEST_F(EntryTest, SetPropertyDispatchesByItem) {
    Start(PlainTypes);
    void* handle = Create();
    PlainObject* o = Plain(handle);
    CProperty* root = o->GetRootProperty();
    CProperty* firstItem = o->first.GetItem(0);

    // A node that is no keyed item of this object: code 5.
    void* other = Create();
    CProperty* extra = nullptr;
    root->AddProperty(extra, 1);
    // The root itself, null, a keyed item that belongs to another object, and a child of this root
    // that was added without a key.
    CProperty* unkeyed[] = {root, nullptr, Plain(other)->GetItem(0), extra};
    for (CProperty* item : unkeyed) {
        EXPECT_FALSE(SetText(handle, item, "x"));
        EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_ITEM);
    }

    EXPECT_TRUE(SetUInt(handle, firstItem, 7));         // the group's handler
    EXPECT_TRUE(SetText(handle, o->GetItem(0), "new")); // the object's key setter
    EXPECT_EQ(Text(o->GetItem(0)), "a");
    EXPECT_TRUE(SetText(handle, o->GetItem(1), "stored")); // left to the root
    EXPECT_EQ(Text(o->GetItem(1)), "stored");
    EXPECT_TRUE(SetText(handle, o->loose, "ignored")); // claimed by nothing
    EXPECT_EQ(Text(o->loose), "a");
    // Four sets succeeded but only three entries appear: the loose item reports success although
    // no handler ran and its text did not change.
    EXPECT_EQ(o->log, (std::vector<std::string>{"set first", "set key 0", "child 1"}));

    // A handler that throws reports 103; one that refuses its key, 5.
    EXPECT_FALSE(SetUInt(handle, o->first.GetItem(1), 1));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_INIT_FAILED);
    EXPECT_FALSE(SetUInt(handle, o->first.GetItem(2), 1));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_ITEM);
    DWORD_PTR key = 0;
    // The refusal leaves the item's key in place: still 102, as given in LogGroup::kRows.
    o->first.GetItem(2)->GetPropertyLong(2, key);
    EXPECT_EQ(key, 102u);
}

TEST_F(EntryTest, ActivationStartsEachGroupOnceBeforeTheObject) {
    Start(PlainTypes);
    void* handle = Create();
    ASSERT_TRUE(BrxActivateObject(handle, 0x00050003));
    // The groups start in the order they were attached, and OnActivate comes after both, so an
    // object may rely on its groups having started.
    EXPECT_EQ(Plain(handle)->log,
              (std::vector<std::string>{"start first", "start second", "activate"}));
    EXPECT_TRUE(Plain(handle)->IsActive());
    EXPECT_EQ(Plain(handle)->GetCookie(), 0x00050003u);
}

TEST_F(EntryTest, CleanupFreesEveryObjectOfEveryType) {
    Start([](TestModule& m) {
        return PlainTypes(m) && m.AddObjectType(new TestType([] { return new PlainObject; }));
    });
    const int before = PlainObject::live;
    // Three objects of type 0 and one of type 1, none freed by hand, so the drop back to the
    // earlier count is the work of BrxCleanup alone.
    for (unsigned t : {0u, 0u, 0u, 1u})
        Create(t);
    EXPECT_EQ(PlainObject::live, before + 4);
    EXPECT_EQ(Module()->GetType(0)->GetObjects().size(), 3u);
    ASSERT_TRUE(BrxCleanup());
    EXPECT_EQ(PlainObject::live, before);
}

TEST_F(EntryTest, StatusChangesAndTheirEvents) {
    Start(PlainTypes);
    void* handle = Create();
    PlainObject* o = Plain(handle);
    BrxActivateObject(handle, 0x10002);
    clock.now = 5000;

    // The fourth argument is the event time, with 0 meaning the current clock, here 5000; 77 below
    // is used as given. With a last argument of 1, an unchanged level posts nothing but still
    // returns 1.
    EXPECT_EQ(o->SetStatus(64, 1, "first", 0, 1), 1);
    EXPECT_EQ(o->SetStatus(64, 1, "same, only on change", 0, 1), 1);
    EXPECT_EQ(o->SetStatus(64, 1, "same, always", 77, 0), 1);
    // A second argument of 0 changes status and text without posting an event, as the two checks
    // after it show.
    EXPECT_EQ(o->SetStatus(256, 0, "quiet", 0, 0), 1);
    EXPECT_EQ(o->GetStatus(), 256);
    EXPECT_STREQ(o->GetStatusText(), "quiet");
    EXPECT_EQ(o->SetStatusById(16, 9050, 1), 0); // below 32: nothing
    EXPECT_EQ(o->SetStatusById(512, 9050, 1), 1);
    EXPECT_EQ(o->SetStatusById(128, 999, 1), 1); // a missing string: empty text
    EXPECT_EQ(o->NotifyPropertiesChanged(), 1);
    const std::vector<Note> notes = Drain();
    // Eight calls give five events: the repeat with only-on-change, the quiet change and the level
    // below 32 post nothing.
    ASSERT_EQ(notes.size(), 5u);
    const struct {
        DWORD id;
        DWORD time;
        const char* text;
    } want[] = {{64, 5000, "first"},
                {64, 77, "same, always"},
                {512, 5000, "Custom status text"},
                {128, 5000, ""},
                {BRX_EVENT_PROPERTIES_CHANGED, 0, nullptr}};
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].id, want[i].id) << i;
        EXPECT_EQ(notes[i].cookie, 0x10002) << i;
        EXPECT_EQ(notes[i].time, want[i].time) << i;
        // Separates an empty text from none: the unknown string id still yields a text, of length
        // zero, while the properties-changed event has no text.
        EXPECT_EQ(notes[i].hasText, want[i].text != nullptr) << i;
        if (want[i].text != nullptr) {
            EXPECT_EQ(notes[i].text, want[i].text) << i;
        }
    }
}

TEST_F(EntryTest, StatusTextsFollowTheBands) {
    Start(PlainTypes);
    PlainObject* o = Plain(Create());
    const struct {
        int level;
        const char* message;
        // Null means that StatusText must return false. Levels 31 and 32, and 63 and 64, sit on
        // either side of a band's edge.
        const char* severity;
    } cases[] = {{31, nullptr, nullptr},
                 {32, "Device contacted.", "Normal"},
                 {63, "Device contacted.", "Normal"},
                 {64, "Device unknown.", "Unknown"},
                 {200, "Device information.", "Informational"},
                 {300, "Device warning.", "Warning"},
                 {512, "Device not responding.", "Critical"},
                 {1023, "Device not responding.", "Critical"}};
    for (const auto& c : cases) {
        char text[64];
        // The last argument chooses between the message (false) and the severity word (true). The
        // buffer is uninitialised, so it is compared only when the call succeeded.
        EXPECT_EQ(o->StatusText(c.level, text, sizeof text, false), c.message != nullptr);
        if (c.message != nullptr) {
            EXPECT_STREQ(text, c.message) << c.level;
        }
        EXPECT_EQ(o->StatusText(c.level, text, sizeof text, true), c.severity != nullptr);
        if (c.severity != nullptr) {
            EXPECT_STREQ(text, c.severity) << c.level;
        }
    }
    // Seven bytes hold six characters and the terminator, so "Device unknown." is cut to "Device".
    // The call still succeeds.
    char shortBuffer[7];
    ASSERT_TRUE(o->StatusText(64, shortBuffer, sizeof shortBuffer, false));
    EXPECT_STREQ(shortBuffer, "Device");
    BrxStatusTextIds missing = kBrxEchoStatusTextIds;
    // Level 512 takes its message from entry 4. With an id that has no string, a fixed fallback
    // text is returned in place of a failure.
    missing.message[4] = 999;
    Module()->SetStatusTextIds(missing);
    char text[64];
    ASSERT_TRUE(o->StatusText(512, text, sizeof text, false));
    EXPECT_STREQ(text, "Can not load status string from resources.");
}

TEST_F(EntryTest, PollDelaysAndJitter) {
    // Above 5000 the delay spreads by a tenth either way: interval - tenth + random % (2 * tenth).
    // For 5001 the tenth is 500, so 999 gives 4501 + 999 = 5500 and 1000 wraps to 4501. For 600000
    // it is 60000, so 32767 gives 540000 + 32767 = 572767. The cases 0, 1 and 5000 come back
    // unchanged.
    const struct {
        DWORD interval;
        int random;
        DWORD delay;
    } cases[] = {
        {1, 0, 1},          {5000, 32767, 5000}, {5001, 0, 4501},         {5001, 999, 5500},
        {5001, 1000, 4501}, {600000, 0, 540000}, {600000, 32767, 572767}, {0, 5, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CProxyObject::NextPollDelay(c.interval, c.random), c.delay)
            << c.interval << " " << c.random;

    // The first expiry comes after the interval itself, the next ones after
    // the jittered delay.
    Start(PlainTypes);
    PlainObject* o = Plain(Create());
    // Fixes the jitter of the second expiry at 4501 + 999 = 5500.
    clock.randoms = {999};
    o->SetPollInterval(5001);
    Run(5000);
    EXPECT_EQ(o->polls, 0);
    Run(100);
    EXPECT_EQ(o->polls, 1); // due at 5001 (tick 5100); the next at 5001 + 5500
    // Brings the total to 10500, one short of the second expiry at 5001 + 5500 = 10501. The next
    // 100 carry it past that point.
    Run(5400);
    EXPECT_EQ(o->polls, 1);
    Run(100);
    EXPECT_EQ(o->polls, 2);
    // An interval of 0 stops polling and takes the entry out of the list.
    o->SetPollInterval(0);
    EXPECT_EQ(Timers()->GetCount(), 0u);
}

// Runs on another thread while the module thread ticks: holds the plug-in
// lock until the poll entry has left the list (its callback now waits for
// the lock), then does its work.
template <class Work> void WhileThePollWaits(CTimerList* timers, Work work) {
    // Keeps the caller from ticking until the other thread holds the lock. Without it the callback
    // could run to its end before the race was set up.
    std::atomic<bool> locked{false};
    std::thread other([&] {
        CriticalSectionLock lock(BrxGetPluginLock());
        locked = true;
        // Ends only when the list is empty, so the poll must be the sole timer and already due
        // when this helper is called; otherwise the loop never finishes and the join below hangs.
        while (timers->GetCount() != 0)
            std::this_thread::yield();
        // Runs with the plug-in lock still held, so its effects are complete before the waiting
        // callback can go on.
        work();
    });
    while (!locked)
        std::this_thread::yield();
    // Takes the due entry off the list, which releases the loop above, and then blocks in the
    // callback until the other thread drops the lock.
    timers->Tick();
    other.join();
}

TEST_F(EntryTest, AFreedObjectsLateTimerChangesNothing) {
    Start(PlainTypes);
    void* handle = Create();
    BrxActivateObject(handle, 1);
    Plain(handle)->SetPollInterval(1000);
    const int before = PlainObject::live;
    // Makes the poll due without ticking, since the entry must still be in the list when
    // WhileThePollWaits starts.
    clock.Advance(1000);
    // The object is gone by the time the callback gets the lock. The callback must then neither
    // poll nor set a new timer nor post anything, which the three checks below cover.
    WhileThePollWaits(Timers(), [&] { EXPECT_TRUE(BrxFreeObject(handle)); });
    EXPECT_EQ(PlainObject::live, before - 1);
    EXPECT_EQ(Timers()->GetCount(), 0u);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(EntryTest, ARestartedPollTimerRacingItsExpiryLeavesOneTimer) {
    Start(PlainTypes);
    PlainObject* o = Plain(Create());
    o->SetPollInterval(1000);
    clock.Advance(1000);
    // The restart adds a new entry while the old expiry is under way. The late callback must not
    // poll, and must not add an entry of its own, or the object would be polled by two timers from
    // then on.
    WhileThePollWaits(Timers(), [&] { o->SetPollInterval(30000); });
    EXPECT_EQ(o->polls, 0);
    EXPECT_EQ(Timers()->GetCount(), 1u);
    // The new timer was set at 1000 and is due at 31000. This run reaches 30900 and the next one
    // 31000, where the poll happens once and sets the single following timer.
    Run(29900);
    EXPECT_EQ(o->polls, 0);
    Run(100);
    EXPECT_EQ(o->polls, 1);
    EXPECT_EQ(Timers()->GetCount(), 1u);
}

} // namespace

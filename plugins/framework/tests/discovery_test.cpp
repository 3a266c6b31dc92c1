// Discovery: range arithmetic, the paced scheduler with its end-of-range
// wait, query time-outs, the settings and progress groups, result entries
// and the object's commands, on the test's clock with a transport that
// records what it is asked to send and answers when the test says so.
#include <arpa/inet.h>
#include <map>
#include <set>

#include "fixture.h"

using namespace plat;

extern "C" {
BOOL BrxActivateObject(void* object, unsigned cookie);
BOOL BrxFreeObject(void* object);
}

namespace {

BrxIpv4 Ip(const char* text) {
    BrxIpv4 a = 0;
    EXPECT_TRUE(CDiscoveryEngine::ParseAddress(text, &a)) << text;
    return a;
}

std::string Dotted(BrxIpv4 a) {
    return CDiscoveryEngine::AddressText(a);
}

// Records every query and, on the test's word, answers it.
class RecordingEngine : public CTimedQueryEngine {
public:
    struct Sent {
        DWORD id;
        DWORD reference;
    };
    std::vector<std::string> sent;
    std::map<BrxIpv4, Sent> last;
    std::set<BrxIpv4> failFor;
    bool open = true;

    bool IsTransportOpen() const override { return open; }
    std::string GetTransportError() const override {
        return "raw ICMP sockets need root or the CAP_NET_RAW capability";
    }
    bool Transmit(const Query& q) override {
        if (failFor.count(q.address) != 0)
            return false;
        sent.push_back(Dotted(q.address));
        last[q.address] = Sent{q.id, q.reference};
        return true;
    }
    // An answer to the last query to address, as the wire would bring it.
    bool Reply(const char* address, const char* from = nullptr, DWORD referenceXor = 0) {
        auto it = last.find(Ip(address));
        if (it == last.end())
            return false;
        CriticalSectionLock lock(BrxGetPluginLock());
        return Answer(it->second.id, it->second.reference ^ referenceXor,
                      Ip(from != nullptr ? from : address));
    }
};

class TestDiscovery : public CDiscoveryObject {
public:
    BrxIpv4 local = 0;
    TestDiscovery() : CDiscoveryObject(kBrxIcmpDiscoveryLayout, new RecordingEngine) {
        GetEngine()->Open(this, 10, &GetProgress(), &GetSettings());
    }
    RecordingEngine* Engine() { return static_cast<RecordingEngine*>(GetEngine()); }

protected:
    bool FindLocalAddress(BrxIpv4* address) override {
        *address = local;
        return local != 0;
    }
};

class DiscoveryTest : public FrameworkTest {
protected:
    enum : DWORD { kSettings = 6, kProgress = 7, kResults = 8 };
    static constexpr int kCookie = 0x00030001;

    void SetUp() override {
        FrameworkTest::SetUp();
        Start([](TestModule& m) {
            return m.AddObjectType(new TestType([] { return new TestDiscovery; }));
        });
        handle = Create();
        d = static_cast<TestDiscovery*>(handle);
    }
    CProperty* Item(DWORD i) { return d->GetItem(i); }
    CProperty* Setting(DWORD key) { return d->GetSettings().GetItem(key); }
    std::string Progress(DWORD key) { return Text(d->GetProgress().GetItem(key)); }
    RecordingEngine* E() { return d->Engine(); }

    // Range and settings as the host restores them, then activation; the
    // discovery runs once Start is pressed.
    void Begin(const char* start, const char* stop, DWORD timeout = 10000, DWORD retries = 2) {
        ASSERT_TRUE(SetText(handle, Item(0), start));
        ASSERT_TRUE(SetText(handle, Item(1), stop));
        ASSERT_TRUE(SetUInt(handle, Setting(CDiscoverySettings::kTimeout), timeout));
        ASSERT_TRUE(SetUInt(handle, Setting(CDiscoverySettings::kRetries), retries));
        if (!activated) {
            ASSERT_TRUE(BrxActivateObject(handle, kCookie));
        }
        activated = true;
        ASSERT_TRUE(SetBool(handle, Item(2), true));
    }
    bool activated = false;
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (const Note& n : StatusEvents(Drain()))
            out.push_back(n.text);
        return out;
    }
    // Runs until the discovery is no longer running, at most limit ms.
    ULONGLONG RunToEnd(ULONGLONG limit = 600000) {
        ULONGLONG t = 0;
        while (E()->IsRunning() && t < limit) {
            Run(100);
            t += 100;
        }
        return t;
    }

    void* handle = nullptr;
    TestDiscovery* d = nullptr;
};

TEST(DiscoveryAddresses, Arithmetic) {
    BrxIpv4 a = Ip("10.0.0.255");
    ASSERT_TRUE(CDiscoveryEngine::Increment(&a));
    EXPECT_EQ(Dotted(a), "10.0.1.0");
    a = 0xFFFFFFFFu;
    EXPECT_FALSE(CDiscoveryEngine::Increment(&a));
    BrxIpv4 b = 0;
    EXPECT_FALSE(CDiscoveryEngine::ParseAddress("255.255.255.255", &b));
    EXPECT_FALSE(CDiscoveryEngine::ParseAddress("10.0.0.300", &b));
    EXPECT_FALSE(CDiscoveryEngine::ParseAddress("router", &b));

    const struct {
        const char *a, *b;
        bool ok;
        DWORD size;
    } sizes[] = {{"10.0.0.0", "10.0.0.3", true, 3},
                 {"10.0.0.200", "10.0.1.10", true, 66},
                 {"10.0.0.5", "10.0.0.5", false, 0},
                 {"10.0.1.0", "10.0.0.255", false, 0},
                 {"0.0.0.0", "254.255.255.255", true, 0xFEFFFFFFu}};
    for (const auto& c : sizes) {
        DWORD size = 99;
        EXPECT_EQ(CDiscoveryEngine::RangeSize(Ip(c.a), Ip(c.b), &size), c.ok) << c.a;
        EXPECT_EQ(size, c.size) << c.a;
    }

    const struct {
        const char* address;
        int cls;
        const char *network, *last;
    } classes[] = {{"10.1.2.3", 1, "10.0.0.0", "10.255.255.254"},
                   {"127.0.0.1", 1, "127.0.0.0", "127.255.255.254"},
                   {"128.0.0.1", 2, "128.0.0.0", "128.0.255.254"},
                   {"172.16.5.9", 2, "172.16.0.0", "172.16.255.254"},
                   {"191.255.1.1", 2, "191.255.0.0", "191.255.255.254"},
                   {"192.0.0.1", 3, "192.0.0.0", "192.0.0.254"},
                   {"200.1.2.3", 3, "200.1.2.0", "200.1.2.254"},
                   {"224.0.0.9", 4, "224.0.0.9", "224.0.0.9"},
                   {"250.1.2.3", 4, "250.1.2.3", "250.1.2.3"}};
    for (const auto& c : classes) {
        const BrxIpv4 x = Ip(c.address);
        EXPECT_EQ(CDiscoveryEngine::AddressClass(static_cast<BYTE>(x >> 24)), c.cls) << c.address;
        EXPECT_EQ(Dotted(CDiscoveryEngine::ClassNetwork(x)), c.network) << c.address;
        EXPECT_EQ(Dotted(CDiscoveryEngine::ClassLastHost(x)), c.last) << c.address;
    }
}

TEST(DiscoveryTexts, DurationsQueriesPerSecondAndEntryNames) {
    EXPECT_EQ(CDiscoveryProgress::FormatDuration(0), "00h:00m:00s");
    EXPECT_EQ(CDiscoveryProgress::FormatDuration(3725), "01h:02m:05s");
    EXPECT_EQ(CDiscoveryProgress::FormatDuration(86400 + 61), "1 day 00h:01m:01s");
    EXPECT_EQ(CDiscoveryProgress::FormatDuration(3 * 86400 + 7200), "3 days 02h:00m:00s");
    EXPECT_EQ(CDiscoverySettings::QueriesPerSecond(125, 5), 40u);
    EXPECT_EQ(CDiscoverySettings::QueriesPerSecond(300, 4), 12u);
    EXPECT_EQ(CDiscoverySettings::QueriesPerSecond(0, 4), 0u);

    const std::string a = "198.18.0.7";
    const std::string long200(200, 'x');
    const struct {
        std::string name, want;
    } names[] = {
        {"Router-1", "Router-1"},
        {"ROUTER-1", "Router-1"},
        {"router\a-1", "Router:" + a},   // a bell as seventh character
        {"Switch\x01zz", "Switch:" + a}, // any control character cuts
        {"\x07router", a},
        {" ", a},
        {"", ""},
        {"d\x7f", "D:" + a},
        {"ÄBC-Ö", "Äbc-Ö"}, // case changes are ASCII only
        {long200, "X" + std::string(126, 'x')},
        {std::string(126, 'a') + "é", "A" + std::string(125, 'a')}, // no half character
    };
    for (const auto& c : names)
        EXPECT_EQ(CDiscoveryObject::EntryName(c.name.c_str(), a.c_str()), c.want) << c.name;
}

TEST_F(DiscoveryTest, TheItemsAndGroups) {
    CProperty* root = d->GetRootProperty();
    char* name = nullptr;
    ASSERT_TRUE(root->GetName(name));
    EXPECT_STREQ(name, "ICMP discovery properties");
    CProperty::FreeDescriptor(name);
    const char* names[] = {"Start address",      "Stop address",       "Start",
                           "Automatic start",    "Local discovery",    "Status",
                           "Discovery settings", "Discovery progress", "Discovery results"};
    ASSERT_EQ(root->GetPropertyArraySize(), 9u);
    for (DWORD i = 0; i < 9; ++i) {
        ASSERT_TRUE(Item(i)->GetName(name));
        EXPECT_STREQ(name, names[i]);
        CProperty::FreeDescriptor(name);
    }
    EXPECT_EQ(Text(Item(0)), "Not assigned");
    EXPECT_EQ(Text(Item(5)), "Device unknown.");
    EXPECT_EQ(Text(root), "[Address range not assigned]");
    EXPECT_EQ(Text(Item(kSettings)), "[32 device queries per second]");
    EXPECT_EQ(Text(Item(kProgress)), "[0.00 %]");
    EXPECT_EQ(Text(Item(kResults)), "[No devices discovered]");
    const DWORD defaults[] = {125, 4, 32, 10000, 2, 256};
    for (DWORD k = 0; k < 6; ++k)
        EXPECT_EQ(UInt(Setting(k)), defaults[k]) << k;
    EXPECT_EQ(Progress(CDiscoveryProgress::kStartTime), "Idle");
    EXPECT_EQ(Progress(CDiscoveryProgress::kAllQueries), "0");

    // The rate follows interval and per set; the rate itself cannot be set,
    // nor can any progress item.
    ASSERT_TRUE(SetUInt(handle, Setting(CDiscoverySettings::kPerSet), 5));
    EXPECT_EQ(UInt(Setting(CDiscoverySettings::kPerSecond)), 40u);
    EXPECT_EQ(Text(Item(kSettings)), "[40 device queries per second]");
    ASSERT_TRUE(SetUInt(handle, Setting(CDiscoverySettings::kPerSet), 4));
    ASSERT_TRUE(SetUInt(handle, Setting(CDiscoverySettings::kInterval), 300));
    EXPECT_EQ(UInt(Setting(CDiscoverySettings::kPerSecond)), 12u);
    SetUInt(handle, Setting(CDiscoverySettings::kPerSecond), 99);
    EXPECT_EQ(UInt(Setting(CDiscoverySettings::kPerSecond)), 12u);
    EXPECT_TRUE(d->IsIdle()); // the group's key 2 is not the Start button
    SetText(handle, d->GetProgress().GetItem(CDiscoveryProgress::kAllQueries), "7");
    EXPECT_EQ(Progress(CDiscoveryProgress::kAllQueries), "0");
}

// Activation without "Automatic start" leaves the discovery idle; Start
// runs it; Start again cancels it.
TEST_F(DiscoveryTest, StartAndStopByTheButton) {
    ASSERT_TRUE(SetText(handle, Item(0), "10.0.0.0"));
    ASSERT_TRUE(SetText(handle, Item(1), "10.0.0.3"));
    ASSERT_TRUE(BrxActivateObject(handle, kCookie));
    EXPECT_EQ(d->GetStatus(), 64);
    EXPECT_EQ(Text(Item(5)), "Discovery idle.");
    EXPECT_EQ(Text(d->GetRootProperty()), "[10.0.0.0 -> 10.0.0.3, Idle]");
    Drain();
    Run(1000);
    EXPECT_TRUE(E()->sent.empty());

    ASSERT_TRUE(SetBool(handle, Item(2), true));
    char* name = nullptr;
    ASSERT_TRUE(Item(2)->GetName(name));
    EXPECT_STREQ(name, "Stop");
    CProperty::FreeDescriptor(name);
    EXPECT_EQ(d->GetStatus(), 128);
    EXPECT_EQ(Text(Item(5)), "Discovery running...");
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "Starting SNMP discovery on address range 10.0.0.0 -> 10.0.0.3"}));
    Run(200);
    // The start address is never queried.
    EXPECT_EQ(E()->sent, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(Progress(CDiscoveryProgress::kAllQueries), "3");

    ASSERT_TRUE(SetBool(handle, Item(2), true));
    ASSERT_TRUE(Item(2)->GetName(name));
    EXPECT_STREQ(name, "Start");
    CProperty::FreeDescriptor(name);
    EXPECT_TRUE(d->IsIdle());
    EXPECT_EQ(d->GetStatus(), 64);
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "Discovery canceled [10.0.0.0 -> 10.0.0.3] 0 devices discovered"}));
    EXPECT_EQ(E()->GetQueryCount(), 0u);
    EXPECT_EQ(Progress(CDiscoveryProgress::kAllQueries), "0");
}

// Pacing: per set every set interval, never more pending than the maximum;
// an answer makes room.
TEST_F(DiscoveryTest, QueriesArePacedAndBoundedByTheMaximumPending) {
    ASSERT_TRUE(SetUInt(handle, Setting(CDiscoverySettings::kMaxPending), 10));
    Begin("10.0.0.0", "10.0.3.255", 60000, 2);
    Run(200); // the first set
    EXPECT_EQ(E()->sent.size(), 4u);
    EXPECT_EQ(Progress(CDiscoveryProgress::kCurrent), "10.0.0.4");
    Run(1000);
    EXPECT_EQ(E()->sent.size(), 10u);
    EXPECT_EQ(E()->GetPending(), 10u);
    EXPECT_EQ(Progress(CDiscoveryProgress::kPending), "10");
    EXPECT_EQ(Progress(CDiscoveryProgress::kFirstPending), "10.0.0.1");
    ASSERT_TRUE(E()->Reply("10.0.0.1"));
    EXPECT_EQ(Progress(CDiscoveryProgress::kFirstPending), "10.0.0.2");
    Run(1000);
    EXPECT_EQ(E()->sent.size(), 11u);
    EXPECT_EQ(E()->sent.back(), "10.0.0.11");
    EXPECT_EQ(Progress(CDiscoveryProgress::kDiscovered), "1");
}

// After the last query the engine waits (2 + 1) x 10000 / 125 = 240 sets;
// a one-address range (start = stop) queries nothing and ends the same way.
TEST_F(DiscoveryTest, TheEndOfRangeWaitAndAnEmptyRange) {
    Begin("10.0.0.5", "10.0.0.5");
    Run(200);
    EXPECT_TRUE(E()->IsFinished());
    EXPECT_EQ(E()->GetCountdown(), 240u);
    EXPECT_EQ(E()->IsRunning(), true);
    const ULONGLONG took = RunToEnd();
    // 240 sets at 125 ms, the poll timer riding the 100 ms tick.
    EXPECT_GE(took, 29800u);
    EXPECT_LE(took, 30200u);
    EXPECT_TRUE(E()->sent.empty());
    EXPECT_EQ(d->GetStatus(), 32);
    EXPECT_EQ(Text(Item(5)), "Discovery finished.");
    const std::vector<std::string> texts = Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "Discovery finished [10.0.0.5 -> 10.0.0.5] 0 devices discovered");
    EXPECT_TRUE(d->IsIdle());
    EXPECT_EQ(d->GetPollInterval(), 0u);
}

// Ranges that cannot start: the status stays idle and nothing is sent.
TEST_F(DiscoveryTest, ReversedOrUnreadableRangesDoNotStart) {
    const struct {
        const char *start, *stop;
    } cases[] = {{"10.0.1.0", "10.0.0.255"},
                 {"10.0.0.1", "255.255.255.255"},
                 {"10.0.0.1", "Not an address"}};
    ASSERT_TRUE(BrxActivateObject(handle, kCookie));
    for (const auto& c : cases) {
        ASSERT_TRUE(SetText(handle, Item(0), c.start));
        ASSERT_TRUE(SetText(handle, Item(1), c.stop));
        ASSERT_TRUE(SetBool(handle, Item(2), true));
        Run(300);
        EXPECT_FALSE(E()->IsRunning()) << c.stop;
        EXPECT_EQ(d->GetStatus(), 64) << c.stop;
        EXPECT_TRUE(E()->sent.empty()) << c.stop;
        bool pressed = true; // the button is ready for the next press
        EXPECT_TRUE(BrxGetItemBool(Item(2), &pressed));
        EXPECT_FALSE(pressed);
    }
}

// The engine alone near the top of the address space: the last address
// cannot be incremented past, and the range ends cleanly.
TEST_F(DiscoveryTest, TheTopOfTheAddressSpaceEnds) {
    CDiscoveryEngine& e = *E();
    e.SetScheduling(125, 10, 100, 0);
    ASSERT_TRUE(e.SetRange("255.255.255.250", "255.255.255.254"));
    ASSERT_TRUE(e.Start());
    e.Tick();
    EXPECT_EQ(E()->sent, (std::vector<std::string>{"255.255.255.251", "255.255.255.252",
                                                   "255.255.255.253", "255.255.255.254"}));
    EXPECT_TRUE(e.IsFinished());
}

// A query is sent once; retries only extend the wait. T 10000 and R 2 give
// up between 18 and 22 s after the send; R 0 after one time-out.
TEST_F(DiscoveryTest, UnansweredQueriesAreGivenUpAfterTheirTimeOuts) {
    const struct {
        DWORD retries;
        int random;
        ULONGLONG low, high;
    } cases[] = {
        {2, 0, 18000, 18000},     // both waits 9000
        {2, 1999, 21900, 22000},  // both 10999
        {2, 32767, 19400, 19600}, // both 9767
        {0, 0, 9000, 9100},       {0, 1999, 10900, 11000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        // Every draw gets the case's value (the short poll interval draws
        // too, but has no jitter).
        clock.randoms.assign(100000, c.random);
        clock.nextRandom = 0;
        SetBool(handle, Item(2), false);
        E()->sent.clear();
        Begin("10.0.0.0", "10.0.0.1", 10000, c.retries);
        Run(200);
        ASSERT_EQ(E()->sent.size(), 1u);
        ULONGLONG t = 0;
        while (E()->GetPending() > 0 && t < 60000) {
            Run(100);
            t += 100;
        }
        EXPECT_GE(t + 100, c.low);
        EXPECT_LE(t, c.high);
        clock.randoms.clear();
        EXPECT_EQ(E()->sent.size(), 1u); // never sent again
        EXPECT_EQ(E()->GetQueryCount(), 0u);
        SetBool(handle, Item(2), true); // stop
    }
}

// Answers: only from the queried address and with the query's reference;
// a host that answers twice gives one entry; a late answer none.
TEST_F(DiscoveryTest, OnlyTrueAnswersMakeEntries) {
    Begin("198.18.0.0", "198.18.0.9", 1000, 0);
    Run(400);
    ASSERT_EQ(E()->sent.size(), 9u);
    EXPECT_FALSE(E()->Reply("198.18.0.2", "198.18.0.3")); // another source
    EXPECT_FALSE(E()->Reply("198.18.0.2", nullptr, 1));   // another reference
    EXPECT_TRUE(E()->Reply("198.18.0.2"));
    EXPECT_FALSE(E()->Reply("198.18.0.2")); // twice: the query is done
    EXPECT_EQ(d->GetResultCount(), 1u);
    Run(1200); // the rest time out
    EXPECT_EQ(E()->GetQueryCount(), 0u);
    EXPECT_FALSE(E()->Reply("198.18.0.4")); // late
    EXPECT_EQ(d->GetResultCount(), 1u);
    // Twice through the owner's interface, too.
    int added = 9;
    BrxDiscoveredDevice again;
    again.address = again.name = "198.18.0.2";
    d->DeviceFound(again, &added);
    EXPECT_EQ(added, 0);
    EXPECT_EQ(d->GetResultCount(), 1u);
    EXPECT_EQ(Progress(CDiscoveryProgress::kDiscovered), "1");
}

// A stop releases every query and no time-out comes afterwards; ids go on
// growing across the restart, so a late answer never meets a new query.
TEST_F(DiscoveryTest, StopReleasesQueriesAndIdsKeepGrowing) {
    Begin("10.0.0.0", "10.0.0.255", 10000, 2);
    Run(500);
    ASSERT_EQ(E()->sent.size(), 16u);
    const DWORD lastId = E()->GetLastQueryId();
    const auto old = E()->last;
    ASSERT_TRUE(SetBool(handle, Item(2), true)); // stop
    EXPECT_EQ(E()->GetQueryCount(), 0u);
    EXPECT_EQ(E()->GetPending(), 0u);
    const size_t timers = Timers()->GetCount();
    EXPECT_EQ(timers, 0u);                       // no poll timer, no time-outs
    ASSERT_TRUE(SetBool(handle, Item(2), true)); // start again
    Run(200);
    ASSERT_EQ(E()->sent.size(), 20u);
    EXPECT_EQ(E()->last[Ip("10.0.0.1")].id, lastId + 1);
    // The old query's answer arrives late.
    {
        CriticalSectionLock lock(BrxGetPluginLock());
        const auto& o = old.at(Ip("10.0.0.1"));
        EXPECT_FALSE(E()->Answer(o.id, o.reference, Ip("10.0.0.1")));
    }
    EXPECT_EQ(d->GetResultCount(), 0u);
}

// A send that fails takes its query back and counts the address as done:
// the range still ends at 100 %.
TEST_F(DiscoveryTest, FailedSendsCountAsDone) {
    for (const char* a : {"10.0.0.255", "10.0.1.0", "10.0.1.7"})
        E()->failFor.insert(Ip(a));
    Begin("10.0.0.250", "10.0.1.8", 500, 0);
    RunToEnd();
    EXPECT_EQ(E()->sent.size(), 11u);
    EXPECT_EQ(E()->GetQueryCount(), 0u);
    EXPECT_EQ(Progress(CDiscoveryProgress::kQueriesSent), "14");
    EXPECT_EQ(Progress(CDiscoveryProgress::kPercent), "100.00 %");
    EXPECT_EQ(d->GetStatus(), 32);
}

// Without a transport the discovery refuses to start: 512, and the reason.
TEST_F(DiscoveryTest, NoTransportRefusesStart) {
    E()->open = false;
    Begin("10.0.0.0", "10.0.0.9");
    Run(500);
    EXPECT_FALSE(E()->IsRunning());
    EXPECT_EQ(d->GetStatus(), 512);
    EXPECT_EQ(Text(Item(5)), "Critical condition orccured while discovering the network");
    const std::vector<std::string> texts = Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(),
              "ICMP discovery cannot start: raw ICMP sockets need root or the CAP_NET_RAW "
              "capability");
    EXPECT_TRUE(d->IsIdle());
}

// Result entries as the wizard reads them, with the Group chain that the
// range's width asks for.
TEST_F(DiscoveryTest, ResultEntriesAndTheirGroups) {
    const struct {
        const char *start, *stop, *answer;
        std::vector<std::string> groups;
    } cases[] = {
        {"10.0.0.0", "11.0.0.2", "10.0.0.1", {"10", "10.0", "10.0.0"}},
        {"10.0.0.0", "10.1.0.2", "10.0.0.2", {"10.0", "10.0.0"}},
        {"10.0.0.0", "10.0.3.2", "10.0.0.3", {"10.0.0"}},
    };
    ASSERT_TRUE(BrxActivateObject(handle, kCookie));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop);
        SetText(handle, Item(0), c.start);
        SetText(handle, Item(1), c.stop);
        ASSERT_TRUE(SetBool(handle, Item(2), true));
        Run(200);
        ASSERT_TRUE(E()->Reply(c.answer));
        CProperty* results = Item(kResults);
        ASSERT_EQ(results->GetPropertyArraySize(), 1u);
        EXPECT_EQ(Text(results), "[1 device discovered]");
        EXPECT_TRUE(results->IsExpanded());
        CProperty* entry = results->GetProperty(0);
        char* name = nullptr;
        ASSERT_TRUE(entry->GetName(name));
        EXPECT_STREQ(name, "Address 1");
        CProperty::FreeDescriptor(name);
        EXPECT_EQ(Text(entry), std::string("[") + c.answer + ", " + c.answer + "]");
        EXPECT_EQ(Text(entry->GetProperty(0)), c.answer); // System name
        CProperty* wizard = entry->GetProperty(1);
        EXPECT_EQ(Text(wizard->GetProperty(0)), c.answer);
        EXPECT_EQ(Text(wizard->GetProperty(1)), c.answer);
        CProperty* g = wizard;
        for (const std::string& want : c.groups) {
            ASSERT_EQ(g->GetPropertyArraySize(), g == wizard ? 3u : 1u);
            g = g->GetProperty(g == wizard ? 2 : 0);
            ASSERT_TRUE(g->GetName(name));
            EXPECT_STREQ(name, "Group");
            CProperty::FreeDescriptor(name);
            EXPECT_EQ(Text(g), want);
        }
        EXPECT_EQ(g->GetPropertyArraySize(), 0u);
        ASSERT_TRUE(SetBool(handle, Item(2), true)); // stop
    }
    // Two entries, numbered in order; a new start clears them.
    SetText(handle, Item(0), "10.0.0.0");
    SetText(handle, Item(1), "10.0.0.9");
    ASSERT_TRUE(SetBool(handle, Item(2), true));
    Run(300);
    ASSERT_TRUE(E()->Reply("10.0.0.7"));
    ASSERT_TRUE(E()->Reply("10.0.0.3"));
    EXPECT_EQ(Text(Item(kResults)), "[2 devices discovered]");
    char* name = nullptr;
    ASSERT_TRUE(Item(kResults)->GetProperty(1)->GetName(name));
    EXPECT_STREQ(name, "Address 2");
    CProperty::FreeDescriptor(name);
    const std::vector<std::string> texts = Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Discovered 10.0.0.3 (10.0.0.3) Contact: (null), Location: (null), "
                        "UpTime: (null), Description (null)"),
              texts.end());
    ASSERT_TRUE(SetBool(handle, Item(2), true));
    ASSERT_TRUE(SetBool(handle, Item(2), true));
    EXPECT_EQ(Text(Item(kResults)), "[No devices discovered]");
}

// Local discovery takes the classful network of this host's address.
TEST_F(DiscoveryTest, LocalDiscoveryTakesTheClassfulNetwork) {
    const struct {
        const char *local, *start, *stop;
    } cases[] = {{"198.18.5.9", "198.18.5.0", "198.18.5.254"},
                 {"172.16.5.9", "172.16.0.0", "172.16.255.254"}};
    for (const auto& c : cases) {
        d->local = Ip(c.local);
        SetBool(handle, Item(4), false);
        ASSERT_TRUE(SetBool(handle, Item(4), true));
        EXPECT_EQ(Text(Item(0)), c.start);
        EXPECT_EQ(Text(Item(1)), c.stop);
    }
    // A new address by hand switches it off.
    ASSERT_TRUE(SetText(handle, Item(0), "10.0.0.1"));
    bool on = true;
    ASSERT_TRUE(BrxGetItemBool(Item(4), &on));
    EXPECT_FALSE(on);
}

// Freeing a running discovery releases its queries and timers: nothing
// fires for it afterwards; its log still says it was canceled.
TEST_F(DiscoveryTest, FreeingARunningDiscoveryLeavesNothingBehind) {
    Begin("10.0.0.0", "10.0.3.255", 10000, 2);
    Run(500);
    ASSERT_GT(E()->GetQueryCount(), 0u);
    Drain();
    ASSERT_TRUE(BrxFreeObject(handle));
    EXPECT_EQ(Timers()->GetCount(), 0u);
    Run(30000);
    const std::vector<Note> notes = StatusEvents(Drain());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "Discovery canceled [10.0.0.0 -> 10.0.3.255] 0 devices discovered");
}

} // namespace

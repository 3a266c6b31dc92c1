// The polled device: retries down to "not responding" and back, address
// changes, switching polling, and the events each step posts.
#include <arpa/inet.h>

#include "fixture.h"

using namespace plat;

extern "C" {
BOOL BrxActivateObject(void* object, unsigned cookie);
BOOL BrxFreeObject(void* object);
}

namespace {

class DeviceTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        Start([](TestModule& m) {
            return m.AddObjectType(new TestType([] { return new TestDevice; }));
        });
        handle = Create();
        device = static_cast<TestDevice*>(handle);
    }
    // Address, interval (s) and retries written into the tree, as the host
    // restores a stored object, then activation.
    void Activate(const char* address, DWORD interval, DWORD retries) {
        CPollSettings& settings = device->GetPollSettings();
        ASSERT_TRUE(BrxSetItemText(device->GetItem(0), address));
        ASSERT_TRUE(
            settings.GetItem(CPollSettings::kInterval)->SetValue(PROP_SYNTAX_UINT32, interval));
        ASSERT_TRUE(
            settings.GetItem(CPollSettings::kRetries)->SetValue(PROP_SYNTAX_UINT32, retries));
        ASSERT_TRUE(BrxActivateObject(handle, kCookie));
    }
    // The device answers its last query.
    void Answer() {
        CriticalSectionLock lock(BrxGetPluginLock());
        device->OnResponse();
    }
    static constexpr int kCookie = 0x00020005;
    void* handle = nullptr;
    TestDevice* device = nullptr;
};

TEST_F(DeviceTest, TheRootItems) {
    CProperty* root = device->GetRootProperty();
    char* name = nullptr;
    ASSERT_TRUE(root->GetName(name));
    EXPECT_STREQ(name, "Test properties");
    CProperty::FreeDescriptor(name);
    const struct {
        const char* name;
        const char* value;
        DWORD flags;
    } want[] = {{"Address", "Not assigned", 2},
                {"Status", "Device unknown.", 1},
                {"Poll settings", " ", 1},
                {"Poll statistics", " ", 1}};
    ASSERT_EQ(root->GetPropertyArraySize(), 4u);
    for (DWORD i = 0; i < 4; ++i) {
        CProperty* item = root->GetProperty(i);
        ASSERT_TRUE(item->GetName(name));
        EXPECT_STREQ(name, want[i].name);
        CProperty::FreeDescriptor(name);
        EXPECT_EQ(item->GetId(), 0x10000 + i);
        EXPECT_EQ(item->GetFlags(), want[i].flags);
        DWORD_PTR key = 99;
        item->GetPropertyLong(2, key);
        EXPECT_EQ(key, i);
    }
    EXPECT_EQ(Text(root->GetProperty(0)), "Not assigned");
    EXPECT_EQ(Text(root->GetProperty(1)), "Device unknown.");
    EXPECT_EQ(root->GetProperty(2)->GetPropertyArraySize(), 3u);
    EXPECT_EQ(root->GetProperty(3)->GetPropertyArraySize(), 8u);
    EXPECT_EQ(device->GetStatus(), 0);
}

TEST_F(DeviceTest, RetriesRunOutAtTheThirdSilentPollAndTheNextAnswerBringsItBack) {
    const time_t t0 = clock.now;
    Activate("10.0.0.1", 5, 2);
    std::vector<Note> notes = Drain();
    // Activation: unknown, and the first query.
    ASSERT_EQ(StatusEvents(notes).size(), 1u);
    EXPECT_EQ(notes[0].id, 64u);
    EXPECT_EQ(notes[0].cookie, kCookie);
    EXPECT_EQ(notes[0].time, static_cast<DWORD>(t0));
    EXPECT_EQ(notes[0].text, "Device unknown.");
    EXPECT_EQ(device->sends, 1);
    EXPECT_EQ(ntohl(device->GetDestination().sin_addr.s_addr), 0x0A000001u);
    EXPECT_EQ(ntohs(device->GetDestination().sin_port), 7);
    EXPECT_EQ(Text(device->GetRootProperty()), "[10.0.0.1, Unknown]");

    Run(14900); // polls at 5 and 10 s: still unknown
    EXPECT_EQ(device->sends, 3);
    EXPECT_TRUE(StatusEvents(Drain()).empty());
    EXPECT_EQ(device->GetStatus(), 64);
    Run(100); // the poll at 15 s finds the retries used up
    notes = StatusEvents(Drain());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, 512u);
    EXPECT_EQ(notes[0].time, static_cast<DWORD>(t0 + 15));
    EXPECT_EQ(notes[0].text, "Device not responding.");
    EXPECT_EQ(Text(device->GetItem(1)), "Device not responding.");
    EXPECT_EQ(Text(device->GetRootProperty()), "[10.0.0.1, Critical]");
    EXPECT_EQ(device->sends, 4);

    Run(5000); // still silent: no new status event
    EXPECT_TRUE(StatusEvents(Drain()).empty());
    EXPECT_EQ(device->GetStatus(), 512);

    Answer(); // one status event, nothing else
    notes = Drain();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, 32u);
    EXPECT_EQ(notes[0].text, "Device contacted.");
    EXPECT_EQ(Text(device->GetRootProperty()), "[10.0.0.1, Normal]");
    // The retries start over: 512 again only after three more silent polls.
    Run(14900);
    EXPECT_TRUE(StatusEvents(Drain()).empty());
    Run(100);
    notes = StatusEvents(Drain());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, 512u);
}

TEST_F(DeviceTest, EventsOfPollsAndAnswers) {
    Activate("10.0.0.1", 5, 2);
    // A poll sent while not at 32 posts a properties-changed event.
    EXPECT_EQ(PropertiesChanged(Drain()), 1u);
    Run(5000);
    EXPECT_EQ(PropertiesChanged(Drain()), 1u);
    Answer();
    std::vector<Note> notes = Drain();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, 32u);
    // At 32: polls post nothing; each answer posts two properties-changed
    // events and no status event.
    Run(5000);
    EXPECT_TRUE(Drain().empty());
    Answer();
    notes = Drain();
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(PropertiesChanged(notes), 2u);
    EXPECT_EQ(notes[0].time, 0u);
    EXPECT_FALSE(notes[0].hasText);
}

TEST_F(DeviceTest, RetriesOfZeroKeepThePreviousCount) {
    Activate("10.0.0.1", 5, 2);
    ASSERT_TRUE(SetUInt(handle, device->GetPollSettings().GetItem(CPollSettings::kRetries), 0));
    Drain();
    Run(14900);
    EXPECT_TRUE(StatusEvents(Drain()).empty());
    Run(100);
    EXPECT_EQ(StatusEvents(Drain()).size(), 1u);
    EXPECT_EQ(device->GetStatus(), 512);
}

TEST_F(DeviceTest, AnAddressChangeStartsOverTheSameAddressOnlyTheSummary) {
    Activate("10.0.0.1", 5, 2);
    Run(5000);
    Answer();
    Drain();
    CPollStatistics& stats = device->GetPollStatistics();
    EXPECT_EQ(stats.GetQueriesSent(), 2u);

    // The same text: nothing but the summary.
    BrxSetItemText(device->GetRootProperty(), "stale");
    ASSERT_TRUE(SetText(handle, device->GetItem(0), "10.0.0.1"));
    EXPECT_EQ(Text(device->GetRootProperty()), "[10.0.0.1, Normal]");
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(device->sends, 2);
    EXPECT_EQ(stats.GetQueriesSent(), 2u);

    // A new text: back to unknown, statistics and polling restarted.
    ASSERT_TRUE(SetText(handle, device->GetItem(0), "10.0.0.2"));
    std::vector<Note> notes = StatusEvents(Drain());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, 64u);
    EXPECT_EQ(device->sends, 3);
    EXPECT_EQ(stats.GetQueriesSent(), 1u);
    EXPECT_EQ(stats.GetResponses(), 0u);
    EXPECT_EQ(ntohl(device->GetDestination().sin_addr.s_addr), 0x0A000002u);
    Run(4900);
    EXPECT_EQ(device->sends, 3);
    Run(100);
    EXPECT_EQ(device->sends, 4);
}

TEST_F(DeviceTest, SwitchingPollingOffAndOn) {
    Activate("10.0.0.1", 5, 2);
    CProperty* enabled = device->GetPollSettings().GetItem(CPollSettings::kEnabled);
    ASSERT_TRUE(SetBool(handle, enabled, false));
    EXPECT_EQ(Timers()->GetCount(), 0u);
    const int sends = device->sends;
    Run(20000);
    EXPECT_EQ(device->sends, sends);
    ASSERT_TRUE(SetBool(handle, enabled, true)); // a query at once, then every 5 s
    EXPECT_EQ(device->sends, sends + 1);
    Run(5000);
    EXPECT_EQ(device->sends, sends + 2);
}

TEST_F(DeviceTest, AnUnassignedAddressPollsTheBroadcastAddressAndFailedSendsCountDown) {
    device->sendFails = true;
    Activate("Not assigned", 5, 2);
    EXPECT_EQ(device->GetDestination().sin_addr.s_addr, 0xFFFFFFFFu);
    EXPECT_EQ(device->GetPollStatistics().GetQueriesSent(), 0u);
    Run(15000);
    EXPECT_EQ(device->GetStatus(), 512);
    EXPECT_EQ(device->GetPollStatistics().GetQueriesSent(), 0u);
}

TEST_F(DeviceTest, ALateAnswerForAFreedDeviceFindsNoDevice) {
    Activate("10.0.0.1", 5, 2);
    const CProxyObjectType* type = device->GetType();
    const DWORD instance = device->GetInstanceNumber();
    const DWORD reference = device->GetReference();
    EXPECT_EQ(CPolledDevice::FindLive(type, instance, reference), device);
    EXPECT_EQ(CPolledDevice::FindLive(type, instance, reference ^ 1), nullptr);
    void* other = Create();
    EXPECT_EQ(static_cast<TestDevice*>(other)->GetInstanceNumber(), instance + 1);
    ASSERT_TRUE(BrxFreeObject(handle));
    EXPECT_EQ(CPolledDevice::FindLive(type, instance, reference), nullptr);
    EXPECT_EQ(Timers()->GetCount(), 0u);
    Drain();
    Run(20000);
    EXPECT_TRUE(Drain().empty());
}

} // namespace

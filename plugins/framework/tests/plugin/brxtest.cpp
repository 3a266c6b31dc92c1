// brxtest.brx: a small plug-in built on the framework, for the tests of the
// framework and of the engine's plug-in host. Its one object type, "Test
// Echo", is a polled device whose queries are answered inside the plug-in:
// a device whose address lies in 127.0.0.0/8 answers each query at the next
// tick of the timer manager; any other address never answers.
#include <arpa/inet.h>
#include <new>
#include <unordered_set>

#include "dib.h"
#include "framework/framework.h"
#include "platform/export.h"

namespace {

constexpr std::array<plat::RESOURCE_STRING, 4> kOwnStrings = {{
    {1, "Test Echo Component\nTest Echo Component"},
    {8, "Test Echo"},
    {9, "Test Echo Module"},
    {10, "HALVERN Corporation"},
}};
constexpr auto kStrings = BrxJoinStrings(kOwnStrings, kBrxEchoDeviceStrings, kBrxFrameworkStrings);

constexpr auto kSmallBitmap = DrawRing<16, 16>();
constexpr auto kLargeBitmap = DrawRing<32, 32>();
const plat::RESOURCE_BITMAP kBitmaps[] = {
    {105, kLargeBitmap.data(), static_cast<plat::DWORD>(kLargeBitmap.size())},
    {106, kSmallBitmap.data(), static_cast<plat::DWORD>(kSmallBitmap.size())},
};

const BrxDeviceLayout kLayout = {"Test echo properties", kBrxEchoDeviceRows, 4, 32, 31, 7};

// An answer on its way back to the device that asked.
struct Reply {
    plat::DWORD instance;
    plat::DWORD reference;
};
// Answers not yet delivered (plug-in lock held); dropped at clean-up.
std::unordered_set<Reply*> g_pending;

class CTestEchoDevice : public CPolledDevice {
public:
    CTestEchoDevice() : CPolledDevice(kLayout) {}

    bool SendQuery() override {
        TakeSendCounter();
        const plat::DWORD address = ntohl(GetDestination().sin_addr.s_addr);
        if ((address >> 24) != 127)
            return true; // sent; nobody answers
        CTimerList* timers = BrxGetModule()->GetTimerList();
        auto* reply = new (std::nothrow) Reply{GetInstanceNumber(), GetReference()};
        if (reply == nullptr)
            return false;
        try {
            g_pending.insert(reply);
        } catch (...) {
            delete reply;
            return false;
        }
        if (!timers->Schedule(&CTestEchoDevice::Answer, reply, reply, 0, 0)) {
            g_pending.erase(reply);
            delete reply;
            return false;
        }
        return true;
    }

    // The answer arrives: the device is found again by its numbers, never
    // through a pointer that may have gone meanwhile.
    static void Answer(void* data) {
        auto* reply = static_cast<Reply*>(data);
        plat::CriticalSectionLock lock(BrxGetPluginLock());
        g_pending.erase(reply);
        CProxyModule* module = BrxGetModule();
        if (module != nullptr) {
            if (CPolledDevice* device =
                    CPolledDevice::FindLive(module->GetType(0), reply->instance, reply->reference))
                device->OnResponse();
        }
        delete reply;
    }
};

class CTestEchoType : public CProxyObjectType {
public:
    CTestEchoType() : CProxyObjectType(8, 106, 105, 1) {}
    CProxyObject* CreateInstance() override { return new (std::nothrow) CTestEchoDevice; }
};

class CTestModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        return SetModuleInfo(9, 10, 0x00010000) && AddObjectType(new (std::nothrow) CTestEchoType);
    }
    void OnCleanup() override {
        for (Reply* reply : g_pending) {
            GetTimerList()->Cancel(CTimerList::kMatchOwner, reply, 0, nullptr);
            delete reply;
        }
        g_pending.clear();
    }
};

} // namespace

CProxyModule* BrxCreateModule() {
    return new (std::nothrow) CTestModule;
}

extern "C" HV_EXPORT const plat::RESOURCE_TABLE HvResourceTable = {
    plat::RESOURCE_TABLE_VERSION, kStrings.data(), static_cast<plat::UINT>(kStrings.size()),
    kBitmaps, 2};

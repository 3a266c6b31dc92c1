// rikosh.brx: watches hosts through the UDP echo service (port 7). Its one
// object type, "Udp Echo", is a polled device that sends a 60-byte query at
// every poll and counts the device as answering when the same datagram
// comes back from the device's address and port 7. All devices share one
// UDP socket, selected to one hidden window on the module thread.
#include <cstring>
#include <new>
#include <unordered_map>

#include "bitmaps.h"
#include "framework/framework.h"
#include "framework/socket.h"
#include "platform/export.h"
#include "platform/message.h"
#include "platform/winsock.h"

using namespace plat;

namespace {

// Marks a datagram as one of ours, at offsets 0 and 56.
constexpr DWORD kQueryGuard = 0x52B1E7C7;
constexpr int kQueryLength = 60;
constexpr int kQueryTextField = 40;
constexpr char kQueryText[] = "HALVERN Tarnview rikosh Query";
static_assert(sizeof kQueryText <= kQueryTextField);
constexpr int kSendBufferSize = 1024;
// Replies whose sequence number is within -11 to +10 of the device's send
// counter count.
constexpr DWORD kSequenceBehind = 10;
constexpr DWORD kSequenceAhead = 0xFFFFFFF5;

constexpr UINT WM_ECHO_SOCKET = WM_USER + 1234;
const BrxSocketSettings kSocket = {
    "rikosh",
    "HALVERN BRX rikosh Class",
    "HALVERN BRX rikosh Window",
    0x0101, // Winsock 1.1
    SOCK_DGRAM,
    IPPROTO_UDP,
    "creating",
    "UDP socket",
    WM_ECHO_SOCKET,
    nullptr,
};

constexpr std::array<RESOURCE_STRING, 4> kOwnStrings = {{
    {1, "Udp Echo Component\nUdp Echo Component"},
    {8, "Udp Echo"},
    {9, "Udp Echo Module"},
    {10, "HALVERN Corporation"},
}};
constexpr auto kStrings = BrxJoinStrings(kOwnStrings, kBrxEchoDeviceStrings, kBrxFrameworkStrings);

constexpr auto kSmallBitmap = rikosh::DrawEcho<16, 16>();
constexpr auto kLargeBitmap = rikosh::DrawEcho<32, 32>();
const RESOURCE_BITMAP kBitmaps[] = {
    {105, kLargeBitmap.data(), static_cast<DWORD>(kLargeBitmap.size())},
    {106, kSmallBitmap.data(), static_cast<DWORD>(kSmallBitmap.size())},
};

const BrxDeviceLayout kLayout = {"UDP echo properties", kBrxEchoDeviceRows, 4, 32, 31, 7};

void Put32(BYTE* at, DWORD v) {
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
    at[2] = static_cast<BYTE>(v >> 16);
    at[3] = static_cast<BYTE>(v >> 24);
}

DWORD Get32(const BYTE* at) {
    return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 |
           static_cast<DWORD>(at[2]) << 16 | static_cast<DWORD>(at[3]) << 24;
}

class CEchoDeviceType;

// CEchoDevice: a polled device whose query goes through its type's
// transport.
class CEchoDevice : public CPolledDevice {
public:
    CEchoDevice() : CPolledDevice(kLayout) {}
    bool SendQuery() override;
};

// The shared transport: the hidden window and the UDP socket.
class CEchoTransport : public CBrxSocketTransport {
public:
    explicit CEchoTransport(CEchoDeviceType* type) : CBrxSocketTransport(kSocket), m_pType(type) {}

    bool SendQuery(CEchoDevice* device);

    static bool BuildQuery(CEchoDevice* device, BYTE* buffer, int size, int* length);

private:
    void OnDatagram(const BYTE* datagram, int length, const sockaddr_in& from) override {
        CheckReply(datagram, length, from);
    }
    bool CheckReply(const BYTE* datagram, int length, const sockaddr_in& source);

    CEchoDeviceType* m_pType;
};

class CEchoDeviceType : public CProxyObjectType {
public:
    CEchoDeviceType() : CProxyObjectType(8, 106, 105, 1), m_transport(this) {}
    ~CEchoDeviceType() override { m_transport.Close(); }

    CProxyObject* CreateInstance() override { return new (std::nothrow) CEchoDevice; }
    bool Describe(int typeIndex) override {
        return CProxyObjectType::Describe(typeIndex) && m_transport.Open();
    }
    void OnObjectCreated(CProxyObject* object) override {
        auto* device = static_cast<CEchoDevice*>(object);
        m_byInstance[device->GetInstanceNumber()] = device;
    }
    void OnObjectFreed(CProxyObject* object) override {
        auto* device = static_cast<CEchoDevice*>(object);
        auto it = m_byInstance.find(device->GetInstanceNumber());
        if (it != m_byInstance.end() && it->second == device)
            m_byInstance.erase(it);
    }

    // The live device with this instance number and object reference, or
    // null (plug-in lock held). The echoed words are only compared.
    CEchoDevice* FindDevice(DWORD instance, DWORD reference) const {
        auto it = m_byInstance.find(instance);
        if (it == m_byInstance.end() || it->second->GetReference() != reference)
            return nullptr;
        int code = 0;
        return CProxyObject::IsProxyObject(it->second, &code) ? it->second : nullptr;
    }

    CEchoTransport& GetTransport() { return m_transport; }

private:
    CEchoTransport m_transport;
    std::unordered_map<DWORD, CEchoDevice*> m_byInstance;
};

bool CEchoDevice::SendQuery() {
    auto* type = static_cast<CEchoDeviceType*>(GetType());
    return type != nullptr && type->IsValid() && type->GetTransport().SendQuery(this);
}

// --- transport ---

bool CEchoTransport::BuildQuery(CEchoDevice* device, BYTE* buffer, int size, int* length) {
    if (buffer == nullptr || size < kQueryLength)
        return false;
    Put32(buffer + 0, kQueryGuard);
    Put32(buffer + 4, device->GetReference());
    Put32(buffer + 8, device->GetInstanceNumber());
    Put32(buffer + 12, device->TakeSendCounter());
    memset(buffer + 16, 0, kQueryTextField);
    memcpy(buffer + 16, kQueryText, sizeof kQueryText);
    Put32(buffer + 56, kQueryGuard);
    if (length != nullptr)
        *length = kQueryLength;
    return true;
}

bool CEchoTransport::SendQuery(CEchoDevice* device) {
    int code = 0;
    if (!CProxyObject::IsProxyObject(device, &code) || !device->CanSend() ||
        GetSocket() == INVALID_SOCKET)
        return false;
    BYTE buffer[kSendBufferSize] = {};
    int length = 0;
    if (!BuildQuery(device, buffer, sizeof buffer, &length))
        return false;
    const sockaddr_in& to = device->GetDestination();
    const int sent = plat::sendto(GetSocket(), reinterpret_cast<const char*>(buffer), length, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent == length;
}

bool CEchoTransport::CheckReply(const BYTE* datagram, int length, const sockaddr_in& source) {
    if (length < kQueryLength || Get32(datagram) != kQueryGuard ||
        Get32(datagram + 56) != kQueryGuard)
        return false;
    CriticalSectionLock lock(BrxGetPluginLock());
    if (BrxGetModule() == nullptr || !m_pType->IsValid())
        return false;
    CEchoDevice* device = m_pType->FindDevice(Get32(datagram + 8), Get32(datagram + 4));
    if (device == nullptr)
        return false;
    const sockaddr_in& to = device->GetDestination();
    if (source.sin_family != to.sin_family || source.sin_port != to.sin_port ||
        source.sin_addr.s_addr != to.sin_addr.s_addr)
        return false;
    const DWORD behind = device->GetSendCounter() - Get32(datagram + 12);
    if (behind > kSequenceBehind && behind < kSequenceAhead)
        return false;
    device->OnResponse();
    return true;
}

class CEchoModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        return SetModuleInfo(9, 10, 0x00010000) &&
               AddObjectType(new (std::nothrow) CEchoDeviceType);
    }
};

} // namespace

CProxyModule* BrxCreateModule() {
    return new (std::nothrow) CEchoModule;
}

extern "C" HV_EXPORT const RESOURCE_TABLE HvResourceTable = {
    RESOURCE_TABLE_VERSION, kStrings.data(), static_cast<UINT>(kStrings.size()), kBitmaps, 2};

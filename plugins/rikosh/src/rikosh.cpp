// rikosh.brx: watches hosts through the UDP echo service (port 7). Its one
// object type, "Udp Echo", is a polled device that sends a 60-byte query at
// every poll and counts the device as answering when the same datagram
// comes back from the device's address and port 7. All devices share one
// UDP socket, selected to one hidden window on the module thread.
#include <cstring>
#include <new>

#include "bitmaps.h"
#include "framework/bytes.h"
#include "framework/echotype.h"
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

// The shared transport: the hidden window and the UDP socket.
class CEchoTransport : public CBrxSocketTransport {
public:
    explicit CEchoTransport(CBrxIndexedDeviceType* type)
        : CBrxSocketTransport(kSocket), m_pType(type) {}

    bool Send(CPolledDevice* device);

    static bool BuildQuery(CPolledDevice* device, BYTE* buffer, int size, int* length);

private:
    void OnDatagram(const BYTE* datagram, int length, const sockaddr_in& from) override {
        CheckReply(datagram, length, from);
    }
    bool CheckReply(const BYTE* datagram, int length, const sockaddr_in& source);

    CBrxIndexedDeviceType* m_pType;
};

// The type's devices (CEchoDevice) are polled devices on port 7 whose
// queries go out through the type's transport.
using CEchoDeviceType = CBrxEchoDeviceType<CEchoTransport>;

bool CEchoTransport::BuildQuery(CPolledDevice* device, BYTE* buffer, int size, int* length) {
    if (buffer == nullptr || size < kQueryLength)
        return false;
    BrxPut32(buffer + 0, kQueryGuard);
    BrxPut32(buffer + 4, device->GetReference());
    BrxPut32(buffer + 8, device->GetInstanceNumber());
    BrxPut32(buffer + 12, device->TakeSendCounter());
    memset(buffer + 16, 0, kQueryTextField);
    memcpy(buffer + 16, kQueryText, sizeof kQueryText);
    BrxPut32(buffer + 56, kQueryGuard);
    if (length != nullptr)
        *length = kQueryLength;
    return true;
}

bool CEchoTransport::Send(CPolledDevice* device) {
    if (GetSocket() == INVALID_SOCKET)
        return false;
    BYTE buffer[kSendBufferSize] = {};
    int length = 0;
    if (!BuildQuery(device, buffer, sizeof buffer, &length))
        return false;
    return SendDatagram(buffer, length, device->GetDestination());
}

bool CEchoTransport::CheckReply(const BYTE* datagram, int length, const sockaddr_in& source) {
    if (length < kQueryLength || BrxGet32(datagram) != kQueryGuard ||
        BrxGet32(datagram + 56) != kQueryGuard)
        return false;
    return m_pType->CountReply(
        BrxGet32(datagram + 8), BrxGet32(datagram + 4), [&](CPolledDevice& device) {
            const sockaddr_in& to = device.GetDestination();
            if (source.sin_family != to.sin_family || source.sin_port != to.sin_port ||
                source.sin_addr.s_addr != to.sin_addr.s_addr)
                return false;
            const DWORD behind = device.GetSendCounter() - BrxGet32(datagram + 12);
            return behind <= kSequenceBehind || behind >= kSequenceAhead;
        });
}

class CEchoModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        return SetModuleInfo(9, 10, 0x00010000) &&
               AddObjectType(new (std::nothrow) CEchoDeviceType(kLayout, 8, 106, 105, 1));
    }
};

} // namespace

CProxyModule* BrxCreateModule() {
    return new (std::nothrow) CEchoModule;
}

extern "C" HV_EXPORT const RESOURCE_TABLE HvResourceTable = {
    RESOURCE_TABLE_VERSION, kStrings.data(), static_cast<UINT>(kStrings.size()), kBitmaps, 2};

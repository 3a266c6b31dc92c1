// icmp.brx: watches hosts with ICMP echo requests. Its object type "ICMP
// Ping" is a polled device that sends one 52-byte echo request at every
// poll through a raw ICMP socket that all ping devices share, and counts the
// device as answering when an echo reply carrying its own marks comes back.
// Raw ICMP sockets need root or CAP_NET_RAW; without the right the type
// cannot open its socket, start-up fails and says why.
#include <cstring>
#include <linux/icmp.h>
#include <new>
#include <sys/random.h>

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

// Marks a request as the ping device's own (message offset 16).
constexpr DWORD kRequestGuard = 0x1C3D9A57;
constexpr int kRequestLength = 52;
constexpr int kRequestTextField = 20;
constexpr char kRequestText[] = "Halvern ICMP Ping";
static_assert(sizeof kRequestText <= kRequestTextField);
constexpr BYTE kEchoRequest = 8;
constexpr BYTE kEchoReply = 0;
constexpr int kMinimumIpHeader = 20;
constexpr int kSendBufferSize = 1024;

constexpr UINT WM_ICMP_SOCKET = WM_USER + 1234;
const BrxSocketSettings kSocket = {
    "icmp",
    "HALVERN BRX ICMP Class",
    "HALVERN BRX ICMP Window",
    0x0002, // Winsock 2.0
    SOCK_RAW,
    IPPROTO_ICMP,
    "opening",
    "raw ICMP socket",
    WM_ICMP_SOCKET,
    "raw ICMP sockets need root or the CAP_NET_RAW capability",
};

constexpr std::array<RESOURCE_STRING, 4> kOwnStrings = {{
    {1, "ICMP Ping Component\nICMP Ping Component"},
    {8, "ICMP Ping"},
    {9, "ICMP Module"},
    {10, "HALVERN Corporation"},
}};
constexpr auto kStrings = BrxJoinStrings(kOwnStrings, kBrxEchoDeviceStrings, kBrxFrameworkStrings);

constexpr auto kSmallBitmap = icmp::DrawPing<16, 16>();
constexpr auto kLargeBitmap = icmp::DrawPing<32, 32>();
const RESOURCE_BITMAP kBitmaps[] = {
    {115, kLargeBitmap.data(), static_cast<DWORD>(kLargeBitmap.size())},
    {117, kSmallBitmap.data(), static_cast<DWORD>(kSmallBitmap.size())},
};

const BrxDeviceLayout kLayout = {"ICMP properties", kBrxEchoDeviceRows, 4, 32, 31, 0};

// The value that stands for this load of the plug-in in every request
// (offset 48): random, so it names the load without telling anything about
// the process's memory.
DWORD PluginInstanceValue() {
    static const DWORD value = [] {
        DWORD v = 0;
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            CBrxClock* c = BrxGetClock();
            v = static_cast<DWORD>(c->QueryPerformanceCounter()) ^
                static_cast<DWORD>(GetCurrentProcessId()) << 16;
        }
        return v;
    }();
    return value;
}

WORD Identifier() {
    return static_cast<WORD>(GetCurrentProcessId() & 0xFFFF);
}

// The Internet checksum (RFC 1071): the buffer added as 16-bit words (a
// last odd byte on its own), the carries folded back twice, complemented.
// Words are read in the order they are stored back, so the value written
// at offset 2 makes the message's checksum right.
WORD Checksum(const BYTE* buffer, int length) {
    DWORD sum = 0;
    int i = 0;
    for (; i + 1 < length; i += 2)
        sum += BrxGet16(buffer + i);
    if (i < length)
        sum += buffer[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<WORD>(~sum & 0xFFFF);
}

// The shared transport: a hidden window and the raw ICMP socket.
class CPingTransport : public CBrxSocketTransport {
public:
    explicit CPingTransport(CBrxIndexedDeviceType* type)
        : CBrxSocketTransport(kSocket), m_pType(type) {}

    bool Send(CPolledDevice* device);

    static bool BuildRequest(CPolledDevice* device, BYTE* buffer, int size, int* length);

private:
    void OnSocketOpened(SOCKET socket) override;
    // Each datagram starts with its IP header.
    void OnDatagram(const BYTE* datagram, int length, const sockaddr_in&) override {
        CheckReply(datagram, length);
    }
    bool CheckReply(const BYTE* datagram, int length);

    CBrxIndexedDeviceType* m_pType;
};

// The type's devices are polled devices whose requests go out through the
// type's transport.
using CPingDeviceType = CBrxEchoDeviceType<CPingTransport>;

// A raw ICMP socket hears every ICMP message of the host; only echo replies
// can pass the reply check, so the kernel keeps the rest away.
void CPingTransport::OnSocketOpened(SOCKET socket) {
    icmp_filter filter{};
    filter.data = ~(1u << kEchoReply);
    plat::setsockopt(socket, SOL_RAW, ICMP_FILTER, reinterpret_cast<const char*>(&filter),
                     sizeof filter);
}

bool CPingTransport::BuildRequest(CPolledDevice* device, BYTE* buffer, int size, int* length) {
    if (buffer == nullptr || size < kRequestLength)
        return false;
    buffer[0] = kEchoRequest;
    buffer[1] = 0;
    BrxPut16(buffer + 2, 0);
    BrxPut16(buffer + 4, Identifier());
    BrxPut16(buffer + 6, 0);
    BrxPut32(buffer + 8, GetTickCount());
    BrxPut32(buffer + 12, device->GetReference());
    BrxPut32(buffer + 16, kRequestGuard);
    BrxPut32(buffer + 20, device->GetInstanceNumber());
    BrxPut32(buffer + 24, device->TakeSendCounter());
    memset(buffer + 28, 0, kRequestTextField);
    memcpy(buffer + 28, kRequestText, sizeof kRequestText);
    BrxPut32(buffer + 48, PluginInstanceValue());
    if (length != nullptr)
        *length = kRequestLength;
    return true;
}

bool CPingTransport::Send(CPolledDevice* device) {
    if (GetSocket() == INVALID_SOCKET)
        return false;
    BYTE buffer[kSendBufferSize] = {};
    int length = 0;
    if (!BuildRequest(device, buffer, sizeof buffer, &length))
        return false;
    BrxPut16(buffer + 2, Checksum(buffer, kRequestLength));
    sockaddr_in to = device->GetDestination();
    to.sin_port = 0;
    return SendDatagram(buffer, kRequestLength, to);
}

bool CPingTransport::CheckReply(const BYTE* datagram, int length) {
    if (length < kMinimumIpHeader + kRequestLength)
        return false;
    const int headerLength = (datagram[0] & 0x0F) * 4;
    if (headerLength < kMinimumIpHeader || length < headerLength + kRequestLength)
        return false;
    const BYTE* message = datagram + headerLength;
    if (BrxGet32(message + 16) != kRequestGuard || BrxGet32(message + 48) != PluginInstanceValue())
        return false;
    return m_pType->CountReply(BrxGet32(message + 20), BrxGet32(message + 12), [&](CPolledDevice&) {
        return message[0] == kEchoReply && BrxGet16(message + 4) == Identifier();
    });
}

class CIcmpModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        return SetModuleInfo(9, 10, 0x00010000) &&
               AddObjectType(new (std::nothrow) CPingDeviceType(kLayout, 8, 117, 115, 1));
    }
    // Clean-up has begun: work that would start something new stops.
    void OnCleanup() override { m_bShuttingDown = true; }
    bool IsShuttingDown() const { return m_bShuttingDown; }

private:
    bool m_bShuttingDown = false;
};

} // namespace

CProxyModule* BrxCreateModule() {
    return new (std::nothrow) CIcmpModule;
}

extern "C" HV_EXPORT const RESOURCE_TABLE HvResourceTable = {
    RESOURCE_TABLE_VERSION, kStrings.data(), static_cast<UINT>(kStrings.size()), kBitmaps, 2};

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
#include <unordered_map>

#include "bitmaps.h"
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

void Put16(BYTE* at, WORD v) {
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
}

void Put32(BYTE* at, DWORD v) {
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
    at[2] = static_cast<BYTE>(v >> 16);
    at[3] = static_cast<BYTE>(v >> 24);
}

WORD Get16(const BYTE* at) {
    return static_cast<WORD>(at[0] | at[1] << 8);
}

DWORD Get32(const BYTE* at) {
    return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 |
           static_cast<DWORD>(at[2]) << 16 | static_cast<DWORD>(at[3]) << 24;
}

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
        sum += Get16(buffer + i);
    if (i < length)
        sum += buffer[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<WORD>(~sum & 0xFFFF);
}

class CPingDeviceType;

class CPingDevice : public CPolledDevice {
public:
    CPingDevice() : CPolledDevice(kLayout) {}
    bool SendQuery() override;
};

// The shared transport: a hidden window and the raw ICMP socket.
class CPingTransport : public CBrxSocketTransport {
public:
    explicit CPingTransport(CPingDeviceType* type) : CBrxSocketTransport(kSocket), m_pType(type) {}

    bool SendRequest(CPingDevice* device);

    static bool BuildRequest(CPingDevice* device, BYTE* buffer, int size, int* length);

private:
    void OnSocketOpened(SOCKET socket) override;
    // Each datagram starts with its IP header.
    void OnDatagram(const BYTE* datagram, int length, const sockaddr_in&) override {
        CheckReply(datagram, length);
    }
    bool CheckReply(const BYTE* datagram, int length);

    CPingDeviceType* m_pType;
};

class CPingDeviceType : public CProxyObjectType {
public:
    CPingDeviceType() : CProxyObjectType(8, 117, 115, 1), m_transport(this) {}
    ~CPingDeviceType() override { m_transport.Close(); }

    CProxyObject* CreateInstance() override { return new (std::nothrow) CPingDevice; }
    bool Describe(int typeIndex) override {
        return CProxyObjectType::Describe(typeIndex) && m_transport.Open();
    }
    void OnObjectCreated(CProxyObject* object) override {
        auto* device = static_cast<CPingDevice*>(object);
        m_byInstance[device->GetInstanceNumber()] = device;
    }
    void OnObjectFreed(CProxyObject* object) override {
        auto* device = static_cast<CPingDevice*>(object);
        auto it = m_byInstance.find(device->GetInstanceNumber());
        if (it != m_byInstance.end() && it->second == device)
            m_byInstance.erase(it);
    }

    // The live device with this instance number and object reference, or
    // null (plug-in lock held). The echoed words are only compared.
    CPingDevice* FindDevice(DWORD instance, DWORD reference) const {
        auto it = m_byInstance.find(instance);
        if (it == m_byInstance.end() || it->second->GetReference() != reference)
            return nullptr;
        int code = 0;
        return CProxyObject::IsProxyObject(it->second, &code) ? it->second : nullptr;
    }

    CPingTransport& GetTransport() { return m_transport; }

private:
    CPingTransport m_transport;
    std::unordered_map<DWORD, CPingDevice*> m_byInstance;
};

bool CPingDevice::SendQuery() {
    auto* type = static_cast<CPingDeviceType*>(GetType());
    return type != nullptr && type->IsValid() && type->GetTransport().SendRequest(this);
}

// --- transport ---

// A raw ICMP socket hears every ICMP message of the host; only echo replies
// can pass the reply check, so the kernel keeps the rest away.
void CPingTransport::OnSocketOpened(SOCKET socket) {
    icmp_filter filter{};
    filter.data = ~(1u << kEchoReply);
    plat::setsockopt(socket, SOL_RAW, ICMP_FILTER, reinterpret_cast<const char*>(&filter),
                     sizeof filter);
}

bool CPingTransport::BuildRequest(CPingDevice* device, BYTE* buffer, int size, int* length) {
    if (buffer == nullptr || size < kRequestLength)
        return false;
    buffer[0] = kEchoRequest;
    buffer[1] = 0;
    Put16(buffer + 2, 0);
    Put16(buffer + 4, Identifier());
    Put16(buffer + 6, 0);
    Put32(buffer + 8, GetTickCount());
    Put32(buffer + 12, device->GetReference());
    Put32(buffer + 16, kRequestGuard);
    Put32(buffer + 20, device->GetInstanceNumber());
    Put32(buffer + 24, device->TakeSendCounter());
    memset(buffer + 28, 0, kRequestTextField);
    memcpy(buffer + 28, kRequestText, sizeof kRequestText);
    Put32(buffer + 48, PluginInstanceValue());
    if (length != nullptr)
        *length = kRequestLength;
    return true;
}

bool CPingTransport::SendRequest(CPingDevice* device) {
    int code = 0;
    if (!CProxyObject::IsProxyObject(device, &code) || !device->CanSend() ||
        GetSocket() == INVALID_SOCKET)
        return false;
    BYTE buffer[kSendBufferSize] = {};
    int length = 0;
    if (!BuildRequest(device, buffer, sizeof buffer, &length))
        return false;
    Put16(buffer + 2, Checksum(buffer, kRequestLength));
    sockaddr_in to = device->GetDestination();
    to.sin_port = 0;
    const int sent =
        plat::sendto(GetSocket(), reinterpret_cast<const char*>(buffer), kRequestLength, 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent == kRequestLength;
}

bool CPingTransport::CheckReply(const BYTE* datagram, int length) {
    if (length < kMinimumIpHeader + kRequestLength)
        return false;
    const int headerLength = (datagram[0] & 0x0F) * 4;
    if (headerLength < kMinimumIpHeader || length < headerLength + kRequestLength)
        return false;
    const BYTE* message = datagram + headerLength;
    if (Get32(message + 16) != kRequestGuard || Get32(message + 48) != PluginInstanceValue())
        return false;
    CriticalSectionLock lock(BrxGetPluginLock());
    if (BrxGetModule() == nullptr || !m_pType->IsValid())
        return false;
    CPingDevice* device = m_pType->FindDevice(Get32(message + 20), Get32(message + 12));
    if (device == nullptr)
        return false;
    if (message[0] != kEchoReply || Get16(message + 4) != Identifier())
        return false;
    device->OnResponse();
    return true;
}

class CIcmpModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        return SetModuleInfo(9, 10, 0x00010000) &&
               AddObjectType(new (std::nothrow) CPingDeviceType);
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

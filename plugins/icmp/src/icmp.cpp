// icmp.brx: watches hosts with ICMP echo requests. Its object type "ICMP
// Ping" is a polled device that sends one 52-byte echo request at every
// poll through a raw ICMP socket that all ping devices share, and counts the
// device as answering when an echo reply carrying its own marks comes back.
// Its type "ICMP Discovery" walks an address range with a raw socket per
// object and lists the hosts that answer.
// Raw ICMP sockets need root or CAP_NET_RAW; without the right the type
// cannot open its socket, start-up fails and says why.
#include <cstring>
#include <linux/icmp.h>
#include <memory>
#include <new>
#include <sys/random.h>

#include "bitmaps.h"
#include "packet.h"
#include "framework/bytes.h"
#include "framework/discovery.h"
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

constexpr std::array<RESOURCE_STRING, 5> kOwnStrings = {{
    {1, "ICMP Ping Component\nICMP Ping Component"},
    {8, "ICMP Ping"},
    {9, "ICMP Module"},
    {10, "HALVERN Corporation"},
    {59, "ICMP Discovery"},
}};
constexpr auto kStrings =
    BrxJoinStrings(kOwnStrings, kBrxEchoDeviceStrings, kBrxFrameworkStrings, kBrxDiscoveryStrings);

constexpr auto kSmallBitmap = icmp::DrawPing<16, 16>();
constexpr auto kLargeBitmap = icmp::DrawPing<32, 32>();
constexpr auto kSmallDiscoveryBitmap = icmp::DrawDiscovery<16, 16>();
constexpr auto kLargeDiscoveryBitmap = icmp::DrawDiscovery<32, 32>();
const RESOURCE_BITMAP kBitmaps[] = {
    {112, kLargeDiscoveryBitmap.data(), static_cast<DWORD>(kLargeDiscoveryBitmap.size())},
    {114, kSmallDiscoveryBitmap.data(), static_cast<DWORD>(kSmallDiscoveryBitmap.size())},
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

using icmp::Checksum;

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

// --- discovery ---

// Each discovery object has a raw socket of its own whose notifications
// come to its window as one of 128 messages; the slot of a message names
// its engine.
constexpr UINT kFirstDiscoveryMessage = WM_USER + 1237; // 2261
constexpr int kDiscoverySlots = 128;

class CIcmpDiscoveryEngine;
CIcmpDiscoveryEngine* g_discoverySlots[kDiscoverySlots]; // plug-in lock

BrxSocketSettings DiscoverySocket(UINT message) {
    BrxSocketSettings s = kSocket;
    s.className = "HALVERN BRX ICMP Discovery Class";
    s.windowTitle = "HALVERN BRX ICMP Discovery Window";
    s.socketName = "discovery's raw ICMP socket";
    s.message = message;
    return s;
}

class CDiscoveryTransport : public CBrxSocketTransport {
public:
    CDiscoveryTransport(CIcmpDiscoveryEngine* engine, UINT message)
        : CBrxSocketTransport(DiscoverySocket(message)), m_pEngine(engine) {}
    bool Send(const BYTE* data, int length, const sockaddr_in& to) const {
        return SendDatagram(data, length, to);
    }

private:
    void OnSocketOpened(SOCKET socket) override {
        icmp_filter filter{};
        filter.data = ~(1u << 0); // echo replies only
        plat::setsockopt(socket, SOL_RAW, ICMP_FILTER, reinterpret_cast<const char*>(&filter),
                         sizeof filter);
    }
    void OnDatagram(const BYTE* datagram, int length, const sockaddr_in& from) override;

    CIcmpDiscoveryEngine* m_pEngine;
};

class CIcmpDiscoveryEngine : public CTimedQueryEngine {
public:
    ~CIcmpDiscoveryEngine() override { Close(); }

    bool Open(IDiscoveryEvents* owner, DWORD perSet, CDiscoveryProgress* progress,
              CDiscoverySettings* settings) override {
        CTimedQueryEngine::Open(owner, perSet, progress, settings);
        for (int k = 0; k < kDiscoverySlots && m_slot < 0; ++k)
            if (g_discoverySlots[k] == nullptr) {
                g_discoverySlots[k] = this;
                m_slot = k;
            }
        if (m_slot < 0) {
            m_failure = "all 128 ICMP discovery slots are in use";
            fprintf(stderr, "icmp: %s\n", m_failure.c_str());
            return false;
        }
        m_transport.reset(new (std::nothrow) CDiscoveryTransport(
            this, kFirstDiscoveryMessage + static_cast<UINT>(m_slot)));
        if (m_transport == nullptr || !m_transport->Open()) {
            m_failure = m_transport != nullptr ? m_transport->GetFailure() : "out of memory";
            m_transport.reset();
            FreeSlot();
            return false;
        }
        return true;
    }

    void Close() override {
        m_transport.reset();
        FreeSlot();
        CTimedQueryEngine::Close();
    }

    bool IsTransportOpen() const override {
        return m_transport != nullptr && m_transport->IsOpen();
    }
    std::string GetTransportError() const override { return m_failure; }

    // A datagram from the socket (plug-in lock held).
    void CheckReply(const BYTE* datagram, int length, const sockaddr_in& from) {
        icmp::DiscoveryMarks marks;
        if (!icmp::ReadDiscoveryReply(datagram, length, PluginInstanceValue(), Identifier(),
                                      &marks) ||
            marks.engineReference != GetReference())
            return;
        Answer(marks.queryId, marks.queryReference, ntohl(from.sin_addr.s_addr));
    }

protected:
    bool Transmit(const Query& query) override {
        if (!IsTransportOpen())
            return false;
        BYTE buffer[kSendBufferSize] = {};
        const icmp::DiscoveryMarks marks{query.id, query.reference, GetReference()};
        if (!icmp::BuildDiscoveryRequest(buffer, sizeof buffer, marks, GetTickCount(),
                                         PluginInstanceValue(), Identifier()))
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = 0;
        to.sin_addr.s_addr = htonl(query.address);
        return m_transport->Send(buffer, icmp::kDiscoveryRequestLength, to);
    }

private:
    void FreeSlot() {
        if (m_slot >= 0 && g_discoverySlots[m_slot] == this)
            g_discoverySlots[m_slot] = nullptr;
        m_slot = -1;
    }

    int m_slot = -1;
    std::unique_ptr<CDiscoveryTransport> m_transport;
    std::string m_failure;
};

void CDiscoveryTransport::OnDatagram(const BYTE* datagram, int length, const sockaddr_in& from) {
    CriticalSectionLock lock(BrxGetPluginLock());
    if (BrxGetModule() != nullptr)
        m_pEngine->CheckReply(datagram, length, from);
}

class CIcmpDiscovery : public CDiscoveryObject {
public:
    CIcmpDiscovery() : CDiscoveryObject(kBrxIcmpDiscoveryLayout, new CIcmpDiscoveryEngine) {
        // Until the settings apply, 10 queries per set.
        GetEngine()->Open(this, 10, &GetProgress(), &GetSettings());
    }
};

class CIcmpDiscoveryType : public CProxyObjectType {
public:
    CIcmpDiscoveryType() : CProxyObjectType(59, 114, 112, 59) {}
    // The class stays registered while any discovery window lives; the
    // last one is gone once the type's objects are.
    ~CIcmpDiscoveryType() override {
        DestroyAllObjects();
        UnregisterClass(DiscoverySocket(0).className, BrxGetInstance());
    }
    CProxyObject* CreateInstance() override { return new (std::nothrow) CIcmpDiscovery; }
};

class CIcmpModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        return SetModuleInfo(9, 10, 0x00010000) &&
               AddObjectType(new (std::nothrow) CPingDeviceType(kLayout, 8, 117, 115, 1)) &&
               AddObjectType(new (std::nothrow) CIcmpDiscoveryType);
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
    RESOURCE_TABLE_VERSION, kStrings.data(), static_cast<UINT>(kStrings.size()), kBitmaps, 4};

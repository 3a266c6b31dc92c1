// rikosh.brx: watches hosts through the UDP echo service (port 7). Its one
// object type, "Udp Echo", is a polled device that sends a 60-byte query at
// every poll and counts the device as answering when the same datagram
// comes back from the device's address and port 7. All devices share one
// UDP socket, selected to one hidden window on the module thread.
#include <cstdio>
#include <cstring>
#include <ctime>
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
constexpr int kReceiveBufferSize = 1550;
// Replies whose sequence number is within -11 to +10 of the device's send
// counter count.
constexpr DWORD kSequenceBehind = 10;
constexpr DWORD kSequenceAhead = 0xFFFFFFF5;
// Datagrams read per socket notification; more waiting bring another one.
constexpr int kReadsPerEvent = 64;

constexpr UINT WM_ECHO_SOCKET = WM_USER + 1234;
constexpr char kClassName[] = "HALVERN BRX rikosh Class";
constexpr char kWindowTitle[] = "HALVERN BRX rikosh Window";
constexpr WORD kWinsockVersion = 0x0101; // 1.1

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

// The shared transport: the hidden window, the UDP socket and its local
// address.
class CEchoTransport {
public:
    explicit CEchoTransport(CEchoDeviceType* type) : m_pType(type) {}
    ~CEchoTransport() { Close(); }
    CEchoTransport(const CEchoTransport&) = delete;
    CEchoTransport& operator=(const CEchoTransport&) = delete;

    bool Open();
    void Close();
    bool SendQuery(CEchoDevice* device);

    static bool BuildQuery(CEchoDevice* device, BYTE* buffer, int size, int* length);

private:
    static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void Receive();
    bool CheckReply(const BYTE* datagram, int length, const sockaddr_in& source);
    bool Fail(const char* what);

    CEchoDeviceType* m_pType;
    HWND m_hWnd = nullptr;
    bool m_bClassRegistered = false;
    bool m_bWinsockStarted = false;
    SOCKET m_socket = INVALID_SOCKET;
    sockaddr_in m_local{};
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

bool CEchoTransport::Fail(const char* what) {
    const int error = WSAGetLastError();
    fprintf(stderr, "rikosh: %s failed (error %d)\n", what, error);
    return false;
}

bool CEchoTransport::Open() {
    if (m_hWnd != nullptr)
        return true;
    WNDCLASS wc{};
    wc.lpfnWndProc = &CEchoTransport::WindowProc;
    wc.hInstance = BrxGetInstance();
    wc.lpszClassName = kClassName;
    const ATOM atom = RegisterClass(&wc);
    if (atom != 0)
        m_bClassRegistered = true;
    else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return Fail("registering the window class");
    char title[128];
    snprintf(title, sizeof title, "%s:%08x:%08x", kWindowTitle,
             static_cast<unsigned>(atom & 0xFFFF), static_cast<unsigned>(BrxGetClock()->Time()));
    m_hWnd =
        CreateWindowEx(0, kClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                       CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, BrxGetInstance(), nullptr);
    if (m_hWnd == nullptr)
        return Fail("creating the window");
    SetWindowLongPtr(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // A failed start-up does not stop us here: the socket call then fails.
    WSADATA data{};
    if (WSAStartup(kWinsockVersion, &data) == 0) {
        if (data.wVersion == kWinsockVersion)
            m_bWinsockStarted = true;
        else
            WSACleanup();
    }

    m_socket = plat::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (m_socket == INVALID_SOCKET)
        return Fail("creating the UDP socket");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (plat::bind(m_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) == SOCKET_ERROR)
        return Fail("binding the UDP socket");
    int length = sizeof m_local;
    if (plat::getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_local), &length) == SOCKET_ERROR)
        return Fail("reading the UDP socket's address");
    BrxWidenReceiveBuffer(m_socket);
    if (WSAAsyncSelect(m_socket, m_hWnd, WM_ECHO_SOCKET, FD_READ | FD_WRITE) == SOCKET_ERROR)
        return Fail("selecting the UDP socket");
    return true;
}

void CEchoTransport::Close() {
    if (m_socket != INVALID_SOCKET) {
        plat::closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
    if (m_bWinsockStarted) {
        WSACleanup();
        m_bWinsockStarted = false;
    }
    if (m_hWnd != nullptr) {
        SetWindowLongPtr(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_bClassRegistered) {
        UnregisterClass(kClassName, BrxGetInstance());
        m_bClassRegistered = false;
    }
}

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
        m_socket == INVALID_SOCKET)
        return false;
    BYTE buffer[kSendBufferSize] = {};
    int length = 0;
    if (!BuildQuery(device, buffer, sizeof buffer, &length))
        return false;
    const sockaddr_in& to = device->GetDestination();
    const int sent = plat::sendto(m_socket, reinterpret_cast<const char*>(buffer), length, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent == length;
}

LRESULT CEchoTransport::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_ECHO_SOCKET: {
        auto* self = reinterpret_cast<CEchoTransport*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        if (self == nullptr || static_cast<SOCKET>(wParam) != self->m_socket)
            return 0;
        if (WSAGETSELECTERROR(lParam) != 0 || WSAGETSELECTEVENT(lParam) != FD_READ)
            return 0;
        self->Receive();
        return 0;
    }
    case WM_CREATE:
    case WM_DESTROY:
        return 0;
    default:
        return DefWindowProc(hwnd, msg, wParam, lParam);
    }
}

// Reads until the socket is empty (up to kReadsPerEvent datagrams). Every
// datagram is taken, also an empty one: one left unread would hold up every
// echo behind it.
void CEchoTransport::Receive() {
    BYTE buffer[kReceiveBufferSize];
    for (int i = 0; i < kReadsPerEvent && m_socket != INVALID_SOCKET; ++i) {
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n = plat::recvfrom(m_socket, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == static_cast<int>(WSAEMSGSIZE))
                continue; // too long for a reply: taken and dropped
            return;       // empty (WSAEWOULDBLOCK) or failed
        }
        CheckReply(buffer, n, from);
    }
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

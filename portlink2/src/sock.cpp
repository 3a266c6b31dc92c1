// CSock: an asynchronous socket whose network events arrive as messages to a
// hidden window and become virtual callbacks.
#include "portlink2/sock.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <strings.h>
#include <utility>

#include "platform/module.h"
#include "platform/winsock_batch.h"
#include "platform/winsock_wait.h"

using namespace plat;

// Code of the object running on a thread: a dispatch of its window, an
// operation called from outside, or a callback. The destructor marks its own
// thread's frames gone (the code touches the object no more) and waits for
// the other threads' frames. Each thread knows its innermost frame: code of
// the same object nested inside it (an operation inside a dispatch or a
// callback) needs no frame of its own, the outer one keeping the object
// alive for it.
namespace {
thread_local void* t_innermost = nullptr; // the thread's innermost CSock::Frame
} // namespace

struct CSock::Frame {
    explicit Frame(CSock* of) : sock(of), outer(static_cast<Frame*>(t_innermost)) {
        t_innermost = this;
    }
    ~Frame() { t_innermost = outer; }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    CSock* sock;
    Frame* outer; // the thread's frame around this one
    DWORD thread = GetCurrentThreadId();
    bool gone = false; // written by this thread only
    Frame* next = nullptr;
};

// The frame that covers code of the object on this thread: the innermost
// one when it is the object's and still live, or one of its own.
class CSock::FrameUse {
public:
    explicit FrameUse(CSock* sock) {
        Frame* top = static_cast<Frame*>(t_innermost);
        if (top && top->sock == sock && !top->gone) {
            m_frame = top;
        } else {
            m_own = new (m_storage) Frame(sock);
            sock->EnterFrame(m_own);
            m_frame = m_own;
        }
    }
    ~FrameUse() {
        if (m_own)
            m_own->~Frame();
    }
    FrameUse(const FrameUse&) = delete;
    FrameUse& operator=(const FrameUse&) = delete;

    bool Gone() const { return m_frame->gone; }
    // Unregisters a frame of its own (the object is live).
    void Leave(CSock* sock) {
        if (m_own)
            sock->LeaveFrame(m_own);
    }

private:
    Frame* m_frame;
    Frame* m_own = nullptr;
    alignas(Frame) unsigned char m_storage[sizeof(Frame)];
};

LRESULT SockWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace {

constexpr const char* kClassName = "HALVERN Winsock Class";
constexpr const char* kWindowName = "HALVERN Winsock Window";
constexpr long kEventsData = FD_READ | FD_WRITE | FD_CLOSE;                 // 35
constexpr long kEventsConnect = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE; // 51
constexpr int kTcp = IPPROTO_TCP, kUdp = IPPROTO_UDP;
constexpr int kReadChunk = 64 * 1024; // a stream's kept read buffer
constexpr int kReadAgainRounds = 16;  // read-agains at most per network event

// Guards the windows' user data against the destructor: the window procedure
// reads it and registers its frame under the shared lock; clearing it takes
// the lock exclusively, so that afterwards every dispatch that found the
// object is known to the object.
std::shared_mutex g_windowsMu;

HINSTANCE g_instance = nullptr;

// The library's start and end: the window class and Windows Sockets 1.1.
struct Library {
    Library() {
        GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&g_instance), &g_instance);
        WNDCLASS wc{};
        wc.lpfnWndProc = SockWindowProc;
        wc.hInstance = g_instance;
        wc.lpszClassName = kClassName;
        RegisterClass(&wc);
        WSADATA data;
        if (WSAStartup(0x0101, &data) == 0 && data.wVersion != 0x0101) {
            std::fprintf(stderr, "portlink2: Windows Sockets 1.1 is not available\n");
            WSACleanup();
        }
    }
    ~Library() {
        WSACleanup();
        UnregisterClass(kClassName, g_instance);
    }
};

} // namespace

// The window procedure of every socket window.
LRESULT SockWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_USER && msg != WM_USER + 1)
        return DefWindowProc(hwnd, msg, wParam, lParam);
    CSock* sock;
    std::shared_lock lock(g_windowsMu);
    sock = reinterpret_cast<CSock*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (!sock)
        return 0;
    CSock::Frame frame(sock);
    sock->EnterFrame(&frame);
    lock.unlock();
    const bool handled =
        msg == WM_USER ? sock->OnMsg(wParam, lParam) : sock->OnAsyncReq(wParam, lParam);
    if (!frame.gone) // else the object is deleted: touch nothing
        sock->LeaveFrame(&frame);
    return handled ? 1 : 0;
}

namespace {
Library g_library;
} // namespace

// A frame that holds the object's lock for an operation called from outside.
class CSock::Scope {
public:
    explicit Scope(CSock* sock) : m_sock(sock), m_frame(sock) {
        EnterCriticalSection(&sock->m_Lock);
    }
    ~Scope() {
        if (m_frame.Gone())
            return;
        LeaveCriticalSection(&m_sock->m_Lock);
        m_frame.Leave(m_sock);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    CSock* m_sock;
    FrameUse m_frame;
};

void CSock::EnterFrame(Frame* frame) {
    std::lock_guard lock(m_frameMu);
    frame->next = m_frames;
    m_frames = frame;
}

void CSock::LeaveFrame(Frame* frame) {
    std::lock_guard lock(m_frameMu);
    UnlinkFrame(frame);
}

void CSock::UnlinkFrame(Frame* frame) {
    for (Frame** p = &m_frames; *p; p = &(*p)->next) {
        if (*p == frame) {
            *p = frame->next;
            break;
        }
    }
}

// Hands the object over: no frame of this thread touches it again.
void CSock::AbandonThreadFrames() {
    const DWORD self = GetCurrentThreadId();
    for (Frame** p = &m_frames; *p;) {
        if ((*p)->thread == self) {
            (*p)->gone = true;
            *p = (*p)->next;
        } else {
            p = &(*p)->next;
        }
    }
}

// Calls a callback with the lock released. Alive: the lock is held again.
// Reset: the same, but Destroy ran meanwhile (the queue and the look-ups are
// not the ones of before). Gone: the object was deleted, or is being deleted
// by another thread; the caller returns at once and touches nothing.
template <class F> CSock::Outcome CSock::Invoke(F&& callback) {
    FrameUse frame(this);
    const unsigned generation = m_generation;
    int depth = 0;
    while (IsCriticalSectionOwned(&m_Lock)) {
        LeaveCriticalSection(&m_Lock);
        ++depth;
    }
    callback();
    if (frame.Gone())
        return Outcome::Gone;
    // Another thread's destructor waits for this thread's frames: leave now.
    // One that starts after this look waits for the frame still registered.
    if (m_dying.load(std::memory_order_acquire)) {
        std::lock_guard lock(m_frameMu);
        AbandonThreadFrames();
        return Outcome::Gone;
    }
    frame.Leave(this);
    while (depth-- > 0)
        EnterCriticalSection(&m_Lock);
    return m_generation == generation ? Outcome::Alive : Outcome::Reset;
}

// A completion of the send queue (lock held). Sends meanwhile, from this
// thread or another, only queue: what they queued goes out after it returns.
template <class F> CSock::Outcome CSock::Complete(F&& callback) {
    m_bCompleting = true;
    const Outcome outcome = Invoke(std::forward<F>(callback));
    if (outcome != Outcome::Gone)
        m_bCompleting = false;
    return outcome;
}

// The datagrams of one read: a burst of replies costs one network event and
// one system call rather than one each.
struct CSock::SDGramBatch {
    static constexpr int kCount = 64;
    mmsghdr msgs[kCount];
    iovec iov[kCount];
    sockaddr_in from[kCount];
    unsigned char data[kCount][sizeof(CSock::m_DGramBuffer)];
    int used = kCount; // headers a read filled in since they were set

    // Sets the headers the last read filled in (all of them the first time).
    void Reset() {
        for (int i = 0; i < used; ++i) {
            iov[i] = {data[i], sizeof data[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        used = 0;
    }
};

CSock::CSock() {
    InitializeCriticalSection(&m_Lock);
}

CSock::~CSock() {
    CSock::Destroy();
    {
        std::lock_guard lock(m_frameMu);
        m_dying.store(true, std::memory_order_release);
        AbandonThreadFrames();
    }
    // Callbacks of other threads finish first; they see m_dying and leave.
    for (;;) {
        {
            std::lock_guard lock(m_frameMu);
            if (!m_frames)
                break;
        }
        Sleep(1);
    }
    DeleteCriticalSection(&m_Lock);
    std::free(m_pReadBuffer);
    delete m_pBatch;
}

bool CSock::IsStream() const {
    return m_nProtocol == kTcp || m_nProtocol == NSPROTO_SPXII;
}

void CSock::StoreError() {
    m_dwLastError = static_cast<unsigned long>(WSAGetLastError());
}

bool CSock::MakeWindow() {
    char title[80];
    std::snprintf(title, sizeof title, "%s:%08x:%08x", kWindowName,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
                  static_cast<unsigned>(std::time(nullptr)));
    m_hWnd = CreateWindowEx(0, kClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, g_instance, nullptr);
    if (!m_hWnd) {
        m_dwLastError = WSAENOBUFS;
        return false;
    }
    SetWindowLongPtr(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return true;
}

// --- creation ---

bool CSock::Create(const char* protocol, const char* service) {
    Scope scope(this);
    if (!protocol)
        return false;
    int type, number;
    if (strcasecmp(protocol, "UDP") == 0) {
        type = SOCK_DGRAM;
        number = 0;
    } else if (strcasecmp(protocol, "TCP") == 0) {
        type = SOCK_STREAM;
        number = 0;
    } else if (strcasecmp(protocol, "IPX") == 0) {
        type = SOCK_DGRAM;
        number = NSPROTO_IPX;
    } else if (strcasecmp(protocol, "SPX") == 0) {
        type = SOCK_SEQPACKET;
        number = NSPROTO_SPXII;
    } else {
        return false;
    }
    int port = 0;
    if (service)
        GetPort(protocol, service, port);
    return Create(type, port, number);
}

bool CSock::Create(int type, int port, int protocol) {
    Scope scope(this);
    Destroy();
    m_dwLastError = 0;
    if (port < 0 || port > 0xFFFF) {
        m_dwLastError = WSAEINVAL;
        return false;
    }
    if (!MakeWindow())
        return false;
    int family;
    if (protocol == 0 && type == SOCK_STREAM) {
        protocol = kTcp;
        family = AF_INET;
    } else if (protocol == 0 && type == SOCK_DGRAM) {
        protocol = kUdp;
        family = AF_INET;
    } else if (protocol == NSPROTO_IPX || protocol == NSPROTO_SPXII) {
        family = WS_AF_IPX;
    } else {
        m_dwLastError = WSAEPROTONOSUPPORT;
        return false;
    }
    m_nProtocol = protocol;
    m_hSocket = plat::socket(family, type, family == AF_INET ? 0 : protocol);
    if (m_hSocket == INVALID_SOCKET) {
        StoreError();
        return false;
    }
    if (WSAAsyncSelect(m_hSocket, m_hWnd, WM_USER, kEventsData) != 0) {
        StoreError();
        return false;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (plat::bind(m_hSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        StoreError();
        return false;
    }
    return true;
}

bool CSock::Attach(SOCKET sock, int protocol, long events) {
    Scope scope(this);
    m_nProtocol = protocol;
    m_hSocket = sock; // from here on closed by Destroy, whatever fails next
    if (!MakeWindow())
        return false;
    if (WSAAsyncSelect(m_hSocket, m_hWnd, WM_USER, events) != 0) {
        StoreError();
        return false;
    }
    return true;
}

bool CSock::GetPort(const char* protocol, const char* service, int& port) {
    port = 0;
    if (!service)
        return true;
    char proto[8] = {};
    if (protocol) {
        for (size_t i = 0; protocol[i] && i + 1 < sizeof proto; ++i)
            proto[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(protocol[i])));
    }
    servent entry;
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(service, protocol ? proto : nullptr, &entry, buf, sizeof buf, &found) ==
            0 &&
        found) {
        port = ntohs(static_cast<uint16_t>(found->s_port));
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(service, &end, 10);
    if (end != service && *end == '\0' && errno == 0 && value <= 0xFFFF &&
        std::isdigit(static_cast<unsigned char>(service[0])))
        port = static_cast<int>(value);
    return true;
}

// --- connecting and listening ---

bool CSock::Connect(const char* address, int port) {
    Scope scope(this);
    in_addr a{};
    if (m_nProtocol != kTcp || !address || inet_pton(AF_INET, address, &a) != 1) {
        m_dwLastError = WSAEADDRNOTAVAIL;
        return false;
    }
    return Connect(reinterpret_cast<const unsigned char*>(&a), port);
}

bool CSock::Connect(const unsigned char* address, int port) {
    Scope scope(this);
    if (!address || port < 0 || port > 0xFFFF) {
        m_dwLastError = WSAEADDRNOTAVAIL;
        return false;
    }
    if (WSAAsyncSelect(m_hSocket, m_hWnd, WM_USER, kEventsConnect) != 0) {
        StoreError();
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&to.sin_addr, address, 4);
    if (plat::connect(m_hSocket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
        WSAGetLastError() != static_cast<int>(WSAEWOULDBLOCK)) {
        StoreError();
        return false;
    }
    return true;
}

bool CSock::Listen() {
    Scope scope(this);
    if (m_hSocket == INVALID_SOCKET) {
        m_dwLastError = WSAENOTSOCK;
        return false;
    }
    if (m_nProtocol != kTcp && m_nProtocol != NSPROTO_SPXII) {
        m_dwLastError = WSAEOPNOTSUPP;
        return false;
    }
    if (WSAAsyncSelect(m_hSocket, m_hWnd, WM_USER, FD_ACCEPT) != 0 ||
        plat::listen(m_hSocket, 10) != 0) {
        StoreError();
        return false;
    }
    return true;
}

// --- sending ---

namespace {

// One block: the record, then the bytes.
SSockData* MakeRecord(const void* data, unsigned long length, unsigned long userValue) {
    if (length > ULONG_MAX - sizeof(SSockData) || (!data && length > 0))
        return nullptr;
    void* block = std::malloc(sizeof(SSockData) + length);
    if (!block)
        return nullptr;
    auto* r = new (block) SSockData{};
    r->data = reinterpret_cast<unsigned char*>(r + 1);
    if (length)
        std::memcpy(r->data, data, length);
    r->length = length;
    r->userValue = userValue;
    return r;
}

void FreeRecord(SSockData* r) {
    std::free(r);
}

} // namespace

void CSock::Unlink(SSockData* record) {
    SSockData** p = &m_pSendHead;
    SSockData* prev = nullptr;
    while (*p && *p != record) {
        prev = *p;
        p = &(*p)->next;
    }
    if (!*p)
        return;
    *p = record->next;
    if (m_pSendTail == record)
        m_pSendTail = prev;
    record->next = nullptr;
}

// Stream bytes until they are all sent or the socket takes no more; data
// and length then tell what is left.
CSock::SendResult CSock::SendBytes(const unsigned char*& data, unsigned long& length) {
    while (length > 0) {
        const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        const int n = plat::send(m_hSocket, reinterpret_cast<const char*>(data), chunk, 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK))
                return SendResult::Blocked; // the rest goes at the next FD_WRITE
            StoreError();
            return SendResult::Failed;
        }
        data += n;
        length -= static_cast<unsigned long>(n);
    }
    return SendResult::Done;
}

CSock::SendResult CSock::SendHead(SSockData* r) {
    if (IsStream()) {
        const unsigned char* data = r->data;
        const SendResult result = SendBytes(data, r->length);
        r->data = const_cast<unsigned char*>(data);
        return result;
    }
    const int n = plat::sendto(m_hSocket, reinterpret_cast<const char*>(r->data),
                               r->length > INT_MAX ? INT_MAX : static_cast<int>(r->length), 0,
                               &r->target, sizeof(sockaddr_in));
    if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK))
            return SendResult::Blocked; // sent whole at the next FD_WRITE
        StoreError();
        return SendResult::Failed;
    }
    ++m_nDGramsSent;
    return SendResult::Done;
}

// Appends a record to the send queue (lock held).
void CSock::Append(SSockData* r) {
    r->next = nullptr;
    if (m_pSendTail)
        m_pSendTail->next = r;
    else
        m_pSendHead = r;
    m_pSendTail = r;
}

// Appends a record (lock held); sends it at once when the queue was empty
// and no completion runs.
bool CSock::Queue(SSockData* r) {
    const bool wasEmpty = m_pSendHead == nullptr && !m_bCompleting;
    Append(r);
    if (!wasEmpty)
        return true;
    switch (SendHead(r)) {
    case SendResult::Blocked:
        return true;
    case SendResult::Failed:
        if (!IsStream()) {
            Unlink(r);
            FreeRecord(r);
        }
        return false;
    case SendResult::Done:
        break;
    }
    Unlink(r);
    const unsigned long userValue = r->userValue;
    FreeRecord(r);
    if (Complete([&] { OnSendComplete(userValue); }) == Outcome::Alive)
        Drain(); // what was queued meanwhile
    return true;
}

// Whether a stream send may go (lock held); false with the error.
bool CSock::StreamSendable() {
    if (m_hSocket == INVALID_SOCKET) {
        m_dwLastError = WSAENOTSOCK;
        return false;
    }
    if (!IsStream()) {
        m_dwLastError = WSAEOPNOTSUPP;
        return false;
    }
    return true;
}

bool CSock::Send(const void* data, unsigned long length, unsigned long userValue) {
    Scope scope(this);
    if (!StreamSendable())
        return false;
    ++m_nStreamSends;
    if (!m_pSendHead && !m_bCompleting && (data || length == 0)) {
        // Nothing waits to be sent: the bytes go from the caller's buffer,
        // and only what the socket does not take at once is copied.
        const auto* rest = static_cast<const unsigned char*>(data);
        unsigned long left = length;
        const SendResult result = SendBytes(rest, left);
        if (result == SendResult::Done) {
            if (Complete([&] { OnSendComplete(userValue); }) == Outcome::Alive)
                Drain(); // what was queued meanwhile
            return true;
        }
        // What is left waits for FD_WRITE; after a failure it stays, as a
        // queued record does (the connection is broken).
        SSockData* r = RestRecord(rest, left, length, userValue);
        if (!r)
            return false;
        r->next = nullptr;
        m_pSendHead = m_pSendTail = r;
        return result == SendResult::Blocked;
    }
    SSockData* r = MakeRecord(data, length, userValue);
    if (!r) {
        m_dwLastError = WSAEACCES;
        return false;
    }
    return Queue(r);
}

bool CSock::SendDirect(const void* data, unsigned long length, unsigned long userValue) {
    CriticalSectionLock lock(&m_Lock);
    if (!StreamSendable())
        return false;
    if (!data && length > 0) {
        m_dwLastError = WSAEFAULT;
        return false;
    }
    ++m_nStreamSends;
    const auto* rest = static_cast<const unsigned char*>(data);
    unsigned long left = length;
    if (!m_pSendHead) {
        const SendResult result = SendBytes(rest, left);
        if (result == SendResult::Done)
            return true;
        if (result == SendResult::Failed)
            return false;
    }
    // Behind what waits: FD_WRITE, or the completion running now, sends it.
    SSockData* r = RestRecord(rest, left, length, userValue);
    if (!r)
        return false;
    Append(r);
    return true;
}

// A record of what a send from the caller's bytes left (lock held). Null
// with the error when memory is short; if part of the bytes went, the stream
// is then ended for sending rather than torn.
SSockData* CSock::RestRecord(const unsigned char* rest, unsigned long left, unsigned long length,
                             unsigned long userValue) {
    SSockData* r = MakeRecord(rest, left, userValue);
    if (!r) {
        if (left < length)
            plat::shutdown(m_hSocket, SD_SEND);
        m_dwLastError = WSAEACCES;
    }
    return r;
}

bool CSock::SendTo(SSockData* record) {
    Scope scope(this);
    if (!record)
        return false;
    if (m_hSocket == INVALID_SOCKET) {
        FreeRecord(record);
        m_dwLastError = WSAENOTSOCK;
        return false;
    }
    return Queue(record);
}

// The record of a datagram for a socket of the given protocol (lock held);
// NULL with the error set when the socket, the address or memory is wanting.
SSockData* CSock::MakeDGram(int protocol, bool addressed, int port, const void* data,
                            unsigned long length, unsigned long userValue) {
    if (m_hSocket == INVALID_SOCKET) {
        m_dwLastError = WSAENOTSOCK;
        return nullptr;
    }
    if (m_nProtocol != protocol) {
        m_dwLastError = WSAEOPNOTSUPP;
        return nullptr;
    }
    if (!addressed || port < 0 || port > 0xFFFF) {
        m_dwLastError = WSAEADDRNOTAVAIL;
        return nullptr;
    }
    SSockData* r = MakeRecord(data, length, userValue);
    if (!r)
        m_dwLastError = WSAEACCES;
    return r;
}

bool CSock::SendTo(const void* data, unsigned long length, const unsigned char* address, int port,
                   unsigned long userValue) {
    Scope scope(this);
    SSockData* r = MakeDGram(kUdp, address != nullptr, port, data, length, userValue);
    if (!r)
        return false;
    auto* to = reinterpret_cast<sockaddr_in*>(&r->target);
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&to->sin_addr, address, 4);
    return SendTo(r);
}

bool CSock::SendTo(const void* data, unsigned long length, const unsigned char* network,
                   const unsigned char* node, int port, unsigned long userValue) {
    Scope scope(this);
    SSockData* r = MakeDGram(NSPROTO_IPX, network && node, port, data, length, userValue);
    if (!r)
        return false;
    // sockaddr_ipx: family 6, network number, node number, socket number.
    auto* bytes = reinterpret_cast<unsigned char*>(&r->target);
    const uint16_t family = WS_AF_IPX;
    std::memcpy(bytes, &family, 2);
    std::memcpy(bytes + 2, network, 4);
    std::memcpy(bytes + 6, node, 6);
    bytes[12] = static_cast<unsigned char>(port >> 8);
    bytes[13] = static_cast<unsigned char>(port);
    return SendTo(r);
}

bool CSock::SendTo(const void* data, unsigned long length, const char* address, int port,
                   unsigned long userValue) {
    Scope scope(this);
    if (m_hSocket == INVALID_SOCKET) {
        m_dwLastError = WSAENOTSOCK;
        return false;
    }
    if (address && m_nProtocol == kUdp) {
        // inet_pton takes the limited broadcast address like any other.
        in_addr a{};
        if (inet_pton(AF_INET, address, &a) == 1)
            return SendTo(data, length, reinterpret_cast<const unsigned char*>(&a), port,
                          userValue);
    } else if (address && m_nProtocol == NSPROTO_IPX) {
        unsigned char network[4], node[6];
        if (ipx_addr(address, network, node))
            return SendTo(data, length, network, node, port, userValue);
    }
    m_dwLastError = WSAEADDRNOTAVAIL;
    return false;
}

bool CSock::SendToIPv4(const void* data, unsigned long length, uint32_t address, int port,
                       unsigned long userValue) {
    Scope scope(this);
    if (m_hSocket == INVALID_SOCKET) {
        m_dwLastError = WSAENOTSOCK;
        return false;
    }
    if (m_nProtocol != kUdp) {
        m_dwLastError = WSAEOPNOTSUPP;
        return false;
    }
    if (port < 0 || port > 0xFFFF) {
        m_dwLastError = WSAEADDRNOTAVAIL;
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    // Behind waiting records, or while a completion runs, it queues (call
    // order); so does a send that would block.
    if (!m_pSendHead && !m_bCompleting && (data || length == 0) && length <= INT_MAX) {
        const int n =
            plat::sendto(m_hSocket, static_cast<const char*>(data), static_cast<int>(length), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n != SOCKET_ERROR) {
            ++m_nDGramsSent;
            if (!m_bQuietSends && Complete([&] { OnSendComplete(userValue); }) == Outcome::Alive)
                Drain(); // what was queued meanwhile
            return true;
        }
        if (WSAGetLastError() != static_cast<int>(WSAEWOULDBLOCK)) {
            StoreError();
            return false;
        }
    }
    SSockData* r = MakeDGram(kUdp, true, port, data, length, userValue);
    if (!r)
        return false;
    std::memcpy(&r->target, &to, sizeof to);
    return SendTo(r);
}

// The FD_WRITE drain: every queued record, oldest first, while they leave
// whole. While a completion runs, the code that runs it drains after it.
bool CSock::Drain() {
    if (m_bCompleting)
        return true;
    while (SSockData* r = m_pSendHead) {
        const SendResult result = SendHead(r);
        if (result == SendResult::Blocked)
            return true;
        if (result == SendResult::Failed) {
            if (IsStream()) { // the record stays; the connection is broken
                Complete([&] { OnErrorComplete(); });
                return false;
            }
            Unlink(r);
            FreeRecord(r);
            if (Complete([&] { OnErrorComplete(); }) != Outcome::Alive)
                return false;
            continue;
        }
        Unlink(r);
        const unsigned long userValue = r->userValue;
        FreeRecord(r);
        if (Complete([&] { OnSendComplete(userValue); }) != Outcome::Alive)
            return false;
    }
    return true;
}

bool CSock::OnWrite() {
    return IsStream() ? OnWriteStream() : OnWriteDGram();
}

bool CSock::OnWriteStream() {
    Scope scope(this);
    return Drain();
}

bool CSock::OnWriteDGram() {
    Scope scope(this);
    return Drain();
}

// --- receiving ---

bool CSock::OnRead() {
    return IsStream() ? OnReadStream() : OnReadDGram();
}

bool CSock::InBatch(const void* data) const {
    const auto* p = static_cast<const unsigned char*>(data);
    if (!m_pBatch)
        return false;
    const auto* first = &m_pBatch->data[0][0];
    return p >= first && p < first + sizeof m_pBatch->data;
}

bool CSock::OnReadDGram() {
    Scope scope(this);
    // A callback that pumps messages may read again meanwhile: it takes one
    // datagram, the batch being in use.
    if (m_bBatching)
        return ReadOneDGram();
    if (!m_pBatch) {
        m_pBatch = new (std::nothrow) SDGramBatch;
        if (!m_pBatch)
            return ReadOneDGram();
    }
    SDGramBatch& b = *m_pBatch;
    m_bBatching = true;
    const unsigned sentBefore = m_nDGramsSent;
    // The second look pays when several requests are in flight (the first
    // read found more than one answer); with one at a time its answer is
    // never there yet.
    int first = 0;
    for (int round = 0;
         round == 0 || (round == 1 && m_bReadAgain && first > 1 && m_nDGramsSent != sentBefore);
         ++round) {
        b.Reset();
        const int n = plat::RecvFromBatch(m_hSocket, b.msgs, SDGramBatch::kCount, 0);
        b.used = n > 0 ? n : SDGramBatch::kCount;
        if (round == 0)
            first = n;
        if (n == SOCKET_ERROR) {
            m_bBatching = false;
            if (WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK))
                return round > 0;
            StoreError();
            Invoke([&] { OnErrorComplete(); });
            return false;
        }
        // In order, each as a read of its own; a datagram too long for the
        // buffer is an error, as one recvfrom would make it. Delivery stops
        // when a callback deletes or destroys the socket.
        for (int i = 0; i < n; ++i) {
            Outcome outcome;
            if (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                m_dwLastError = WSAEMSGSIZE;
                outcome = Invoke([&] { OnErrorComplete(); });
            } else {
                outcome = Invoke([&] {
                    OnReadComplete(b.data[i], b.msgs[i].msg_len,
                                   reinterpret_cast<sockaddr*>(&b.from[i]));
                });
            }
            if (outcome == Outcome::Gone)
                return true;
            if (outcome == Outcome::Reset) {
                m_bBatching = false;
                return true;
            }
        }
    }
    m_bBatching = false;
    return true;
}

bool CSock::ReadOneDGram() {
    // An empty datagram shows no waiting bytes, and must be taken all the
    // same: no question first.
    sockaddr_in from{};
    int fromlen = sizeof from;
    const int n =
        plat::recvfrom(m_hSocket, reinterpret_cast<char*>(m_DGramBuffer), sizeof m_DGramBuffer, 0,
                       reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK))
            return false;
        StoreError(); // WSAEMSGSIZE for a datagram longer than the buffer
        Invoke([&] { OnErrorComplete(); });
        return false;
    }
    Invoke([&] {
        OnReadComplete(m_DGramBuffer, static_cast<unsigned long>(n),
                       reinterpret_cast<sockaddr*>(&from));
    });
    return true;
}

bool CSock::OnReadStream() {
    Scope scope(this);
    if (!m_pReadBuffer) {
        m_pReadBuffer = static_cast<unsigned char*>(std::malloc(kReadChunk));
        if (!m_pReadBuffer) {
            // No memory now: a peek re-enables FD_READ, so that the socket
            // tries again rather than going deaf.
            char c;
            plat::recv(m_hSocket, &c, 1, MSG_PEEK);
            return false;
        }
    }
    const unsigned sends = m_nStreamSends;
    ReadResult result = ReadStreamOnce();
    if (result != ReadResult::Delivered)
        return result == ReadResult::Finished;
    // The callback sent a request: its answer may be here already, which a
    // read now takes without a wait, a message and a dispatch. A few rounds
    // at most, so that the thread's other work is not held up; a socket that
    // waits for its answers goes on while the rounds took less than one such
    // wait, which its thread's other work already allows for.
    const auto start = std::chrono::steady_clock::now();
    const auto roundDue = [&](int round) {
        return round < kReadAgainRounds ||
               (m_dwReplyWait && std::chrono::steady_clock::now() - start <
                                     std::chrono::milliseconds(m_dwReplyWait));
    };
    for (int round = 0; roundDue(round) && ReadAgainDue(sends); ++round) {
        const unsigned before = m_nStreamSends;
        result = ReadStreamOnce(ReplyWaitDue());
        if (result == ReadResult::Stopped || result == ReadResult::Finished)
            break;
        NoteReadAgain(result == ReadResult::Delivered);
        if (result == ReadResult::Empty)
            break;
        if (m_nStreamSends == before)
            break;
    }
    return true;
}

// Whether to read again after a callback (lock held): only when it sent
// something, and not while read-agains keep finding nothing.
bool CSock::ReadAgainDue(unsigned sendsBefore) {
    if (!m_bReadAgain || m_nStreamSends == sendsBefore || m_hSocket == INVALID_SOCKET)
        return false;
    return !SkipReadAgain();
}

bool CSock::SkipReadAgain() {
    if (m_nReadAgainSkip == 0)
        return false;
    --m_nReadAgainSkip;
    return true;
}

// Whether the read-again waits for the answer in the read (lock held): not
// while bytes wait to be sent, which the peer may need before it answers.
bool CSock::ReplyWaitDue() {
    if (m_dwReplyWait == 0 || m_pSendHead)
        return false;
    if (!m_bReplyWaitSet)
        m_bReplyWaitSet = plat::EnableRecvWait(m_hSocket, m_dwReplyWait) == 0;
    return m_bReplyWaitSet;
}

// A read-again that found data keeps them coming. One that found nothing
// costs a call; only a run of them (three in a row: the peer answers from
// another processor) lets chances pass, twice as many for each further one,
// up to 64, so that such a peer costs a call now and then at most.
void CSock::NoteReadAgain(bool found) {
    if (found) {
        m_nReadAgainMisses = 0;
        return;
    }
    if (m_nReadAgainMisses < 8)
        ++m_nReadAgainMisses;
    if (m_nReadAgainMisses >= 3)
        m_nReadAgainSkip = 1u << (m_nReadAgainMisses - 2);
}

// One read of what waits and its delivery (lock held). Empty: nothing was
// there (or the connection ended: its FD_CLOSE follows). Stopped: an error
// was reported. Finished: delivered, but the callback destroyed or deleted
// the socket.
CSock::ReadResult CSock::ReadStreamOnce(bool wait) {
    // A callback that pumps messages may read again while the kept buffer is
    // out to it: that read gets a buffer of its own.
    unsigned char* into = m_pReadBuffer;
    if (m_bLending) {
        into = static_cast<unsigned char*>(std::malloc(kReadChunk));
        if (!into) {
            char c;
            plat::recv(m_hSocket, &c, 1, MSG_PEEK);
            return ReadResult::Empty;
        }
    }
    const bool kept = into == m_pReadBuffer;
    // One recv takes what waits; only a full buffer asks how much more there
    // is, so that one event still hands over everything that waited.
    int n = wait ? plat::RecvWait(m_hSocket, reinterpret_cast<char*>(into), kReadChunk, 0)
                 : plat::recv(m_hSocket, reinterpret_cast<char*>(into), kReadChunk, 0);
    if (n == SOCKET_ERROR || n == 0) {
        if (!kept)
            std::free(into);
        if (n == 0)
            return ReadResult::Empty;
        // Nothing waited (a broken connection shows no waiting bytes either:
        // its FD_CLOSE carries the error).
        const int err = WSAGetLastError();
        if (err == static_cast<int>(WSAEWOULDBLOCK) || err == static_cast<int>(WSAECONNRESET) ||
            err == static_cast<int>(WSAECONNABORTED) || err == static_cast<int>(WSAETIMEDOUT) ||
            err == static_cast<int>(WSAESHUTDOWN))
            return ReadResult::Empty;
        StoreError();
        Invoke([&] { OnErrorComplete(); });
        return ReadResult::Stopped;
    }
    unsigned long got = static_cast<unsigned long>(n);
    if (kept && m_bLendReads && got < static_cast<unsigned long>(kReadChunk)) {
        // Everything that waited is in the kept buffer: lent, not copied.
        m_bLending = true;
        const Outcome outcome = Invoke([&] { OnReadComplete(into, got, nullptr); });
        if (outcome == Outcome::Gone)
            return ReadResult::Finished;
        m_bLending = false;
        return outcome == Outcome::Alive ? ReadResult::Delivered : ReadResult::Finished;
    }
    plat::u_long more = 0;
    if (got == static_cast<unsigned long>(kReadChunk) &&
        ioctlsocket(m_hSocket, static_cast<long>(FIONREAD), &more) != 0)
        more = 0;
    // The callback owns a buffer from malloc. Without memory for a copy the
    // read buffer itself goes (a new one is made at the next read), so that
    // nothing already read is lost.
    unsigned char* buffer = into;
    if (kept || more > 0) {
        buffer = static_cast<unsigned char*>(std::malloc(got + more));
        if (!buffer) {
            buffer = into;
            if (kept)
                m_pReadBuffer = nullptr;
            more = 0;
        } else {
            std::memcpy(buffer, into, got);
            if (!kept)
                std::free(into);
        }
    }
    const unsigned long want = got + more;
    while (got < want) {
        n = plat::recv(m_hSocket, reinterpret_cast<char*>(buffer + got),
                       static_cast<int>(want - got), 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == static_cast<int>(WSAEWOULDBLOCK))
                break;
            StoreError();
            std::free(buffer);
            Invoke([&] { OnErrorComplete(); });
            return ReadResult::Stopped;
        }
        if (n == 0)
            break;
        got += static_cast<unsigned long>(n);
    }
    const Outcome outcome = Invoke([&] { OnReadComplete(buffer, got, nullptr); });
    return outcome == Outcome::Alive ? ReadResult::Delivered : ReadResult::Finished;
}

// --- accepting, connecting, closing ---

bool CSock::OnAccept() {
    Scope scope(this);
    sockaddr_in from{};
    int fromlen = sizeof from;
    const SOCKET accepted = plat::accept(m_hSocket, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (accepted == INVALID_SOCKET) {
        StoreError();
        return false;
    }
    CSock* sock = nullptr;
    if (Invoke([&] { OnAcceptNewSock(sock); }) == Outcome::Gone) {
        plat::closesocket(accepted);
        delete sock;
        return false;
    }
    if (sock) {
        if (!sock->Attach(accepted, m_nProtocol, kEventsData)) {
            m_dwLastError = sock->GetLastError();
            delete sock;
            return false;
        }
    } else {
        plat::closesocket(accepted);
    }
    Invoke([&] { OnAcceptComplete(sock); });
    return true;
}

bool CSock::OnConnect() {
    Scope scope(this);
    if (WSAAsyncSelect(m_hSocket, m_hWnd, WM_USER, kEventsData) != 0) {
        StoreError();
        Invoke([&] { OnErrorComplete(); });
        return false;
    }
    Invoke([&] { OnConnectComplete(); });
    return true;
}

bool CSock::OnClose() {
    Scope scope(this);
    Invoke([&] { OnCloseComplete(); });
    return true;
}

bool CSock::OnMsg(WPARAM wParam, LPARAM lParam) {
    Scope scope(this);
    // A message of a socket this object no longer has.
    if (m_hSocket == INVALID_SOCKET || wParam != m_hSocket)
        return false;
    if (const WORD error = WSAGETSELECTERROR(lParam)) {
        m_dwLastError = error;
        Invoke([&] { OnErrorComplete(); });
        return true;
    }
    switch (WSAGETSELECTEVENT(lParam)) {
    case FD_READ:
        return OnRead();
    case FD_WRITE:
        return OnWrite();
    case FD_ACCEPT:
        return OnAccept();
    case FD_CONNECT:
        return OnConnect();
    case FD_CLOSE:
        return OnClose();
    default:
        return false;
    }
}

// --- host look-ups ---

bool CSock::GetHost(const char* host, unsigned long& key) {
    Scope scope(this);
    if (!host) {
        m_dwLastError = WSAEFAULT;
        return false;
    }
    auto* entry = new (std::nothrow) SHostEntry{};
    char* buffer = new (std::nothrow) char[MAXGETHOSTSTRUCT]();
    if (!entry || !buffer) {
        delete entry;
        delete[] buffer;
        m_dwLastError = WSAENOBUFS;
        return false;
    }
    entry->kind = 1;
    entry->buffer = buffer;
    in_addr a{};
    HANDLE task;
    if (inet_pton(AF_INET, host, &a) == 1)
        task = WSAAsyncGetHostByAddr(m_hWnd, WM_USER + 1, reinterpret_cast<const char*>(&a),
                                     sizeof a, AF_INET, buffer, MAXGETHOSTSTRUCT);
    else
        task = WSAAsyncGetHostByName(m_hWnd, WM_USER + 1, host, buffer, MAXGETHOSTSTRUCT);
    if (!task) {
        StoreError();
        FreeHostEntry(entry);
        return false;
    }
    entry->task = reinterpret_cast<uintptr_t>(task);
    entry->next = m_pHostList;
    m_pHostList = entry;
    key = entry->task;
    return true;
}

// Takes the look-up of the task out of the list (lock held); NULL when none.
CSock::SHostEntry* CSock::TakeHostEntry(unsigned long task) {
    SHostEntry** p = &m_pHostList;
    while (*p && (*p)->task != task)
        p = &(*p)->next;
    SHostEntry* entry = *p;
    if (entry)
        *p = entry->next;
    return entry;
}

void CSock::FreeHostEntry(SHostEntry* entry) {
    delete[] entry->buffer;
    delete entry;
}

bool CSock::OnAsyncReq(WPARAM wParam, LPARAM lParam) {
    Scope scope(this);
    // Out of the list before the callback: a Destroy meanwhile cannot free it.
    SHostEntry* entry = TakeHostEntry(wParam);
    if (!entry)
        return false;
    Invoke([&] {
        OnGetHostComplete(reinterpret_cast<hostent*>(entry->buffer), WSAGETASYNCBUFLEN(lParam),
                          entry->task, WSAGETASYNCERROR(lParam));
    });
    FreeHostEntry(entry);
    return true;
}

bool CSock::CancelAsyncRequest(unsigned long key) {
    Scope scope(this);
    SHostEntry* entry = TakeHostEntry(key);
    if (!entry)
        return false;
    WSACancelAsyncRequest(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entry->task)));
    FreeHostEntry(entry);
    return true;
}

bool CSock::CancelAllAsyncRequests() {
    Scope scope(this);
    while (SHostEntry* entry = m_pHostList) {
        WSACancelAsyncRequest(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entry->task)));
        m_pHostList = entry->next;
        FreeHostEntry(entry);
    }
    return true;
}

// --- information ---

unsigned long CSock::GetLastError() {
    CriticalSectionLock lock(&m_Lock);
    return m_dwLastError;
}

// The socket's own address or its peer's (lock held); TCP and UDP only.
bool CSock::GetAddress(bool peer, sockaddr_in& address) {
    if (m_hSocket == INVALID_SOCKET) {
        m_dwLastError = WSAENOTSOCK;
        return false;
    }
    if (m_nProtocol != kTcp && m_nProtocol != kUdp)
        return false;
    address = {};
    int len = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? plat::getpeername(m_hSocket, a, &len) : plat::getsockname(m_hSocket, a, &len)) !=
        0) {
        StoreError();
        return false;
    }
    return true;
}

bool CSock::GetLocalPort(int& port) {
    Scope scope(this);
    sockaddr_in local;
    if (!GetAddress(false, local))
        return false;
    port = ntohs(local.sin_port);
    return true;
}

namespace {

// Cut to size - 1 characters and terminated (the buffer is already cleared).
void CopyCut(char* buffer, int size, const char* text) {
    std::strncpy(buffer, text, static_cast<size_t>(size - 1));
    buffer[size - 1] = '\0';
}

} // namespace

// Clears the caller's text buffer, or refuses one that is missing or empty.
bool CSock::ClearBuffer(char* buffer, int size) {
    if (!buffer || size <= 0) {
        m_dwLastError = WSAEFAULT;
        return false;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    return true;
}

bool CSock::GetLocalHostInfo(char* buffer, int size, int& port) {
    Scope scope(this);
    sockaddr_in local;
    if (!ClearBuffer(buffer, size) || !GetAddress(false, local))
        return false;
    port = ntohs(local.sin_port);
    char name[256];
    if (plat::gethostname(name, sizeof name) != 0) {
        StoreError();
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(name, nullptr, &hints, &found);
    if (r != 0 || !found) {
        m_dwLastError = WsaErrorFromEai(r, errno);
        return false;
    }
    char text[INET_ADDRSTRLEN];
    const bool ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr,
                              text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!ok) {
        m_dwLastError = WSAEAFNOSUPPORT;
        return false;
    }
    CopyCut(buffer, size, text);
    return true;
}

bool CSock::GetPeerHostInfo(char* buffer, int size, int& port) {
    Scope scope(this);
    sockaddr_in peer;
    if (!ClearBuffer(buffer, size) || !GetAddress(true, peer))
        return false;
    port = ntohs(peer.sin_port);
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) {
        m_dwLastError = WSAEAFNOSUPPORT;
        return false;
    }
    CopyCut(buffer, size, text);
    return true;
}

// --- closing ---

void CSock::Destroy() {
    CriticalSectionLock lock(&m_Lock);
    ++m_generation;
    if (m_hSocket != INVALID_SOCKET) {
        const auto check = [this](int result) {
            if (result != 0) {
                StoreError();
                if (m_dwLastError == WSAEINPROGRESS)
                    WSACancelBlockingCall();
            }
        };
        check(plat::shutdown(m_hSocket, SD_BOTH));
        check(plat::closesocket(m_hSocket));
        m_hSocket = INVALID_SOCKET;
        m_bReplyWaitSet = false;
    }
    while (SSockData* r = m_pSendHead) { // dropped without OnSendComplete
        m_pSendHead = r->next;
        FreeRecord(r);
    }
    m_pSendTail = nullptr;
    CancelAllAsyncRequests();
    if (m_hWnd) {
        {
            std::unique_lock windows(g_windowsMu);
            SetWindowLongPtr(m_hWnd, GWLP_USERDATA, 0);
        }
        // Only the owner thread destroys a window; another thread has it
        // closed there (its procedure gives WM_CLOSE to DefWindowProc).
        if (GetWindowThreadProcessId(m_hWnd, nullptr) == GetCurrentThreadId())
            DestroyWindow(m_hWnd);
        else
            PostMessage(m_hWnd, WM_CLOSE, 0, 0);
        m_hWnd = nullptr;
    }
}

// --- base callbacks ---

bool CSock::OnAcceptNewSock(CSock*& sock) {
    sock = new (std::nothrow) CSock;
    return true;
}

bool CSock::OnAcceptComplete(CSock* sock) {
    delete sock;
    return true;
}

bool CSock::OnCloseComplete() {
    return true;
}
bool CSock::OnConnectComplete() {
    return true;
}
bool CSock::OnErrorComplete() {
    return true;
}
bool CSock::OnSendComplete(unsigned long) {
    return true;
}

bool CSock::OnReadComplete(void* data, unsigned long, sockaddr*) {
    if (data != m_DGramBuffer && !InBatch(data) && !(m_bLending && data == m_pReadBuffer))
        std::free(data);
    return true;
}

bool CSock::OnGetHostComplete(hostent*, int, unsigned long&, unsigned long) {
    return true;
}

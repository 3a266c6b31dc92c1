// Windows Sockets calls on Linux sockets, and WSAAsyncSelect: each socket's
// network events become messages posted to a window, heard through the epoll
// set of the window's thread, with Windows' re-enabling rules.
//
// Every socket made here has a slot (indexed by its descriptor) holding its
// selection and the state of each event. The epoll registration is
// level-triggered and lags behind on purpose: after FD_READ is posted the
// socket stays registered for input until the poll handler has seen it ready
// twice without the read that re-enables it (a thread that waits for other
// things than its queue); only then is the input dropped from the set. The
// common path (FD_READ posted, the thread's wait looks at its sockets once
// more before it returns, then the recv) so costs no epoll_ctl at all.
#include "platform/winsock.h"
#include "platform/winsock_batch.h"
#include "platform/winsock_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base.h"
#include "thread_state.h"

namespace plat {

// --- the error table ---

DWORD WsaErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
    case ENODEV:
    case EIO:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
    case EPIPE:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        return WSAEINVAL;
    }
}

DWORD WsaErrorFromHostErrno(int herr) {
    switch (herr) {
    case 0:
        return 0;
    case HOST_NOT_FOUND:
        return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
        return WSATRY_AGAIN;
    case NO_RECOVERY:
        return WSANO_RECOVERY;
    case NO_DATA:
        return WSANO_DATA;
    default:
        return WSANO_RECOVERY;
    }
}

DWORD WsaErrorFromEai(int eai, int err) {
    switch (eai) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM:
        return WsaErrorFromErrno(err);
    default:
        return WSAEINVAL;
    }
}

int WSAGetLastError() {
    return static_cast<int>(GetLastError());
}
void WSASetLastError(int err) {
    SetLastError(static_cast<DWORD>(err));
}

namespace {
std::atomic<int> g_startups{0};
} // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    const int major = versionRequested & 0xFF, minor = versionRequested >> 8;
    if (!data)
        return static_cast<int>(WSAEFAULT);
    if (major < 1 || (major == 1 && minor < 1))
        return static_cast<int>(WSAVERNOTSUPPORTED);
    std::memset(data, 0, sizeof *data);
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? 0x0202 : versionRequested;
    data->wHighVersion = 0x0202;
    std::strcpy(data->szDescription, "Linux sockets");
    std::strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 0xFFFF;
    data->iMaxUdpDg = 0xFFFF;
    g_startups.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int WSACleanup() {
    int n = g_startups.load(std::memory_order_relaxed);
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    if (n <= 0) {
        WSASetLastError(static_cast<int>(WSANOTINITIALISED));
        return SOCKET_ERROR;
    }
    return 0;
}

int WSACancelBlockingCall() {
    return 0;
}

} // namespace plat

namespace plat::detail {
namespace {

enum class Phase : uint8_t {
    Fresh,      // a stream socket neither connecting, connected nor listening
    Connecting, // a non-blocking connect is under way
    Connected,
    Listening,
    Datagram,
};

struct SockSlot {
    std::mutex mu;
    uint32_t gen = 0;
    // Written under mu; read without it by the calls that only need to know
    // that the descriptor is still this socket's (set last when a slot is
    // taken, so that its fields are seen with it).
    std::atomic<bool> used{false};
    bool datagram = false;
    bool nonblocking = false;
    // RecvWait is on: the descriptor itself is blocking (with a receive
    // time-out), and every other call asks for MSG_DONTWAIT.
    std::atomic<bool> fdBlocking{false};
    // RecvWait's spin (EnableRecvSpin): its length, and how many waits skip
    // it after spins that found nothing. Only the waiting thread uses them.
    std::atomic<uint32_t> spinUs{0};
    std::atomic<uint32_t> spinMisses{0};
    std::atomic<uint32_t> spinSkip{0};
    Phase phase = Phase::Fresh;
    // The selection.
    HWND hwnd = nullptr;
    UINT msg = 0;
    long mask = 0;
    std::shared_ptr<ThreadState> owner; // keeps the epoll set open
    int ep = -1;
    uint32_t registered = 0; // events in the epoll set
    bool inEpoll = false;
    // Windows' per-event state.
    bool readEnabled = true; // FD_READ may be posted
    // !readEnabled, readable without mu: a read that finds FD_READ enabled
    // (the common case) needs no lock. Whenever it is false an FD_READ is
    // out, and the read that follows it re-enables.
    std::atomic<bool> readOut{false};
    bool keepIn = false;       // FD_READ is out, the input still registered
    bool inSeen = false;       // ... and the handler has seen it ready once
    bool acceptEnabled = true; // FD_ACCEPT may be posted
    bool writeWanted = false;  // FD_WRITE is due when the socket turns writable
    bool closePosted = false;  // FD_CLOSE has been posted (or the end was local)
    // Events that happen once and could not be posted (the queue was full):
    // posted again, before anything else, on the socket's next poll.
    bool connectDue = false;
    bool closeDue = false;
    DWORD connectDueErr = 0;
    DWORD closeDueErr = 0;
    bool ended = false; // the connection is over in both directions
    int closeErr = 0;   // errno of a broken connection seen by a read
};

constexpr int kChunkBits = 8;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunks = 1 << 14; // descriptors below 4 M
std::atomic<SockSlot*> g_chunks[kChunks];

SockSlot* SlotOf(int fd, bool make) {
    if (fd < 0 || (fd >> kChunkBits) >= kChunks)
        return nullptr;
    std::atomic<SockSlot*>& c = g_chunks[fd >> kChunkBits];
    SockSlot* chunk = c.load(std::memory_order_acquire);
    if (!chunk) {
        if (!make)
            return nullptr;
        auto* made = new SockSlot[kChunkSize]; // kept for the life of the process
        if (c.compare_exchange_strong(chunk, made, std::memory_order_acq_rel))
            chunk = made;
        else
            delete[] made;
    }
    return &chunk[fd & (kChunkSize - 1)];
}

int FdOf(SOCKET s) {
    return s <= static_cast<SOCKET>(INT_MAX) ? static_cast<int>(s) : -1;
}

// The slot of a socket made here, or null with WSAENOTSOCK. The caller locks
// it; a slot found in use may be closed meanwhile (check used under the lock).
SockSlot* Lookup(SOCKET s) {
    SockSlot* slot = SlotOf(FdOf(s), false);
    if (!slot) {
        WSASetLastError(static_cast<int>(WSAENOTSOCK));
        return nullptr;
    }
    return slot;
}

int Fail(DWORD wsaError) {
    WSASetLastError(static_cast<int>(wsaError));
    return SOCKET_ERROR;
}

int FailErrno(int err) {
    return Fail(WsaErrorFromErrno(err));
}

// Descriptor of a socket in use, or -1 with WSAENOTSOCK.
int UsedFd(SOCKET s, SockSlot** out = nullptr) {
    SockSlot* slot = Lookup(s);
    if (!slot)
        return -1;
    if (!slot->used.load(std::memory_order_acquire)) {
        WSASetLastError(static_cast<int>(WSAENOTSOCK));
        return -1;
    }
    if (out)
        *out = slot;
    return FdOf(s);
}

uint64_t Key(const SockSlot& s, int fd) {
    return (static_cast<uint64_t>(s.gen) << 32) | static_cast<uint32_t>(fd);
}

// The events the slot waits for now.
uint32_t Wanted(const SockSlot& s) {
    if (!s.hwnd || !s.mask || s.ep < 0)
        return 0;
    // A due event waits for room in the queue: the socket is polled again
    // (a connect that ended is writable or hung up, so this comes at once).
    if (s.connectDue || s.closeDue)
        return EPOLLOUT;
    constexpr uint32_t kIn = EPOLLIN, kOut = EPOLLOUT, kRdHup = EPOLLRDHUP;
    const bool read = (s.mask & FD_READ) && (s.readEnabled || s.keepIn);
    const uint32_t write = (s.mask & FD_WRITE) && s.writeWanted ? kOut : 0u;
    switch (s.phase) {
    case Phase::Datagram:
        return (read ? kIn : 0u) | write;
    case Phase::Listening:
        return (s.mask & FD_ACCEPT) && s.acceptEnabled ? kIn : 0u;
    case Phase::Connecting:
        return kOut;
    case Phase::Connected: {
        if (s.ended)
            return 0;
        if (s.closePosted)
            return write;
        uint32_t e = write;
        if (read)
            e |= kIn | kRdHup;
        // With FD_READ outstanding the end waits until the data is read.
        if ((s.mask & FD_CLOSE) && (s.readEnabled || !(s.mask & FD_READ)))
            e |= kRdHup;
        return e;
    }
    case Phase::Fresh:
        return 0;
    }
    return 0;
}

// Brings the epoll registration in line with what the slot wants.
void Apply(SockSlot& s, int fd, uint32_t want) {
    if (want == 0) {
        if (s.inEpoll) {
            ::epoll_ctl(s.ep, EPOLL_CTL_DEL, fd, nullptr);
            s.inEpoll = false;
        }
        s.registered = 0;
        return;
    }
    if (s.inEpoll && s.registered == want)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = Key(s, fd);
    if (::epoll_ctl(s.ep, s.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
        s.inEpoll = true;
        s.registered = want;
    }
}

void Update(SockSlot& s, int fd) {
    Apply(s, fd, Wanted(s));
}

// Ends the selection (the window is gone, or the caller asked).
void Deselect(SockSlot& s, int fd) {
    Apply(s, fd, 0);
    s.hwnd = nullptr;
    s.msg = 0;
    s.mask = 0;
    s.owner.reset();
    s.ep = -1;
    s.connectDue = s.closeDue = false;
}

// Posts one network event; false when it could not be posted now (the
// event stays due). A window that is gone ends the selection.
bool Post(SockSlot& s, int fd, long event, DWORD error) {
    if (PostMessage(s.hwnd, s.msg, static_cast<WPARAM>(fd),
                    WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error))))
        return true;
    if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE)
        Deselect(s, fd);
    return false;
}

bool Writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

int SocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

int Waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// FD_CONNECT, or, when the queue is full, kept due with its error.
void PostConnect(SockSlot& s, int fd, DWORD error) {
    s.connectDue = !Post(s, fd, FD_CONNECT, error) && s.hwnd;
    s.connectDueErr = error;
}

// FD_CLOSE carrying the error of a broken connection, or kept due.
void PostBrokenClose(SockSlot& s, int fd, DWORD error) {
    s.closeDue = !Post(s, fd, FD_CLOSE, error) && s.hwnd;
    s.closeDueErr = error;
}

// A connection came up: FD_CONNECT and, the socket being writable, FD_WRITE.
void Connected(SockSlot& s, int fd) {
    s.phase = Phase::Connected;
    s.writeWanted = false;
    if (!s.hwnd)
        return;
    if (s.mask & FD_CONNECT)
        PostConnect(s, fd, 0);
    // FD_WRITE never comes before a due FD_CONNECT.
    if (s.hwnd && (s.mask & FD_WRITE) && (s.connectDue || !Post(s, fd, FD_WRITE, 0)))
        s.writeWanted = true;
}

void ReadPosted(SockSlot& s) {
    s.readEnabled = false;
    s.readOut.store(true, std::memory_order_relaxed);
    s.keepIn = true;
    s.inSeen = false;
}

// Input reported while FD_READ is out: the wait that posted it looks once
// more before it returns; a second time means the thread is not reading its
// queue now, and the input leaves the set until the read.
void SeenWhileOut(SockSlot& s) {
    if (!s.keepIn)
        return;
    if (s.inSeen)
        s.keepIn = false;
    else
        s.inSeen = true;
}

void OnEvents(SockSlot& s, int fd, uint32_t ev) {
    if (s.connectDue) {
        PostConnect(s, fd, s.connectDueErr);
        if (s.connectDue || !s.hwnd)
            return;
    }
    if (s.closeDue) {
        PostBrokenClose(s, fd, s.closeDueErr);
        return;
    }
    switch (s.phase) {
    case Phase::Datagram:
        if ((ev & (EPOLLIN | EPOLLERR)) && (s.mask & FD_READ) && s.readEnabled) {
            if (Post(s, fd, FD_READ, 0))
                ReadPosted(s);
        } else if ((ev & EPOLLIN) && !s.readEnabled) {
            SeenWhileOut(s);
        } else if ((ev & EPOLLERR) && !(s.mask & FD_READ)) {
            SocketError(fd); // an error nobody will read: take it, or it is reported forever
        }
        if (s.hwnd && (ev & EPOLLOUT) && (s.mask & FD_WRITE) && s.writeWanted) {
            if (Post(s, fd, FD_WRITE, 0))
                s.writeWanted = false;
        }
        break;
    case Phase::Listening:
        if ((ev & EPOLLIN) && (s.mask & FD_ACCEPT) && s.acceptEnabled) {
            if (Post(s, fd, FD_ACCEPT, 0))
                s.acceptEnabled = false;
        }
        break;
    case Phase::Connecting: {
        if (!(ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            break;
        int err = SocketError(fd);
        if (err == 0) {
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
                err = ECONNREFUSED;
        }
        if (err == 0) {
            Connected(s, fd);
        } else {
            s.phase = Phase::Fresh;
            if (s.mask & FD_CONNECT)
                PostConnect(s, fd, WsaErrorFromErrno(err));
        }
        break;
    }
    case Phase::Connected: {
        if (s.ended)
            break;
        if (ev & (EPOLLERR | EPOLLHUP))
            s.ended = true;
        if (s.closePosted) {
            if ((ev & EPOLLOUT) && (s.mask & FD_WRITE) && s.writeWanted && !s.ended &&
                Post(s, fd, FD_WRITE, 0))
                s.writeWanted = false;
            break;
        }
        int err = (ev & EPOLLERR) ? SocketError(fd) : 0;
        if (err == 0 && (ev & (EPOLLHUP | EPOLLRDHUP)))
            err = s.closeErr;
        if (err != 0) { // the connection broke: no more data, no more writes
            s.ended = true;
            s.closePosted = true;
            if (s.mask & FD_CLOSE)
                PostBrokenClose(s, fd, WsaErrorFromErrno(err));
            break;
        }
        const bool end = (ev & (EPOLLRDHUP | EPOLLHUP)) != 0;
        bool readPosted = false;
        if ((ev & EPOLLIN) && (s.mask & FD_READ) && s.readEnabled && (!end || Waiting(fd) > 0)) {
            if (Post(s, fd, FD_READ, 0)) {
                ReadPosted(s);
                readPosted = true;
            }
        } else if ((ev & (EPOLLIN | EPOLLRDHUP)) && !s.readEnabled) {
            SeenWhileOut(s);
        }
        // The orderly end comes after the data: not while a read is due.
        if (end && !readPosted && s.hwnd && (s.readEnabled || !(s.mask & FD_READ))) {
            if (!(s.mask & FD_CLOSE) || Post(s, fd, FD_CLOSE, 0))
                s.closePosted = true;
        }
        if (s.hwnd && (ev & EPOLLOUT) && (s.mask & FD_WRITE) && s.writeWanted && !s.ended) {
            if (Post(s, fd, FD_WRITE, 0))
                s.writeWanted = false;
        }
        break;
    }
    case Phase::Fresh:
        break;
    }
}

// Serves events taken from a thread's epoll set, on that thread.
void OnSocketEvents(int ep, const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeEpollKey)
            continue; // the thread's queue, which the waits look at themselves
        const int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
        const uint32_t gen = static_cast<uint32_t>(events[i].data.u64 >> 32);
        SockSlot* s = SlotOf(fd, false);
        if (!s)
            continue;
        std::lock_guard lock(s->mu);
        if (!s->used || s->gen != gen || s->ep != ep)
            continue; // closed, or selected elsewhere, meanwhile
        if (s->hwnd)
            OnEvents(*s, fd, events[i].events);
        if (s->used)
            Update(*s, fd);
    }
}

// The poll handler: runs on the thread that owns the epoll set.
void PollSockets(int ep) {
    epoll_event events[64];
    const int n = ::epoll_wait(ep, events, 64, 0);
    if (n > 0)
        OnSocketEvents(ep, events, n);
}

struct InstallHandler {
    InstallHandler() {
        SetEpollEventsHandler(PollSockets, OnSocketEvents);
        SetThreadPollHandler(PollSockets);
    }
} g_installHandler;

void InitSlot(SockSlot& s, bool datagram, Phase phase) {
    ++s.gen;
    s.datagram = datagram;
    s.nonblocking = false;
    s.fdBlocking.store(false, std::memory_order_relaxed);
    s.spinUs.store(0, std::memory_order_relaxed);
    s.spinMisses.store(0, std::memory_order_relaxed);
    s.spinSkip.store(0, std::memory_order_relaxed);
    s.phase = phase;
    s.hwnd = nullptr;
    s.msg = 0;
    s.mask = 0;
    s.owner.reset();
    s.ep = -1;
    s.registered = 0;
    s.inEpoll = false;
    s.readEnabled = true;
    s.keepIn = false;
    s.inSeen = false;
    s.acceptEnabled = true;
    s.writeWanted = false;
    s.closePosted = false;
    s.connectDue = s.closeDue = false;
    s.ended = false;
    s.closeErr = 0;
    s.readOut.store(false, std::memory_order_relaxed);
    s.used.store(true, std::memory_order_release);
}

// A new socket's slot; false (socket closed, WSAEMFILE) when it has none.
bool Adopt(int fd, bool datagram, Phase phase) {
    SockSlot* s = SlotOf(fd, true);
    if (!s) {
        ::close(fd);
        WSASetLastError(static_cast<int>(WSAEMFILE));
        return false;
    }
    std::lock_guard lock(s->mu);
    InitSlot(*s, datagram, phase);
    return true;
}

bool SetNonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// The receive time-out of blocking reads (0: none).
bool SetRecvTimeout(int fd, DWORD milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Ends RecvWait (under the slot's lock): the descriptor takes the mode asked
// for, and no time-out is left behind for a blocking read later.
bool EndRecvWait(SockSlot* s, int fd, bool nonblocking) {
    if (!SetRecvTimeout(fd, 0) || (nonblocking && !SetNonblocking(fd, true)))
        return false;
    s->fdBlocking.store(false, std::memory_order_relaxed);
    return true;
}

// After a call that re-enables FD_READ.
void ReenableRead(SockSlot* s, int fd, int err) {
    if ((err == 0 || err == EAGAIN) && !s->readOut.load(std::memory_order_relaxed))
        return; // FD_READ is enabled already
    std::lock_guard lock(s->mu);
    if (!s->used)
        return;
    if (err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT || err == EPIPE)
        s->closeErr = err;
    if (!s->readEnabled) {
        s->readEnabled = true;
        s->readOut.store(false, std::memory_order_relaxed);
        s->keepIn = false;
        s->inSeen = false;
        if (s->hwnd)
            Update(*s, fd);
    }
}

// After a send that would have blocked.
void WantWrite(SockSlot* s, int fd) {
    std::lock_guard lock(s->mu);
    if (!s->used)
        return;
    s->writeWanted = true;
    if (s->hwnd)
        Update(*s, fd);
}

bool CheckAddress(const sockaddr* a, int len) {
    if (a && a->sa_family == AF_UNIX && len > static_cast<int>(sizeof(sa_family_t)) &&
        len <= static_cast<int>(sizeof(sockaddr_un)))
        return true;
    if (!a || len < static_cast<int>(sizeof(sockaddr_in))) {
        WSASetLastError(static_cast<int>(WSAEFAULT));
        return false;
    }
    if (a->sa_family != AF_INET) {
        WSASetLastError(static_cast<int>(WSAEAFNOSUPPORT));
        return false;
    }
    return true;
}

// The error of a send or sendto; one that would have blocked asks for
// FD_WRITE.
int SendFailed(SockSlot* s, int fd, int err) {
    if (err == EBADF)
        return Fail(WSAENOTSOCK);
    if (err == EAGAIN)
        WantWrite(s, fd);
    return FailErrno(err);
}

// getsockname and getpeername: the address and its length.
int QueryName(SOCKET sock, sockaddr* name, int* namelen, int (*query)(int, sockaddr*, socklen_t*)) {
    const int fd = UsedFd(sock);
    if (fd < 0)
        return SOCKET_ERROR;
    if (!name || !namelen || *namelen < 0)
        return Fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (query(fd, name, &len) != 0)
        return FailErrno(errno);
    *namelen = static_cast<int>(len);
    return 0;
}

// Windows' flags that mean the same here.
int DontWait(const SockSlot* s) {
    return s->fdBlocking.load(std::memory_order_relaxed) ? MSG_DONTWAIT : 0;
}
int RecvFlags(const SockSlot* s, int flags) {
    return (flags & (MSG_OOB | MSG_PEEK)) | DontWait(s);
}
int SendFlags(const SockSlot* s, int flags) {
    return (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL | DontWait(s);
}

// The error of a recv or recvfrom, which re-enables FD_READ as a success
// does. A datagram socket reports an ICMP port unreachable as a reset, as
// Windows.
int RecvFailed(SockSlot* s, int fd, int err) {
    if (err == EBADF)
        return Fail(WSAENOTSOCK);
    ReenableRead(s, fd, err);
    return Fail(s->datagram && err == ECONNREFUSED ? WSAECONNRESET : WsaErrorFromErrno(err));
}

constexpr DWORD kMaxRecvSpinUs = 1000;

// Whether this RecvWait spins before it sleeps: not for a while after spins
// that found nothing.
bool SpinDue(SockSlot* s) {
    if (s->spinUs.load(std::memory_order_relaxed) == 0 ||
        !s->fdBlocking.load(std::memory_order_relaxed))
        return false;
    const uint32_t skip = s->spinSkip.load(std::memory_order_relaxed);
    if (skip == 0)
        return true;
    s->spinSkip.store(skip - 1, std::memory_order_relaxed);
    return false;
}

// Looks for data without sleeping, giving the processor to any other ready
// thread before each look, up to the spin time. False when nothing came;
// else recv's result is in *result.
//
// A spin pays only when the answer comes while this thread keeps its
// processor. One that finds nothing, or finds the answer at its first look
// (the peer ran here while this thread gave way, as it would have while it
// slept), makes the next 2 waits skip the spin, twice as many after each
// further one, up to 256.
bool SpinRecv(SockSlot* s, int fd, char* buf, size_t len, int flags, ssize_t* result) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(s->spinUs.load(std::memory_order_relaxed));
    bool found = false;
    for (int look = 1;; ++look) {
        ::sched_yield();
        const ssize_t r = ::recv(fd, buf, len, flags | MSG_DONTWAIT);
        if (r >= 0 || errno != EAGAIN) {
            *result = r;
            found = true;
            if (look > 1) {
                s->spinMisses.store(0, std::memory_order_relaxed);
                return true;
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    const uint32_t misses = std::min(s->spinMisses.load(std::memory_order_relaxed) + 1, 8u);
    s->spinMisses.store(misses, std::memory_order_relaxed);
    s->spinSkip.store(1u << misses, std::memory_order_relaxed);
    return found;
}

// recv, or with wait RecvWait: on a descriptor made blocking for it, the
// call waits up to the receive time-out (after a spin, if one is due), and
// a signal ends the wait like the time-out.
int RecvOn(SOCKET sock, char* buf, int len, int flags, bool wait) {
    // A closed number may already name another descriptor: refuse it.
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0))
        return Fail(WSAEFAULT);
    const int sysFlags = wait ? flags & (MSG_OOB | MSG_PEEK) : RecvFlags(s, flags);
    ssize_t r = -1;
    if (!wait || !SpinDue(s) || !SpinRecv(s, fd, buf, static_cast<size_t>(len), sysFlags, &r))
        r = ::recv(fd, buf, static_cast<size_t>(len), sysFlags);
    if (r < 0)
        return RecvFailed(s, fd, wait && errno == EINTR ? EAGAIN : errno);
    ReenableRead(s, fd, 0);
    return static_cast<int>(r);
}

} // namespace

} // namespace plat::detail

namespace plat {

using namespace detail;

SOCKET socket(int af, int type, int protocol) {
    // Besides IPv4, local record links (AF_UNIX, SOCK_SEQPACKET).
    const bool local = af == AF_UNIX && type == SOCK_SEQPACKET;
    if (af == WS_AF_IPX || af == AF_IPX || (af != AF_INET && !local)) {
        WSASetLastError(static_cast<int>(WSAEAFNOSUPPORT));
        return INVALID_SOCKET;
    }
    const int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    const bool datagram = type != SOCK_STREAM && type != SOCK_SEQPACKET;
    if (!Adopt(fd, datagram, datagram ? Phase::Datagram : Phase::Fresh))
        return INVALID_SOCKET;
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET sock) {
    SockSlot* s = Lookup(sock);
    if (!s)
        return SOCKET_ERROR;
    const int fd = FdOf(sock);
    std::lock_guard lock(s->mu);
    if (!s->used)
        return Fail(WSAENOTSOCK);
    Deselect(*s, fd);
    s->used = false;
    // Closed under the slot's lock: a socket that gets the same descriptor
    // next waits for the slot.
    ::close(fd);
    return 0;
}

int shutdown(SOCKET sock, int how) {
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (::shutdown(fd, how) != 0)
        return FailErrno(errno);
    if (how == SD_RECEIVE || how == SD_BOTH) {
        // Our own end is no close of the peer's.
        std::lock_guard lock(s->mu);
        s->closePosted = true;
        if (how == SD_BOTH)
            s->ended = true;
        if (s->used && s->hwnd)
            Update(*s, fd);
    }
    return 0;
}

int bind(SOCKET sock, const sockaddr* name, int namelen) {
    const int fd = UsedFd(sock);
    if (fd < 0 || !CheckAddress(name, namelen))
        return SOCKET_ERROR;
    if (::bind(fd, name, static_cast<socklen_t>(namelen)) != 0)
        return FailErrno(errno);
    return 0;
}

int connect(SOCKET sock, const sockaddr* name, int namelen) {
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0 || !CheckAddress(name, namelen))
        return SOCKET_ERROR;
    const int r = ::connect(fd, name, static_cast<socklen_t>(namelen));
    const int err = r == 0 ? 0 : errno;
    if (s->datagram)
        return r == 0 ? 0 : FailErrno(err);
    if (r != 0 && err != EINPROGRESS)
        return FailErrno(err);
    std::lock_guard lock(s->mu);
    if (!s->used)
        return Fail(WSAENOTSOCK);
    if (r == 0) {
        Connected(*s, fd);
    } else {
        s->phase = Phase::Connecting;
    }
    if (s->hwnd)
        Update(*s, fd);
    return r == 0 ? 0 : Fail(WSAEWOULDBLOCK);
}

int listen(SOCKET sock, int backlog) {
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (::listen(fd, backlog) != 0)
        return FailErrno(errno);
    std::lock_guard lock(s->mu);
    if (s->used) {
        s->phase = Phase::Listening;
        s->acceptEnabled = true;
        if (s->hwnd)
            Update(*s, fd);
    }
    return 0;
}

SOCKET accept(SOCKET sock, sockaddr* addr, int* addrlen) {
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return INVALID_SOCKET;
    socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
    const int nfd = ::accept4(fd, addrlen ? addr : nullptr, addrlen ? &len : nullptr, SOCK_CLOEXEC);
    const int err = errno;
    // The accept re-enables FD_ACCEPT; the new socket takes over the selection.
    HWND hwnd = nullptr;
    UINT msg = 0;
    long mask = 0;
    std::shared_ptr<ThreadState> owner;
    {
        std::lock_guard lock(s->mu);
        if (s->used) {
            s->acceptEnabled = true;
            if (s->hwnd) {
                Update(*s, fd);
                hwnd = s->hwnd;
                msg = s->msg;
                mask = s->mask;
                owner = s->owner;
            }
        }
    }
    if (nfd < 0) {
        FailErrno(err);
        return INVALID_SOCKET;
    }
    if (addrlen)
        *addrlen = static_cast<int>(len);
    if (!Adopt(nfd, false, Phase::Connected))
        return INVALID_SOCKET;
    if (hwnd && WSAAsyncSelect(static_cast<SOCKET>(nfd), hwnd, msg, mask) != 0) {
        // The listener's window went away meanwhile: a plain socket then.
        std::lock_guard lock(SlotOf(nfd, false)->mu);
        Deselect(*SlotOf(nfd, false), nfd);
    }
    return static_cast<SOCKET>(nfd);
}

int recv(SOCKET sock, char* buf, int len, int flags) {
    return RecvOn(sock, buf, len, flags, false);
}

namespace {

// The slot of a socket in use, locked; null (the error set) when there is
// none.
SockSlot* LockedSlot(SOCKET sock, int* fd, std::unique_lock<std::mutex>* lock) {
    SockSlot* s = nullptr;
    *fd = UsedFd(sock, &s);
    if (*fd < 0)
        return nullptr;
    *lock = std::unique_lock(s->mu);
    if (!s->used) {
        Fail(WSAENOTSOCK);
        return nullptr;
    }
    return s;
}

} // namespace

int EnableRecvWait(SOCKET sock, DWORD milliseconds) {
    int fd;
    std::unique_lock<std::mutex> lock;
    SockSlot* s = LockedSlot(sock, &fd, &lock);
    if (!s)
        return SOCKET_ERROR;
    if (s->datagram || !s->nonblocking)
        return Fail(WSAEINVAL);
    if (milliseconds == 0) {
        if (s->fdBlocking.load(std::memory_order_relaxed) && !EndRecvWait(s, fd, true))
            return FailErrno(errno);
        return 0;
    }
    if (!SetRecvTimeout(fd, milliseconds))
        return FailErrno(errno);
    if (!s->fdBlocking.load(std::memory_order_relaxed)) {
        // Every other call asks for MSG_DONTWAIT from before the descriptor
        // turns blocking: none of them ever waits.
        s->fdBlocking.store(true, std::memory_order_relaxed);
        if (!SetNonblocking(fd, false)) {
            s->fdBlocking.store(false, std::memory_order_relaxed);
            return FailErrno(errno);
        }
    }
    return 0;
}

int RecvWait(SOCKET sock, char* buf, int len, int flags) {
    return RecvOn(sock, buf, len, flags, true);
}

int EnableRecvSpin(SOCKET sock, DWORD microseconds) {
    int fd;
    std::unique_lock<std::mutex> lock;
    SockSlot* s = LockedSlot(sock, &fd, &lock);
    if (!s)
        return SOCKET_ERROR;
    if (s->datagram)
        return Fail(WSAEINVAL);
    s->spinUs.store(std::min<DWORD>(microseconds, kMaxRecvSpinUs), std::memory_order_relaxed);
    s->spinMisses.store(0, std::memory_order_relaxed);
    s->spinSkip.store(0, std::memory_order_relaxed);
    return 0;
}

int recvfrom(SOCKET sock, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    // A closed number may already name another descriptor: refuse it.
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0) || (from && !fromlen))
        return Fail(WSAEFAULT);
    const bool datagram = s->datagram;
    socklen_t flen = from ? static_cast<socklen_t>(*fromlen) : 0;
    // MSG_TRUNC makes a datagram socket tell the datagram's whole length.
    const ssize_t r = ::recvfrom(fd, buf, static_cast<size_t>(len),
                                 RecvFlags(s, flags) | (datagram ? MSG_TRUNC : 0),
                                 from ? from : nullptr, from ? &flen : nullptr);
    if (r < 0)
        return RecvFailed(s, fd, errno);
    ReenableRead(s, fd, 0);
    if (from)
        *fromlen = static_cast<int>(flen);
    if (datagram && r > len)
        return Fail(WSAEMSGSIZE);
    return static_cast<int>(r);
}

int RecvFromBatch(SOCKET sock, mmsghdr* msgs, unsigned int count, int flags) {
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (!msgs || count == 0)
        return Fail(WSAEFAULT);
    if (!s->datagram)
        return Fail(WSAEOPNOTSUPP);
    const int r = ::recvmmsg(fd, msgs, count, RecvFlags(s, flags) | MSG_WAITFORONE, nullptr);
    if (r < 0)
        return RecvFailed(s, fd, errno);
    ReenableRead(s, fd, 0);
    return r;
}

int send(SOCKET sock, const char* buf, int len, int flags) {
    // A closed number may already name another descriptor: refuse it.
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0))
        return Fail(WSAEFAULT);
    const ssize_t r = ::send(fd, buf, static_cast<size_t>(len), SendFlags(s, flags));
    return r >= 0 ? static_cast<int>(r) : SendFailed(s, fd, errno);
}

int sendto(SOCKET sock, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    // A closed number may already name another descriptor: refuse it.
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0))
        return Fail(WSAEFAULT);
    if (to && !CheckAddress(to, tolen))
        return SOCKET_ERROR;
    const ssize_t r = ::sendto(fd, buf, static_cast<size_t>(len), SendFlags(s, flags), to,
                               to ? static_cast<socklen_t>(sizeof(sockaddr_in)) : 0);
    return r >= 0 ? static_cast<int>(r) : SendFailed(s, fd, errno);
}

int ioctlsocket(SOCKET sock, long cmd, u_long* argp) {
    SockSlot* s = nullptr;
    const int fd = UsedFd(sock, &s);
    if (fd < 0)
        return SOCKET_ERROR;
    if (!argp)
        return Fail(WSAEFAULT);
    if (cmd == static_cast<long>(FIONREAD)) {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0)
            return FailErrno(errno);
        *argp = static_cast<u_long>(n);
        return 0;
    }
    if (cmd == static_cast<long>(FIONBIO)) {
        std::lock_guard lock(s->mu);
        if (*argp == 0 && s->hwnd)
            return Fail(WSAEINVAL); // a selected socket stays non-blocking
        if (s->fdBlocking.load(std::memory_order_relaxed)) {
            // The descriptor is blocking already; without MSG_DONTWAIT the
            // calls then block as asked, with no time-out.
            if (*argp == 0 && !EndRecvWait(s, fd, false))
                return FailErrno(errno);
        } else if (!SetNonblocking(fd, *argp != 0)) {
            return FailErrno(errno);
        }
        s->nonblocking = *argp != 0;
        return 0;
    }
    return Fail(WSAEINVAL);
}

int getsockname(SOCKET sock, sockaddr* name, int* namelen) {
    return QueryName(sock, name, namelen, ::getsockname);
}

int getpeername(SOCKET sock, sockaddr* name, int* namelen) {
    return QueryName(sock, name, namelen, ::getpeername);
}

int setsockopt(SOCKET sock, int level, int optname, const char* optval, int optlen) {
    const int fd = UsedFd(sock);
    if (fd < 0)
        return SOCKET_ERROR;
    if (optlen < 0 || (!optval && optlen > 0))
        return Fail(WSAEFAULT);
    if (::setsockopt(fd, level, optname, optval, static_cast<socklen_t>(optlen)) != 0)
        return FailErrno(errno);
    return 0;
}

int getsockopt(SOCKET sock, int level, int optname, char* optval, int* optlen) {
    const int fd = UsedFd(sock);
    if (fd < 0)
        return SOCKET_ERROR;
    if (!optval || !optlen || *optlen < 0)
        return Fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*optlen);
    if (::getsockopt(fd, level, optname, optval, &len) != 0)
        return FailErrno(errno);
    *optlen = static_cast<int>(len);
    return 0;
}

int gethostname(char* name, int namelen) {
    if (!name || namelen <= 0)
        return Fail(WSAEFAULT);
    if (::gethostname(name, static_cast<size_t>(namelen)) != 0)
        return FailErrno(errno);
    if (std::memchr(name, 0, static_cast<size_t>(namelen)) == nullptr)
        return Fail(WSAEFAULT); // cut: Windows refuses a buffer too small
    return 0;
}

int WSAAsyncSelect(SOCKET sock, HWND hwnd, UINT wMsg, long lEvent) {
    SockSlot* s = Lookup(sock);
    if (!s)
        return SOCKET_ERROR;
    const int fd = FdOf(sock);
    std::shared_ptr<ThreadState> owner;
    int ep = -1;
    if (hwnd && lEvent) {
        owner = OwnerOfWindow(hwnd);
        if (!owner)
            return Fail(WSAEINVAL);
        ep = EpollFdOfState(owner.get());
        if (ep < 0)
            return Fail(WSAENOBUFS);
    }
    std::lock_guard lock(s->mu);
    if (!s->used)
        return Fail(WSAENOTSOCK);
    if (!owner) {
        Deselect(*s, fd);
        return 0;
    }
    if (!s->nonblocking) {
        if (!SetNonblocking(fd, true))
            return FailErrno(errno);
        s->nonblocking = true;
    }
    if (s->ep != ep)
        Apply(*s, fd, 0); // leaves the other thread's set
    s->hwnd = hwnd;
    s->msg = wMsg;
    s->mask = lEvent;
    s->owner = std::move(owner);
    s->ep = ep;
    s->readEnabled = true;
    s->readOut.store(false, std::memory_order_relaxed);
    s->keepIn = false;
    s->inSeen = false;
    s->acceptEnabled = true;
    if (s->phase == Phase::Fresh) {
        // A socket connected or listening by other means.
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
            s->phase = Phase::Listening;
        else if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
            s->phase = Phase::Connected;
    }
    // A writable socket gets its FD_WRITE at once.
    s->writeWanted = false;
    if ((lEvent & FD_WRITE) && (s->phase == Phase::Datagram || s->phase == Phase::Connected) &&
        !s->closePosted) {
        if (!Writable(fd) || !Post(*s, fd, FD_WRITE, 0))
            s->writeWanted = true;
    }
    if (s->hwnd)
        Update(*s, fd);
    return 0;
}

} // namespace plat

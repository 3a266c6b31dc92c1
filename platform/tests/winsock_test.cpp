// Windows Sockets on Linux: the rules of WSAAsyncSelect (which event is
// posted when, and what re-enables it), datagram sizes, host look-ups and the
// error table. Peers are plain sockets of the system on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/winsock.h"
#include "platform/winsock_batch.h"
#include "platform/winsock_wait.h"
#include "recorder_window.h"

using namespace plat::testing;
using plat::DWORD;
using plat::HWND;
using plat::MSG;
using plat::SOCKET;

namespace {

// Socket events and look-up replies go to the same window under different numbers, so the helpers
// can pick one kind out of the record.
constexpr plat::UINT kSockMsg = plat::WM_USER;
constexpr plat::UINT kHostMsg = plat::WM_USER + 1;

// Builds a loopback address with port and address in network byte order. Port 0 given to bind
// makes the system choose a free port, which PortOf or SysPortOf then reads back.
sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The socket calls take the general address type. The pointer refers to the caller's object, which
// has to outlive the call.
const sockaddr* Sa(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}

// Reads the bound port through the layer's own getsockname, in host byte order, as Loopback
// expects it.
int PortOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(plat::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// The same for a descriptor of the system. If the call failed, the zeroed address would give port
// 0.
int SysPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The network events the recorder saw for one socket, as (event, error).
std::vector<std::pair<int, int>> Events(Recorder& r, SOCKET s) {
    // Window procedures may run on another thread, so the record is read under its lock. It is
    // copied and left in place, unlike with Take, so counts keep growing through a test.
    std::lock_guard lock(r.mu);
    std::vector<std::pair<int, int>> out;
    for (const Seen& seen : r.seen)
        if (seen.message == kSockMsg && seen.wParam == s)
            out.emplace_back(plat::WSAGETSELECTEVENT(seen.lParam),
                             plat::WSAGETSELECTERROR(seen.lParam));
    return out;
}

// Counts an event whatever error it carries; tests that care about the error look at Events.
int Count(Recorder& r, SOCKET s, long event) {
    int n = 0;
    for (auto& e : Events(r, s))
        n += e.first == event;
    return n;
}

// Pumps the calling thread's messages until the condition holds.
template <class F> bool PumpUntil(F f, DWORD ms = 10000) {
    // The condition is tested before the clock, so one that already holds succeeds even with no
    // time left. Pumping in slices of 5 ms lets window messages run between two tests of it.
    const plat::ULONGLONG end = plat::GetTickCount64() + ms;
    while (!f()) {
        if (plat::GetTickCount64() > end)
            return false;
        plat::PumpMessagesFor(5);
    }
    return true;
}

// Lets messages that should not come have their chance to come.
void Settle() {
    // Pumps for a fixed 100 ms. A count checked before and after shows that no further event
    // followed.
    plat::PumpMessagesFor(100);
}

// Member order matters: the recorder must exist before the window that reports to it. The
// destructor runs before the members go, so the destruction messages still find the recorder
// alive.
struct Window {
    Recorder rec;
    HWND hwnd = MakeRecorderWindow(&rec, "sockets");
    ~Window() { plat::DestroyWindow(hwnd); }
};

// The address asks for port 0, so tests running side by side do not compete for a port. The caller
// closes the socket.
SOCKET BoundUdp() {
    SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_NE(s, plat::INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(plat::bind(s, Sa(a), sizeof a), 0);
    return s;
}

// Left unbound: the first datagram sent gives it a port, so SysPortOf is of use only after a send.
int SysUdp() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// A size of 0 sends a real, empty datagram. ASSERT needs a function that returns nothing, so a
// failure here ends the helper and not the calling test.
void SendDatagram(int fd, int port, size_t size) {
    std::string data(size, 'd');
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, Sa(to), sizeof to),
              static_cast<ssize_t>(size));
}

} // namespace

TEST(WinsockUdp, ReadIsPostedOnceUntilARecvAndEveryDatagramSizeIsTaken) {
    // The rule under test: an FD_READ is posted, then no other until a read call. That call
    // enables the event again, and if data still wait it is posted at once.
    Window w;
    SOCKET s = BoundUdp();
    const int port = PortOf(s);
    ASSERT_EQ(
        plat::WSAAsyncSelect(s, w.hwnd, kSockMsg, plat::FD_READ | plat::FD_WRITE | plat::FD_CLOSE),
        0);
    // A writable socket gets FD_WRITE as soon as it is selected, and only once.
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_WRITE) == 1; }));

    int peer = SysUdp();
    // Two datagrams wait before the first read, so a second FD_READ would have cause to come if
    // the event were not held back.
    SendDatagram(peer, port, 1);
    SendDatagram(peer, port, 1600);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 1; }));
    Settle();
    EXPECT_EQ(Count(w.rec, s, plat::FD_READ), 1) << "no second FD_READ before a recvfrom";

    char buf[1600];
    sockaddr_in from{};
    int fromlen = sizeof from;
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen),
              1);
    // The sender's address must be passed on along with the data.
    EXPECT_EQ(ntohs(from.sin_port), SysPortOf(peer));
    // No new datagram was sent: the 1600 bytes still waiting are what brings this second event.
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 2; }));
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 1600);

    // Too long for the buffer: an error, and the datagram is gone.
    SendDatagram(peer, port, 2000);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 3; }));
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEMSGSIZE));
    // This read would return the remaining 400 bytes if the cut datagram had been kept. Finding
    // nothing also leaves FD_READ enabled for the next datagram.
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));

    // An empty datagram is read like any other; the socket stays awake.
    SendDatagram(peer, port, 0);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 4; }));
    // For a datagram socket 0 means an empty datagram and not the end of a connection, so later
    // data must still be announced.
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 0);
    SendDatagram(peer, port, 5);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 5; }));
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 5);
    Settle();
    // The five events belong to the datagrams of 1, 1600, 2000, 0 and 5 bytes. The reading has not
    // brought back FD_WRITE.
    EXPECT_EQ(Count(w.rec, s, plat::FD_READ), 5);
    EXPECT_EQ(Count(w.rec, s, plat::FD_WRITE), 1);

    // Once closed, nothing more is posted for it.
    EXPECT_EQ(plat::closesocket(s), 0);
    SendDatagram(peer, port, 1);
    Settle();
    // The count still includes events from before the close, because the recorder outlives the
    // socket.
    EXPECT_EQ(Count(w.rec, s, plat::FD_READ), 5);
    ::close(peer);
}

TEST(WinsockUdp, ABatchReadTakesWhatWaitsAndReenablesTheReadEvent) {
    Window w;
    SOCKET s = BoundUdp();
    const int port = PortOf(s);
    ASSERT_EQ(plat::WSAAsyncSelect(s, w.hwnd, kSockMsg, plat::FD_READ), 0);
    int peer = SysUdp();
    // An empty datagram, a short one, one beyond the 1600 byte buffers and one that fits exactly.
    const size_t sizes[] = {0, 5, 2000, 1600};
    for (size_t n : sizes)
        SendDatagram(peer, port, n);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 1; }));

    // Twice the room that is needed, so the call has to return with the four that wait and not
    // hold out for a full batch.
    constexpr unsigned kRoom = 8;
    char data[kRoom][1600];
    iovec iov[kRoom];
    sockaddr_in from[kRoom];
    mmsghdr msgs[kRoom];
    // The call writes lengths, flags and address sizes into the headers. They are built afresh
    // before a further read, or old results would pass for new ones and for the room on offer.
    auto reset = [&] {
        for (unsigned i = 0; i < kRoom; ++i) {
            iov[i] = {data[i], sizeof data[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
    };
    reset();
    // All four in one call, in order; the long one taken and marked cut.
    ASSERT_EQ(plat::RecvFromBatch(s, msgs, kRoom, 0), 4);
    for (unsigned i = 0; i < 4; ++i) {
        // The third has 2000 bytes, of which 1600 arrive, and it alone carries MSG_TRUNC. Where
        // recvfrom reports WSAEMSGSIZE, the batch goes on and marks the entry.
        EXPECT_EQ(msgs[i].msg_len, std::min<size_t>(sizes[i], 1600)) << i;
        EXPECT_EQ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0, sizes[i] > 1600) << i;
        EXPECT_EQ(ntohs(from[i].sin_port), SysPortOf(peer)) << i;
    }
    // Nothing waits: would block (and re-enables as a recvfrom does).
    reset();
    EXPECT_EQ(plat::RecvFromBatch(s, msgs, kRoom, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));
    // The read re-enabled FD_READ: the next datagram posts it again.
    SendDatagram(peer, port, 7);
    // The count goes to 2 for this datagram. The four read in one batch had a single event between
    // them.
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_READ) == 2; }));
    reset();
    EXPECT_EQ(plat::RecvFromBatch(s, msgs, kRoom, 0), 1);
    EXPECT_EQ(msgs[0].msg_len, 7u);

    // What it refuses.
    EXPECT_EQ(plat::RecvFromBatch(s, nullptr, kRoom, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEFAULT));
    SOCKET tcp = plat::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(plat::RecvFromBatch(tcp, msgs, kRoom, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEOPNOTSUPP));
    plat::closesocket(tcp);
    EXPECT_EQ(plat::closesocket(s), 0);
    EXPECT_EQ(plat::RecvFromBatch(s, msgs, kRoom, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAENOTSOCK));
    ::close(peer);
}

TEST(WinsockUdp, AWaitThatLeavesTheReadEventQueuedDoesNotSpin) {
    Window w;
    SOCKET s = BoundUdp();
    ASSERT_EQ(plat::WSAAsyncSelect(s, w.hwnd, kSockMsg, plat::FD_READ), 0);
    int peer = SysUdp();
    SendDatagram(peer, PortOf(s), 3);
    // FD_READ is posted and stays queued: this wait is after timers only,
    // while the datagram stays unread.
    ASSERT_TRUE(Eventually([&] {
        // Looks at the sockets, so that a waiting datagram turns into a queued message. The peek
        // below leaves that message in the queue, which is the state the test needs.
        plat::detail::ServiceThreadPoll();
        MSG m;
        return plat::PeekMessage(&m, w.hwnd, kSockMsg, kSockMsg, plat::PM_NOREMOVE) != 0;
    }));
    timespec before, after;
    // Measures the processor time of this thread and not the time of day: a sleeping wait uses
    // next to none of it, a spinning one nearly the full 500 ms.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    // Neither a timer nor a matching message exists, so the wait has to last its full time
    // although an FD_READ is queued and the socket is readable.
    EXPECT_EQ(plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 500, plat::QS_TIMER),
              plat::WAIT_TIMEOUT);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    // Seconds times 1000 plus nanoseconds divided by a million gives milliseconds. The nanosecond
    // difference may be negative; the seconds make up for it.
    const double cpuMs =
        (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 150.0) << "the wait spun on the unread socket";
    // Dispatches the FD_READ that stayed queued through the wait. A count of 1 shows that it was
    // neither lost nor posted twice.
    plat::PumpMessagesFor(10);
    EXPECT_EQ(Count(w.rec, s, plat::FD_READ), 1);
    char buf[16];
    EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 3);
    ::close(peer);
    plat::closesocket(s);
}

// A wait on the queue of a thread with selected sockets sleeps in the
// sockets' epoll set, which then also watches the queue: a post from another
// thread and a datagram each end it. An outside loop (the GUI's) that arms
// the queue gets the set back for sockets alone, or queued input would keep
// it ready for the loop's socket service.
TEST(WinsockUdp, AWaitOnSocketsAndQueueWakesForEitherAndAnOutsideLoopSeesSocketsAlone) {
    // A thread of its own: arming marks the thread for good.
    std::thread([] {
        // Made inside the thread, since a window and its messages belong to the thread that
        // creates it.
        Window w;
        SOCKET s = BoundUdp();
        ASSERT_EQ(plat::WSAAsyncSelect(s, w.hwnd, kSockMsg, plat::FD_READ), 0);
        // With a time-out of zero this checks that nothing is pending, so the wake-ups below must
        // come from the post and the datagram.
        EXPECT_EQ(plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 0, plat::QS_ALLINPUT),
                  plat::WAIT_TIMEOUT);
        const plat::DWORD self = plat::GetCurrentThreadId();
        std::thread poster([self] {
            // Lets the wait fall asleep first, so that the post has to wake it and is not merely
            // found on entry.
            plat::Sleep(50);
            plat::PostThreadMessage(self, plat::WM_USER + 5, 0, 0);
        });
        EXPECT_EQ(
            plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 10000, plat::QS_ALLINPUT),
            plat::WAIT_OBJECT_0);
        poster.join();
        MSG m;
        // Takes the message out. Left in the queue, it would end the next wait before the datagram
        // had any part in it.
        ASSERT_TRUE(plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_REMOVE));
        EXPECT_EQ(m.message, plat::WM_USER + 5);

        int peer = SysUdp();
        SendDatagram(peer, PortOf(s), 3);
        EXPECT_EQ(
            plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 10000, plat::QS_ALLINPUT),
            plat::WAIT_OBJECT_0);
        // The wait ended because the datagram had become an FD_READ message in the queue, and not
        // just because a descriptor was ready.
        ASSERT_TRUE(plat::PeekMessage(&m, w.hwnd, kSockMsg, kSockMsg, plat::PM_REMOVE));
        EXPECT_EQ(plat::WSAGETSELECTEVENT(m.lParam), plat::FD_READ);
        char buf[16];
        // Empties the socket. Were the datagram left unread, the sockets' set could be ready on
        // its own account and the last check would show nothing.
        EXPECT_EQ(plat::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 3);

        // From here on the queue is watched through its own descriptor, as an outside loop would
        // do it.
        ASSERT_TRUE(plat::detail::ArmThreadQueue());
        // Posted from another thread and joined, so the message is in the queue before either
        // descriptor is looked at.
        std::thread([&] { plat::PostMessage(w.hwnd, plat::WM_USER + 6, 0, 0); }).join();
        pollfd queue{plat::detail::ThreadQueueFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&queue, 1, 10000), 1);
        pollfd sockets{plat::detail::ThreadEpollFd(), POLLIN, 0};
        // A poll without waiting is enough: the queue's descriptor has already reported the
        // message, so its effect on the set would be visible by now.
        EXPECT_EQ(::poll(&sockets, 1, 0), 0) << "queued input shows in the sockets' set";
        plat::PumpMessagesFor(10);
        ::close(peer);
        plat::closesocket(s);
    }).join();
}

TEST(WinsockTcp, ConnectWriteAcceptCloseAndResetFollowWindowsRules) {
    Window w;
    SOCKET listener = plat::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(plat::bind(listener, Sa(any), sizeof any), 0);
    // Selected before listen, so there is no moment at which a connection could arrive without
    // being watched.
    ASSERT_EQ(plat::WSAAsyncSelect(listener, w.hwnd, kSockMsg, plat::FD_ACCEPT), 0);
    ASSERT_EQ(plat::listen(listener, 10), 0);
    const int port = PortOf(listener);

    // Our connecting socket: FD_CONNECT without error, then FD_WRITE.
    SOCKET client = plat::socket(AF_INET, SOCK_STREAM, 0);
    // A small send buffer lets the socket fill up quickly when the test later sends until it would
    // block.
    const int smallBuf = 4096;
    plat::setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&smallBuf),
                     sizeof smallBuf);
    ASSERT_EQ(
        plat::WSAAsyncSelect(client, w.hwnd, kSockMsg,
                             plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE),
        0);
    sockaddr_in to = Loopback(port);
    // Selecting made the socket non-blocking, so connect reports WSAEWOULDBLOCK even when all goes
    // well. The outcome arrives as FD_CONNECT.
    ASSERT_EQ(plat::connect(client, Sa(to), sizeof to), plat::SOCKET_ERROR);
    ASSERT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));
    // Waiting for FD_WRITE covers both events, as it comes after FD_CONNECT; the order is checked
    // just below.
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, client, plat::FD_WRITE) == 1; }));
    auto ev = Events(w.rec, client);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0], std::make_pair(static_cast<int>(plat::FD_CONNECT), 0));

    // Two connections wait: one FD_ACCEPT, the next only after an accept.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A plain blocking connect returns once the listener's backlog holds the connection, so no
    // accept is needed yet.
    ASSERT_EQ(::connect(other, Sa(to), sizeof to), 0);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, listener, plat::FD_ACCEPT) == 1; }));
    Settle();
    EXPECT_EQ(Count(w.rec, listener, plat::FD_ACCEPT), 1);
    SOCKET served = plat::accept(listener, nullptr, nullptr);
    ASSERT_NE(served, plat::INVALID_SOCKET);
    // The first accept enabled the event again, and a connection was still waiting, so the second
    // FD_ACCEPT comes without a new connect.
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, listener, plat::FD_ACCEPT) == 2; }));
    SOCKET served2 = plat::accept(listener, nullptr, nullptr);
    ASSERT_NE(served2, plat::INVALID_SOCKET);
    // The accepted socket inherits the listener's selection (FD_ACCEPT only).
    ASSERT_EQ(plat::WSAAsyncSelect(served, w.hwnd, kSockMsg, plat::FD_READ | plat::FD_CLOSE), 0);

    // A writable socket is not told so again and again: FD_WRITE comes again
    // only after a send would have blocked, and then once.
    Settle();
    EXPECT_EQ(Count(w.rec, client, plat::FD_WRITE), 1);
    std::string chunk(65536, 'x');
    // Nobody reads at the far end, so the buffers fill and a send fails in the end. That failure
    // is what enables FD_WRITE again.
    while (plat::send(client, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
    }
    ASSERT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));
    // The accepting side of `client` is `served` or `served2`: drain both.
    auto drain = [&](SOCKET s) {
        char buf[65536];
        // Stops at the end of the stream or at an error. Accepted sockets are non-blocking like
        // their listener, so an empty one ends the loop and does not hang it.
        while (plat::recv(s, buf, sizeof buf, 0) > 0) {
        }
    };
    // Draining belongs inside the condition: as room frees, data still held on the sending side
    // move up and must be read as well.
    ASSERT_TRUE(PumpUntil([&] {
        drain(served);
        drain(served2);
        return Count(w.rec, client, plat::FD_WRITE) == 2;
    }));
    // Takes what arrived after the last check. More room becomes free by this, yet a third
    // FD_WRITE must not follow.
    drain(served);
    drain(served2);
    Settle();
    EXPECT_EQ(Count(w.rec, client, plat::FD_WRITE), 2);
    ::close(other);
    plat::closesocket(served);
    plat::closesocket(served2);
    plat::closesocket(client);
    plat::closesocket(listener);
}

namespace {

// A connected pair: our selected socket and the system's socket at the far end.
struct Pair {
    // Both ends start out invalid. Whoever receives the pair closes each with the call of its own
    // side: closesocket for ours, close for theirs.
    SOCKET ours = plat::INVALID_SOCKET;
    int theirs = -1;
};

// Selects our socket before connecting, so FD_CONNECT cannot be missed. No messages are pumped
// here, so callers still have to wait for the event.
Pair Connect(HWND hwnd, long events) {
    Pair p;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(lfd, Sa(a), sizeof a);
    ::listen(lfd, 1);
    p.ours = plat::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(plat::WSAAsyncSelect(p.ours, hwnd, kSockMsg, events), 0);
    sockaddr_in to = Loopback(SysPortOf(lfd));
    // The result is not looked at, since a non-blocking connect reports WSAEWOULDBLOCK even on the
    // way to success.
    plat::connect(p.ours, Sa(to), sizeof to);
    // The listener is blocking, so this returns when the connection is made. The listener has then
    // done its work and is closed.
    p.theirs = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    return p;
}

} // namespace

TEST(WinsockTcp, DataComesBeforeAnOrderlyCloseAndAResetCarriesItsError) {
    Window w;
    const long all = plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE;

    Pair orderly = Connect(w.hwnd, all);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, orderly.ours, plat::FD_CONNECT) == 1; }));
    // The three bytes and the end of the stream are both on their way before our side reads
    // anything, so the two compete to be reported.
    ASSERT_EQ(::send(orderly.theirs, "abc", 3, 0), 3);
    ::close(orderly.theirs);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, orderly.ours, plat::FD_READ) == 1; }));
    Settle();
    EXPECT_EQ(Count(w.rec, orderly.ours, plat::FD_CLOSE), 0) << "the data is read first";
    char buf[16];
    // Taking the last data is what allows the held back FD_CLOSE to be posted.
    EXPECT_EQ(plat::recv(orderly.ours, buf, sizeof buf, 0), 3);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, orderly.ours, plat::FD_CLOSE) == 1; }));
    EXPECT_EQ(Events(w.rec, orderly.ours).back(),
              std::make_pair(static_cast<int>(plat::FD_CLOSE), 0));
    // A read at the end of the stream gives 0. It must not bring a second FD_CLOSE, though the
    // socket stays readable in this state.
    EXPECT_EQ(plat::recv(orderly.ours, buf, sizeof buf, 0), 0);
    Settle();
    EXPECT_EQ(Count(w.rec, orderly.ours, plat::FD_CLOSE), 1) << "FD_CLOSE comes once";

    Pair reset = Connect(w.hwnd, all);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, reset.ours, plat::FD_CONNECT) == 1; }));
    // Linger on with a time of zero makes close send a reset in place of an orderly end.
    linger hard{1, 0};
    ::setsockopt(reset.theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(reset.theirs);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, reset.ours, plat::FD_CLOSE) == 1; }));
    // The error travels in the message itself: the high half of lParam holds WSAECONNRESET where
    // an orderly close has 0.
    EXPECT_EQ(
        Events(w.rec, reset.ours).back(),
        std::make_pair(static_cast<int>(plat::FD_CLOSE), static_cast<int>(plat::WSAECONNRESET)));
    Settle();
    EXPECT_EQ(Count(w.rec, reset.ours, plat::FD_CLOSE), 1);

    plat::closesocket(orderly.ours);
    plat::closesocket(reset.ours);
}

// A read that waits: it takes data that come during its wait, gives up with
// WSAEWOULDBLOCK, re-enables FD_READ like recv, and no other call on the
// socket starts to block (the descriptor itself is blocking meanwhile).
TEST(WinsockTcp, ARecvWaitWaitsForItsDataWhileOtherCallsStayNonBlocking) {
    Window w;
    const long all = plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE;
    Pair p = Connect(w.hwnd, all);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, p.ours, plat::FD_CONNECT) == 1; }));
    char buf[64];
    // Before EnableRecvWait the call must not wait, even though the connection is up and silent.
    EXPECT_EQ(plat::RecvWait(p.ours, buf, sizeof buf, 0), plat::SOCKET_ERROR)
        << "not enabled: at once, as recv";
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));

    // Long enough that a call that wrongly waits shows, short enough that
    // the test ends if one does.
    constexpr DWORD kWaitMs = 20000;
    ASSERT_EQ(plat::EnableRecvWait(p.ours, kWaitMs), 0);
    std::thread late([&] {
        // The delay makes it likely that RecvWait is already waiting when the data come.
        plat::Sleep(30);
        (void)!::send(p.theirs, "late", 4, 0);
    });
    EXPECT_EQ(plat::RecvWait(p.ours, buf, sizeof buf, 0), 4) << "waited for what came";
    late.join();
    EXPECT_EQ(std::string(buf, 4), "late");

    // The time is taken because a recv that waited would fail with the same code, only 20 seconds
    // later. The limit is half the wait, 10 seconds.
    const plat::ULONGLONG start = plat::GetTickCount64();
    EXPECT_EQ(plat::recv(p.ours, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));
    EXPECT_LT(plat::GetTickCount64() - start, kWaitMs / 2) << "recv does not wait";
    // Sends fill the socket and then refuse, never block.
    std::string chunk(64 * 1024, 'x');
    int sent = 0;
    // The peer does not read, so the buffers fill. The cap of 10000 rounds ends the loop if a send
    // should never refuse.
    for (int i = 0; i < 10000 && sent != plat::SOCKET_ERROR; ++i)
        sent = plat::send(p.ours, chunk.data(), static_cast<int>(chunk.size()), 0);
    EXPECT_EQ(sent, plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));

    // A short wait ends without data; FD_READ still comes for later data.
    ASSERT_EQ(plat::EnableRecvWait(p.ours, 20), 0);
    // Nothing has been sent since "late" was read, so the 20 ms have to run out, with the same
    // error as a recv that finds nothing.
    EXPECT_EQ(plat::RecvWait(p.ours, buf, sizeof buf, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));
    // Taken as a base because earlier data may have brought events already; what matters is that a
    // further one comes.
    const int reads = Count(w.rec, p.ours, plat::FD_READ);
    // The full buffers concern the other direction, so the peer can still send to us.
    ASSERT_EQ(::send(p.theirs, "more", 4, 0), 4);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, p.ours, plat::FD_READ) > reads; }));
    EXPECT_EQ(plat::recv(p.ours, buf, sizeof buf, 0), 4);

    // Ended: the descriptor is non-blocking again.
    ASSERT_EQ(plat::EnableRecvWait(p.ours, 0), 0);
    // Asks the system directly, since the layer's own calls would look non-blocking either way.
    EXPECT_NE(::fcntl(static_cast<int>(p.ours), F_GETFL) & O_NONBLOCK, 0);

    // Made blocking by its owner while waiting is on: a read then waits for
    // its data as asked, with no time-out left over from the wait.
    ASSERT_EQ(plat::EnableRecvWait(p.ours, 20), 0);
    // A socket with selected events may not be made blocking, so the selection is dropped before
    // FIONBIO.
    ASSERT_EQ(plat::WSAAsyncSelect(p.ours, w.hwnd, 0, 0), 0);
    plat::u_long blocking = 0;
    ASSERT_EQ(plat::ioctlsocket(p.ours, static_cast<long>(FIONBIO), &blocking), 0);
    std::thread last([&] {
        // 300 ms is far longer than the 20 ms wait set above, so a time-out left on the descriptor
        // would end the read early and fail the test.
        plat::Sleep(300);
        (void)!::send(p.theirs, "last", 4, 0);
    });
    EXPECT_EQ(plat::recv(p.ours, buf, sizeof buf, 0), 4) << "a blocking read waits";
    last.join();

    SOCKET udp = BoundUdp();
    // Waiting reads are for streams. A datagram socket is refused with WSAEINVAL and is left as it
    // was.
    EXPECT_EQ(plat::EnableRecvWait(udp, 10), plat::SOCKET_ERROR) << "streams only";
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEINVAL));
    plat::closesocket(udp);
    ::close(p.theirs);
    plat::closesocket(p.ours);
}

// A wait that looks for its answer before it sleeps takes every answer as
// a plain wait does: one already there, one that comes while it looks, one
// long after (also once such waits made it skip the looking), and the end.
TEST(WinsockTcp, ARecvWaitThatSpinsFirstTakesEveryAnswerAndTheEnd) {
    Window w;
    const long all = plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE;
    Pair p = Connect(w.hwnd, all);
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, p.ours, plat::FD_CONNECT) == 1; }));
    constexpr DWORD kWaitMs = 20000;
    ASSERT_EQ(plat::EnableRecvWait(p.ours, kWaitMs), 0);
    // Adds the looking on top of the wait enabled before it; the long wait still decides how late
    // an answer may be.
    ASSERT_EQ(plat::EnableRecvSpin(p.ours, 1000), 0);
    // The peer echoes each byte: 'l' after 30 ms, far beyond the spin; 'q'
    // ends the connection instead.
    std::thread peer([&] {
        char c;
        // Ends on 'q' without echoing it, or when our side goes away. The shutdown after the loop
        // then gives our reader its end of stream.
        while (::recv(p.theirs, &c, 1, 0) == 1 && c != 'q') {
            if (c == 'l')
                plat::Sleep(30);
            (void)!::send(p.theirs, &c, 1, 0);
        }
        ::shutdown(p.theirs, SHUT_RDWR);
    });
    char buf[8];
    // Quick answers, then a run of slow ones that gives the wait reason to stop looking first,
    // then quick ones again to show that it still takes them after that.
    const std::string asks = "eeellllllllllleeeeeee";
    for (size_t i = 0; i < asks.size(); ++i) {
        ASSERT_EQ(plat::send(p.ours, &asks[i], 1, 0), 1);
        ASSERT_EQ(plat::RecvWait(p.ours, buf, sizeof buf, 0), 1) << "answer " << i;
        // Comparing each byte with its question catches an answer that was lost or delivered one
        // round late.
        EXPECT_EQ(buf[0], asks[i]);
    }
    // An answer already there.
    ASSERT_EQ(plat::send(p.ours, "e", 1, 0), 1);
    pollfd in{static_cast<int>(p.ours), POLLIN, 0};
    // Polls the descriptor directly until the echo has arrived, so RecvWait starts with its answer
    // already in the buffer.
    ASSERT_EQ(::poll(&in, 1, 10000), 1);
    ASSERT_EQ(plat::RecvWait(p.ours, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'e');
    const plat::ULONGLONG start = plat::GetTickCount64();
    ASSERT_EQ(plat::send(p.ours, "q", 1, 0), 1);
    // An orderly end gives 0. It has to wake the wait at once, hence the limit of half the 20
    // seconds.
    EXPECT_EQ(plat::RecvWait(p.ours, buf, sizeof buf, 0), 0) << "the end";
    EXPECT_LT(plat::GetTickCount64() - start, kWaitMs / 2);
    // The thread uses the peer's descriptor, so it must be done before that is closed.
    peer.join();

    SOCKET udp = BoundUdp();
    EXPECT_EQ(plat::EnableRecvSpin(udp, 10), plat::SOCKET_ERROR) << "streams only";
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEINVAL));
    plat::closesocket(udp);
    ::close(p.theirs);
    plat::closesocket(p.ours);
}

TEST(WinsockTcp, AConnectToAClosedPortEndsWithConnectionRefused) {
    Window w;
    // The probe is there to get a port number from the system that nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(probe, Sa(a), sizeof a);
    const int port = SysPortOf(probe);
    ::close(probe); // bound, never listening: the port refuses

    SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(
        plat::WSAAsyncSelect(s, w.hwnd, kSockMsg,
                             plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE),
        0);
    sockaddr_in to = Loopback(port);
    // Even a refused connect starts out as WSAEWOULDBLOCK, because the refusal is reported through
    // the window.
    ASSERT_EQ(plat::connect(s, Sa(to), sizeof to), plat::SOCKET_ERROR);
    ASSERT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEWOULDBLOCK));
    ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_CONNECT) == 1; }));
    Settle();
    auto ev = Events(w.rec, s);
    // A failed connect leaves a socket that the system shows as writable and hung up. Neither may
    // become an event of its own.
    ASSERT_EQ(ev.size(), 1u) << "no FD_WRITE or FD_CLOSE after a refused connect";
    EXPECT_EQ(ev[0], std::make_pair(static_cast<int>(plat::FD_CONNECT),
                                    static_cast<int>(plat::WSAECONNREFUSED)));
    plat::closesocket(s);
}

// FD_CONNECT (either way) and an FD_CLOSE that carries an error happen once:
// when the window's queue is full they wait and are posted as room frees.
TEST(WinsockTcp, EventsThatHappenOnceWaitForRoomInAFullQueue) {
    constexpr plat::UINT kFiller = plat::WM_USER + 40;
    constexpr plat::UINT kNothing = plat::WM_USER + 41;
    const long all = plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE;
    // Posts until the queue takes no more. Checking the error makes sure that the loop ended for
    // lack of room and not because the window was bad.
    const auto fill = [](HWND hwnd) {
        while (plat::PostMessage(hwnd, kFiller, 0, 0)) {
        }
        ASSERT_EQ(plat::GetLastError(), plat::ERROR_NOT_ENOUGH_QUOTA);
    };
    // The sockets are looked at (and find the queue full) once the system
    // has the news, then the queue is emptied.
    const auto pollFullThenDrain = [](HWND hwnd, SOCKET s, short events) {
        pollfd p{static_cast<int>(s), events, 0};
        // Waits until the system itself knows the outcome, so that the peeks below find news to
        // report and no room for it.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        MSG m;
        // No message has this number, so nothing is taken and no room frees, but the sockets get
        // looked at each time.
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(plat::PeekMessage(&m, hwnd, kNothing, kNothing, plat::PM_REMOVE));
        // Removes the filler alone. An event posted as soon as room appears stays in the queue for
        // PumpUntil.
        while (plat::PeekMessage(&m, hwnd, kFiller, kFiller, plat::PM_REMOVE)) {
        }
    };
    using Ev = std::pair<int, int>;
    {
        SCOPED_TRACE("refused connect");
        Window w;
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        ::bind(probe, Sa(a), sizeof a);
        const int port = SysPortOf(probe);
        ::close(probe);
        SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(plat::WSAAsyncSelect(s, w.hwnd, kSockMsg, all), 0);
        // Filled after selecting and before connecting, so the refusal finds no room from the
        // start.
        fill(w.hwnd);
        sockaddr_in to = Loopback(port);
        ASSERT_EQ(plat::connect(s, Sa(to), sizeof to), plat::SOCKET_ERROR);
        // A connect that has ended, in success or in failure, shows as writable, which is why
        // POLLOUT serves both connect cases.
        pollFullThenDrain(w.hwnd, s, POLLOUT);
        EXPECT_TRUE(PumpUntil([&] { return Count(w.rec, s, plat::FD_CONNECT) == 1; }));
        // Exactly one event is allowed: the three looks at the full queue must not have stored the
        // refusal several times.
        EXPECT_EQ(Events(w.rec, s),
                  (std::vector<Ev>{{plat::FD_CONNECT, static_cast<int>(plat::WSAECONNREFUSED)}}));
        plat::closesocket(s);
    }
    {
        SCOPED_TRACE("connect");
        Window w;
        // The queue is full before the connection exists, so FD_CONNECT has to wait as well as
        // FD_WRITE.
        fill(w.hwnd);
        Pair p = Connect(w.hwnd, all);
        pollFullThenDrain(w.hwnd, p.ours, POLLOUT);
        EXPECT_TRUE(PumpUntil([&] { return Count(w.rec, p.ours, plat::FD_WRITE) == 1; }));
        // The order has to survive the delay: the window learns of the connection before it is
        // told that it may write.
        EXPECT_EQ(Events(w.rec, p.ours),
                  (std::vector<Ev>{{plat::FD_CONNECT, 0}, {plat::FD_WRITE, 0}}));
        plat::closesocket(p.ours);
        ::close(p.theirs);
    }
    {
        SCOPED_TRACE("reset");
        Window w;
        Pair p = Connect(w.hwnd, all);
        // Lets the connection's opening events pass first, so that FD_CLOSE is the one left
        // waiting once the queue is filled.
        ASSERT_TRUE(PumpUntil([&] { return Count(w.rec, p.ours, plat::FD_WRITE) == 1; }));
        fill(w.hwnd);
        linger hard{1, 0};
        ::setsockopt(p.theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(p.theirs);
        pollFullThenDrain(w.hwnd, p.ours, POLLIN | POLLRDHUP);
        EXPECT_TRUE(PumpUntil([&] { return Count(w.rec, p.ours, plat::FD_CLOSE) == 1; }));
        // The reset must still be known when room appears. A delayed event that had lost its error
        // would look like an orderly close.
        EXPECT_EQ(Events(w.rec, p.ours).back(),
                  Ev(plat::FD_CLOSE, static_cast<int>(plat::WSAECONNRESET)));
        plat::closesocket(p.ours);
    }
}

TEST(WinsockCalls, RefuseWhatLinuxCannotDoWithWindowsCodes) {
    // IPX: no such sockets here.
    EXPECT_EQ(plat::socket(plat::WS_AF_IPX, SOCK_DGRAM, plat::NSPROTO_IPX), plat::INVALID_SOCKET);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEAFNOSUPPORT));
    EXPECT_EQ(plat::socket(plat::WS_AF_IPX, SOCK_SEQPACKET, plat::NSPROTO_SPXII),
              plat::INVALID_SOCKET);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEAFNOSUPPORT));

    // An ordinary UDP socket given an IPX address: here the family inside the address is refused,
    // not the socket.
    SOCKET s = BoundUdp();
    sockaddr_in ipx = Loopback(1);
    ipx.sin_family = plat::WS_AF_IPX;
    EXPECT_EQ(plat::sendto(s, "x", 1, 0, Sa(ipx), sizeof ipx), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEAFNOSUPPORT));
    // From here s is a stale number, used on purpose by the checks that follow.
    plat::closesocket(s);

    // Closed or unknown sockets.
    EXPECT_EQ(plat::recv(s, nullptr, 0, 0), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAENOTSOCK));
    EXPECT_EQ(plat::closesocket(s), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAENOTSOCK));
    EXPECT_EQ(plat::closesocket(plat::INVALID_SOCKET), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAENOTSOCK));

    // A closed number that the system hands out again reaches nothing
    // through any of the data calls, and touches nothing of the new owner.
    int pair[2];
    // The system hands out the lowest free descriptor, so the first of the pair takes the number
    // that s had. The next line makes sure of it, as the rest means nothing otherwise.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    ASSERT_EQ(static_cast<SOCKET>(pair[0]), s) << "the system did not reuse the number";
    // Puts data in front of the reused number. A recv that went through to the system would take
    // them.
    ASSERT_EQ(::send(pair[1], "peer", 4, 0), 4);
    char buf[8];
    sockaddr_in from{};
    int fromLen = sizeof from;
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"recv", [&] { return plat::recv(s, buf, sizeof buf, 0); }},
        {"recvfrom",
         [&] {
             return plat::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLen);
         }},
        {"send", [&] { return plat::send(s, "x", 1, 0); }},
        {"sendto", [&] { return plat::sendto(s, "x", 1, 0, nullptr, 0); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Clears the code left by the checks above, which was WSAENOTSOCK too and would hide a
        // call that sets none.
        plat::WSASetLastError(0);
        EXPECT_EQ(call(), plat::SOCKET_ERROR);
        EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAENOTSOCK));
    }
    EXPECT_EQ(::recv(pair[0], buf, sizeof buf, MSG_DONTWAIT), 4);  // still there
    EXPECT_EQ(::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1); // nothing sent
    ::close(pair[0]);
    ::close(pair[1]);

    // Version 1.1 is given as asked for.
    plat::WSADATA data;
    // The low byte is the major version and the high byte the minor one: 0x0101 is 1.1, while
    // 0x0001 below is 1.0 and is refused.
    ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(plat::WSACleanup(), 0);
    // WSAStartup returns its error directly and does not leave it for WSAGetLastError.
    EXPECT_EQ(plat::WSAStartup(0x0001, &data), static_cast<int>(plat::WSAVERNOTSUPPORTED));
}

TEST(WinsockErrors, OneTableFromSystemAndResolverErrors) {
    struct Case {
        int err;
        DWORD code;
    };
    // Two entries are no plain renaming: EPIPE, a write after the sending side has ended, becomes
    // WSAESHUTDOWN, and EBADF becomes WSAENOTSOCK, since a bad descriptor is a bad socket to the
    // caller.
    const Case errnos[] = {
        {EAGAIN, plat::WSAEWOULDBLOCK},
        {EINPROGRESS, plat::WSAEINPROGRESS},
        {ECONNREFUSED, plat::WSAECONNREFUSED},
        {ECONNRESET, plat::WSAECONNRESET},
        {ETIMEDOUT, plat::WSAETIMEDOUT},
        {ENETUNREACH, plat::WSAENETUNREACH},
        {EHOSTUNREACH, plat::WSAEHOSTUNREACH},
        {EADDRINUSE, plat::WSAEADDRINUSE},
        {EADDRNOTAVAIL, plat::WSAEADDRNOTAVAIL},
        {EMSGSIZE, plat::WSAEMSGSIZE},
        {EACCES, plat::WSAEACCES},
        {ENOTCONN, plat::WSAENOTCONN},
        {EPIPE, plat::WSAESHUTDOWN},
        {ENOBUFS, plat::WSAENOBUFS},
        {EAFNOSUPPORT, plat::WSAEAFNOSUPPORT},
        {EBADF, plat::WSAENOTSOCK},
    };
    for (const Case& c : errnos)
        EXPECT_EQ(plat::WsaErrorFromErrno(c.err), c.code) << "errno " << c.err;
    // Resolver codes are small numbers that overlap errno values, so they need a translation of
    // their own.
    EXPECT_EQ(plat::WsaErrorFromHostErrno(HOST_NOT_FOUND), plat::WSAHOST_NOT_FOUND);
    EXPECT_EQ(plat::WsaErrorFromHostErrno(TRY_AGAIN), plat::WSATRY_AGAIN);
    EXPECT_EQ(plat::WsaErrorFromHostErrno(NO_RECOVERY), plat::WSANO_RECOVERY);
    EXPECT_EQ(plat::WsaErrorFromHostErrno(NO_DATA), plat::WSANO_DATA);
    EXPECT_EQ(plat::WsaErrorFromEai(EAI_NONAME, 0), plat::WSAHOST_NOT_FOUND);
    EXPECT_EQ(plat::WsaErrorFromEai(EAI_AGAIN, 0), plat::WSATRY_AGAIN);
    EXPECT_EQ(plat::WsaErrorFromEai(EAI_FAIL, 0), plat::WSANO_RECOVERY);
    // EAI_SYSTEM says that the real cause is in errno. The second argument then goes through the
    // errno table; the three calls above pass 0 for it.
    EXPECT_EQ(plat::WsaErrorFromEai(EAI_SYSTEM, ECONNREFUSED), plat::WSAECONNREFUSED);
}

namespace {

// The bytes are read back as a hostent, whose pointers need their alignment. A bare char array
// would promise none.
struct alignas(alignof(hostent)) HostBuf {
    char bytes[plat::MAXGETHOSTSTRUCT];
};

// The look-up replies the recorder saw, by task.
std::vector<Seen> HostReplies(Recorder& r) {
    // Copies the replies under the lock, so the search in ReplyFor needs none.
    std::lock_guard lock(r.mu);
    std::vector<Seen> out;
    for (const Seen& s : r.seen)
        if (s.message == kHostMsg)
            out.push_back(s);
    return out;
}

// The reply carries its task handle in wParam, which is how answers are matched when they arrive
// in another order. The result points into the given vector and is valid as long as that lives.
const Seen* ReplyFor(const std::vector<Seen>& replies, plat::HANDLE task) {
    for (const Seen& s : replies)
        if (s.wParam == reinterpret_cast<plat::WPARAM>(task))
            return &s;
    return nullptr;
}

} // namespace

TEST(WinsockLookups, NamesAndAddressesResolveIntoTheCallersBuffer) {
    Window w;
    // The look-ups write here after the calls have returned, so the buffers have to stay in place
    // until the replies are in.
    HostBuf byName, byAddr, small;
    plat::HANDLE t1 = plat::WSAAsyncGetHostByName(w.hwnd, kHostMsg, "localhost", byName.bytes,
                                                  sizeof byName.bytes);
    // Already in network byte order, as both the look-up by address and the comparison of the
    // result need it.
    in_addr lo{htonl(INADDR_LOOPBACK)};
    plat::HANDLE t2 =
        plat::WSAAsyncGetHostByAddr(w.hwnd, kHostMsg, reinterpret_cast<char*>(&lo), sizeof lo,
                                    AF_INET, byAddr.bytes, sizeof byAddr.bytes);
    // Claims just 40 bytes, too few for the result, to get the out-of-room answer.
    plat::HANDLE t3 = plat::WSAAsyncGetHostByName(w.hwnd, kHostMsg, "localhost", small.bytes, 40);
    // Names under .invalid are reserved and do not resolve.
    plat::HANDLE t4 = plat::WSAAsyncGetHostByName(w.hwnd, kHostMsg, "no-such-host.invalid",
                                                  small.bytes, sizeof small.bytes);
    ASSERT_TRUE(t1 && t2 && t3 && t4);
    // Three times the usual limit, because a resolver may take long to give up on an unknown name.
    ASSERT_TRUE(PumpUntil([&] { return HostReplies(w.rec).size() == 4; }, 30000));
    auto replies = HostReplies(w.rec);

    const Seen* r1 = ReplyFor(replies, t1);
    ASSERT_TRUE(r1);
    EXPECT_EQ(plat::WSAGETASYNCERROR(r1->lParam), 0);
    auto* h1 = reinterpret_cast<hostent*>(byName.bytes);
    EXPECT_EQ(h1->h_addrtype, AF_INET);
    ASSERT_EQ(h1->h_length, 4);
    ASSERT_NE(h1->h_addr_list[0], nullptr);
    EXPECT_EQ(std::memcmp(h1->h_addr_list[0], &lo, 4), 0);
    // Every pointer stays inside the caller's buffer.
    EXPECT_GE(h1->h_name, byName.bytes);
    EXPECT_LT(h1->h_name, byName.bytes + sizeof byName.bytes);
    // On success this is the number of bytes used, so it cannot exceed what was offered.
    EXPECT_LE(plat::WSAGETASYNCBUFLEN(r1->lParam), sizeof byName.bytes);

    const Seen* r2 = ReplyFor(replies, t2);
    ASSERT_TRUE(r2);
    EXPECT_EQ(plat::WSAGETASYNCERROR(r2->lParam), 0);
    EXPECT_STREQ(reinterpret_cast<hostent*>(byAddr.bytes)->h_name, "localhost");

    const Seen* r3 = ReplyFor(replies, t3);
    ASSERT_TRUE(r3);
    EXPECT_EQ(plat::WSAGETASYNCERROR(r3->lParam), plat::WSAENOBUFS);
    // On WSAENOBUFS the length tells how much room is needed, so a caller can try again with a
    // larger buffer.
    EXPECT_GT(plat::WSAGETASYNCBUFLEN(r3->lParam), 40);

    const Seen* r4 = ReplyFor(replies, t4);
    ASSERT_TRUE(r4);
    // Depending on the network the resolver may say that the name is unknown or that it could not
    // ask. The four resolver codes are consecutive, so a range accepts them.
    EXPECT_GE(plat::WSAGETASYNCERROR(r4->lParam), plat::WSAHOST_NOT_FOUND);
    EXPECT_LE(plat::WSAGETASYNCERROR(r4->lParam), plat::WSANO_DATA);

    // The reply is already here, so there is nothing left to cancel, and the error tells this
    // apart from a handle that is unknown.
    EXPECT_EQ(plat::WSACancelAsyncRequest(t1), plat::SOCKET_ERROR);
    EXPECT_EQ(plat::WSAGetLastError(), static_cast<int>(plat::WSAEALREADY));
}

TEST(WinsockLookups, ACancelledLookupWritesNothingAndPostsNothing) {
    Window w;
    // Queue many look-ups ahead so that the last one is cancelled while it
    // still waits; try again in the unlikely case it was already done.
    std::vector<HostBuf> ahead(64);
    HostBuf victim;
    bool cancelled = false;
    plat::HANDLE task = nullptr;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
        for (HostBuf& b : ahead)
            plat::WSAAsyncGetHostByName(w.hwnd, kHostMsg, "localhost", b.bytes, sizeof b.bytes);
        // A fixed pattern in the whole buffer makes even a single written byte show.
        std::memset(victim.bytes, 0xAB, sizeof victim.bytes);
        task = plat::WSAAsyncGetHostByName(w.hwnd, kHostMsg, "localhost", victim.bytes,
                                           sizeof victim.bytes);
        ASSERT_TRUE(task);
        // Success promises that neither the buffer is touched nor a reply posted. On failure the
        // loop makes another attempt.
        cancelled = plat::WSACancelAsyncRequest(task) == 0;
        // Each attempt adds 64 replies. The test is for at least that many, because a look-up that
        // escaped its cancel adds a reply of its own.
        ASSERT_TRUE(PumpUntil(
            [&] { return HostReplies(w.rec).size() >= ahead.size() * (attempt + 1); }, 30000));
    }
    ASSERT_TRUE(cancelled);
    Settle();
    // Settle gave a late reply its chance, so a missing one means that it was not posted.
    EXPECT_EQ(ReplyFor(HostReplies(w.rec), task), nullptr);
    // The cast is needed because char may be signed, and 0xAB would then compare as a negative
    // number.
    for (char c : victim.bytes)
        ASSERT_EQ(static_cast<unsigned char>(c), 0xAB);
    // A cancelled task is finished: a second cancel finds nothing to stop.
    EXPECT_EQ(plat::WSACancelAsyncRequest(task), plat::SOCKET_ERROR);
}

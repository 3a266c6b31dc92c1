#pragma once
// Windows Sockets on Linux sockets: the calls the system's socket code makes,
// with Windows' error codes, and network events posted to windows
// (WSAAsyncSelect) and host look-ups answered by a message
// (WSAAsyncGetHostByName/ByAddr) as Windows does them.
//
// A SOCKET is the Linux descriptor. Sockets are made with plat::socket (or
// plat::accept) and closed with plat::closesocket; the layer keeps the state
// Windows' re-enabling rules need beside each one, so the calls that re-enable
// an event (recv, recvfrom, send, sendto, accept, connect) must be the ones
// below, not the system's.
//
// Address structures, socket types, protocol numbers and most option names are
// the system's (<sys/socket.h>, <netinet/in.h>); their values are Windows' too
// (AF_INET 2, SOCK_STREAM 1, SOCK_DGRAM 2, SOCK_SEQPACKET 5, IPPROTO_*). Options
// for setsockopt/getsockopt are the system's (SOL_SOCKET, SO_BROADCAST, ...).
// IPX has no sockets on Linux: WS_AF_IPX is Windows' family number 6, kept in
// every address that crosses a boundary in bytes; making such a socket fails
// with WSAEAFNOSUPPORT.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

using SOCKET = UINT_PTR;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;
using u_long = uint32_t;

// Windows' IPX family and the IPX and SPX II protocol numbers.
inline constexpr int WS_AF_IPX = 6;
inline constexpr int NSPROTO_IPX = 1000;
inline constexpr int NSPROTO_SPXII = 1257;

// shutdown: the same values as SHUT_RD, SHUT_WR, SHUT_RDWR.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Network events of WSAAsyncSelect.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

// lParam of a network event message: the event in the low word, the error in
// the high word. lParam of a look-up message: the buffer length needed (or
// used) in the low word, the error in the high word.
constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
    return static_cast<LPARAM>(MAKELONG(event, error));
}
constexpr WORD WSAGETSELECTEVENT(LPARAM lParam) {
    return LOWORD(static_cast<uintptr_t>(lParam));
}
constexpr WORD WSAGETSELECTERROR(LPARAM lParam) {
    return HIWORD(static_cast<uintptr_t>(lParam));
}
constexpr LPARAM WSAMAKEASYNCREPLY(WORD buflen, WORD error) {
    return static_cast<LPARAM>(MAKELONG(buflen, error));
}
constexpr WORD WSAGETASYNCBUFLEN(LPARAM lParam) {
    return LOWORD(static_cast<uintptr_t>(lParam));
}
constexpr WORD WSAGETASYNCERROR(LPARAM lParam) {
    return HIWORD(static_cast<uintptr_t>(lParam));
}

// The buffer a look-up result needs at most (Windows' MAXGETHOSTSTRUCT).
inline constexpr int MAXGETHOSTSTRUCT = 1024;

// Windows Sockets error codes.
inline constexpr DWORD WSABASEERR = 10000;
inline constexpr DWORD WSAEINTR = 10004;
inline constexpr DWORD WSAEBADF = 10009;
inline constexpr DWORD WSAEACCES = 10013;
inline constexpr DWORD WSAEFAULT = 10014;
inline constexpr DWORD WSAEINVAL = 10022;
inline constexpr DWORD WSAEMFILE = 10024;
inline constexpr DWORD WSAEWOULDBLOCK = 10035;
inline constexpr DWORD WSAEINPROGRESS = 10036;
inline constexpr DWORD WSAEALREADY = 10037;
inline constexpr DWORD WSAENOTSOCK = 10038;
inline constexpr DWORD WSAEDESTADDRREQ = 10039;
inline constexpr DWORD WSAEMSGSIZE = 10040;
inline constexpr DWORD WSAEPROTOTYPE = 10041;
inline constexpr DWORD WSAENOPROTOOPT = 10042;
inline constexpr DWORD WSAEPROTONOSUPPORT = 10043;
inline constexpr DWORD WSAESOCKTNOSUPPORT = 10044;
inline constexpr DWORD WSAEOPNOTSUPP = 10045;
inline constexpr DWORD WSAEPFNOSUPPORT = 10046;
inline constexpr DWORD WSAEAFNOSUPPORT = 10047;
inline constexpr DWORD WSAEADDRINUSE = 10048;
inline constexpr DWORD WSAEADDRNOTAVAIL = 10049;
inline constexpr DWORD WSAENETDOWN = 10050;
inline constexpr DWORD WSAENETUNREACH = 10051;
inline constexpr DWORD WSAENETRESET = 10052;
inline constexpr DWORD WSAECONNABORTED = 10053;
inline constexpr DWORD WSAECONNRESET = 10054;
inline constexpr DWORD WSAENOBUFS = 10055;
inline constexpr DWORD WSAEISCONN = 10056;
inline constexpr DWORD WSAENOTCONN = 10057;
inline constexpr DWORD WSAESHUTDOWN = 10058;
inline constexpr DWORD WSAETOOMANYREFS = 10059;
inline constexpr DWORD WSAETIMEDOUT = 10060;
inline constexpr DWORD WSAECONNREFUSED = 10061;
inline constexpr DWORD WSAELOOP = 10062;
inline constexpr DWORD WSAENAMETOOLONG = 10063;
inline constexpr DWORD WSAEHOSTDOWN = 10064;
inline constexpr DWORD WSAEHOSTUNREACH = 10065;
inline constexpr DWORD WSAENOTEMPTY = 10066;
inline constexpr DWORD WSAEPROCLIM = 10067;
inline constexpr DWORD WSAEUSERS = 10068;
inline constexpr DWORD WSAEDQUOT = 10069;
inline constexpr DWORD WSAESTALE = 10070;
inline constexpr DWORD WSAEREMOTE = 10071;
inline constexpr DWORD WSASYSNOTREADY = 10091;
inline constexpr DWORD WSAVERNOTSUPPORTED = 10092;
inline constexpr DWORD WSANOTINITIALISED = 10093;
inline constexpr DWORD WSAHOST_NOT_FOUND = 11001;
inline constexpr DWORD WSATRY_AGAIN = 11002;
inline constexpr DWORD WSANO_RECOVERY = 11003;
inline constexpr DWORD WSANO_DATA = 11004;

// The one table from system errors to Windows Sockets codes: errno values,
// the resolver's h_errno values (HOST_NOT_FOUND ...) and getaddrinfo's EAI_*
// values. Anything the table does not know becomes WSAEINVAL.
HV_EXPORT DWORD WsaErrorFromErrno(int err);
HV_EXPORT DWORD WsaErrorFromHostErrno(int herr);
HV_EXPORT DWORD WsaErrorFromEai(int eai, int err);

// The thread's last error (the same slot as GetLastError).
HV_EXPORT int WSAGetLastError();
HV_EXPORT void WSASetLastError(int err);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};

// Any version from 1.1 to 2.2 is served; wVersion is the one asked for
// (2.2 for anything higher), so a caller that needs 1.1 exactly gets it.
// Below 1.1: WSAVERNOTSUPPORTED. Counted; nothing else to start.
HV_EXPORT int WSAStartup(WORD versionRequested, WSADATA* data);
HV_EXPORT int WSACleanup();
// There are no blocking hooks to cancel.
HV_EXPORT int WSACancelBlockingCall();

// Sockets are blocking until WSAAsyncSelect or ioctlsocket(FIONBIO) makes
// them non-blocking, as on Windows. af AF_INET only (WS_AF_IPX and AF_IPX
// fail with WSAEAFNOSUPPORT).
HV_EXPORT SOCKET socket(int af, int type, int protocol);
// Also ends the socket's selection; messages already posted stay queued.
HV_EXPORT int closesocket(SOCKET s);
HV_EXPORT int shutdown(SOCKET s, int how);
// Addresses are sockaddr_in (family AF_INET); another family gives
// WSAEAFNOSUPPORT.
HV_EXPORT int bind(SOCKET s, const sockaddr* name, int namelen);
// A non-blocking connect under way fails with WSAEWOULDBLOCK, as on Windows;
// FD_CONNECT then tells how it ended.
HV_EXPORT int connect(SOCKET s, const sockaddr* name, int namelen);
HV_EXPORT int listen(SOCKET s, int backlog);
// The new socket inherits the listening socket's selection.
HV_EXPORT SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
HV_EXPORT int recv(SOCKET s, char* buf, int len, int flags);
// A datagram longer than len fails with WSAEMSGSIZE and is taken from the
// socket (never delivered cut, as on Windows).
HV_EXPORT int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
// Never raises SIGPIPE.
HV_EXPORT int send(SOCKET s, const char* buf, int len, int flags);
HV_EXPORT int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
// FIONREAD (bytes waiting: for a datagram socket the size of the next
// datagram) and FIONBIO (refused for a selected socket, as on Windows).
HV_EXPORT int ioctlsocket(SOCKET s, long cmd, u_long* argp);
HV_EXPORT int getsockname(SOCKET s, sockaddr* name, int* namelen);
HV_EXPORT int getpeername(SOCKET s, sockaddr* name, int* namelen);
HV_EXPORT int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
HV_EXPORT int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
HV_EXPORT int gethostname(char* name, int namelen);

// Network events of s become messages (hwnd, wMsg, wParam = s, lParam =
// WSAMAKESELECTREPLY(event, error)) posted to hwnd, whose thread hears the
// socket while it waits for or peeks at its messages. The socket becomes
// non-blocking. lEvent 0 (or hwnd null) ends the selection. Windows' rules:
//  - FD_READ once data waits, then not again before a recv/recvfrom;
//  - FD_WRITE when the selection meets a writable socket and after a connect
//    completes; later only after a send/sendto failed with WSAEWOULDBLOCK;
//  - FD_ACCEPT once a connection waits, then not again before an accept;
//  - FD_CONNECT when a connect ends, with its error (WSAECONNREFUSED ...);
//  - FD_CLOSE once, after the data still waiting has been read: error 0 when
//    the peer closed in order, WSAECONNRESET ... when the connection broke.
HV_EXPORT int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT wMsg, long lEvent);

// Host look-ups on a small pool of resolver threads. The result is written as
// a hostent (with its names and addresses) into buf, which must stay valid
// until the message (hwnd, wMsg, wParam = task, lParam =
// WSAMAKEASYNCREPLY(length, error)) arrives or the task is cancelled. A buffer
// too small gives WSAENOBUFS with the length needed. 0 when the look-up
// cannot start (WSAGetLastError tells why).
HV_EXPORT HANDLE WSAAsyncGetHostByName(HWND hwnd, UINT wMsg, const char* name, char* buf,
                                       int buflen);
HV_EXPORT HANDLE WSAAsyncGetHostByAddr(HWND hwnd, UINT wMsg, const char* addr, int len, int type,
                                       char* buf, int buflen);
// Once this returns 0 nothing is written into the task's buffer and no
// message is posted for it. SOCKET_ERROR with WSAEALREADY when the look-up
// has already finished (its result is written and its message posted), with
// WSAEINVAL for an unknown task.
HV_EXPORT int WSACancelAsyncRequest(HANDLE task);

} // namespace plat

/*
 * Receives and sends datagrams on an IPv4 socket, with incoming data announced through window
 * messages. Open creates a window, starts Winsock, binds the socket and asks for its events to be
 * posted to that window. WindowProc finds the transport through the window's user data and has
 * Receive read the socket and pass each datagram to OnDatagram. The thread that calls Open must
 * therefore dispatch messages. A failed Open leaves its parts in place, and Close has to run
 * before the next attempt.
 */
#include "framework/socket.h"

#include <cstdio>
#include <sys/socket.h>

#include "framework/clock.h"
#include "framework/module.h"

using namespace plat;

void BrxWidenReceiveBuffer(plat::SOCKET socket) {
    // 4 << 20 is 4194304 bytes, or 4 MiB. The result of the second call is ignored, since the
    // socket also works with a smaller buffer.
    constexpr int kBytes = 4 << 20;
    // Past the system's limit only with the right to raise it; the plain
    // option then takes what the limit allows.
    if (plat::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, reinterpret_cast<const char*>(&kBytes),
                         sizeof kBytes) != 0)
        plat::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kBytes),
                         sizeof kBytes);
}

bool CBrxSocketTransport::Fail(const char* what) const {
    // Read before any other call can change it. The result is always false, so callers can write
    // "return Fail(...)".
    const int error = WSAGetLastError();
    char text[512];
    if (m_settings.deniedHint != nullptr && error == static_cast<int>(WSAEACCES))
        snprintf(text, sizeof text, "%s failed: permission denied (error %d); %s", what, error,
                 m_settings.deniedHint);
    else
        snprintf(text, sizeof text, "%s failed (error %d)", what, error);
    fprintf(stderr, "%s: %s\n", m_settings.plugin, text);
    m_failure = text;
    return false;
}

// A step on the socket, named as "<step> the <socket name>".
bool CBrxSocketTransport::FailOn(const char* step) const {
    // The step is a format with one %s for the socket name: "binding the %s" and the name "echo
    // socket" give "binding the echo socket", to which Fail() adds the error.
    char what[128];
    snprintf(what, sizeof what, step, m_settings.socketName);
    return Fail(what);
}

bool CBrxSocketTransport::Open() {
    // An existing window counts as open, even if a later step of the earlier call failed.
    if (m_hWnd != nullptr)
        return true;
    WNDCLASS wc{};
    wc.lpfnWndProc = &CBrxSocketTransport::WindowProc;
    wc.hInstance = BrxGetInstance();
    wc.lpszClassName = m_settings.className;
    // A class that already exists is fine, but m_bClassRegistered then stays false, so Close()
    // does not unregister a class this transport did not register.
    const ATOM atom = RegisterClass(&wc);
    if (atom != 0)
        m_bClassRegistered = true;
    else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return Fail("registering the window class");
    char title[128];
    snprintf(title, sizeof title, "%s:%08x:%08x", m_settings.windowTitle,
             static_cast<unsigned>(atom & 0xFFFF), static_cast<unsigned>(BrxGetClock()->Time()));
    m_hWnd = CreateWindowEx(0, m_settings.className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                            BrxGetInstance(), nullptr);
    if (m_hWnd == nullptr)
        return Fail("creating the window");
    // Messages sent during CreateWindowEx arrive before this and find a null pointer, which
    // WindowProc allows for.
    SetWindowLongPtr(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // A failed start-up does not stop us here: the socket call then fails.
    WSADATA data{};
    // A start with another version than the one asked for is undone at once; the flag then makes
    // Close() call WSACleanup() only for a start that was kept.
    if (WSAStartup(m_settings.winsockVersion, &data) == 0) {
        if (data.wVersion == m_settings.winsockVersion)
            m_bWinsockStarted = true;
        else
            WSACleanup();
    }

    m_socket = plat::socket(AF_INET, m_settings.type, m_settings.protocol);
    if (m_socket == INVALID_SOCKET) {
        char step[64];
        // The doubled percent sign leaves a plain %s in the result, which FailOn() fills with the
        // socket name.
        snprintf(step, sizeof step, "%s the %%s", m_settings.openVerb);
        return FailOn(step);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose a free port; getsockname() below reads the choice into
    // m_local.
    any.sin_port = 0;
    if (plat::bind(m_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) == SOCKET_ERROR)
        return FailOn("binding the %s");
    int length = sizeof m_local;
    if (plat::getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_local), &length) == SOCKET_ERROR)
        return FailOn("reading the %s's address");
    // Runs before events are requested, so a subclass can set options before the first datagram is
    // announced.
    OnSocketOpened(m_socket);
    BrxWidenReceiveBuffer(m_socket);
    if (WSAAsyncSelect(m_socket, m_hWnd, m_settings.message, FD_READ | FD_WRITE) == SOCKET_ERROR)
        return FailOn("selecting the %s");
    return true;
}

// Each step checks its own member, so this also clears up after a half-finished Open() and can be
// called twice. The window goes before its class, which cannot be unregistered while a window
// still uses it.
void CBrxSocketTransport::Close() {
    if (m_socket != INVALID_SOCKET) {
        plat::closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
    if (m_bWinsockStarted) {
        WSACleanup();
        m_bWinsockStarted = false;
    }
    if (m_hWnd != nullptr) {
        // Messages sent by DestroyWindow then no longer reach this transport.
        SetWindowLongPtr(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_bClassRegistered) {
        UnregisterClass(m_settings.className, BrxGetInstance());
        m_bClassRegistered = false;
    }
}

bool CBrxSocketTransport::SendDatagram(const BYTE* data, int length, const sockaddr_in& to) const {
    const int sent = plat::sendto(m_socket, reinterpret_cast<const char*>(data), length, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A partly sent datagram counts as a failure, just like an error.
    return sent == length;
}

LRESULT CBrxSocketTransport::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CREATE || msg == WM_DESTROY)
        return 0;
    auto* self = reinterpret_cast<CBrxSocketTransport*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (self == nullptr || msg != self->m_settings.message)
        return DefWindowProc(hwnd, msg, wParam, lParam);
    // A message may still be waiting for a socket that has since been closed; it is dropped here.
    if (static_cast<SOCKET>(wParam) != self->m_socket)
        return 0;
    // FD_WRITE is requested too, but only FD_READ leads to any work.
    if (WSAGETSELECTERROR(lParam) != 0 || WSAGETSELECTEVENT(lParam) != FD_READ)
        return 0;
    self->Receive();
    return 0;
}

// Reads until the socket is empty (up to kReadsPerEvent datagrams). Every
// datagram is taken, also an empty one: one left unread would hold up every
// reply behind it.
void CBrxSocketTransport::Receive() {
    BYTE buffer[kReceiveBufferSize];
    // The socket is checked on each pass because OnDatagram() may call Close(). The limit lets the
    // window's other messages have a turn during a flood of datagrams.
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
        // n can be 0 for an empty datagram. The buffer is reused by the next pass, so the data has
        // to be used or copied during the call.
        OnDatagram(buffer, n, from);
    }
}

#pragma once
// The socket transport that every device of an echo plug-in shares: a hidden
// window on the module thread, one socket bound to any address and port 0,
// and the socket's notifications read into the plug-in's reply check.
#include <string>

#include "platform/message.h"
#include "platform/winsock.h"

// Gives a socket that every device of a plug-in shares room for the replies
// of one tick's burst of polls: with the default buffer, a thousand devices
// polled together lose about half their replies and flap to "not responding".
// Best effort: the kernel may keep a smaller buffer.
void BrxWidenReceiveBuffer(plat::SOCKET socket);

// What tells one plug-in's transport from another's.
struct BrxSocketSettings {
    const char* plugin;        // starts each failure message on stderr
    const char* className;     // the hidden window's class
    const char* windowTitle;   // the start of the window's title
    plat::WORD winsockVersion; // asked of WSAStartup
    int type;                  // socket(AF_INET, type, protocol)
    int protocol;
    const char* openVerb;   // "creating" or "opening" the socket, in messages
    const char* socketName; // the socket as failure messages name it
    plat::UINT message;     // the socket's notification to the window
    // Said after "permission denied" when the system refuses the socket for
    // want of a right; null for nothing more than the error number.
    const char* deniedHint;
};

// Opened once the type is described, closed before the type goes. Open and
// Close run on the module thread, which owns the window.
class CBrxSocketTransport {
public:
    // A datagram longer than this is taken and dropped.
    static constexpr int kReceiveBufferSize = 1550;
    // Datagrams read per socket notification; more waiting bring another one.
    static constexpr int kReadsPerEvent = 64;

    explicit CBrxSocketTransport(const BrxSocketSettings& settings) : m_settings(settings) {}
    virtual ~CBrxSocketTransport() { Close(); }
    CBrxSocketTransport(const CBrxSocketTransport&) = delete;
    CBrxSocketTransport& operator=(const CBrxSocketTransport&) = delete;

    // The window, the socket and its notifications; false, with the reason
    // on stderr, when a step fails. Open again once open: true.
    bool Open();
    void Close();
    bool IsOpen() const { return m_socket != plat::INVALID_SOCKET; }
    // What the last failed step said (also on stderr).
    const std::string& GetFailure() const { return m_failure; }

protected:
    plat::SOCKET GetSocket() const { return m_socket; }
    // Sends one datagram to to: true when all of it went out.
    bool SendDatagram(const plat::BYTE* data, int length, const sockaddr_in& to) const;

    // The socket is bound and its address read, before it is selected: the
    // plug-in's own socket options go here.
    virtual void OnSocketOpened(plat::SOCKET) {}
    // A datagram read from the socket, on the module thread.
    virtual void OnDatagram(const plat::BYTE* datagram, int length, const sockaddr_in& from) = 0;

private:
    static plat::LRESULT WindowProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                    plat::LPARAM lParam);
    void Receive();
    bool Fail(const char* what) const;
    bool FailOn(const char* step) const;

    const BrxSocketSettings m_settings;
    plat::HWND m_hWnd = nullptr;
    bool m_bClassRegistered = false;
    bool m_bWinsockStarted = false;
    plat::SOCKET m_socket = plat::INVALID_SOCKET;
    sockaddr_in m_local{};
    mutable std::string m_failure;
};

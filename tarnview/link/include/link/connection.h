#pragma once
// tarnview's link to a remote engine: a worker thread that owns the socket,
// reads and writes frames, delivers received messages through the router and
// drives the connect sequence. States go to the main window as the
// registered message "Client Sock Message" (wParam the state).
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/servicehandler.h"
#include "engine/session.h"
#include "link/frame.h"
#include "loopkit/timer.h"
#include "platform/types.h"

class CMemStream;
class COptionsMng;
class CSock;

// Connection states.
enum ConnectionState : plat::DWORD {
    kStateNone = 0,
    kStateDisconnectedByEngine = 2,
    kStateSocketError = 3,
    kStateConnecting = 4,
    kStateConnectFailed = 5,
    kStateEngineError = 6,
    kStateConnected = 7,
    kStateLogonNeeded = 8,
    kStateAuthorized = 9,
    kStateLoadingOptions = 10,
    kStateLoadingMailOptions = 11,
    kStateLoadingWebOptions = 12,
    kStateLoadingMap = 13,
    kStateReady = 14,
};

// Main-window messages the link posts besides the state.
inline constexpr plat::UINT kMsgOptionsChanged = 1031;     // wParam: the section
inline constexpr plat::UINT kMsgConnectionsChanged = 1033; // the clients list
inline constexpr plat::WPARAM kGeneralSection = 3;

// The client handlers of services 1, 2, 3 and 6 take part in the connect
// sequence: the link asks them for the next request through this interface
// (inside a CServiceUse), and they call AdvanceState when its reply arrived.
class CConnectStepHandler {
public:
    enum Step { kModuleData, kEngineOptions, kMailOptions, kWebOptions, kMapData };
    virtual ~CConnectStepHandler() = default;
    virtual int OnConnectStep(Step step) = 0;
};

class CEngineConnection : public CTimer, public CServiceHandler, public CEngineSession {
public:
    CEngineConnection();
    ~CEngineConnection() override;

    // Written before Create. The host must be a dotted IPv4 address.
    void SetHost(const std::string& host, int port);
    void SetNotifyWindow(plat::HWND hwnd) { m_hNotify.store(hwnd); }
    void SetOptionsManager(COptionsMng* options) { m_pOptions = options; }
    void SetMaxMessage(uint64_t bytes) { m_Reader.SetMaxMessage(bytes); }

    // Ends a running link first, resets the session (level Link) and starts
    // the thread, which connects. 0 when the crypto contexts cannot be made.
    int Create() override;
    // Stops the thread (queued messages are deleted unsent), then frees the
    // clients list and releases the session.
    void Destroy() override;

    // From another thread a received message is queued for the connection
    // thread.
    int OnMessage(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    // Any thread. The message is encoded into a buffer the link keeps and
    // written at once, on the calling thread, unless the socket is not made
    // yet or messages wait in the queue before it: then it is queued behind
    // them. A large encoding to encrypt is handed to the connection thread,
    // so that the caller (the GUI) does not run the cipher over it. A failed
    // encode, encrypt or write kills the link and gives 0; a queued message
    // gives 1.
    int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;

    // The connect sequence; see the states above.
    int AdvanceState(CProperty* message);
    // The map service's last reply: state 14, then AdvanceState posts it.
    void MarkReady();
    int RequestClients();

    bool IsRemoteWorkspace() const;
    std::string GetLastErrorText();
    unsigned long GetSocketError() const { return m_dwSocketError.load(); }
    // A copy of the last clients list (the caller owns it), or null.
    CProperty* CopyClients();
    static plat::UINT ClientSockMessage();
    // Posts to the window the frame named (none: nothing).
    void PostToWindow(plat::UINT message, plat::WPARAM wParam);

protected:
    void Init() override;
    int ProcessMsg(plat::MSG* msg) override;
    unsigned long Exit() override;

private:
    class CLinkSock;
    friend class CLinkSock;
    // A queued message, or (outgoing, encoded by its sender) its encoding.
    struct Item {
        CProperty* message;
        plat::DWORD connectionId;
        CEngineSession* session;
        plat::BYTE* encoding = nullptr; // malloc
        size_t length = 0;
    };
    static void FreeItem(Item& item);

    void PostState(plat::DWORD state);
    void SetErrorText(const std::string& text);
    // Ends the link on a fault: no more reads or writes, the socket closed
    // (IsRemoteWorkspace still holds until Destroy), the text stored, the
    // state posted.
    void Kill(const std::string& text, plat::DWORD state);
    int Queue(std::deque<Item>& queue, bool& wakePending, plat::UINT wake, Item item);
    void DrainIn();
    void DrainOut();
    // Encode, frame and write one message, which it frees (m_SendLock
    // held).
    int SendLocked(CProperty* message);
    // Frame and write one encoding (m_SendLock held).
    int WriteLocked(const uint8_t* encoding, size_t length);
    // The message's encoding in m_pEncoding (the message freed); false on a
    // dead link or a failed encode, which kills it (m_SendLock held).
    bool Encode(CProperty* message);
    // Lets go of send buffers grown past what is kept (m_SendLock held).
    void TrimSendBuffers();
    int CallStep(plat::DWORD service, CConnectStepHandler::Step step);
    void SetReadOnly(int readOnly);

    void OnSockConnect();
    void OnSockClose();
    void OnSockError(unsigned long code);
    // Cuts what the socket read into the reader into messages and hands
    // each to its handler (connection thread).
    void OnSockBytes();
    void DispatchReady();

    // Sending: any thread frames and writes under m_SendLock, taken before
    // m_Lock; the outgoing stream's order is the order of the writes.
    std::mutex m_SendLock;
    CLinkSock* m_pSock = nullptr; // made and deleted on the thread, under m_SendLock
    std::atomic<bool> m_bSockOpen{false};
    std::atomic<bool> m_bDead{false};
    CFrameReader m_Reader;       // connection thread only
    unsigned m_nThreadSends = 0; // messages the connection thread wrote
    // Messages read once the link is ready, handed to their handlers as soon
    // as the socket's event has been handled (connection thread only): a
    // handler that wakes a thread which sends at once then finds the socket
    // free, not locked by this thread.
    std::vector<CProperty*> m_Ready;
    // The encoding and the encrypted frame being sent, kept from message to
    // message (m_SendLock): no allocation and no fresh pages per message.
    std::unique_ptr<CMemStream> m_pEncoding;
    std::vector<uint8_t> m_Frame;
    std::string m_Host;
    int m_nPort = 0;
    std::atomic<plat::HWND> m_hNotify{nullptr};
    COptionsMng* m_pOptions = nullptr;
    std::atomic<unsigned long> m_dwSocketError{0};

    std::mutex m_Lock; // queues, wake flags, clients list, error text
    std::deque<Item> m_Out;
    std::deque<Item> m_In;
    bool m_bOutWake = false;
    bool m_bInWake = false;
    CProperty* m_pClients = nullptr;
    std::string m_LastError;
};

// The program's engine connection.
extern CEngineConnection EngineConnection;

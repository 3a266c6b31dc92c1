#include "link/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/optionsmng.h"
#include "engine/router.h"
#include "platform/message.h"
#include "platform/winsock_wait.h"
#include "portlink2/sock.h"
#include "treeval/memstream.h"
#include "treeval/property.h"

using plat::DWORD;

namespace {

// Thread messages of the connection thread: drain the outgoing queue, drain
// the incoming queue.
constexpr plat::UINT kDrainOut = 1035;
constexpr plat::UINT kDrainIn = 1036;
// Reads at most per read event, so that the thread's other work is not held
// up by a peer that keeps sending.
constexpr int kReadRounds = 16;
constexpr unsigned long kPostRetries = 10;
// Send buffers up to this size are kept for the next message; a larger
// message's go after its send.
constexpr size_t kKeptSendBytes = 4u << 20;
// Encrypted, larger encodings are framed and written by the connection
// thread: the cipher runs at about 100 MB/s.
constexpr size_t kDirectEncryptedBytes = 64u << 10;
// A message this thread sends is most often a request whose answer comes in
// microseconds: the thread waits for it in the read itself, up to this long,
// as a blocking client does, instead of going back through its message wait
// (two calls and a message fewer per answer). Its other messages (a quit,
// queued sends, timers) wait meanwhile, so the wait is short, waits that
// keep finding nothing are let pass, and rounds per event are bounded.
constexpr plat::DWORD kReplyWaitMs = 5;
constexpr int kReplyRounds = 32;

bool IsDottedIPv4(const std::string& host) {
    in_addr a{};
    return !host.empty() && host.size() <= 15 && inet_pton(AF_INET, host.c_str(), &a) == 1;
}

} // namespace

CEngineConnection EngineConnection;

// The socket, a member made on the connection thread so that its callbacks
// run there; its own Destroy (which Create calls) leaves the thread alone.
class CEngineConnection::CLinkSock : public CSock {
public:
    explicit CLinkSock(CEngineConnection* owner) : m_pOwner(owner) {}
    ~CLinkSock() override { Destroy(); }
    bool OnConnectComplete() override {
        m_pOwner->OnSockConnect();
        return true;
    }
    bool OnCloseComplete() override {
        m_pOwner->OnSockClose();
        return true;
    }
    bool OnErrorComplete() override {
        m_pOwner->OnSockError(GetLastError());
        return true;
    }
    // The messages an event read go to their handlers once it is handled,
    // with the socket's lock free, on this same thread.
    bool OnMsg(plat::WPARAM wParam, plat::LPARAM lParam) override {
        unsigned sends = m_pOwner->m_nThreadSends;
        const bool handled = CSock::OnMsg(wParam, lParam);
        m_pOwner->DispatchReady();
        // While the handlers here send requests, their answers are read as
        // they come, without a turn through the thread's wait.
        for (int round = 0; round < kReplyRounds; ++round) {
            const bool halfRead = m_pOwner->m_Reader.Held() != 0;
            if ((!halfRead && m_pOwner->m_nThreadSends == sends) || m_pOwner->m_bDead.load() ||
                !ReplyWaitDue())
                break;
            sends = m_pOwner->m_nThreadSends;
            const bool got = ReadWaiting();
            NoteReadAgain(got);
            if (!got)
                break;
            m_pOwner->OnSockBytes();
            m_pOwner->DispatchReady();
        }
        return handled;
    }
    // A sender on another thread may destroy the socket while this thread
    // waits in a read: the socket's number stays this socket's until the
    // read is over. (The socket's lock is not held for that read: senders
    // elsewhere go on meanwhile.)
    void Destroy() override {
        plat::EnterCriticalSection(&m_Lock);
        {
            std::lock_guard<std::mutex> reading(m_ReadLock);
            CSock::Destroy();
        }
        plat::LeaveCriticalSection(&m_Lock);
    }
    // Once connected, reads may wait (the socket's other calls never do).
    void AllowReplyWait() {
        std::lock_guard<std::mutex> reading(m_ReadLock);
        m_bReplyWait =
            m_hSocket != plat::INVALID_SOCKET && plat::EnableRecvWait(m_hSocket, kReplyWaitMs) == 0;
    }
    // Reads go straight into the link's frame reader: no copy into a buffer
    // of the socket's own, no question of how much waits, and a large
    // message lands whole in one buffer. The lock is held for the recv (a
    // sender's Destroy waits for it) and released while the messages are
    // handed to their handlers on this thread, so that a handler may send at
    // once and senders elsewhere are not held up.
    bool OnReadStream() override {
        for (int round = 0; round < kReadRounds; ++round) {
            if (m_hSocket == plat::INVALID_SOCKET)
                return false;
            size_t room = 0;
            uint8_t* into = m_pOwner->m_Reader.Space(room);
            if (into == nullptr) {
                // A peek keeps the read events coming (as the socket does
                // without memory); the link ends.
                char c;
                plat::recv(m_hSocket, &c, 1, MSG_PEEK);
                Unlocked([this] {
                    m_pOwner->Kill("Protocol error: out of memory.", kStateEngineError);
                });
                return false;
            }
            const int ask = room > INT_MAX ? INT_MAX : static_cast<int>(room);
            const int n = plat::recv(m_hSocket, reinterpret_cast<char*>(into), ask, 0);
            if (n == 0)
                return true; // the end: its close event follows
            if (n == plat::SOCKET_ERROR) {
                const int error = plat::WSAGetLastError();
                // Nothing waited; a broken connection's close event carries
                // the error.
                if (error == static_cast<int>(plat::WSAEWOULDBLOCK) ||
                    error == static_cast<int>(plat::WSAECONNRESET) ||
                    error == static_cast<int>(plat::WSAECONNABORTED) ||
                    error == static_cast<int>(plat::WSAETIMEDOUT) ||
                    error == static_cast<int>(plat::WSAESHUTDOWN))
                    return round > 0;
                m_dwLastError = static_cast<unsigned long>(error);
                Unlocked([this] { OnErrorComplete(); });
                return false;
            }
            m_pOwner->m_Reader.Commit(static_cast<size_t>(n));
            Unlocked([this] { m_pOwner->OnSockBytes(); });
            // All that waited was taken. A message still half read is most
            // often being written right now: one more read takes its rest
            // without a turn through the wait.
            if (n < ask && m_pOwner->m_Reader.Held() == 0)
                break;
        }
        return true;
    }
    // Every message is written whole and answered: a small one, or the
    // tail of a large one, leaves at once instead of waiting for the
    // acknowledgement of what went before.
    void NoDelay() {
        const int one = 1;
        plat::setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                         sizeof one);
    }

private:
    // Whether to wait for an answer in the read: not while bytes wait to be
    // sent (the engine may need them first), nor while waits keep finding
    // nothing.
    bool ReplyWaitDue() {
        if (!m_bReplyWait || SkipReadAgain())
            return false;
        plat::EnterCriticalSection(&m_Lock);
        const bool pending = m_pSendHead != nullptr;
        plat::LeaveCriticalSection(&m_Lock);
        return !pending;
    }
    // One read that waits for data up to kReplyWaitMs, straight into the
    // frame reader. False when nothing came: an end or an error comes as the
    // socket's event (the read re-enables it), as after any read.
    bool ReadWaiting() {
        std::lock_guard<std::mutex> reading(m_ReadLock);
        if (m_hSocket == plat::INVALID_SOCKET)
            return false;
        size_t room = 0;
        uint8_t* into = m_pOwner->m_Reader.Space(room);
        if (into == nullptr)
            return false; // the socket's own read reports it
        const int ask = room > INT_MAX ? INT_MAX : static_cast<int>(room);
        const int n = plat::RecvWait(m_hSocket, reinterpret_cast<char*>(into), ask, 0);
        if (n <= 0)
            return false;
        m_pOwner->m_Reader.Commit(static_cast<size_t>(n));
        return true;
    }
    // Runs f with the socket's lock released (OnReadStream is called with
    // it held, maybe more than once) and takes it back as it was.
    template <class F> void Unlocked(F&& f) {
        int depth = 0;
        while (plat::IsCriticalSectionOwned(&m_Lock)) {
            plat::LeaveCriticalSection(&m_Lock);
            ++depth;
        }
        f();
        while (depth-- > 0)
            plat::EnterCriticalSection(&m_Lock);
    }

    CEngineConnection* m_pOwner;
    std::mutex m_ReadLock;     // held for a read that waits; taken after m_Lock
    bool m_bReplyWait = false; // the socket's reads may wait (this thread only)
};

CEngineConnection::CEngineConnection() = default;

CEngineConnection::~CEngineConnection() {
    Destroy();
}

plat::UINT CEngineConnection::ClientSockMessage() {
    static const plat::UINT message = plat::RegisterWindowMessage("Client Sock Message");
    return message;
}

void CEngineConnection::SetHost(const std::string& host, int port) {
    m_Host = host;
    m_nPort = port;
}

int CEngineConnection::Create() {
    if (GetThreadID() != 0 || m_bSockOpen.load())
        Destroy();
    m_Reader.Clear();
    m_bDead = false;
    m_dwSocketError = 0;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_LastError.clear();
        m_bOutWake = m_bInWake = false;
    }
    if (Reset() != 1)
        return 0;
    SetAccessLevel(kLevelLink);
    return CTimer::Create() == 1 ? 1 : 0;
}

void CEngineConnection::Destroy() {
    // The thread first: it may be replacing the list meanwhile.
    CTimer::Destroy();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        delete m_pClients;
        m_pClients = nullptr;
        for (auto* q : {&m_Out, &m_In}) {
            for (Item& item : *q)
                FreeItem(item);
            q->clear();
        }
    }
    m_bSockOpen = false;
    Release();
}

void CEngineConnection::Init() {
    {
        std::lock_guard<std::mutex> lock(m_SendLock);
        m_pSock = new CLinkSock(this);
    }
    // Only a dotted IPv4 address is taken; no name look-up on the link.
    if (IsDottedIPv4(m_Host) && m_pSock->Create(1, 0, 0)) {
        m_bSockOpen = true;
        m_pSock->NoDelay();
        if (m_pSock->Connect(m_Host.c_str(), m_nPort)) {
            PostState(kStateConnecting);
            return;
        }
    }
    m_dwSocketError = m_pSock->GetLastError();
    PostState(kStateConnectFailed);
}

unsigned long CEngineConnection::Exit() {
    for (CProperty* message : m_Ready)
        delete message;
    m_Ready.clear();
    {
        // A sender on another thread is done with the socket once it has
        // the lock back; later ones find none and queue.
        std::lock_guard<std::mutex> lock(m_SendLock);
        delete m_pSock;
        m_pSock = nullptr;
        m_pEncoding.reset();
        std::vector<uint8_t>().swap(m_Frame);
    }
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (auto* q : {&m_Out, &m_In}) {
            for (Item& item : *q)
                FreeItem(item);
            q->clear();
        }
    }
    return CTimer::Exit();
}

int CEngineConnection::ProcessMsg(plat::MSG* msg) {
    if (msg->hwnd == nullptr && msg->message == kDrainOut) {
        DrainOut();
        return 1;
    }
    if (msg->hwnd == nullptr && msg->message == kDrainIn) {
        DrainIn();
        return 1;
    }
    return CTimer::ProcessMsg(msg);
}

void CEngineConnection::FreeItem(Item& item) {
    delete item.message;
    free(item.encoding);
    item.message = nullptr;
    item.encoding = nullptr;
}

int CEngineConnection::Queue(std::deque<Item>& queue, bool& wakePending, plat::UINT wake,
                             Item item) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (GetThreadID() == 0) {
        FreeItem(item);
        return 0;
    }
    queue.push_back(item);
    // Decided under the lock of the insertion; the flag is set only once a
    // wake-up is really on its way, so a failed post is tried again.
    if (!wakePending && PostThreadMessageA(wake, 0, 0, kPostRetries) != 0)
        wakePending = true;
    return 1;
}

void CEngineConnection::DrainIn() {
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bInWake = false;
        batch.swap(m_In);
    }
    for (Item& item : batch)
        OnMessage(item.connectionId, item.session, item.message);
}

// The send lock is held from taking the batch to its last write, so that a
// sender on another thread, which writes itself only when it finds the queue
// empty under the same lock, never overtakes a queued message.
void CEngineConnection::DrainOut() {
    std::lock_guard<std::mutex> send(m_SendLock);
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bOutWake = false;
        batch.swap(m_Out);
    }
    for (Item& item : batch) {
        if (item.message != nullptr)
            SendLocked(item.message);
        else
            WriteLocked(item.encoding, item.length);
        item.message = nullptr;
        FreeItem(item);
    }
    // A sender on another thread that killed the link left the reader to
    // this thread.
    if (m_bDead.load())
        m_Reader.Clear();
}

int CEngineConnection::Send(DWORD connectionId, CEngineSession* session, CProperty* message) {
    if (message == nullptr)
        return 0;
    std::lock_guard<std::mutex> send(m_SendLock);
    if (!OnWorker()) {
        // Written at once from this thread when the socket is there and
        // nothing waits before it: no hop through the connection thread.
        bool queued;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            queued = m_pSock == nullptr || !m_Out.empty();
        }
        if (queued) // still under the send lock: no sender overtakes it
            return Queue(m_Out, m_bOutWake, kDrainOut, Item{message, connectionId, session});
        if (!Encode(message))
            return 0;
        const size_t length = m_pEncoding->GetDataSize();
        if (IsEncrypted() && length > kDirectEncryptedBytes) {
            auto* copy = static_cast<plat::BYTE*>(malloc(length));
            if (copy != nullptr) {
                memcpy(copy, m_pEncoding->GetBufferPtr(), length);
                TrimSendBuffers();
                return Queue(m_Out, m_bOutWake, kDrainOut,
                             Item{nullptr, connectionId, session, copy, length});
            }
        }
        return WriteLocked(m_pEncoding->GetBufferPtr(), length);
    }
    return SendLocked(message);
}

bool CEngineConnection::Encode(CProperty* message) {
    if (m_bDead.load() || m_pSock == nullptr) {
        delete message;
        return false;
    }
    if (!m_pEncoding)
        m_pEncoding = std::make_unique<CMemStream>();
    // The narrow encoding: magic and length, then the tree.
    CMemStream& out = *m_pEncoding;
    out.ResetDataPtr();
    const plat::BYTE head[8] = {};
    bool encoded = out.Write(head, 8) == 1 && (*message >> out) == 1;
    delete message;
    if (encoded) {
        plat::BYTE* p = out.GetBufferPtr();
        const DWORD length = out.GetDataSize() - 8;
        const DWORD magic = PROP_MAGIC_NARROW;
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<plat::BYTE>(magic >> (8 * i));
            p[4 + i] = static_cast<plat::BYTE>(length >> (8 * i));
        }
    } else {
        Kill("Protocol error: a message could not be encoded or encrypted.", kStateEngineError);
    }
    return encoded;
}

void CEngineConnection::TrimSendBuffers() {
    if (m_pEncoding && m_pEncoding->GetBufferSize() > kKeptSendBytes)
        m_pEncoding.reset();
    if (m_Frame.capacity() > kKeptSendBytes)
        std::vector<uint8_t>().swap(m_Frame);
}

int CEngineConnection::SendLocked(CProperty* message) {
    return Encode(message) ? WriteLocked(m_pEncoding->GetBufferPtr(), m_pEncoding->GetDataSize())
                           : 0;
}

int CEngineConnection::WriteLocked(const uint8_t* encoding, size_t length) {
    if (m_bDead.load() || m_pSock == nullptr)
        return 0;
    // Plain, the encoding is the frame; encrypted, the frame is built in a
    // buffer kept from message to message.
    const uint8_t* bytes = encoding;
    size_t size = length;
    if (IsEncrypted()) {
        if (!FrameEncoding(*this, bytes, size, m_Frame)) {
            TrimSendBuffers();
            Kill("Protocol error: a message could not be encoded or encrypted.", kStateEngineError);
            return 0;
        }
        bytes = m_Frame.data();
        size = m_Frame.size();
    }
    // From the caller's bytes; only what the socket does not take at once is
    // queued, copied (the link's senders hold its send lock, so no other
    // message comes between).
    const bool sent = m_pSock->SendDirect(bytes, static_cast<unsigned long>(size), 0);
    TrimSendBuffers();
    if (OnWorker())
        ++m_nThreadSends;
    if (!sent) {
        m_dwSocketError = m_pSock->GetLastError();
        Kill("Protocol error: a message could not be written.", kStateSocketError);
        return 0;
    }
    return 1;
}

int CEngineConnection::OnMessage(DWORD connectionId, CEngineSession* session, CProperty* message) {
    if (message == nullptr)
        return 0;
    if (!OnWorker())
        return Queue(m_In, m_bInWake, kDrainIn, Item{message, connectionId, session});
    switch (GetMessageType(message)) {
    case kMsgErrorText: {
        char* text = nullptr;
        CProperty* c = message->GetProperty(0);
        if (c != nullptr && c->GetValue(PROP_SYNTAX_OCTETS, text) == 1 && text != nullptr) {
            SetErrorText(text);
            CProperty::FreeDescriptor(text);
        } else {
            SetErrorText("Uknown error.");
        }
        PostState(kStateEngineError);
        break;
    }
    case kMsgClientsList: {
        CProperty* list = message->GetProperty(0);
        if (list == nullptr)
            break;
        CProperty* copy = list->Duplicate();
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            delete m_pClients;
            m_pClients = copy;
        }
        PostState(GetState());
        PostToWindow(kMsgConnectionsChanged, 0);
        break;
    }
    default:
        AdvanceState(message);
        break;
    }
    delete message;
    return 1;
}

int CEngineConnection::CallStep(DWORD service, CConnectStepHandler::Step step) {
    CServiceUse use(MessageRouter, service);
    auto* handler = dynamic_cast<CConnectStepHandler*>(use.Get());
    return handler != nullptr ? handler->OnConnectStep(step) : 0;
}

void CEngineConnection::SetReadOnly(int readOnly) {
    if (m_pOptions != nullptr)
        m_pOptions->SetReadOnlyWorkspace(readOnly); // the store takes its own lock
    // The General page is refreshed on the GUI thread.
    PostToWindow(kMsgOptionsChanged, kGeneralSection);
}

int CEngineConnection::AdvanceState(CProperty* message) {
    switch (GetState()) {
    case kStateConnected: {
        int logonNeeded = 0;
        int encrypted = 0;
        if (!ReadLogonReply(message, logonNeeded, encrypted)) {
            SendLogonRefused();
            DWORD version = 0;
            CProperty* v = message != nullptr ? message->GetProperty(1) : nullptr;
            if (v == nullptr || v->GetValue(PROP_SYNTAX_UINT32, version) != 1 ||
                version != kEngineProtocolVersion) {
                char text[80];
                snprintf(text, sizeof text, "Unsupported engine protocol version 0x%x.", version);
                SetErrorText(text);
            } else {
                SetErrorText("Session key could not be decrypted.");
            }
            PostState(kStateEngineError);
            return 0;
        }
        if (encrypted == 1) {
            // Under the send lock: every frame on the wire after the switch
            // is encrypted, whichever thread writes it.
            std::lock_guard<std::mutex> send(m_SendLock);
            SetEncrypted(1);
        }
        if (logonNeeded == 1) {
            PostState(kStateLogonNeeded);
            return 1;
        }
        SetReadOnly(0);
        SetState(kStateAuthorized);
        int r = CallStep(ServiceModules, CConnectStepHandler::kModuleData);
        RequestClients();
        PostState(kStateAuthorized);
        return r;
    }
    case kStateLogonNeeded: {
        if (GetMessageType(message) != kMsgCredentials)
            return 1;
        DWORD access = 0;
        CProperty* a = message->GetProperty(0);
        const bool admin = a != nullptr && a->GetValue(PROP_SYNTAX_UINT32, access) == 1 &&
                           access == kLevelAdministrator;
        SetReadOnly(admin ? 0 : 1);
        PostState(kStateAuthorized);
        CallStep(ServiceModules, CConnectStepHandler::kModuleData);
        RequestClients();
        return 1;
    }
    case kStateAuthorized:
        PostState(kStateLoadingOptions);
        CallStep(ServiceOptions, CConnectStepHandler::kEngineOptions);
        return 1;
    case kStateLoadingOptions:
        PostState(kStateLoadingMailOptions);
        CallStep(ServiceReports, CConnectStepHandler::kMailOptions);
        return 1;
    case kStateLoadingMailOptions:
        PostState(kStateLoadingWebOptions);
        CallStep(ServiceReports, CConnectStepHandler::kWebOptions);
        return 1;
    case kStateLoadingWebOptions:
        PostState(kStateLoadingMap);
        CallStep(ServiceMap, CConnectStepHandler::kMapData);
        return 1;
    default:
        PostState(GetState());
        return 1;
    }
}

void CEngineConnection::MarkReady() {
    if (GetState() != kStateReady) {
        SetState(kStateReady);
        AdvanceState(nullptr);
    }
}

int CEngineConnection::RequestClients() {
    CProperty* m = CreateEngineMessage(kMsgClientsRequest, ServiceSession);
    return m != nullptr ? MessageRouter.Send(m_dwConnectionId, this, m) : 0;
}

bool CEngineConnection::IsRemoteWorkspace() const {
    return GetThreadID() != 0 && m_bSockOpen.load();
}

std::string CEngineConnection::GetLastErrorText() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_LastError;
}

void CEngineConnection::SetErrorText(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_LastError = text;
}

CProperty* CEngineConnection::CopyClients() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_pClients != nullptr ? m_pClients->Duplicate() : nullptr;
}

void CEngineConnection::PostToWindow(plat::UINT message, plat::WPARAM wParam) {
    plat::HWND hwnd = m_hNotify.load();
    if (hwnd != nullptr)
        plat::PostMessage(hwnd, message, wParam, 0);
}

void CEngineConnection::PostState(DWORD state) {
    SetState(state);
    PostToWindow(ClientSockMessage(), state);
}

void CEngineConnection::Kill(const std::string& text, DWORD state) {
    if (m_bDead.exchange(true))
        return;
    // The reader belongs to the connection thread; a sender elsewhere has it
    // cleared there.
    if (OnWorker())
        m_Reader.Clear();
    else
        PostThreadMessageA(kDrainOut, 0, 0, kPostRetries);
    SetErrorText(text);
    // The socket itself closes now; the link still counts as remote until
    // the main window disconnects.
    if (m_pSock != nullptr)
        m_pSock->Destroy();
    PostState(state);
}

void CEngineConnection::OnSockConnect() {
    if (m_bDead)
        return;
    PostState(kStateConnected);
    m_pSock->AllowReplyWait();
    SendLogonRequest(0, 0);
}

void CEngineConnection::OnSockClose() {
    DispatchReady(); // what came before the end, first
    if (m_bDead.exchange(true))
        return;
    PostState(kStateDisconnectedByEngine);
}

void CEngineConnection::OnSockError(unsigned long code) {
    DispatchReady();
    if (m_bDead.exchange(true))
        return;
    m_dwSocketError = code;
    PostState(kStateSocketError);
}

void CEngineConnection::OnSockBytes() {
    if (m_bDead.load()) {
        m_Reader.Clear();
        return;
    }
    // During the connect sequence a message may switch the mode of the next
    // one in the same read: it goes to its handler before that is cut.
    while (!m_bDead) {
        CProperty* message = nullptr;
        std::string why;
        CFrameReader::Result r = m_Reader.Next(*this, message, why);
        if (r == CFrameReader::kNeedMore)
            break;
        if (r == CFrameReader::kError) {
            DispatchReady(); // what came before the fault, first
            Kill("Protocol error: " + why + ".", kStateEngineError);
            break;
        }
        if (GetState() != kStateReady) {
            DispatchReady();
            MessageRouter.Dispatch(m_dwConnectionId, this, message);
            continue;
        }
        m_Ready.push_back(message);
    }
    if (m_bDead)
        m_Reader.Clear();
}

void CEngineConnection::DispatchReady() {
    if (m_Ready.empty())
        return;
    std::vector<CProperty*> batch;
    batch.swap(m_Ready);
    // In the order read, also those read before a fault that ended the link.
    for (CProperty* message : batch)
        MessageRouter.Dispatch(m_dwConnectionId, this, message);
    // The vector's storage is kept for the next read.
    batch.clear();
    if (m_Ready.empty())
        m_Ready.swap(batch);
}

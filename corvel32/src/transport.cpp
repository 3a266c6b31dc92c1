/*
 * Moves SNMP messages between sessions and their sockets, and tracks requests until a reply, a
 * timeout or the end of the session. Incoming datagrams pass from OnReadComplete through Deliver
 * to OnDatagram, which queues a message and a note; FlushNotifications delivers the note and
 * Receive hands out the message. Send arms an engine timer before the bytes leave, and OnExpiry
 * sends another copy or reports the timeout. The session's lock guards the message queue and the
 * pending table, the notification lock guards the notes, and callbacks and socket disposal run
 * after Teardown, OnDatagram and OnExpiry have released the session's lock.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "addr.h"
#include "platform/message.h"

namespace corvel32 {

namespace {

std::atomic<CSnmpEngine*> g_pEngine{nullptr};

std::mutex g_sessionListLock;
std::vector<CApiSession*>& SessionList() {
    // Created on first use and never deleted, so a session that goes during static destruction
    // still finds a valid list.
    static auto* s_list = new std::vector<CApiSession*>;
    return *s_list;
}

// Every thread that opens sockets gets one hidden window of this class: other
// threads post it the sockets to delete, since a socket is deleted on the
// thread whose loop serves it.
constexpr plat::UINT kDisposeMessage = plat::WM_USER + 0x31;
constexpr char kHelperClass[] = "corvel32 socket keeper";

// Runs on the thread that created the window, which is the socket's own thread. The message
// carries ownership of the socket in lParam, so each socket must be posted at most once.
plat::LRESULT HelperProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                         plat::LPARAM lParam) {
    if (msg == kDisposeMessage) {
        delete reinterpret_cast<CSessionSock*>(lParam);
        return 0;
    }
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

plat::HWND ThreadHelperWindow() {
    static std::once_flag s_registered;
    std::call_once(s_registered, [] {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = HelperProc;
        wc.lpszClassName = kHelperClass;
        plat::RegisterClass(&wc);
    });
    thread_local plat::HWND t_hWnd = nullptr;
    // A window that was destroyed in the meantime is replaced, so sockets opened later on this
    // thread get a live one.
    if (!t_hWnd || !plat::IsWindow(t_hWnd))
        t_hWnd = plat::CreateWindowEx(0, kHelperClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                      nullptr);
    return t_hWnd;
}

} // namespace

// The acquire load pairs with the release store in SetEngine: a thread that sees the pointer also
// sees what was written to the engine before it was published. The result may be null, which
// callers test.
CSnmpEngine* Engine() {
    return g_pEngine.load(std::memory_order_acquire);
}
void SetEngine(CSnmpEngine* engine) {
    g_pEngine.store(engine, std::memory_order_release);
}

void AddSession(CApiSession* s) {
    std::lock_guard<std::mutex> lock(g_sessionListLock);
    SessionList().push_back(s);
}

// Teardown calls this while it holds the session's lock. Code that holds g_sessionListLock must
// therefore not wait for a session's lock, or the two could deadlock.
void RemoveSession(CApiSession* s) {
    std::lock_guard<std::mutex> lock(g_sessionListLock);
    auto& list = SessionList();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == s) {
            // The last entry fills the gap, so the list keeps no order. A session that
            // TakeAllSessions already took out is simply not found.
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

// The CRef objects are built before the list is emptied and while its lock is held, so no session
// can be removed between being read and being referenced.
std::vector<CRef<CApiSession>> TakeAllSessions() {
    std::lock_guard<std::mutex> lock(g_sessionListLock);
    std::vector<CRef<CApiSession>> out;
    for (CApiSession* s : SessionList())
        out.emplace_back(s);
    SessionList().clear();
    return out;
}

// Returns a snapshot, so the caller can lock and use the sessions without holding the list's lock.
std::vector<CRef<CApiSession>> LiveSessions() {
    std::lock_guard<std::mutex> lock(g_sessionListLock);
    std::vector<CRef<CApiSession>> out;
    for (CApiSession* s : SessionList())
        out.emplace_back(s);
    return out;
}

// ------------------------------------------------------------------ socket

CSessionSock::CSessionSock(CSnmpSession* session, HSNMP_ENTITY entity)
    : m_hSession(session->Id()), m_session(session), m_hEntity(entity),
      m_dwThread(plat::GetCurrentThreadId()), m_hHelper(ThreadHelperWindow()) {
    // Replies answer what the callbacks send: look for them before waiting.
    m_bReadAgain = true;
    m_bQuietSends = true; // OnSendComplete does nothing
}

bool CSessionSock::Open(const char* protocol, const char* service) {
    if (!Create(protocol, service))
        return false;
    int port = 0;
    char text[32] = "";
    // Without a usable host address the socket reports the loopback address, and the port is asked
    // for separately.
    if (!GetLocalHostInfo(text, sizeof text, port) || !text[0]) {
        std::strcpy(text, "127.0.0.1");
        GetLocalPort(port);
    }
    m_nLocalPort = port;
    std::snprintf(m_szLocalText, sizeof m_szLocalText, "%s", text);
    uint32_t ip = 0;
    ParseIPv4(text, &ip);
    MakeSockAddrIPv4(m_localAddr, ip, static_cast<uint16_t>(port));
    return true;
}

bool CSessionSock::OnReadComplete(void* data, unsigned long length, sockaddr* from) {
    // A callback of the session may close it, and the session then disposes
    // of this socket: that waits until this call is done with it.
    ++m_nDepth;
    // A burst of replies comes as one network event: the socket takes what
    // waits in one call and calls this for each datagram.
    Deliver(static_cast<const uint8_t*>(data), length, from);
    bool r = CSock::OnReadComplete(data, length, from);
    // Reads can nest: an inner call that brings the depth from 2 to 1 must leave the object to the
    // outer one, so the outermost call does the delete. The result sits in a local, as no member
    // may be touched afterwards.
    if (--m_nDepth == 0 && m_bDisposeAfter)
        delete this; // the socket's contract allows it inside its callback
    return r;
}

// The session id is zeroed by Dispose, which stops datagrams early. Lengths above 0xFFFF are
// refused because OnDatagram narrows the length to 16 bits.
void CSessionSock::Deliver(const uint8_t* data, unsigned long length, sockaddr* from) {
    // A closed session refuses the datagram under its lock.
    if (!m_hSession.load(std::memory_order_acquire) || !from || length > 0xFFFF)
        return;
    sockaddr_in sin{};
    // Copied rather than cast, which avoids relying on the alignment of the caller's buffer.
    std::memcpy(&sin, from, sizeof sin);
    static_cast<CApiSession*>(m_session.get())
        ->OnDatagram(m_hEntity, data, length, sin, m_localAddr);
}

bool CSessionSock::SendBytes(const uint8_t* data, size_t len, const char* address, int port) {
    // A dotted IPv4 address goes straight out, without a copy of the bytes.
    // Requests go to the same few agents: the last address read is kept.
    if (m_nProtocol == IPPROTO_UDP) {
        if (m_lastAddressText.empty() || m_lastAddressText != address) {
            in_addr a{};
            // Text that is not a dotted IPv4 address, such as a host name, goes to SendTo as it
            // stands and leaves the kept address unchanged.
            if (inet_pton(AF_INET, address, &a) != 1)
                return SendTo(data, static_cast<unsigned long>(len), address, port, 0);
            try {
                m_lastAddressText = address;
            } catch (const std::bad_alloc&) {
                // The text and the number must always belong together. If the text cannot be
                // stored it is cleared, so the next send parses its address again, while this one
                // uses the value just parsed.
                m_lastAddressText.clear();
                return SendToIPv4(data, static_cast<unsigned long>(len), a.s_addr, port, 0);
            }
            m_lastAddress = a.s_addr;
        }
        return SendToIPv4(data, static_cast<unsigned long>(len), m_lastAddress, port, 0);
    }
    return SendTo(data, static_cast<unsigned long>(len), address, port, 0);
}

// *error is written on failure and left alone on success, here and in GetSockOpt; SockOpt
// therefore starts it at 0.
bool CSessionSock::SetSockOpt(int level, int option, const void* value, int length,
                              uint32_t* error) {
    if (m_hSocket == plat::INVALID_SOCKET) {
        *error = SNMPAPI_TL_NOT_INITIALIZED;
        return false;
    }
    if (plat::setsockopt(m_hSocket, level, option, static_cast<const char*>(value), length) != 0) {
        *error = static_cast<uint32_t>(plat::WSAGetLastError());
        return false;
    }
    return true;
}

bool CSessionSock::GetSockOpt(int level, int option, void* value, int* length, uint32_t* error) {
    if (m_hSocket == plat::INVALID_SOCKET) {
        *error = SNMPAPI_TL_NOT_INITIALIZED;
        return false;
    }
    if (plat::getsockopt(m_hSocket, level, option, static_cast<char*>(value), length) != 0) {
        *error = static_cast<uint32_t>(plat::WSAGetLastError());
        return false;
    }
    return true;
}

// Takes over the socket, and the caller must not use it afterwards. What happens depends on the
// thread: the owner deletes it at once or on leaving its callback, another thread posts it to the
// owner's helper window.
void CSessionSock::Dispose(CSessionSock* sock) {
    if (!sock)
        return;
    // Comes before the thread test, so that Deliver turns away new datagrams even while the socket
    // still waits to be deleted.
    sock->m_hSession.store(0, std::memory_order_release);
    if (sock->m_dwThread == plat::GetCurrentThreadId()) {
        if (sock->m_nDepth > 0)
            sock->m_bDisposeAfter = true; // inside its own callback: deleted on the way out
        else
            delete sock;
        return;
    }
    // The owning thread deletes it as it serves its messages. When that
    // thread is gone (its windows with it), no callback can start any more
    // and it goes here.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!sock->m_hHelper || !plat::IsWindow(sock->m_hHelper)) {
            sock->Destroy();
            delete sock;
            return;
        }
        // A successful post hands the socket over. The owner may delete it before this call
        // returns, so nothing touches it after that.
        if (plat::PostMessage(sock->m_hHelper, kDisposeMessage, 0,
                              reinterpret_cast<plat::LPARAM>(sock)))
            return;
        // The pauses are 1, 3 and 5 ms, about 9 ms in all, which gives a busy owner time to empty
        // its queue.
        plat::Sleep(static_cast<plat::DWORD>(2 * attempt + 1));
    }
    // The owner's queue stays full: the socket is closed (safe from any
    // thread) but its object is left alone, since an event that the owner is
    // dispatching may still reach it.
    sock->Destroy();
}

// --------------------------------------------------------- pending requests

bool CPendingRequest::SetBytes(const uint8_t* data, size_t len) {
    // Messages up to kInline bytes stay inside the record and cost no allocation. On failure
    // m_nLength is unchanged and the caller discards the record.
    uint8_t* to = m_inline;
    if (len > kInline) {
        m_pHeap.reset(new (std::nothrow) uint8_t[len]);
        if (!m_pHeap)
            return false;
        to = m_pHeap.get();
    }
    // With a length of zero the data pointer may be null, which memcpy does not permit.
    if (len)
        std::memcpy(to, data, len);
    m_nLength = len;
    return true;
}

void CPendingTable::Insert(CPendingRequest* p) {
    // The 65th record, for example, finds 64 records in 64 buckets and doubles the table to 128
    // before it goes in.
    if (m_nCount >= m_buckets.size()) {
        // At most one record per bucket on average; a table that cannot
        // grow keeps working with longer chains.
        const size_t size = std::max<size_t>(64, m_buckets.size() * 2);
        std::vector<CPendingRequest*> buckets;
        try {
            buckets.assign(size, nullptr);
        } catch (const std::bad_alloc&) {
        }
        // Empty means the allocation failed: the old table and its shift stay in use together.
        if (!buckets.empty()) {
            m_buckets.swap(buckets);
            // The size is a power of two, so counting its trailing zeros gives its exponent. 64
            // gives 6 and a shift of 26, which brings a 32-bit value into the range 0 to 63.
            m_nShift = 32 - static_cast<unsigned>(__builtin_ctzll(size));
            auto move = [this](CPendingRequest* head) {
                while (CPendingRequest* q = head) {
                    // The successor is read first, since linking the record into its new chain
                    // overwrites next.
                    head = q->next;
                    CPendingRequest** chain = &m_buckets[Bucket(q->requestId)];
                    q->next = *chain;
                    *chain = q;
                }
            };
            // After the swap, buckets holds the old table. Records that were chained on m_pNone
            // move as well, so none is lost when a table finally exists.
            for (CPendingRequest* head : buckets)
                move(head);
            move(std::exchange(m_pNone, nullptr));
        }
    }
    // Looked up after any growth, because a new table puts the same request id in another bucket.
    CPendingRequest** chain = Chain(p->requestId);
    p->next = *chain;
    *chain = p;
    ++m_nCount;
}

// ----------------------------------------------------------------- session

uint32_t CApiSession::Open(uint32_t flags, uintptr_t target, plat::UINT msg) {
    std::lock_guard<CRecursiveLock> lock(m_lock);
    m_uMsg = msg;
    // m_dwNotifyMode becomes 1 for a window, 2 for a thread, 4 for a callback and 8 for none. If
    // several flags are set, the window wins over the thread, either of them over the other two,
    // and the callback over none.
    if (flags & (HV_SNMP_NOTIFY_WINDOW | HV_SNMP_NOTIFY_THREAD)) {
        m_dwNotifyMode = (flags & HV_SNMP_NOTIFY_WINDOW) ? 1 : 2;
        if (m_dwNotifyMode == 1)
            m_hNotifyWnd = reinterpret_cast<plat::HWND>(target);
        else
            m_dwNotifyThread = static_cast<plat::DWORD>(target);
    } else if (flags & (HV_SNMP_NOTIFY_CALLBACK | HV_SNMP_NOTIFY_NONE)) {
        m_dwNotifyMode = (flags & HV_SNMP_NOTIFY_CALLBACK) ? 4 : 8;
    } else {
        return HV_SNMP_INVALID_SESSION_TYPE;
    }
    // A session without notifications opens no sockets, and Send refuses to work for it.
    if (m_dwNotifyMode == 8) {
        m_dwMaxMsgSize = 0;
        return 0;
    }
    m_dwMaxMsgSize = kMaxMessageSize;
    // Entity 0 marks the session's own socket. OnDatagram then keeps the decoded destination
    // instead of putting a listening entity in its place.
    auto* udp = new (std::nothrow) CSessionSock(this, 0);
    if (!udp)
        return SNMPAPI_ALLOC_ERROR;
    // A UDP socket that does not open fails no call here: the session opens without it, and a
    // later send that needs it gets SNMPAPI_TL_RESOURCE_ERROR.
    if (udp->Open("udp", nullptr)) {
        m_pUdp = udp;
        SetLocalUdpAddress(udp->m_szLocalText, udp->m_nLocalPort);
    } else {
        delete udp;
    }
    // Linux has no IPX: the socket is refused and the session keeps the
    // default IPX text, as on a machine without that transport.
    auto* ipx = new (std::nothrow) CSessionSock(this, 0);
    if (ipx && ipx->Open("ipx", nullptr)) {
        m_pIpx = ipx;
        m_strLocalIpxAddr = ipx->m_szLocalText;
        m_nLocalIpxPort = ipx->m_nLocalPort;
    } else {
        delete ipx;
    }
    return 0;
}

// Only stores the note, so it can run under the session's lock. Delivery waits for
// FlushNotifications, which OnDatagram and OnExpiry call after they release that lock.
void CApiSession::QueueNotify(plat::WPARAM wParam, plat::LPARAM lParam) {
    if (m_dwNotifyMode == 8 || m_dwNotifyMode == 0)
        return;
    std::lock_guard<CShortLock> lock(m_notifyLock);
    m_notes.push_back({wParam, lParam, false});
    m_nNotes.store(m_notes.size(), std::memory_order_relaxed);
}

// Callback mode gets a note for each trap. In the window and thread modes m_bTrapNoted is set, and
// QueueTrap adds no further note while it stays set: three traps that arrive before a read give
// one notification.
void CApiSession::NoteTrap() {
    if (m_dwNotifyMode == 4) {
        QueueNotify(0, 0);
        return;
    }
    if (m_dwNotifyMode != 1 && m_dwNotifyMode != 2)
        return;
    m_bTrapNoted.store(true, std::memory_order_relaxed);
    std::lock_guard<CShortLock> lock(m_notifyLock);
    m_notes.push_back({0, 0, true});
    m_nNotes.store(m_notes.size(), std::memory_order_relaxed);
}

bool CApiSession::HasNotifications() {
    // Notes are added under the session's lock, which the caller holds: a
    // count read without the notification lock misses none of them.
    return m_nNotes.load(std::memory_order_relaxed) != 0;
}

void CApiSession::FlushNotifications() {
    // A note that another thread adds meanwhile is flushed by that thread.
    if (m_nNotes.load(std::memory_order_relaxed) == 0)
        return;
    // The notification lock is held for the list and the flag but not during delivery. A callback
    // may thus call back into the session, and a nested flush sees m_bDelivering and leaves its
    // notes to this loop.
    std::unique_lock<CShortLock> lock(m_notifyLock);
    if (m_bDelivering)
        return; // the thread that delivers takes these too, in order
    m_bDelivering = true;
    while (!m_notes.empty()) {
        // Copied, because pop_front destroys the entry before it is delivered.
        const SNote note = m_notes.front();
        const plat::WPARAM wParam = note.wParam;
        const plat::LPARAM lParam = note.lParam;
        m_notes.pop_front();
        m_nNotes.store(m_notes.size(), std::memory_order_relaxed);
        lock.unlock();
        // Tested again for each note, since the callback for the previous one may have closed the
        // session.
        if (IsOpen()) {
            switch (m_dwNotifyMode) {
            case 1:
            case 2: {
                // Retried at once, never waited for: this may be the engine
                // thread, which serves every session of the process. A
                // notification that cannot be posted is dropped; its message
                // stays queued for SnmpRecvMsg.
                bool ok = false;
                for (int i = 0; i < 2 && !ok; ++i)
                    ok = m_dwNotifyMode == 1
                             ? plat::PostMessage(m_hNotifyWnd, m_uMsg, wParam, lParam)
                             : plat::PostThreadMessage(m_dwNotifyThread, m_uMsg, wParam, lParam);
                if (!ok && note.trap)
                    m_bTrapNoted.store(false,
                                       std::memory_order_relaxed); // the next trap tries again
                break;
            }
            case 4:
                if (m_pCallback) {
                    // An exception must not escape: m_bDelivering would stay set, and each later
                    // flush would return without delivering.
                    try {
                        m_pCallback(Id(), m_hNotifyWnd, m_uMsg, wParam, lParam, m_pClientData);
                    } catch (...) {
                    }
                }
                break;
            default:
                break;
            }
        }
        // Taken again before the list is tested. The test that finds it empty and the clearing of
        // m_bDelivering happen under one hold of the lock, so a note added by another thread is
        // either seen here or flushed by that thread.
        lock.lock();
    }
    m_bDelivering = false;
}

// Transport 1 is UDP and 2 is IPX. Success does not promise a socket: *sock is null when that
// transport did not open, which callers test.
uint32_t CApiSession::SocketOf(int transport, CSessionSock** sock) const {
    if (transport != 1 && transport != 2)
        return SNMPAPI_TL_NOT_SUPPORTED;
    *sock = transport == 1 ? m_pUdp : m_pIpx;
    return 0;
}

uint32_t CApiSession::SendBytes(const uint8_t* data, size_t len, int transport,
                                const std::string& address, int port, CSnmpEntity* src) {
    CSessionSock* sock = nullptr;
    if (uint32_t err = SocketOf(transport, &sock))
        return err;
    // A source entity that listens sends from its own socket, so the datagram carries the port on
    // which that entity receives. Otherwise the session's socket for the transport is used.
    if (src && src->m_pListenSock)
        sock = static_cast<CSessionSock*>(src->m_pListenSock);
    if (!sock || !sock->SendBytes(data, len, address.c_str(), port))
        return SNMPAPI_TL_RESOURCE_ERROR;
    return 0;
}

// Takes no lock itself but changes the pending table, so it must run under the session's lock, as
// it does when OnDatagram answers an inform. With answer set, no record or timer is made.
uint32_t CApiSession::Send(CSnmpEntity* src, CSnmpEntity* dst, CSnmpContext* ctx, CSnmpPdu* pdu,
                           bool answer) {
    if (m_dwNotifyMode == 8 || m_dwNotifyMode == 0)
        return SNMPAPI_TL_NOT_INITIALIZED;
    uint8_t work[kMaxMessageSize];
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool converted = false;
    uint32_t err = 0;
    SnmpMessageObjects o{src, dst, ctx, pdu, nullptr};
    // A failure that left no code still returns a nonzero error, as 0 would mean success.
    if (!m_codec.EncodeInto(this, o, work, sizeof work, &data, &len, &converted, &err))
        return err ? err : SNMPAPI_OTHER_ERROR;
    const std::string& address = dst->SendAddress();
    // A destination without a port gets 161, the standard port of SNMP agents.
    int port = dst->m_nPort ? dst->m_nPort : 161;
    // A converted message goes to the destination's trap port and is not tracked for a reply.
    if (converted)
        return SendBytes(data, len, dst->m_nTransport, address, dst->m_nTrapPort, src);
    // Requests that expect a reply: not answers, responses or SNMPv2 traps.
    bool expectsReply = !answer && pdu->m_nType != SNMP_PDU_RESPONSE &&
                        pdu->m_nType != SNMP_PDU_TRAP && pdu->m_nType != SNMP_PDU_V1TRAP;
    CSnmpEngine* engine = Engine();
    // Without retransmission or an engine the request leaves once, and no timeout is ever reported
    // for it.
    if (!expectsReply || RetransmitModeOn() == false || !engine)
        return SendBytes(data, len, dst->m_nTransport, address, port, src);

    // Until the timer is added nothing else knows the record, so the failure paths up to there
    // delete it directly. After that, its references decide when it goes.
    auto* p = new (std::nothrow) CPendingRequest;
    if (!p)
        return SNMPAPI_ALLOC_ERROR;
    try {
        p->session = CRef<CApiSession>(this);
        p->requestId = pdu->m_nRequestId;
        p->community.assign(reinterpret_cast<const char*>(ctx->Bytes()), ctx->Len());
        p->hDst = dst->Id();
        p->hSrc = src ? src->Id() : 0;
        p->srcId = p->hSrc;
        p->srcListens = src && src->m_pListenSock;
        p->retries = dst->m_dwPolicyRetry;
        // retriesLeft is signed, so a larger policy value is cut to the highest one it can hold.
        p->retriesLeft = static_cast<int32_t>(std::min<uint32_t>(dst->m_dwPolicyRetry, 0x7FFFFFFF));
        p->timeout = dst->m_dwPolicyTimeout;
        // State 2 means that copies are left to send, state 1 that the last one is out. With two
        // retries, the first expiry sends a copy and leaves state 2, the second sends the last
        // copy and sets state 1, and the third reports the timeout: three datagrams in all.
        p->state = p->retriesLeft > 0 ? 2 : 1;
        p->transport = dst->m_nTransport;
        p->address = address;
        p->port = port;
    } catch (const std::bad_alloc&) {
        delete p;
        return SNMPAPI_ALLOC_ERROR;
    }
    if (!p->SetBytes(data, len)) {
        delete p;
        return SNMPAPI_ALLOC_ERROR;
    }
    if (p->transport != 1 && p->transport != 2) {
        delete p;
        return SNMPAPI_TL_NOT_SUPPORTED;
    }
    // The queue's reference; a timer that cannot be added fails the send
    // before anything leaves, so no request goes unanswered for ever.
    p->AddRef();
    // The record's own address is the key pointer, by which DropPending later finds exactly this
    // timer even when request ids repeat.
    if (!engine->AddTimerDesc(&CApiSession::OnExpiry, p, p, static_cast<uint32_t>(p->requestId),
                              p->timeout, this)) {
        // One release is for the queue's reference, the other for the session's, which ends the
        // record.
        p->Release();
        p->Release();
        return SNMPAPI_ALLOC_ERROR;
    }
    // Inserted before the bytes go out, so a reply finds its record, and so does Match when the
    // send fails.
    m_pending.Insert(p);
    err = SendBytes(data, len, p->transport, p->address, p->port, src);
    if (err) {
        Match(p->requestId, nullptr, 0, false);
        return err;
    }
    return 0;
}

// Takes the record's timer out of the queue and drops the queue's reference.
void CApiSession::DropPending(CPendingRequest* p) {
    // Every reply comes here: the list keeps its room from one to the next
    // (the caller holds the session's lock and a reference to it).
    m_dropped.clear();
    // The user values returned are the references the queue held, one for each timer removed. If
    // the timer has already been popped, none comes back and OnExpiry drops that reference itself;
    // releasing here regardless would drop it twice.
    if (CSnmpEngine* engine = Engine())
        engine->RemoveTimerDesc(1, p, 0, &m_dropped, this);
    for (void* u : m_dropped)
        static_cast<CPendingRequest*>(u)->Release();
    m_dropped.clear();
}

// Ends every pending record with this request id and community; a null community matches on the id
// alone. With update set, the destination entity learns how many retries the request took.
void CApiSession::Match(int32_t requestId, const uint8_t* community, uint32_t communityLen,
                        bool update) {
    CPendingRequest** link = m_pending.Chain(requestId);
    while (CPendingRequest* p = *link) {
        if (p->requestId != requestId ||
            (community && (p->community.size() != communityLen ||
                           std::memcmp(p->community.data(), community, communityLen) != 0))) {
            link = &p->next;
            continue;
        }
        *link = p->next;
        p->next = nullptr;
        m_pending.Unlinked();
        // An expiry may already have left the queue and be waiting for the session's lock. It
        // tests this flag and then neither sends nor reports.
        p->live = false;
        if (update) {
            if (CSnmpEntity* dst = Find<CSnmpEntity>(p->hDst)) {
                // With 3 retries allowed, 1 left and a timeout of 500 ms, the entity gets 2 actual
                // retries and 1000 ms. The product is formed in 64 bits and capped, so it cannot
                // wrap.
                uint32_t left = p->retriesLeft > 0 ? static_cast<uint32_t>(p->retriesLeft) : 0;
                dst->m_dwActualRetry = p->retries >= left ? p->retries - left : 0;
                dst->m_dwActualTimeout = static_cast<uint32_t>(
                    std::min<uint64_t>(uint64_t(dst->m_dwActualRetry) * p->timeout, 0xFFFFFFFFu));
            }
        }
        // The session's reference is still held here, which keeps the record valid while the
        // queue's is dropped.
        DropPending(p);
        p->Release(); // the session's reference
    }
}

void CApiSession::OnReplyDecoded(int32_t requestId, const CSnmpContext* ctx) {
    // Without a context the community passed has length 0 but is not null, so it matches records
    // with an empty community; null would skip the comparison and match any.
    if (!m_pending.empty())
        Match(requestId, ctx ? ctx->Bytes() : reinterpret_cast<const uint8_t*>(""),
              ctx ? ctx->Len() : 0, true);
}

// Called by the timer queue with no session lock held. It owns the queue's reference to the
// record, and each copy it arms a timer for takes a reference of its own.
void CApiSession::OnExpiry(void* user) {
    auto* p = static_cast<CPendingRequest*>(user);
    // Held separately, because the release of the record at the end may drop its reference to the
    // session, which is still needed to flush the notes.
    CRef<CApiSession> s = p->session;
    {
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        if (p->live && s->IsOpen()) {
            bool timedOut = p->state == 1;
            if (!timedOut) {
                --p->retriesLeft;
                p->state = p->retriesLeft > 0 ? 2 : 1;
                CSnmpEngine* engine = Engine();
                // Taken before the timer is added: the new timer needs its own reference, since
                // the one for this expiry is dropped at the end.
                p->AddRef();
                // Re-armed inside the engine's pass, a copy whose delay equals
                // the pass's slack (the shortest timeout, 100 ms) would join
                // this very pass and go out at once; one millisecond more
                // keeps it for its own pass.
                uint32_t delay = p->timeout < 0xFFFFFFFFu ? p->timeout + 1 : p->timeout;
                if (engine &&
                    engine->AddTimerDesc(&CApiSession::OnExpiry, p, p,
                                         static_cast<uint32_t>(p->requestId), delay, s.get())) {
                    // The source entity may have been freed since the first send, so it is looked
                    // up again by handle. If it is gone or did not listen then, the copy leaves
                    // from the session's own socket.
                    CRef<CSnmpEntity> src = s->Lookup<CSnmpEntity>(p->hSrc);
                    CSnmpEntity* from =
                        p->srcListens && src && src->Id() == p->srcId ? src.get() : nullptr;
                    // The result is not used: a copy that fails to leave is treated like a lost
                    // one, and the timer just armed takes the next step.
                    s->SendBytes(p->Bytes(), p->Length(), p->transport, p->address, p->port, from);
                } else {
                    p->Release();
                    timedOut = true; // no timer for the next copy: report it now
                }
            }
            if (timedOut) {
                for (CPendingRequest** link = s->m_pending.Chain(p->requestId); *link;
                     link = &(*link)->next) {
                    // Compared by address, since other records in the chain may have the same
                    // request id.
                    if (*link == p) {
                        *link = p->next;
                        p->next = nullptr;
                        s->m_pending.Unlinked();
                        p->live = false;
                        s->QueueNotify(SNMPAPI_TL_TIMEOUT, p->requestId);
                        p->Release(); // the session's reference
                        break;
                    }
                }
            }
        }
    }
    p->Release(); // the queue's reference
    // Called after the lock is released, because it may run the application's callback.
    s->FlushNotifications();
}

// Takes one datagram through decoding, the answer to an inform, and queueing. Until the message is
// queued, each failure before its allocation has to free the objects made here.
void CApiSession::OnDatagram(HSNMP_ENTITY listener, const uint8_t* data, size_t len,
                             const sockaddr_in& from, const uint8_t* localAddr) {
    {
        std::lock_guard<CRecursiveLock> lock(m_lock);
        if (!IsOpen())
            return;
        CSnmpEntity *src, *dst;
        CSnmpContext* ctx;
        CSnmpPdu* pdu;
        CSnmpVbl* vbl;
        if (!CreateMessageObjects(TranslateMode(), &src, &dst, &ctx, &pdu, &vbl))
            return;
        SnmpDatagram dg;
        dg.pSession = this;
        dg.pData = data;
        dg.wLen = static_cast<uint16_t>(len);
        MakeSockAddrIPv4(dg.srcAddr, from.sin_addr.s_addr, ntohs(from.sin_port));
        std::memcpy(dg.localAddr, localAddr, 16);
        bool inform = false;
        uint32_t err = 0;
        SnmpMessageObjects o{src, dst, ctx, pdu, vbl};
        bool ok = false;
        // Whatever decoding throws counts as a failed decode, so the objects are freed and nothing
        // passes into the socket code.
        try {
            ok = m_codec.DecodeMessage(this, o, dg, &inform, &err);
        } catch (...) {
            ok = false;
        }
        auto drop = [&] {
            FreeObject(src);
            FreeObject(dst);
            FreeObject(ctx);
            FreeObject(pdu);
            FreeObject(vbl);
        };
        if (!ok) {
            drop();
            return;
        }
        if (inform) {
            // The answer goes back once to the sender, as a RESPONSE.
            pdu->m_nType = SNMP_PDU_RESPONSE;
            // Source and destination change places, as the answer travels back. The type is
            // restored afterwards because the same PDU is then queued for the application as an
            // inform.
            Send(dst, src, ctx, pdu, true);
            pdu->m_nType = SNMP_PDU_INFORM;
        }
        // On a listening socket the entity that listens replaces the decoded destination, so the
        // reader gets the handle it already knows. It takes over the protocol version of this
        // message.
        if (listener) {
            if (CSnmpEntity* l = Find<CSnmpEntity>(listener)) {
                l->m_nProtocolVersion = dst->m_nProtocolVersion;
                FreeObject(dst);
                dst = l;
            }
        }
        if (m_queue.size() >= kQueueLimit) {
            ++m_nDropped;
            // dst may be the listening entity by now, which must survive a dropped message. On the
            // session's own socket listener is 0, and the decoded destination is freed.
            if (dst->Id() != listener)
                FreeObject(dst);
            FreeObject(src);
            FreeObject(ctx);
            FreeObject(pdu);
            FreeObject(vbl);
            return;
        }
        auto* m = new (std::nothrow) CSnmpMessage;
        if (!m) {
            ++m_nDropped;
            return; // the objects stay with the session and go with it
        }
        // The message holds handles rather than pointers, which Receive passes straight to its
        // caller.
        m->m_nKind = CSnmpMessage::kReceived;
        m->m_hSrc = src->Id();
        m->m_hDst = dst->Id();
        m->m_hCtx = ctx->Id();
        m->m_hPdu = pdu->Id();
        try {
            m_queue.push_back(m);
        } catch (const std::bad_alloc&) {
            delete m;
            ++m_nDropped;
            return;
        }
        // The request id goes along as lParam, which lets the application tell replies apart.
        QueueNotify(0, pdu->m_nRequestId);
    }
    FlushNotifications();
}

// On false the message was neither stored nor deleted and stays with the caller. On true the queue
// has it, and a note may wait for the next FlushNotifications.
bool CApiSession::QueueTrap(CSnmpMessage* m) {
    if (!IsOpen() || m_queue.size() >= kQueueLimit) {
        ++m_nDropped;
        return false;
    }
    try {
        m_queue.push_back(m);
    } catch (const std::bad_alloc&) {
        ++m_nDropped;
        return false;
    }
    ++m_nTraps;
    if (!m_bTrapNoted.load(std::memory_order_relaxed))
        NoteTrap();
    return true;
}

// An empty queue gives SNMPAPI_NOOP with all four handles 0.
uint32_t CApiSession::Receive(HSNMP_ENTITY* src, HSNMP_ENTITY* dst, HSNMP_CONTEXT* ctx,
                              HSNMP_PDU* pdu) {
    *src = *dst = *ctx = *pdu = 0;
    if (m_queue.empty())
        return SNMPAPI_NOOP;
    CSnmpMessage* m = m_queue.front();
    m_queue.pop_front();
    // With three traps waiting behind one note, the first read leaves two and adds a new note, and
    // so does the second. The third read brings the count to 0 and clears m_bTrapNoted, so the
    // next trap notifies again.
    if (m->m_nKind == CSnmpMessage::kTrap && m_nTraps > 0)
        --m_nTraps;
    // The next trap notification: a reader that takes one message per
    // notification comes back for what is left.
    if (m_nTraps > 0 && m_dwNotifyMode != 4)
        NoteTrap();
    else if (m_nTraps == 0)
        m_bTrapNoted.store(false, std::memory_order_relaxed);
    uint32_t err = 0;
    if (m->m_nKind == CSnmpMessage::kReceived || m->m_nKind == CSnmpMessage::kTrap) {
        *src = m->m_hSrc;
        *dst = m->m_hDst;
        *ctx = m->m_hCtx;
        *pdu = m->m_hPdu;
        // The objects now belong to the reader of the handles, so deleting the message must not
        // take them along.
        m->m_bOwnsObjects = false;
        if (m->m_nKind == CSnmpMessage::kTrap)
            static_cast<CSnmpTrapMessage*>(m)->m_bOwnsDecodedObjects = false;
    } else {
        err = SNMPAPI_NOOP;
    }
    delete m;
    return err;
}

// A socket that is no longer wanted goes to m_dispose rather than being disposed of here;
// DisposeLater empties that list outside the session's lock.
uint32_t CApiSession::Listen(CSnmpEntity* entity, bool on) {
    if (!on) {
        if (entity->m_pListenSock) {
            m_dispose.push_back(static_cast<CSessionSock*>(entity->m_pListenSock));
            entity->m_pListenSock = nullptr;
        }
        return 0;
    }
    if (entity->m_nTransport != 1 && entity->m_nTransport != 2)
        return SNMPAPI_TL_NOT_SUPPORTED;
    auto* sock = new (std::nothrow) CSessionSock(this, entity->Id());
    if (!sock)
        return SNMPAPI_ALLOC_ERROR;
    char service[16];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(entity->m_nPort));
    // The new socket must open before the entity's old one is given up, so on failure the entity
    // keeps what it had.
    if (!sock->Open(entity->m_nTransport == 1 ? "udp" : "ipx", service)) {
        delete sock;
        return SNMPAPI_TL_NOT_AVAILABLE;
    }
    if (entity->m_pListenSock)
        m_dispose.push_back(static_cast<CSessionSock*>(entity->m_pListenSock));
    entity->m_pListenSock = sock;
    return 0;
}

// Works on the session's own sockets, not on those of listening entities. *length is read when
// setting an option and both read and written when getting one.
uint32_t CApiSession::SockOpt(bool set, uint16_t transport, int level, int option, void* value,
                              int* length) {
    CSessionSock* sock = nullptr;
    if (uint32_t err = SocketOf(transport, &sock))
        return err;
    if (!sock)
        return SNMPAPI_TL_NOT_INITIALIZED;
    uint32_t err = 0;
    bool ok = set ? sock->SetSockOpt(level, option, value, *length, &err)
                  : sock->GetSockOpt(level, option, value, length, &err);
    return ok ? 0 : err;
}

uint32_t CApiSession::Decode(const smiOCTETS* message, HSNMP_ENTITY* src, HSNMP_ENTITY* dst,
                             HSNMP_CONTEXT* ctx, HSNMP_PDU* pdu) {
    CSnmpEntity *s, *d;
    CSnmpContext* c;
    CSnmpPdu* p;
    CSnmpVbl* v;
    // The datagram's length field has 16 bits, where 65536 would turn into 0.
    if (message->len > 0xFFFF)
        return SNMPAPI_OTHER_ERROR;
    if (!CreateMessageObjects(TranslateMode(), &s, &d, &c, &p, &v))
        return SNMPAPI_ALLOC_ERROR;
    SnmpDatagram dg;
    dg.pSession = this;
    dg.pData = message->ptr;
    dg.wLen = static_cast<uint16_t>(message->len);
    // These bytes came from the application and not from a socket, so the session's local address
    // stands in as both sender and receiver.
    MakeSockAddrIPv4(dg.srcAddr, m_dwLocalUdpAddr, static_cast<uint16_t>(m_nLocalUdpPort));
    std::memcpy(dg.localAddr, dg.srcAddr, 16);
    uint32_t err = 0;
    SnmpMessageObjects o{s, d, c, p, v};
    // No inform flag is asked for, since nothing is answered from here.
    if (!m_codec.DecodeMessage(this, o, dg, nullptr, &err)) {
        FreeObject(s);
        FreeObject(d);
        FreeObject(c);
        FreeObject(p);
        FreeObject(v);
        return SNMPAPI_OTHER_ERROR;
    }
    *src = s->Id();
    *dst = d->Id();
    *ctx = c->Id();
    *pdu = p->Id();
    return 0;
}

uint32_t CApiSession::Register(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                               const smiOID* oid, uint32_t state) {
    // With no filter at all the call concerns every trap: existing registrations are removed and
    // the flag alone tells whether traps are wanted.
    if (!src && !dst && !ctx && !oid) {
        FreeAllOfKind(TAG_REGISTRATION);
        m_bTrapFlag = state == 1;
        return 0;
    }
    CSnmpRegistration* found = FindRegistration(src, dst, ctx, oid);
    if (state == 1) {
        m_bTrapFlag = true;
        // Registering the same filter twice changes nothing, so one call with another state undoes
        // it.
        if (found)
            return 0;
        CSnmpRegistration* r = CreateRegistration();
        if (!r)
            return SNMPAPI_ALLOC_ERROR;
        // A registration whose filter cannot be set is freed again, so that it neither matches nor
        // counts.
        if (r->SetFilter(src, dst, ctx, oid) != 0) {
            FreeObject(r);
            return SNMPAPI_OTHER_ERROR;
        }
        return 0;
    }
    if (found)
        FreeObject(found);
    // Other registrations may still want traps, so the flag falls with the last of them.
    if (ObjectCount(TAG_REGISTRATION) == 0)
        m_bTrapFlag = false;
    return 0;
}

// Ends the session in two stages: everything the session's lock guards is emptied under it, and
// the sockets gathered there are disposed of after it is released. A second call finds the session
// closed and returns.
void CApiSession::Teardown() {
    std::vector<CSessionSock*> socks;
    {
        std::lock_guard<CRecursiveLock> lock(m_lock);
        if (!IsOpen())
            return;
        RemoveSession(this);
        // Queued expiries go; one that already runs waits for this lock and
        // then finds its record dead.
        m_pending.Clear([this](CPendingRequest* p) {
            p->live = false;
            DropPending(p);
            p->Release();
        });
        for (CSnmpMessage* m : m_queue)
            delete m;
        m_queue.clear();
        m_nTraps = 0;
        // The listening sockets are taken from the entities before FreeAllObjects, after which no
        // entity would be left to name them.
        ForEach(TAG_ENTITY, [&](CSnmpObject* o) {
            auto* e = static_cast<CSnmpEntity*>(o);
            if (e->m_pListenSock)
                socks.push_back(static_cast<CSessionSock*>(e->m_pListenSock));
            e->m_pListenSock = nullptr;
        });
        FreeAllObjects();
        if (m_pUdp)
            socks.push_back(m_pUdp);
        if (m_pIpx)
            socks.push_back(m_pIpx);
        m_pUdp = m_pIpx = nullptr;
        // Sockets that Listen replaced and DisposeLater has not yet fetched go along too.
        socks.insert(socks.end(), m_dispose.begin(), m_dispose.end());
        m_dispose.clear();
        RetireHandle();
    }
    {
        // Notes not yet delivered are dropped, and the count is reset with them to agree with the
        // empty list.
        std::lock_guard<CShortLock> lock(m_notifyLock);
        m_notes.clear();
        m_nNotes.store(0, std::memory_order_relaxed);
    }
    // Dispose may sleep between posts or delete a socket at once, so it must not run under the
    // session's lock, for which a reading thread may be waiting.
    for (CSessionSock* sock : socks)
        CSessionSock::Dispose(sock);
}

// To be called once the caller has released the session's lock. The swap empties the list under
// the lock, so two threads that come here together cannot dispose of the same socket twice.
void CApiSession::DisposeLater() {
    std::vector<CSessionSock*> socks;
    {
        std::lock_guard<CRecursiveLock> lock(m_lock);
        socks.swap(m_dispose);
    }
    for (CSessionSock* sock : socks)
        CSessionSock::Dispose(sock);
}

} // namespace corvel32

#pragma once
// Sessions with their transport: the two sockets, the receive queue, pending
// requests retransmitted on the engine's timers, replies matched by request
// id and community, and notifications (window message, thread message or
// callback) handed out after every corvel32 lock is released, in order and
// one at a time per session.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "corvel32/winsnmp.h"
#include "portlink2/sock.h"
#include "session.h"
#include "wthread.h"

namespace corvel32 {

class CApiSession;

// The library-wide engine: its thread runs the retransmission timers.
class CSnmpEngine : public CTimer {
public:
    ~CSnmpEngine() override { Destroy(); }
};

// Library-wide modes (read without the library lock).
bool RetransmitModeOn();
uint32_t TranslateMode();

// The engine while the library is started (null otherwise).
CSnmpEngine* Engine();
void SetEngine(CSnmpEngine* engine);

// A socket of a session (or of a listening entity). It lives on the thread
// that opened it: datagrams arrive there, and it is deleted there.
class CSessionSock : public CSock {
public:
    CSessionSock(CSnmpSession* session, HSNMP_ENTITY entity);
    ~CSessionSock() override { Destroy(); }

    bool OnSendComplete(unsigned long) override { return true; }
    bool OnReadComplete(void* data, unsigned long length, sockaddr* from) override;

    // Opens the socket and learns its local endpoint.
    bool Open(const char* protocol, const char* service);
    bool SetSockOpt(int level, int option, const void* value, int length, uint32_t* error);
    bool GetSockOpt(int level, int option, void* value, int* length, uint32_t* error);
    bool SendBytes(const uint8_t* data, size_t len, const char* address, int port);

    // Cuts the socket from its session and deletes it on its own thread
    // (at once when that is the calling thread, or when the thread is gone).
    static void Dispose(CSessionSock* sock);

    int32_t m_nLocalPort = 0;
    char m_szLocalText[32] = "";
    uint8_t m_localAddr[16] = {};

private:
    void Deliver(const uint8_t* data, unsigned long length, sockaddr* from);

    // The dotted address of the last send and its value (the session's lock).
    std::string m_lastAddressText;
    uint32_t m_lastAddress = 0;
    int m_nDepth = 0;                      // OnReadComplete calls running (the owning thread's)
    bool m_bDisposeAfter = false;          // disposed of meanwhile: deleted when they end
    std::atomic<HSNMP_SESSION> m_hSession; // 0 once cut from the session
    // The session's memory (and lock) stays while the socket lives: a
    // datagram reaches the session without a look-up of its handle.
    const CRef<CSnmpSession> m_session;
    HSNMP_ENTITY m_hEntity;
    plat::DWORD m_dwThread;
    plat::HWND m_hHelper; // the thread's window that deletes sockets
};

// One request waiting for its reply. Every request makes one and every
// reply or time-out frees it, on whatever thread: the records come from a
// pool, and a message of usual size is kept inside the record.
struct CPendingRequest {
    CORVEL32_POOLED(CPendingRequest)

    std::atomic<int> refs{1};
    CRef<CApiSession> session;
    CPendingRequest* next = nullptr; // in the session's pending table
    bool live = true;                // false once matched, cancelled, timed out or torn down
    int32_t requestId = 0;
    std::string community;
    HSNMP_ENTITY hDst = 0;
    HSNMP_ENTITY hSrc = 0;
    uint32_t srcId = 0;
    bool srcListens = false;
    int32_t retriesLeft = 0;
    uint32_t retries = 0;
    uint32_t timeout = 0;
    int state = 1; // 2: more copies follow; 1: the next expiry reports the timeout
    int transport = 1;
    std::string address;
    int port = 161;

    // Copies the message (false when memory runs out).
    bool SetBytes(const uint8_t* data, size_t len);
    const uint8_t* Bytes() const { return m_pHeap ? m_pHeap.get() : m_inline; }
    size_t Length() const { return m_nLength; }

    void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

private:
    static constexpr size_t kInline = 192;
    size_t m_nLength = 0;
    std::unique_ptr<uint8_t[]> m_pHeap; // a message larger than kInline
    uint8_t m_inline[kInline];
};

// A session's pending requests by request id: chained through the records,
// so adding and removing one allocates nothing (the buckets grow with the
// count, and stay as they are when memory runs out).
class CPendingTable {
public:
    bool empty() const { return m_nCount == 0; }
    size_t size() const { return m_nCount; }
    void Insert(CPendingRequest* p);
    // The chain that holds requestId (other ids may share it).
    CPendingRequest** Chain(int32_t requestId) {
        return m_buckets.empty() ? &m_pNone : &m_buckets[Bucket(requestId)];
    }
    void Unlinked() { --m_nCount; }
    // Takes every record out; f(record) for each.
    template <class F> void Clear(F f) {
        for (CPendingRequest*& head : m_buckets) {
            while (CPendingRequest* p = head) {
                head = p->next;
                p->next = nullptr;
                f(p);
            }
        }
        while (CPendingRequest* p = m_pNone) {
            m_pNone = p->next;
            p->next = nullptr;
            f(p);
        }
        m_nCount = 0;
    }

private:
    size_t Bucket(int32_t requestId) const {
        return (static_cast<uint32_t>(requestId) * 0x9E3779B1u) >> m_nShift;
    }
    std::vector<CPendingRequest*> m_buckets;
    CPendingRequest* m_pNone = nullptr; // the empty chain before the first insert
    size_t m_nCount = 0;
    unsigned m_nShift = 32;
};

class CApiSession : public CSnmpSession {
public:
    // Most messages a session holds unread; more are dropped and counted.
    static constexpr size_t kQueueLimit = 65536;

    // Opens the transport and sets the notification (library lock held).
    // 0 or an error code.
    uint32_t Open(uint32_t flags, uintptr_t target, plat::UINT msg);
    void SetCallback(SNMPAPI_CALLBACK callback, void* data, plat::HWND window) {
        m_pCallback = callback;
        m_pClientData = data;
        m_hNotifyWnd = window;
    }

    // Under the session's lock.
    uint32_t Send(CSnmpEntity* src, CSnmpEntity* dst, CSnmpContext* ctx, CSnmpPdu* pdu,
                  bool answer = false);
    uint32_t Receive(HSNMP_ENTITY* src, HSNMP_ENTITY* dst, HSNMP_CONTEXT* ctx, HSNMP_PDU* pdu);
    void Cancel(int32_t requestId) { Match(requestId, nullptr, 0, false); }
    uint32_t Listen(CSnmpEntity* entity, bool on);
    uint32_t SockOpt(bool set, uint16_t transport, int level, int option, void* value, int* length);
    uint32_t Decode(const smiOCTETS* message, HSNMP_ENTITY* src, HSNMP_ENTITY* dst,
                    HSNMP_CONTEXT* ctx, HSNMP_PDU* pdu);
    uint32_t Register(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx, const smiOID* oid,
                      uint32_t state);
    // Sockets that calls under the lock set aside are deleted; called with
    // no lock held.
    void DisposeLater();
    // Everything goes: pending requests, the queue, the objects, the sockets.
    // The sockets are deleted after the lock is released.
    void Teardown();

    // A datagram arrived on one of the session's sockets.
    void OnDatagram(HSNMP_ENTITY listener, const uint8_t* data, size_t len, const sockaddr_in& from,
                    const uint8_t* localAddr);
    void OnReplyDecoded(int32_t requestId, const CSnmpContext* ctx) override;
    // The engine thread's expiry of a pending request.
    static void OnExpiry(void* user);

    // Queues a trap delivered by the trap catcher, under the session's lock;
    // false (m is the caller's) when the queue is full (counted). Window and
    // thread notifications (wParam and lParam 0) stay one at a time per
    // session: a trap queued while one is on its way adds none, and each
    // SnmpRecvMsg that leaves a trap queued sends the next. So a slow
    // reader never makes the engine wait, and a reader that takes one
    // message per notification still gets every trap. Callbacks are called
    // once per trap.
    bool QueueTrap(CSnmpMessage* m);
    // Hands out queued notifications; called with no corvel32 lock held.
    void FlushNotifications();
    // Whether notifications wait to be handed out (under the session's lock).
    bool HasNotifications();

    size_t QueueCount() const { return m_queue.size(); }
    uint64_t Dropped() const { return m_nDropped; }
    size_t PendingCount() const { return m_pending.size(); }
    uint32_t NotifyMode() const { return m_dwNotifyMode; }
    bool TrapFlag() const { return m_bTrapFlag; }

private:
    friend class CSnmpSession;
    void QueueNotify(plat::WPARAM wParam, plat::LPARAM lParam);
    void Match(int32_t requestId, const uint8_t* community, uint32_t communityLen, bool update);
    uint32_t SendBytes(const uint8_t* data, size_t len, int transport, const std::string& address,
                       int port, CSnmpEntity* src);
    void DropPending(CPendingRequest* p);
    // The session's socket of a transport (null when it was not opened);
    // 101 for a transport that is neither UDP nor IPX.
    uint32_t SocketOf(int transport, CSessionSock** sock) const;

    uint32_t m_dwNotifyMode = 0;
    plat::HWND m_hNotifyWnd = nullptr;
    plat::DWORD m_dwNotifyThread = 0;
    plat::UINT m_uMsg = 0;
    SNMPAPI_CALLBACK m_pCallback = nullptr;
    void* m_pClientData = nullptr;
    bool m_bTrapFlag = false;

    CSessionSock* m_pUdp = nullptr;
    CSessionSock* m_pIpx = nullptr;
    std::vector<CSessionSock*> m_dispose; // deleted once the lock is released

    std::deque<CSnmpMessage*> m_queue;
    uint64_t m_nDropped = 0;
    size_t m_nTraps = 0; // delivered traps in m_queue
    // A trap notification is on its way to the window or thread (cleared by
    // the SnmpRecvMsg that leaves no trap queued, or when posting fails).
    std::atomic<bool> m_bTrapNoted{false};
    CPendingTable m_pending;
    std::vector<void*> m_dropped; // DropPending's timers taken out (the session's lock)

    struct SNote {
        plat::WPARAM wParam;
        plat::LPARAM lParam;
        bool trap; // the session's one trap notification
    };
    // A trap notification for a window or thread (under the session's lock).
    void NoteTrap();
    CShortLock m_notifyLock; // short sections: taken twice or more per reply
    std::deque<SNote> m_notes;
    std::atomic<size_t> m_nNotes{0}; // m_notes.size(), written under m_notifyLock
    bool m_bDelivering = false;
};

// The live sessions, for SnmpCleanup.
void AddSession(CApiSession* s);
void RemoveSession(CApiSession* s);
std::vector<CRef<CApiSession>> TakeAllSessions();
// The live sessions, each with a reference.
std::vector<CRef<CApiSession>> LiveSessions();

} // namespace corvel32

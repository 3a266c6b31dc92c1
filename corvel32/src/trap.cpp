#include "trap.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <vector>

#include "alertd32/traplink.h"
#include "codec.h"
#include "platform/message.h"
#include "platform/winsock.h"

extern char** environ;

namespace corvel32 {

namespace {

constexpr char kCatcherClass[] = "HALVERN_CORVEL32_TRAP_CATCHER_CLASS";
constexpr char kCatcherTitle[] = "HALVERN WinSnmp Trap Catching Window";
constexpr plat::UINT kLinkMessage = plat::WM_USER + 0x62;
constexpr uint32_t kFirstBackoffMs = 100;
constexpr uint32_t kMaxBackoffMs = 5000;
constexpr int kLooks = 32;        // looks for a dispatcher just started,
constexpr int kLookPauseMs = 100; // this far apart
constexpr int kReplyWaitMs = 5000;
constexpr int kRecordsPerEvent = 1024;
const uint32_t kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// The dispatcher program: beside this library (or the path a test names),
// refused unless it is a regular file of this user or root that nobody else
// can change, in a folder nobody else can change.
std::string DispatcherPath() {
    std::string path;
    if (const char* p = secure_getenv("CORVEL32_ALERTD32"); p && p[0] == '/') {
        path = p;
    } else {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void*>(&StartTrapReception), &info) || !info.dli_fname ||
            info.dli_fname[0] != '/')
            return std::string();
        path = info.dli_fname;
        path = path.substr(0, path.rfind('/') + 1) + "alertd32";
    }
    auto trusted = [](const std::string& p, bool dir) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0)
            return false;
        if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return false;
        return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
    };
    std::string folder = path.substr(0, path.rfind('/'));
    if (folder.empty())
        folder = "/";
    if (!trusted(path, false) || !trusted(folder, true))
        return std::string();
    return path;
}

class CTrapCatcher {
public:
    bool Connect();
    void Close();
    void OnLinkEvent(plat::LPARAM lParam);
    void ScheduleReconnect();
    static void OnReconnect(void* user);
    // One record read from the link.
    void TakeRecord(const uint8_t* rec, size_t size);
    // Reads what else waits, a batch per call (up to the event's share);
    // true when the link is lost.
    bool ReadBatches();

    std::atomic<bool> m_bStarted{false};
    plat::HWND m_hWnd = nullptr;
    plat::SOCKET m_sock = plat::INVALID_SOCKET;
    uint32_t m_dwCookie = 0;
    pid_t m_child = 0;
    uint32_t m_dwBackoffMs = kFirstBackoffMs;
    bool m_bStopped = false;
    CRef<CApiSession> m_decoder;
    std::vector<uint8_t> m_buf;
    static constexpr int kBatch = 32;
    std::unique_ptr<uint8_t[]> m_batch; // kBatch records read in one call

private:
    plat::SOCKET Open(const std::string& dir);
    bool Spawn(const std::string& dir);
    bool Register(plat::SOCKET s, uint32_t* cookie);
    void Reap();
};

std::mutex g_catcherLock;
CTrapCatcher* g_pCatcher = nullptr; // created once, lives with the process
std::atomic<bool> g_bLinkUp{false};

plat::LRESULT CatcherProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                          plat::LPARAM lParam) {
    if (msg == kLinkMessage) {
        CTrapCatcher* c;
        {
            std::lock_guard<std::mutex> lock(g_catcherLock);
            c = g_pCatcher;
        }
        if (c && c->m_hWnd == hwnd && static_cast<plat::SOCKET>(wParam) == c->m_sock)
            c->OnLinkEvent(lParam);
        return 0;
    }
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

plat::SOCKET CTrapCatcher::Open(const std::string& dir) {
    if (!alertd32::CheckLinkDirectory(dir, false))
        return plat::INVALID_SOCKET;
    const std::string path = alertd32::SocketPath(dir);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path)
        return plat::INVALID_SOCKET;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    plat::SOCKET s = plat::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (s == plat::INVALID_SOCKET)
        return s;
    if (plat::connect(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        plat::closesocket(s);
        return plat::INVALID_SOCKET;
    }
    return s;
}

bool CTrapCatcher::Spawn(const std::string& dir) {
    Reap();
    const std::string path = DispatcherPath();
    if (path.empty())
        return false;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return false;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    bool ok = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ) == 0;
    if (ok)
        m_child = pid;
    posix_spawnattr_destroy(&attr);
    return ok;
}

void CTrapCatcher::Reap() {
    if (m_child > 0 && ::waitpid(m_child, nullptr, WNOHANG) != 0)
        m_child = 0;
}

// Checks the dispatcher's user and registers with it.
bool CTrapCatcher::Register(plat::SOCKET s, uint32_t* cookie) {
    const int fd = static_cast<int>(s);
    uint8_t rec[alertd32::kControlRecordSize];
    alertd32::EncodeControl(rec, alertd32::kRegister, 0);
    if (!alertd32::PeerIsOwnUser(fd) || plat::send(s, reinterpret_cast<const char*>(rec),
                                                   sizeof rec, 0) != static_cast<int>(sizeof rec))
        return false;
    pollfd p{fd, POLLIN, 0};
    uint8_t reply[64];
    int r = ::poll(&p, 1, kReplyWaitMs) == 1
                ? plat::recv(s, reinterpret_cast<char*>(reply), sizeof reply, 0)
                : -1;
    uint32_t w = 0;
    return r > 0 && alertd32::DecodeControl(reply, static_cast<size_t>(r), &w, cookie) &&
           w == alertd32::kRegister && *cookie != 0;
}

bool CTrapCatcher::Connect() {
    if (!m_hWnd) {
        static std::once_flag s_registered;
        std::call_once(s_registered, [] {
            plat::WNDCLASS wc{};
            wc.lpfnWndProc = CatcherProc;
            wc.lpszClassName = kCatcherClass;
            plat::RegisterClass(&wc);
        });
        m_hWnd = plat::CreateWindowEx(0, kCatcherClass, kCatcherTitle, 0, 0, 0, 0, 0, nullptr,
                                      nullptr, nullptr, nullptr);
        if (!m_hWnd)
            return false;
    }
    if (!m_decoder) {
        // Decodes every trap once; its own port answers INFORMs.
        CRef<CApiSession> s = CSnmpSession::Create<CApiSession>();
        if (!s || s->Open(HV_SNMP_NOTIFY_CALLBACK, 0, 0) != 0)
            return false;
        m_decoder = s;
    }
    if (m_buf.empty())
        m_buf.resize(alertd32::kMaxRecordSize + 1);
    const std::string dir = alertd32::LinkDirectory();
    if (dir.empty())
        return false;
    // Twice: a dispatcher that is just ending may take the first attempt
    // with it.
    plat::SOCKET s = plat::INVALID_SOCKET;
    uint32_t cookie = 0;
    for (int attempt = 0; attempt < 2 && s == plat::INVALID_SOCKET; ++attempt) {
        s = Open(dir);
        if (s == plat::INVALID_SOCKET && Spawn(dir)) {
            for (int i = 0; i < kLooks && s == plat::INVALID_SOCKET; ++i) {
                plat::Sleep(kLookPauseMs);
                s = Open(dir);
            }
        }
        if (s == plat::INVALID_SOCKET)
            return false;
        if (!Register(s, &cookie)) {
            plat::closesocket(s);
            s = plat::INVALID_SOCKET;
        }
    }
    if (s == plat::INVALID_SOCKET ||
        plat::WSAAsyncSelect(s, m_hWnd, kLinkMessage, plat::FD_READ | plat::FD_CLOSE) != 0) {
        if (s != plat::INVALID_SOCKET)
            plat::closesocket(s);
        return false;
    }
    m_sock = s;
    m_dwCookie = cookie;
    m_dwBackoffMs = kFirstBackoffMs;
    g_bLinkUp.store(true);
    return true;
}

void CTrapCatcher::Close() {
    m_bStopped = true;
    if (m_sock != plat::INVALID_SOCKET) {
        uint8_t rec[alertd32::kControlRecordSize];
        alertd32::EncodeControl(rec, alertd32::kUnregister, m_dwCookie);
        plat::send(m_sock, reinterpret_cast<const char*>(rec), sizeof rec, 0);
        plat::closesocket(m_sock);
        m_sock = plat::INVALID_SOCKET;
    }
    g_bLinkUp.store(false);
    if (m_hWnd) {
        plat::DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_decoder) {
        m_decoder->Teardown();
        m_decoder = CRef<CApiSession>();
    }
    Reap();
}

void CTrapCatcher::ScheduleReconnect() {
    CSnmpEngine* engine = Engine();
    if (!engine || m_bStopped)
        return;
    engine->AddTimerDesc(&CTrapCatcher::OnReconnect, this, this, 0, m_dwBackoffMs, this);
    m_dwBackoffMs = std::min(m_dwBackoffMs * 2, kMaxBackoffMs);
}

void CTrapCatcher::OnReconnect(void* user) {
    auto* c = static_cast<CTrapCatcher*>(user);
    if (c->m_bStopped || c->m_sock != plat::INVALID_SOCKET)
        return;
    if (!c->Connect())
        c->ScheduleReconnect();
}

void CTrapCatcher::TakeRecord(const uint8_t* rec, size_t size) {
    if (size == alertd32::kControlRecordSize)
        return; // a late control reply: nothing to do
    ProcessTrapRecord(m_decoder.get(), rec, size);
}

bool CTrapCatcher::ReadBatches() {
    // Slots as large as any record (a record that does not fit is cut); the
    // memory is left uninitialised, so only the pages records use are ever
    // touched.
    constexpr size_t kSlot = alertd32::kMaxRecordSize + 1;
    if (!m_batch)
        m_batch.reset(new (std::nothrow) uint8_t[kBatch * kSlot]);
    if (!m_batch)
        return false;
    const int fd = static_cast<int>(m_sock);
    for (int taken = 1; taken < kRecordsPerEvent;) {
        mmsghdr msgs[kBatch] = {};
        iovec iov[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {m_batch.get() + i * kSlot, kSlot};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (n == 0)
            return true;
        // The batch's traps go to the sessions together.
        const uint8_t* recs[kBatch];
        size_t sizes[kBatch];
        size_t traps = 0;
        bool hungUp = false;
        for (int i = 0; i < n && !hungUp; ++i) {
            hungUp = msgs[i].msg_len == 0; // the dispatcher hung up
            if (!hungUp && !(msgs[i].msg_hdr.msg_flags & MSG_TRUNC) &&
                msgs[i].msg_len != alertd32::kControlRecordSize) {
                recs[traps] = m_batch.get() + i * kSlot;
                sizes[traps++] = msgs[i].msg_len;
            }
        }
        ProcessTrapRecords(m_decoder.get(), recs, sizes, traps);
        if (hungUp)
            return true;
        taken += n;
        if (n < kBatch)
            return false;
    }
    return false;
}

void CTrapCatcher::OnLinkEvent(plat::LPARAM lParam) {
    const plat::WORD event = plat::WSAGETSELECTEVENT(lParam);
    bool lost = (event & plat::FD_CLOSE) != 0;
    if (event & (plat::FD_READ | plat::FD_CLOSE)) {
        // The first read through the socket layer turns the read event on
        // again; what else waits is taken a batch of records per call.
        int r = plat::recv(m_sock, reinterpret_cast<char*>(m_buf.data()),
                           static_cast<int>(m_buf.size()), 0);
        if (r < 0) {
            if (plat::WSAGetLastError() != static_cast<int>(plat::WSAEWOULDBLOCK))
                lost = true;
        } else if (r == 0) {
            lost = true;
        } else {
            TakeRecord(m_buf.data(), static_cast<size_t>(r));
            lost = ReadBatches() || lost;
        }
    }
    if (lost) {
        // The dispatcher went away: made again (restarted) on the engine's
        // timers, backing off to 5 s.
        plat::closesocket(m_sock);
        m_sock = plat::INVALID_SOCKET;
        g_bLinkUp.store(false);
        Reap();
        ScheduleReconnect();
    }
}

// A piece of work run on the engine thread while the caller waits.
struct EngineCall {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    bool (*work)() = nullptr;

    static void Run(void* user) {
        auto* held = static_cast<std::shared_ptr<EngineCall>*>(user);
        std::shared_ptr<EngineCall> call = *held;
        delete held;
        bool ok = call->work();
        std::lock_guard<std::mutex> g(call->lock);
        call->ok = ok;
        call->finished = true;
        call->done.notify_all();
    }
};
char g_callKey;

bool OnEngine(CSnmpEngine* engine, bool (*work)()) {
    if (plat::GetCurrentThreadId() == engine->GetThreadID())
        return work();
    auto call = std::make_shared<EngineCall>();
    call->work = work;
    auto* held = new std::shared_ptr<EngineCall>(call);
    if (!engine->AddTimerDesc(&EngineCall::Run, held, &g_callKey, 0, 0, nullptr)) {
        delete held;
        return false;
    }
    std::unique_lock<std::mutex> lock(call->lock);
    call->done.wait_for(lock, std::chrono::seconds(30), [&] { return call->finished; });
    return call->finished && call->ok;
}

bool StartOnEngine() {
    CTrapCatcher* c = g_pCatcher;
    c->m_bStopped = false;
    if (c->m_sock != plat::INVALID_SOCKET || c->Connect()) {
        c->m_bStarted = true;
        return true;
    }
    return false;
}

bool StopOnEngine() {
    CTrapCatcher* c = g_pCatcher;
    CSnmpEngine* engine = Engine();
    std::vector<void*> users;
    if (engine)
        engine->RemoveTimerDesc(1, c, 0, &users, c);
    c->Close();
    c->m_bStarted = false;
    return true;
}

bool TrapOidOf(const CSnmpVbl& vbl, const uint32_t** oid, uint32_t* len) {
    for (uint32_t i = 1; i <= vbl.Count(); ++i) {
        const CSnmpVb& vb = vbl.At(i);
        if (vb.NameLen() == std::size(kSnmpTrapOid) &&
            std::memcmp(vb.Name(), kSnmpTrapOid, sizeof kSnmpTrapOid) == 0 &&
            vb.Syntax() == SNMP_SYNTAX_OID) {
            *oid = vb.Oid();
            *len = vb.DataLen();
            return true;
        }
    }
    return false;
}

// Whether a session's registrations admit a trap decoded into these objects
// (under the session's lock, and the objects' session's).
bool Admits(CApiSession& s, const CSnmpEntity* src, const CSnmpEntity* dst, const CSnmpContext* ctx,
            const CSnmpVbl* vbl) {
    if (s.ObjectCount(TAG_REGISTRATION) == 0)
        return true;
    const uint32_t* trapOid = nullptr;
    uint32_t trapOidLen = 0;
    int hasOid = -1; // found only when a registration asks
    bool admitted = false;
    s.ForEach(TAG_REGISTRATION, [&](CSnmpObject* o) {
        if (admitted)
            return;
        auto* r = static_cast<CSnmpRegistration*>(o);
        if (r->m_hSrc) {
            CSnmpEntity* e = s.Find<CSnmpEntity>(r->m_hSrc);
            if (!e || !src || e->SendAddress() != src->Address())
                return;
        }
        if (r->m_hDst) {
            CSnmpEntity* e = s.Find<CSnmpEntity>(r->m_hDst);
            if (!e || !dst || e->SendAddress() != dst->Address())
                return;
        }
        if (r->m_hCtx) {
            CSnmpContext* c = s.Find<CSnmpContext>(r->m_hCtx);
            if (!c || !ctx || c->Len() != ctx->Len() ||
                (c->Len() && std::memcmp(c->Bytes(), ctx->Bytes(), c->Len()) != 0))
                return;
        }
        if (!r->m_oid.empty()) {
            if (hasOid < 0)
                hasOid = vbl && TrapOidOf(*vbl, &trapOid, &trapOidLen) ? 1 : 0;
            if (!hasOid || trapOidLen < r->m_oid.size() ||
                std::memcmp(trapOid, r->m_oid.data(), r->m_oid.size() * sizeof(uint32_t)) != 0)
                return;
        }
        admitted = true;
    });
    return admitted;
}

} // namespace

uint32_t StartTrapReception() {
    CSnmpEngine* engine = Engine();
    if (!engine)
        return SNMPAPI_TL_NOT_AVAILABLE;
    {
        std::lock_guard<std::mutex> lock(g_catcherLock);
        if (!g_pCatcher)
            g_pCatcher = new (std::nothrow) CTrapCatcher;
        if (!g_pCatcher)
            return SNMPAPI_ALLOC_ERROR;
        if (g_pCatcher->m_bStarted)
            return 0;
    }
    return OnEngine(engine, &StartOnEngine) ? 0 : SNMPAPI_TL_NOT_AVAILABLE;
}

void StopTrapReception(CSnmpEngine* engine) {
    {
        std::lock_guard<std::mutex> lock(g_catcherLock);
        if (!g_pCatcher || !engine)
            return;
    }
    OnEngine(engine, &StopOnEngine);
}

bool TrapLinkUp() {
    return g_bLinkUp.load();
}

namespace {

// Decodes the record's datagram into a message's objects (on the decoder's
// session or on the one receiving session, whose lock the caller holds) and
// answers an INFORM, once per process, from the decoder's own port.
bool DecodeTrapObjects(CApiSession* decoder, SnmpMessageObjects& o, const uint8_t* rec,
                       uint32_t n) {
    std::lock_guard<CRecursiveLock> lock(decoder->m_lock);
    SnmpDatagram dg;
    dg.pSession = decoder;
    dg.pData = rec + alertd32::kTrapHeaderSize;
    dg.wLen = static_cast<uint16_t>(n);
    std::memcpy(dg.srcAddr, rec + 12, 16);
    std::memcpy(dg.localAddr, rec + 32, 16);
    bool inform = false;
    uint32_t err = 0;
    bool ok = false;
    try {
        ok = decoder->m_codec.DecodeMessage(decoder, o, dg, &inform, &err);
    } catch (...) {
        ok = false;
    }
    if (!ok)
        return false;
    if (inform) {
        o.pPdu->m_nType = SNMP_PDU_RESPONSE;
        decoder->Send(o.pDst, o.pSrc, o.pCtx, o.pPdu, true);
        o.pPdu->m_nType = SNMP_PDU_INFORM;
    }
    return true;
}

// The same into a message's objects found by their handles.
bool DecodeTrapInto(CApiSession* decoder, CSnmpTrapMessage& m, const uint8_t* rec, uint32_t n) {
    CSnmpSession* owner = m.m_session.get();
    std::lock_guard<CRecursiveLock> ownerLock(owner->m_lock);
    SnmpMessageObjects o{owner->Find<CSnmpEntity>(m.m_hSrc), owner->Find<CSnmpEntity>(m.m_hDst),
                         owner->Find<CSnmpContext>(m.m_hCtx), owner->Find<CSnmpPdu>(m.m_hPdu),
                         owner->Find<CSnmpVbl>(m.m_hVbl)};
    if (!o.pSrc || !o.pDst || !o.pCtx || !o.pPdu || !o.pVbl)
        return false;
    return DecodeTrapObjects(decoder, o, rec, n);
}

// The one open session that takes traps, when there is exactly one.
CRef<CApiSession> SoleTrapTaker() {
    CRef<CApiSession> sole;
    for (CRef<CApiSession>& s : LiveSessions()) {
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        if (!s->IsOpen() || !s->TrapFlag())
            continue;
        if (sole)
            return CRef<CApiSession>();
        sole = s;
    }
    return sole;
}

} // namespace

namespace {

// One trap for the session that alone takes traps, under its lock: decoded
// straight into a new set of its objects (no second set to make, copy and
// free) and queued when its registrations admit it. False when the record
// does not decode (nothing is left behind); *queued is set when queued.
bool TakeIntoSole(CApiSession* decoder, CApiSession& sole, const uint8_t* rec, uint32_t n,
                  bool* queued) {
    auto* m = new (std::nothrow) CSnmpTrapMessage;
    if (!m)
        return false;
    SnmpMessageObjects o;
    if (m->CreateObjects(&sole, &o) != 0 || !DecodeTrapObjects(decoder, o, rec, n)) {
        delete m;
        return false;
    }
    if (Admits(sole, o.pSrc, o.pDst, o.pCtx, o.pVbl) && sole.QueueTrap(m))
        *queued = true;
    else
        delete m;
    return true;
}

// Decoded once in the decoder's objects and copied to each session that
// takes it.
bool TakeShared(CApiSession* decoder, const uint8_t* rec, size_t size) {
    uint32_t n = 0;
    if (!alertd32::CheckTrapPacket(rec, size, &n))
        return false;
    CSnmpTrapMessage decoded;
    if (decoded.CreateObjects(decoder) != 0 || !DecodeTrapInto(decoder, decoded, rec, n))
        return false;
    DeliverTrap(decoded);
    return true;
}

} // namespace

size_t ProcessTrapRecords(CApiSession* decoder, const uint8_t* const* recs, const size_t* sizes,
                          size_t count) {
    if (!decoder)
        return 0;
    size_t taken = 0, i = 0;
    // When one session takes traps (the usual client), the records are
    // decoded straight into its objects, under one hold of its lock, and
    // announced once for the lot.
    if (CRef<CApiSession> sole = count > 0 ? SoleTrapTaker() : CRef<CApiSession>()) {
        bool queued = false;
        {
            std::lock_guard<CRecursiveLock> lock(sole->m_lock);
            if (sole->IsOpen() && sole->TrapFlag()) {
                for (; i < count; ++i) {
                    uint32_t n = 0;
                    if (alertd32::CheckTrapPacket(recs[i], sizes[i], &n) &&
                        TakeIntoSole(decoder, *sole, recs[i], n, &queued))
                        ++taken;
                }
            }
        }
        // Notified with the session's lock released: a callback may run.
        if (queued)
            sole->FlushNotifications();
    }
    for (; i < count; ++i)
        taken += TakeShared(decoder, recs[i], sizes[i]) ? 1 : 0;
    return taken;
}

bool ProcessTrapRecord(CApiSession* decoder, const uint8_t* rec, size_t size) {
    return ProcessTrapRecords(decoder, &rec, &size, 1) == 1;
}

namespace {

// The header of one BER item at p: its tag, and where its content starts and
// how long it is (definite lengths of at most 4 bytes); false when it does
// not fit before end.
bool ReadItem(const uint8_t* p, const uint8_t* end, uint8_t* tag, const uint8_t** content,
              size_t* len) {
    if (end - p < 2)
        return false;
    *tag = p[0];
    size_t n = p[1];
    p += 2;
    if (n & 0x80) {
        size_t bytes = n & 0x7F;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - p) < bytes)
            return false;
        n = 0;
        for (size_t i = 0; i < bytes; ++i)
            n = n << 8 | *p++;
    }
    if (static_cast<size_t>(end - p) < n)
        return false;
    *content = p;
    *len = n;
    return true;
}

bool IsOneMessage(const uint8_t* p, const uint8_t* end) {
    uint8_t tag;
    const uint8_t* content;
    size_t len;
    if (!ReadItem(p, end, &tag, &content, &len) || tag != 0x30 || content + len != end)
        return false;
    const uint8_t* version;
    size_t vlen;
    return ReadItem(content, end, &tag, &version, &vlen) && tag == 0x02 && vlen > 0 &&
           (version[0] & 0x80) == 0;
}

} // namespace

size_t LocatePipeMessage(const uint8_t* rec, size_t size) {
    if (!rec || size <= 20)
        return 0;
    for (size_t off : {size_t{20}, size_t{24}}) {
        if (size > off && IsOneMessage(rec + off, rec + size))
            return off;
    }
    return 0;
}

bool RegistrationsAdmit(CApiSession& s, const CSnmpTrapMessage& decoded) {
    if (s.ObjectCount(TAG_REGISTRATION) == 0)
        return true;
    CSnmpSession& from = *decoded.m_session;
    std::lock_guard<CRecursiveLock> lock(from.m_lock);
    return Admits(s, from.Find<CSnmpEntity>(decoded.m_hSrc), from.Find<CSnmpEntity>(decoded.m_hDst),
                  from.Find<CSnmpContext>(decoded.m_hCtx), from.Find<CSnmpVbl>(decoded.m_hVbl));
}

size_t DeliverTrap(const CSnmpTrapMessage& decoded) {
    size_t delivered = 0;
    for (CRef<CApiSession>& s : LiveSessions()) {
        bool queued = false;
        {
            std::lock_guard<CRecursiveLock> lock(s->m_lock);
            if (!s->IsOpen() || !s->TrapFlag() || !RegistrationsAdmit(*s, decoded))
                continue;
            auto* m = new (std::nothrow) CSnmpTrapMessage;
            if (!m)
                break;
            if (m->CreateObjects(s.get()) != 0 || m->CopyFrom(decoded) != 0 || !s->QueueTrap(m)) {
                delete m;
                continue;
            }
            queued = true;
        }
        if (queued) {
            ++delivered;
            s->FlushNotifications();
        }
    }
    return delivered;
}

} // namespace corvel32

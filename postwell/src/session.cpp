#include "session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "platform/winsock_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace postwell {

namespace {

struct SErrorText {
    unsigned long code;
    const char* text;
};
const SErrorText kErrorTexts[] = {
    {3000, "No Error"},
    {3001, "Invalid arguments"},
    {3002, "Failed to start working thread"},
    {3003, "Connection timeout"},
    {5000, "No Error"},
    {5001, "SMTP server error"},
    {5002, "SMTP server not available"},
    {5003, "SMTP server not ready for data"},
    {5004, "SMTP server didn't terminate session"},
    {5005, "SMTP server report no such recipient here"},
    {5006, "Invalid recipent data"},
    {5007, "SMTP message format error"},
    {5008, "SMTP message header error"},
    {5009, "SMTP message body error"},
};

// Thread message that tells the worker a message was queued.
constexpr plat::UINT kKickMessage = plat::WM_USER + 101;
// Thread message with a caller's request (wParam: which).
constexpr plat::UINT kRequestMessage = plat::WM_USER + 102;
constexpr unsigned long kConnectKey = 1;
constexpr unsigned long kCommandKey = 2;
// How long the wait for a reply looks for it before it sleeps: about three
// times a round trip to a server on the same machine.
constexpr unsigned long kReplySpinUs = 50;
constexpr unsigned long kJoinedDataLimit = 64 * 1024; // a message joined into one write
// A large message's data: pieces small enough for the heap to reuse their
// buffers, and a few of them queued while the socket is full.
constexpr unsigned long kStreamPiece = 64 * 1024;
constexpr unsigned long kStreamWindow = 4 * kStreamPiece;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A decimal port, or a TCP service name; 0 when neither gives 1..65535.
int ParsePort(const char* text) {
    bool digits = *text != '\0';
    for (const char* p = text; *p; ++p)
        digits = digits && *p >= '0' && *p <= '9';
    if (digits) {
        if (std::strlen(text) > 5)
            return 0;
        const long v = std::strtol(text, nullptr, 10);
        return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
    }
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r(text, "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return 0;
    const int port = ntohs(static_cast<uint16_t>(found->s_port));
    return port >= 1 && port <= 65535 ? port : 0;
}

} // namespace

const char* ErrorText(unsigned long code) {
    for (const SErrorText& e : kErrorTexts)
        if (e.code == code)
            return e.text;
    return nullptr;
}

} // namespace postwell

using namespace postwell;

// ------------------------------------------------------------------ socket

bool CSMTPSock::OnConnectComplete() {
    m_pOwner->OnConnected();
    return true;
}

bool CSMTPSock::OnErrorComplete() {
    m_pOwner->OnSockError(GetLastError());
    return true;
}

bool CSMTPSock::OnCloseComplete() {
    m_pOwner->OnClosed();
    return true;
}

bool CSMTPSock::OnReadComplete(void* data, unsigned long length, sockaddr* from) {
    m_pOwner->OnData(static_cast<const char*>(data), length);
    return CSock::OnReadComplete(data, length, from); // frees it unless it was lent
}

bool CSMTPSock::OnSendComplete(unsigned long userValue) {
    m_pOwner->OnSent(userValue);
    return true;
}

void CSMTPSock::TuneForDialogue() {
    const int one = 1;
    plat::setsockopt(m_hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
    plat::EnableRecvSpin(m_hSocket, kReplySpinUs);
}

// ------------------------------------------------------------------ session

CSMTPSession::CSMTPSession(const SSMTPTimeouts& timeouts) : m_timeouts(timeouts), m_sock(this) {
    if (m_timeouts.waitRounds == 0)
        m_timeouts.waitRounds = 1;
}

CSMTPSession::~CSMTPSession() {
    CSMTPSession::Destroy();
    CTimer::Destroy();
}

int CSMTPSession::GetErrorStr(char* buffer, unsigned long size, unsigned long code) {
    if (code >= 10000)
        return CSock::GetErrorStr(buffer, size, code) ? 1 : 0;
    const char* text = ErrorText(code);
    if (!text || !buffer || !size)
        return 0;
    std::memset(buffer, 0, size);
    std::strncpy(buffer, text, size - 1);
    return 1;
}

int CSMTPSession::IsPending() {
    std::lock_guard lock(m_queueMu);
    return m_queue.empty() ? 0 : 1;
}

int CSMTPSession::Create(unsigned long argc, char** argv) {
    // A worker left from an earlier session (a failed Create) stops first.
    if (m_nState.load() != kIdle || m_hThread)
        Destroy();
    CSimpleMail::Create(argc, argv);
    m_dwLastError = 0;
    if (m_bCancelled.load()) {
        m_dwLastError = kErrTimeout;
        return 0;
    }
    if (argc != 2 || !argv || !argv[0] || !argv[1] || !*argv[0] || !*argv[1] ||
        std::strlen(argv[0]) > 259) {
        m_dwLastError = kErrInvalidArgs;
        return 0;
    }
    const int port = ParsePort(argv[1]);
    if (!port) {
        m_dwLastError = kErrInvalidArgs;
        return 0;
    }
    m_host = argv[0];
    m_nPort = port;
    if (!CTimer::Create()) {
        Destroy();
        m_dwLastError = kErrThread;
        return 0;
    }
    if (!Request(kConnectRequest)) {
        if (!m_dwLastError)
            m_dwLastError = kErrTimeout;
        return 0;
    }
    return m_nState.load() == kReady ? 1 : 0;
}

bool CSMTPSession::Request(RequestKind kind) {
    std::lock_guard call(m_callMu);
    std::unique_lock lock(m_waitMu);
    const uint64_t id = ++m_nRequested;
    lock.unlock();
    // The worker's queue exists once CTimer::Create returned; a post fails
    // only when the worker has ended or its queue stays full.
    if (!PostThreadMessageA(kRequestMessage, kind, 0, 10))
        return false;
    lock.lock();
    for (unsigned long round = 0; round < m_timeouts.waitRounds; ++round)
        if (m_waitCv.wait_for(lock, std::chrono::milliseconds(m_timeouts.waitRound),
                              [&] { return m_nCompleted >= id || m_bCancelled.load(); }))
            return m_nCompleted >= id;
    return false;
}

void CSMTPSession::Cancel() {
    {
        std::lock_guard lock(m_waitMu);
        m_bCancelled = true;
    }
    m_waitCv.notify_all();
}

void CSMTPSession::CompleteRequest() {
    if (!m_nServing)
        return;
    {
        std::lock_guard lock(m_waitMu);
        if (m_nServing > m_nCompleted)
            m_nCompleted = m_nServing;
    }
    m_nServing = 0;
    m_waitCv.notify_all();
}

void CSMTPSession::WorkerConnect() {
    m_reader.Reset();
    m_bReset = false;
    m_bCommandTimer = m_bAwaitingReply = false; // a new worker: its timer queue is empty
    if (m_sock.Create(1, 0, 0) && m_sock.Connect(m_host.c_str(), m_nPort)) {
        m_sock.TuneForDialogue();
        m_nState = kConnecting;
        RemoveTimerDesc(this, kConnectKey);
        AddTimerDesc(OnConnectTimer, this, this, kConnectKey, m_timeouts.connect);
        return;
    }
    m_dwLastError = m_sock.GetLastError();
    m_sock.Destroy();
    m_nState = kIdle;
    CompleteRequest();
}

void CSMTPSession::WorkerDestroy() {
    Disarm();
    if (m_nState.load() == kReady) {
        FlushStream();
        SendText("QUIT\r\n");
        m_nState = kClosing;
    } else {
        m_nState = kIdle;
    }
    // The reply to QUIT is not awaited.
    m_sock.Destroy();
    m_stream = {};
    CompleteRequest();
}

void CSMTPSession::Destroy() {
    // A cancelled session does not wait for the worker's QUIT: stopping the
    // thread below is bounded by the worker's own loop.
    if (m_hThread && !OnWorker() && !m_bCancelled.load())
        Request(kDestroyRequest);
    CTimer::Destroy();
    if (!Abandoned())
        m_sock.Destroy(); // no callback can start once the worker has ended
    {
        std::lock_guard lock(m_queueMu);
        m_queue.clear(); // their messages get no report
    }
    m_stream = {};
    CSimpleMail::Destroy();
    m_nState = kIdle;
    m_nPort = 0;
    m_host.clear();
}

int CSMTPSession::Send(CSimpleMsg* message) {
    if (m_nState.load() == kIdle || !message)
        return 0;
    // The message is checked and formatted here, on the caller's thread and
    // outside the queue's lock: the worker meanwhile goes on with the
    // dialogue of earlier ones, and never touches the message's buffers
    // while they are written.
    const unsigned long error = Prepare(message);
    bool wasEmpty;
    {
        std::lock_guard lock(m_queueMu);
        // The session may have ended while the message was formatted: the
        // worker marks it idle before it takes the queue to report what is
        // left, so a message pushed now would never be reported.
        if (m_nState.load() == kIdle)
            return 0;
        wasEmpty = m_queue.empty();
        if (wasEmpty && error) {
            // Its turn is now: a message that cannot go fails here, with its
            // report queued behind every earlier one.
            const char* text = ErrorText(error);
            AddReport(error, text, std::strlen(text));
            return 0;
        }
        m_queue.push_back({message, 0, 0, error});
    }
    // The worker starts it (the dialogue and the socket stay on its thread);
    // behind other messages, it comes when the one before it ends.
    if (wasEmpty)
        PostThreadMessageA(kKickMessage, 0, 0, 10);
    return 1;
}

int CSMTPSession::ProcessMsg(plat::MSG* msg) {
    if (msg->hwnd)
        return 0;
    if (msg->message == kKickMessage) {
        StartNext();
        return 1;
    }
    if (msg->message != kRequestMessage ||
        (msg->wParam != kConnectRequest && msg->wParam != kDestroyRequest))
        return 0;
    {
        std::lock_guard lock(m_waitMu);
        m_nServing = m_nRequested;
    }
    if (msg->wParam == kConnectRequest)
        WorkerConnect();
    else
        WorkerDestroy();
    return 1;
}

// ------------------------------------------------------------------ worker

bool CSMTPSession::SendText(const std::string& text) {
    // Commands need no completion: what the socket does not take at once
    // is queued, and its completion (user value 0) is ignored.
    return m_sock.SendDirect(text.data(), static_cast<unsigned long>(text.size()), 0);
}

bool CSMTPSession::SendCommand(const char* verb, const char* address) {
    // Built in a buffer kept by the session: no allocation per command.
    m_command.assign(verb).append(address).append(">\r\n");
    return SendText(m_command);
}

void CSMTPSession::StartStream(const char* header, unsigned long headerLength, const char* body,
                               unsigned long bodyLength, const char* end) {
    m_sock.Send(header, headerLength, 0);
    m_stream = {body, bodyLength, end, 0, false};
    Pump();
}

void CSMTPSession::Pump() {
    if (m_stream.pumping)
        return; // a piece that left at once: the loop below goes on
    m_stream.pumping = true;
    while (m_stream.next && m_stream.queued < kStreamWindow) {
        if (m_stream.left == 0) {
            const char* end = m_stream.end;
            m_stream = {};
            SendText(end);
            return;
        }
        const unsigned long n = std::min(m_stream.left, kStreamPiece);
        const char* piece = m_stream.next;
        m_stream.next += n;
        m_stream.left -= n;
        m_stream.queued += n;
        if (!m_sock.Send(piece, n, n)) {
            // The connection broke: its close or error ends the session.
            m_stream = {};
            return;
        }
    }
    m_stream.pumping = false;
}

void CSMTPSession::FlushStream() {
    if (!m_stream.next)
        return;
    const Stream rest = m_stream;
    m_stream = {};
    if (rest.left > 0)
        m_sock.Send(rest.next, rest.left, 0);
    SendText(rest.end);
}

void CSMTPSession::OnSent(unsigned long length) {
    if (!length || !m_stream.next)
        return;
    m_stream.queued -= std::min(length, m_stream.queued);
    Pump();
}

// Each command starts its own time-out, but the timer queue is not touched
// for each: the one timer, when it fires, looks at the command awaited then
// and waits on for what is left of its time.
void CSMTPSession::ArmCommandTimer() {
    m_nCommandSent = NowMs();
    m_bAwaitingReply = true;
    if (!m_bCommandTimer)
        m_bCommandTimer =
            AddTimerDesc(OnCommandTimer, this, this, kCommandKey, m_timeouts.command) != 0;
}

void CSMTPSession::Disarm() {
    RemoveTimerDesc(this, kConnectKey);
    RemoveTimerDesc(this, kCommandKey);
    m_bCommandTimer = m_bAwaitingReply = false;
}

void CSMTPSession::OnConnectTimer(void* self) {
    auto* s = static_cast<CSMTPSession*>(self);
    const int state = s->m_nState.load();
    if (state >= kConnecting && state <= kHelo)
        s->FailConnect(kErrTimeout);
}

void CSMTPSession::OnCommandTimer(void* self) {
    auto* s = static_cast<CSMTPSession*>(self);
    s->m_bCommandTimer = false;
    if (s->m_nState.load() != kReady || !s->m_bAwaitingReply)
        return;
    const int64_t waited = NowMs() - s->m_nCommandSent;
    if (waited >= static_cast<int64_t>(s->m_timeouts.command)) {
        s->FailAll(10060); // WSAETIMEDOUT
        return;
    }
    s->m_bCommandTimer =
        s->AddTimerDesc(OnCommandTimer, s, s, kCommandKey,
                        static_cast<unsigned long>(s->m_timeouts.command - waited)) != 0;
}

void CSMTPSession::FailConnect(unsigned long code) {
    Disarm();
    m_dwLastError = code;
    m_sock.Destroy();
    m_stream = {};
    m_nState = kIdle;
    CompleteRequest();
}

void CSMTPSession::FailAll(unsigned long code) {
    Disarm();
    m_dwLastError = code;
    m_sock.Destroy();
    m_stream = {};
    m_nState = kIdle;
    m_bReset = false;
    const char* text = ErrorText(code);
    char buffer[128] = {};
    if (!text && CSock::GetErrorStr(buffer, sizeof buffer, code))
        text = buffer;
    // Reports first: a caller that sees nothing pending finds them all.
    size_t count;
    {
        std::lock_guard lock(m_queueMu);
        count = m_queue.size();
    }
    for (size_t i = 0; i < count; ++i)
        AddReport(code, text, text ? std::strlen(text) : 0);
    {
        std::lock_guard lock(m_queueMu);
        m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<ptrdiff_t>(count));
    }
    CompleteRequest();
}

void CSMTPSession::OnConnected() {
    if (m_nState.load() == kConnecting)
        m_nState = kGreeting;
}

void CSMTPSession::OnSockError(unsigned long code) {
    const int state = m_nState.load();
    if (state == kIdle || state == kClosing)
        return;
    if (state == kReady)
        FailAll(code);
    else
        FailConnect(code);
}

void CSMTPSession::OnClosed() {
    OnSockError(10054); // WSAECONNRESET: the server closed the connection
}

void CSMTPSession::OnData(const char* data, unsigned long length) {
    const bool ok = m_reader.Feed(data, length, [this](int code) { HandleReply(code); });
    if (ok)
        return;
    // A peer that sends lines or replies beyond any sane size is dropped.
    const int state = m_nState.load();
    if (state == kReady)
        FailAll(kErrServer);
    else if (state >= kConnecting && state <= kHelo)
        FailConnect(state == kHelo ? kErrNotReady : kErrServer);
}

void CSMTPSession::HandleReply(int code) {
    switch (m_nState.load()) {
    case kGreeting:
        if (code != 220) {
            FailConnect(kErrServer);
            return;
        }
        {
            m_nState = kHelo;
            char address[260] = {};
            int port = 0;
            if (!m_sock.GetLocalHostInfo(address, sizeof address, port) || !*address)
                std::strcpy(address, "127.0.0.1");
            SendText(std::string("HELO [") + address + "]\r\n");
        }
        return;
    case kHelo:
        if (code != 250) {
            FailConnect(kErrNotReady);
            return;
        }
        RemoveTimerDesc(this, kConnectKey);
        m_nState = kReady;
        CompleteRequest();
        StartNext();
        return;
    case kReady:
        Dialogue(code);
        return;
    default:
        return;
    }
}

// Whether a message can go: 0, or the code of its report; formats it. On the
// caller's thread only (see Send).
unsigned long CSMTPSession::Prepare(CSimpleMsg* message) {
    auto* smtp = dynamic_cast<CSMTPMsg*>(message);
    char* from = nullptr;
    if (!smtp || !smtp->GetFrom(from) || !CSMTPMsg::IsValidAddress(from))
        return kErrFormat;
    // Recipients are checked before MAIL: the server never holds a
    // transaction that has nobody to go to.
    const int count = smtp->GetNumRecipients(CSimpleMsg::RT_TO);
    bool valid = count > 0;
    for (int i = 0; valid && i < count; ++i) {
        char* address = nullptr;
        char* name = nullptr;
        valid = smtp->GetRecipient(address, name, i, CSimpleMsg::RT_TO) &&
                CSMTPMsg::IsValidAddress(address);
    }
    if (!valid)
        return kErrRecipient;
    if (smtp->Format() != 1)
        return kErrFormat;
    char* data = nullptr;
    unsigned long length = 0;
    if (!smtp->GetHeader(data, length))
        return kErrHeader;
    if (!smtp->GetBody(data, length))
        return kErrBody;
    return 0;
}

void CSMTPSession::StartNext() {
    for (;;) {
        if (m_nState.load() != kReady || m_bReset)
            return;
        Entry entry;
        {
            std::lock_guard lock(m_queueMu);
            if (m_queue.empty() || m_queue.front().phase != 0)
                return;
            entry = m_queue.front();
        }
        if (entry.error) { // found when it was sent
            Finish(entry.error, false);
            continue;
        }
        {
            std::lock_guard lock(m_queueMu);
            m_queue.front().phase = 1;
        }
        char* from = nullptr;
        static_cast<CSMTPMsg*>(entry.message)->GetFrom(from);
        ArmCommandTimer();
        SendCommand("MAIL From: <", from);
        return;
    }
}

void CSMTPSession::Finish(unsigned long code, bool reset) {
    const char* text = code ? ErrorText(code) : "";
    AddReport(code, text, std::strlen(text));
    {
        std::lock_guard lock(m_queueMu);
        if (!m_queue.empty())
            m_queue.pop_front();
    }
    if (reset) {
        // The server may still hold the refused transaction.
        m_bReset = true;
        ArmCommandTimer();
        SendText("RSET\r\n");
        return;
    }
    StartNext();
}

void CSMTPSession::Dialogue(int code) {
    m_bAwaitingReply = false;
    FlushStream(); // a reply before the end of the data
    if (m_bReset) {
        m_bReset = false;
        StartNext();
        return;
    }
    CSMTPMsg* message;
    Entry entry;
    {
        std::lock_guard lock(m_queueMu);
        if (m_queue.empty() || m_queue.front().phase == 0)
            return; // nothing was asked
        entry = m_queue.front();
    }
    message = static_cast<CSMTPMsg*>(entry.message); // checked when it started
    auto setEntry = [&](int phase, int index) {
        std::lock_guard lock(m_queueMu);
        m_queue.front().phase = phase;
        m_queue.front().index = index;
    };
    switch (entry.phase) {
    case 1:
    case 2: {
        if (code != 250) {
            Finish(entry.phase == 2 && code == 550 ? kErrNoRecipient : kErrNotReady, true);
            return;
        }
        char* address = nullptr;
        char* name = nullptr;
        if (message->GetRecipient(address, name, entry.index, CSimpleMsg::RT_TO)) {
            setEntry(2, entry.index + 1);
            ArmCommandTimer();
            SendCommand("RCPT TO: <", address);
            return;
        }
        setEntry(3, 0);
        ArmCommandTimer();
        SendText("DATA\r\n");
        return;
    }
    case 3: {
        if (code != 354) {
            Finish(kErrNotAvailable, true);
            return;
        }
        char* header = nullptr;
        char* body = nullptr;
        unsigned long headerLength = 0, bodyLength = 0;
        message->GetHeader(header, headerLength);
        message->GetBody(body, bodyLength);
        setEntry(4, 0);
        ArmCommandTimer();
        // The line end that closes the data may be the body's own last one.
        const bool lineEnd =
            bodyLength >= 2 && body[bodyLength - 2] == '\r' && body[bodyLength - 1] == '\n';
        const char* end = lineEnd ? ".\r\n" : "\r\n.\r\n";
        // A small message goes in one write (one segment for the server to
        // read); a large one goes in pieces, never copied whole.
        if (headerLength + bodyLength <= kJoinedDataLimit) {
            std::string& data = m_command; // its buffer stays warm from mail to mail
            data.clear();
            if (headerLength > 0)
                data.append(header, headerLength);
            if (bodyLength > 0)
                data.append(body, bodyLength);
            data.append(end);
            SendText(data);
            return;
        }
        StartStream(header, headerLength, body, bodyLength, end);
        return;
    }
    case 4:
        if (code != 250) {
            Finish(kErrNotReady, true);
            return;
        }
        Finish(0, false);
        return;
    default:
        return;
    }
}

// ------------------------------------------------------------------ facade

CSMTPMail::CSMTPMail(const SSMTPTimeouts& timeouts) : m_pSession(new CSMTPSession(timeouts)) {}

CSMTPMail::~CSMTPMail() {
    delete m_pSession;
}

int CSMTPMail::AddReport(unsigned long code, const char* text, unsigned long length) {
    return m_pSession->AddReport(code, text, length);
}

int CSMTPMail::Create(unsigned long argc, char** argv) {
    CSimpleMail::Create(argc, argv);
    return m_pSession->Create(argc, argv);
}

void CSMTPMail::Destroy() {
    m_pSession->Destroy();
    CSimpleMail::Destroy();
}

int CSMTPMail::GetReport(unsigned long& code, char* buffer, unsigned long size) {
    return m_pSession->GetReport(code, buffer, size);
}

unsigned long CSMTPMail::GetLastError() {
    return m_pSession->GetLastError();
}

int CSMTPMail::GetErrorStr(char* buffer, unsigned long size, unsigned long code) {
    return m_pSession->GetErrorStr(buffer, size, code);
}

int CSMTPMail::IsPending() {
    return m_pSession->IsPending();
}

int CSMTPMail::Send(CSimpleMsg* message) {
    return m_pSession->Send(message);
}

void CSMTPMail::Cancel() {
    m_pSession->Cancel();
}

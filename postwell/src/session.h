#pragma once
// The SMTP session behind CSMTPMail: the dialogue runs on a worker thread of
// its own, which owns the socket; callers queue messages and wait in Create
// and Destroy for the worker.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "portlink2/sock.h"
#include "postwell/mail.h"
#include "reply.h"
#include "wthread.h"

namespace postwell {

enum : unsigned long {
    kErrInvalidArgs = 3001,
    kErrThread = 3002,
    kErrTimeout = 3003,
    kErrServer = 5001,
    kErrNotAvailable = 5002,
    kErrNotReady = 5003,
    kErrNoRecipient = 5005,
    kErrRecipient = 5006,
    kErrFormat = 5007,
    kErrHeader = 5008,
    kErrBody = 5009,
};

// The text of one of the library's codes; null when it has none.
const char* ErrorText(unsigned long code);

} // namespace postwell

class CSMTPSession;

// The session's socket: its callbacks go to the session, on the worker.
class CSMTPSock : public CSock {
public:
    explicit CSMTPSock(CSMTPSession* owner) : m_pOwner(owner) {
        // Each reply is read where it lands, and the answer to the command
        // a reply sends is waited for in the read itself: the worker has
        // nothing else to do meanwhile but take a caller's request, which
        // then waits that long at most.
        m_bLendReads = true;
        m_bReadAgain = true;
        m_dwReplyWait = 10;
    }
    ~CSMTPSock() override { CSock::Destroy(); }
    bool OnConnectComplete() override;
    bool OnErrorComplete() override;
    bool OnCloseComplete() override;
    bool OnReadComplete(void* data, unsigned long length, sockaddr* from) override;
    bool OnSendComplete(unsigned long userValue) override;
    // Each command is one small write that waits for its reply: Nagle's
    // algorithm would hold it back for the delayed acknowledgement. A server
    // on the same machine answers within microseconds: the wait for it
    // spins briefly before it sleeps.
    void TuneForDialogue();

private:
    CSMTPSession* m_pOwner;
};

class CSMTPSession : public CSimpleMail, public postwell::CTimer {
public:
    explicit CSMTPSession(const SSMTPTimeouts& timeouts);
    ~CSMTPSession() override;

    int Create(unsigned long argc, char** argv) override;
    void Destroy() override;
    unsigned long GetLastError() override { return m_dwLastError.load(); }
    int GetErrorStr(char* buffer, unsigned long size, unsigned long code) override;
    int IsPending() override;
    int Send(CSimpleMsg* message) override;
    void Cancel();

    // Socket callbacks, on the worker.
    void OnConnected();
    void OnData(const char* data, unsigned long length);
    void OnSockError(unsigned long code);
    void OnClosed();
    void OnSent(unsigned long length);

    enum State { kIdle = 0, kConnecting, kGreeting, kHelo, kReady, kClosing };

protected:
    int ProcessMsg(plat::MSG* msg) override;

private:
    using CTimer::Create; // the worker's start; callers use Create(argc, argv)

    struct Entry {
        CSimpleMsg* message;
        int phase;           // 0 waiting, 1 MAIL sent, 2 RCPT sent, 3 DATA sent, 4 end of data sent
        int index;           // next recipient
        unsigned long error; // why it cannot go (its report at its turn), or 0
    };

    enum RequestKind : plat::WPARAM { kConnectRequest = 1, kDestroyRequest = 2 };
    // Caller's side: post a request to the worker and wait for its
    // completion. A message, not an event: the worker then waits on its
    // queue alone, in one call with its socket.
    bool Request(RequestKind kind);
    static unsigned long Prepare(CSimpleMsg* message);
    // Worker's side.
    void WorkerConnect();
    void WorkerDestroy();
    void CompleteRequest();
    void HandleReply(int code);
    void Dialogue(int code);
    void StartNext();
    void Finish(unsigned long code, bool reset);
    void FailAll(unsigned long code);
    void FailConnect(unsigned long code);
    bool SendText(const std::string& text);
    // verb, the address, then ">" CR LF.
    bool SendCommand(const char* verb, const char* address);
    // The data of a large message goes a piece at a time, as the socket
    // takes them: it is never copied whole, and the pieces' buffers are
    // reused while they are warm.
    void StartStream(const char* header, unsigned long headerLength, const char* body,
                     unsigned long bodyLength, const char* end);
    void Pump();
    // What is left goes at once (a reply came early, or the session closes):
    // the bytes on the wire stay those of the whole message.
    void FlushStream();
    void ArmCommandTimer();
    void Disarm();
    static void OnConnectTimer(void* self);
    static void OnCommandTimer(void* self);

    SSMTPTimeouts m_timeouts;
    CSMTPSock m_sock;
    std::atomic<int> m_nState{kIdle};
    std::string m_host;
    int m_nPort = 0;
    std::atomic<unsigned long> m_dwLastError{0};
    postwell::CReplyReader m_reader;

    std::mutex m_queueMu; // the message queue; the report queue has its own
    std::deque<Entry> m_queue;
    bool m_bReset = false; // RSET sent, its reply awaited (worker only)
    std::string m_command; // the last command's or small message's text (worker only)
    // The command time-out (worker only): when the last command left, whether
    // its reply is awaited, whether the timer is queued.
    int64_t m_nCommandSent = 0;
    bool m_bAwaitingReply = false;
    bool m_bCommandTimer = false;

    struct Stream {           // worker only
        const char* next;     // the data not queued yet; null: no stream
        unsigned long left;   // its length
        const char* end;      // then the end of the data
        unsigned long queued; // piece bytes in the socket's queue
        bool pumping;
    };
    Stream m_stream{};

    // Each request has its own number; the worker completes only the one it
    // serves, so a late completion never ends a later wait.
    std::mutex m_waitMu;
    std::condition_variable m_waitCv;
    uint64_t m_nRequested = 0;             // under m_waitMu
    uint64_t m_nCompleted = 0;             // under m_waitMu
    uint64_t m_nServing = 0;               // worker only: the request in progress
    std::atomic<bool> m_bCancelled{false}; // set under m_waitMu, read anywhere
    std::mutex m_callMu;                   // one Create or Destroy at a time
};

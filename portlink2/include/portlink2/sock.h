#pragma once
// portlink2: CSock, an asynchronous socket (TCP, UDP; IPX and SPX II are
// refused with WSAEAFNOSUPPORT, as Linux has no IPX sockets), and the text
// form of IPX addresses.
//
// A CSock never blocks. Its network events and host look-ups arrive as
// messages to a hidden window of its own, made on the thread that calls
// Create (or Attach); that thread must dispatch its messages (a CWThread's
// loop, or any PeekMessage/MsgWaitForMultipleObjects loop) and runs the
// callbacks. Send and SendTo may call OnSendComplete at once, on the calling
// thread, when the data leaves without waiting.
//
// Every operation takes the object's lock; callbacks run with it released,
// so a callback may use this socket or others from any thread. Destroying the
// socket (Destroy, or delete) from inside one of its callbacks, or Destroy
// from another thread while a callback runs, is safe: records and look-up
// entries leave the object before their callback, and nothing of the object
// is touched after a callback that deleted it.
//
// Deleting from another thread: the destructor waits for callbacks still
// running on other threads, so that the CSock part outlives them. The part of
// a subclass is gone before that, and an event that the window's thread is
// already dispatching may call into it (Destroy only stops new ones). So
// delete an object of a subclass on its window's thread, or from another
// thread only once no callback can start: after Destroy() on the window's
// thread, or after that thread has ended. A callback still running then must
// not touch the subclass's members after the delete has begun, nor wait for
// the deleting thread (the destructor would wait for it in turn).
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/base.h"
#include "platform/export.h"
#include "platform/message.h"
#include "platform/winsock.h"

// One queued send: a copy of the caller's bytes.
struct SSockData {
    SSockData* next;         // the queue's link
    unsigned char* data;     // the bytes still to send (inside this record's block)
    unsigned long length;    // how many
    sockaddr target;         // datagrams: where to (16 bytes); streams: unused
    unsigned long userValue; // handed back by OnSendComplete
};

class HV_EXPORT CSock {
public:
    CSock();
    CSock(const CSock&) = delete;
    CSock& operator=(const CSock&) = delete;
    // Destroy, then waits for callbacks running on other threads and frees
    // the lock (see above for deleting from another thread).
    virtual ~CSock();

    // Cancels one pending host look-up by its key; false when there is none.
    virtual bool CancelAsyncRequest(unsigned long key);
    virtual bool CancelAllAsyncRequests();
    // By protocol name ("UDP", "TCP", "IPX", "SPX", any letter case) and
    // service (a name of the services database or a decimal port; none: 0).
    virtual bool Create(const char* protocol, const char* service);
    // By type (1 stream, 2 datagram), port (host order) and protocol number
    // (0, or 1000 IPX / 1257 SPX II). Destroys what was there first.
    virtual bool Create(int type, int port, int protocol);
    // TCP connect to 4 address bytes (network order) and a port (host
    // order); the outcome comes as OnConnectComplete or OnErrorComplete.
    virtual bool Connect(const unsigned char* address, int port);
    // The same with a dotted IPv4 address text (no name look-up).
    virtual bool Connect(const char* address, int port);
    // Closes everything; the object can be created again.
    virtual void Destroy();
    // Starts a host look-up (by address when the text is a dotted address);
    // key receives what OnGetHostComplete and CancelAsyncRequest use.
    virtual bool GetHost(const char* host, unsigned long& key);
    virtual unsigned long GetLastError();
    // Peer address as dotted text and port. The buffer is cleared over its
    // size first and the text cut to size - 1 characters.
    virtual bool GetPeerHostInfo(char* buffer, int size, int& port);
    // The port the socket is bound to, and as text the first address of the
    // local host's name (not the address the socket is bound to).
    virtual bool GetLocalHostInfo(char* buffer, int size, int& port);
    virtual bool GetLocalPort(int& port);
    // Accepts connections (TCP), backlog 10.
    virtual bool Listen();
    // The look-up completion message (wParam the task) and the network event
    // message (lParam the event and the error).
    virtual bool OnAsyncReq(plat::WPARAM wParam, plat::LPARAM lParam);
    virtual bool OnMsg(plat::WPARAM wParam, plat::LPARAM lParam);
    // Datagrams: IPX (network number, node number, socket number), UDP (4
    // address bytes, port), or an address text (dotted IPv4, or
    // "255.255.255.255"; IPX text on IPX sockets). Queued in call order.
    virtual bool SendTo(const void* data, unsigned long length, const unsigned char* network,
                        const unsigned char* node, int port, unsigned long userValue);
    virtual bool SendTo(const void* data, unsigned long length, const unsigned char* address,
                        int port, unsigned long userValue);
    virtual bool SendTo(const void* data, unsigned long length, const char* address, int port,
                        unsigned long userValue);
    // Stream send; the bytes are copied and leave in call order.
    virtual bool Send(const void* data, unsigned long length, unsigned long userValue);
    // Stream send from the caller's bytes, for a sender that writes on its
    // own thread: while nothing waits in the socket's queue, what the socket
    // takes at once leaves without a copy and without OnSendComplete; only
    // the rest is queued (copied) behind, and OnSendComplete(userValue)
    // comes when it has left. Runs no callback itself. False with the error
    // (the socket is closed or broken, or no memory for the rest).
    bool SendDirect(const void* data, unsigned long length, unsigned long userValue);
    // A UDP datagram to an IPv4 address (network byte order): sent at once
    // from the caller's bytes when nothing waits to be sent, else queued as
    // SendTo does. False with the error when the send fails at once.
    bool SendToIPv4(const void* data, unsigned long length, uint32_t address, int port,
                    unsigned long userValue);

    // Callbacks, overridden by users.
    // A connection was accepted; the base deletes the object (it refuses).
    virtual bool OnAcceptComplete(CSock* sock);
    // Makes the object for an accepted connection (the base: a plain CSock).
    virtual bool OnAcceptNewSock(CSock*& sock);
    virtual bool OnCloseComplete();
    virtual bool OnConnectComplete();
    // An error; GetLastError tells which.
    virtual bool OnErrorComplete();
    virtual bool OnSendComplete(unsigned long userValue);
    // Data arrived. Datagrams: the socket's own buffer and the source
    // address. Streams: a buffer from malloc that belongs to the callback,
    // and no address; the base frees it with free(), so an override that
    // consumes the data calls the base afterwards or frees it itself. With
    // m_bLendReads set, a stream's data may instead be the socket's own
    // buffer, valid until the callback returns: an override then hands it to
    // the base rather than freeing it.
    virtual bool OnReadComplete(void* data, unsigned long length, sockaddr* from);
    // A look-up ended: the result (valid when error is 0), its length, the
    // look-up's key and the error (WSAHOST_NOT_FOUND ...).
    virtual bool OnGetHostComplete(hostent* host, int length, unsigned long& key,
                                   unsigned long error);

    // The port of a service for a protocol name, or the service's decimal
    // value (0 when it is none); always true.
    static bool GetPort(const char* protocol, const char* service, int& port);
    // The text of a Windows Sockets error code; false when there is none.
    static bool GetErrorStr(char* buffer, unsigned long size, unsigned long code);

protected:
    // The back-off of reads that look for an answer before a wait would:
    // NoteReadAgain tells whether one found data, and SkipReadAgain (true
    // while chances are still to be let pass, using one up) whether to
    // look. A subclass that reads for itself may use them for its own looks.
    void NoteReadAgain(bool found);
    bool SkipReadAgain();
    // Queues one datagram record (which the socket then owns).
    virtual bool SendTo(SSockData* record);
    // Adopts a connection that another CSock accepted.
    virtual bool Attach(plat::SOCKET sock, int protocol, long events);
    virtual bool OnAccept();
    virtual bool OnClose();
    virtual bool OnConnect();
    virtual bool OnRead();
    virtual bool OnReadDGram();
    virtual bool OnReadStream();
    virtual bool OnWrite();
    virtual bool OnWriteDGram();
    virtual bool OnWriteStream();

    struct SHostEntry {
        int kind; // 1: host look-up
        unsigned long task;
        char* buffer; // MAXGETHOSTSTRUCT bytes
        SHostEntry* next;
    };

    plat::HWND m_hWnd = nullptr;
    plat::SOCKET m_hSocket = plat::INVALID_SOCKET;
    unsigned long m_dwLastError = 0;
    plat::CRITICAL_SECTION m_Lock;
    SSockData* m_pSendHead = nullptr;
    SSockData* m_pSendTail = nullptr;
    SHostEntry* m_pHostList = nullptr;
    int m_nProtocol = 0;
    unsigned char m_DGramBuffer[1600];
    // A socket whose callbacks send requests. Datagrams: when they sent some
    // while a read's datagrams (more than one) were delivered, it looks once
    // more, for answers that came meanwhile, before it waits for the next
    // event. Streams: when a read's callback sent something, it reads once
    // more at once (the answer is often there already when the peer runs on
    // the same processor), a few rounds at most per event; while such reads
    // keep finding nothing, it looks less and less often.
    bool m_bReadAgain = false;
    // A stream socket whose OnReadComplete override follows the rule above:
    // reads are handed over in the socket's own buffer, not in a copy.
    bool m_bLendReads = false;
    // With m_bReadAgain on a stream: a read-again while nothing waits to be
    // sent waits in the read itself, up to this many milliseconds, for the
    // answer (no wait for readiness and no message per answer). The
    // thread's other messages wait meanwhile, so a socket sets it only when
    // its thread has nothing else to do while an answer is due. 0: off.
    unsigned long m_dwReplyWait = 0;
    // A socket whose owner does nothing on OnSendComplete: SendToIPv4 does
    // not call it for a datagram that leaves at once.
    bool m_bQuietSends = false;

private:
    struct Frame;
    class Scope;
    class FrameUse;
    enum class Outcome { Alive, Reset, Gone };
    enum class SendResult { Done, Blocked, Failed };

    friend plat::LRESULT SockWindowProc(plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM);

    bool IsStream() const;
    bool StreamSendable();
    bool MakeWindow();
    void EnterFrame(Frame* frame);
    void LeaveFrame(Frame* frame);
    void UnlinkFrame(Frame* frame);
    void AbandonThreadFrames();
    template <class F> Outcome Invoke(F&& callback);
    template <class F> Outcome Complete(F&& callback);
    bool Queue(SSockData* record);
    void Append(SSockData* record);
    SendResult SendHead(SSockData* record);
    SendResult SendBytes(const unsigned char*& data, unsigned long& length);
    SSockData* RestRecord(const unsigned char* rest, unsigned long left, unsigned long length,
                          unsigned long userValue);
    bool Drain();
    void Unlink(SSockData* record);
    SSockData* MakeDGram(int protocol, bool addressed, int port, const void* data,
                         unsigned long length, unsigned long userValue);
    bool GetAddress(bool peer, sockaddr_in& address);
    bool ClearBuffer(char* buffer, int size);
    SHostEntry* TakeHostEntry(unsigned long task);
    static void FreeHostEntry(SHostEntry* entry);
    void StoreError();

    std::mutex m_frameMu;      // guards the two below (a leaf lock)
    Frame* m_frames = nullptr; // code of this object running on some thread
    // The destructor waits for the frames (written under m_frameMu; read
    // without it by a callback's return, whose frame is still registered).
    std::atomic<bool> m_dying{false};
    unsigned m_generation = 0; // counts Destroy calls
    // A send's completion runs (m_Lock): the queue stays busy until it
    // returns, so completions never overlap and come in order.
    bool m_bCompleting = false;
    // A stream's reads land here first (m_Lock; made at the first read), so
    // that a read needs no question of how much waits.
    unsigned char* m_pReadBuffer = nullptr;
    // A datagram socket takes what waits in one call (m_Lock; made at the
    // first read); m_bBatching while one is being delivered.
    struct SDGramBatch;
    SDGramBatch* m_pBatch = nullptr;
    bool m_bBatching = false;
    unsigned m_nDGramsSent = 0; // m_Lock
    bool ReadOneDGram();
    bool InBatch(const void* data) const;
    // A stream's reads (m_Lock).
    enum class ReadResult { Delivered, Empty, Stopped, Finished };
    ReadResult ReadStreamOnce(bool wait = false);
    bool ReplyWaitDue();
    bool ReadAgainDue(unsigned sendsBefore);
    unsigned m_nStreamSends = 0;     // Send calls, so a read knows its callback sent
    bool m_bLending = false;         // the read buffer is out to a callback
    unsigned m_nReadAgainSkip = 0;   // read-again chances still to let pass
    unsigned m_nReadAgainMisses = 0; // read-agains in a row that found nothing
    bool m_bReplyWaitSet = false;    // the socket has m_dwReplyWait's wait
};

// IPX address text: 8 hexadecimal digits of network number, one of ':',
// '-' or '.', 12 hexadecimal digits of node number (exactly 21 characters).
extern "C" HV_EXPORT bool ipx_addr(const char* text, unsigned char* network, unsigned char* node);
// Writes "nnnnnnnn:hhhhhhhhhhhh" (lower case); false when size is below 22.
extern "C" HV_EXPORT bool ipx_ntoa(const unsigned char* network, const unsigned char* node,
                                   char* buffer, int size);

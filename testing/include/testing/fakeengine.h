#pragma once
// A scripted stand-in for the remote engine: one thread with blocking sockets
// on 127.0.0.1, one accepted connection, property-tree encodings and its own
// Blowfish CFB64 streams (libcrypto directly), so that the client's framing
// and crypto are checked against an independent peer. It runs the connect
// sequence's script and keeps a transcript of what it received.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

struct FakeEngineOptions {
    uint8_t linkKey[16];
    uint8_t sessionKey[16];
    // Length of the session key the reply carries: 16 sends sessionKey;
    // other lengths (bytes of 7) test the client's check.
    size_t keyLength = 16;
    bool encrypt = true; // the reply carries [3] with a key
    int logonNeeded = 0; // [2]; -1: the reply has only [0] and [1]
    uint32_t access = 1; // the logon result's [0]
    uint32_t version = 0x10000;

    enum Fault {
        kNone,
        kStall,           // accept, read, never answer
        kCloseAfterLogon, // orderly close after the logon request
        kResetAfterLogon, // RST after the logon request
        kGarbage,         // bytes that are no message instead of the reply
        kHugeFrame,       // the first frame after the reply has N = 0xFFFFFFF8
        kGigaFrame,       // N = 1 GiB
        kGigaPlain,       // a plain header with P = 1 GiB instead of the reply
        kErrorText,       // type 4 with a text instead of the reply
        kErrorNumber,     // type 4 with a number
    };
    Fault fault = kNone;
    bool oneByteWrites = false; // every byte its own write
    bool coalesce = false;      // the reply and the next frame in one write
    int floodAfterReady = 0;    // service 7 echo messages sent after the map
    bool echo = false;          // after the script, echo every service-7 message (not
                                // written to the transcript)
};

class FakeEngine {
public:
    explicit FakeEngine(const FakeEngineOptions& options);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    // Listens on 127.0.0.1 (an ephemeral port) and starts the thread.
    bool Start();
    int Port() const { return m_port; }
    // Ends the connection and joins the thread.
    void Stop();
    // Waits until the script has ended (or failed); false on time-out.
    bool WaitDone(int ms);
    // "service/type" of every message received, in order.
    std::vector<std::string> Transcript();
    // The first script failure, empty when none.
    std::string Failure();
    // Credentials seen in a type 2 message.
    std::string User();
    std::string Password();

private:
    void Run();
    bool Script();
    void Fail(const std::string& why);

    FakeEngineOptions m_opt;
    int m_listen = -1;
    std::atomic<int> m_conn{-1};
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    std::vector<std::string> m_transcript;
    std::string m_failure;
    std::string m_user, m_password;
    std::atomic<bool> m_stop{false};
    struct Stream;
    Stream* m_enc = nullptr;
    Stream* m_dec = nullptr;
    bool m_framed = false;
};

} // namespace hvtest

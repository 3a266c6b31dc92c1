#pragma once
// A small SNMP responder for transport tests: a UDP socket on 127.0.0.1 and
// a free port (or a chosen address and port), served by its own thread. It
// logs every datagram that arrives (time, request id), answers each request
// with the same PDU as a RESPONSE, and can drop the first copies of each
// request, stay silent, answer from another port, answer twice, answer late,
// or answer with a changed request id or community.
//
// Its sockets live in the network namespace of the thread that makes it.
// Bound to 0.0.0.0 it answers every address of that namespace, each answer
// leaving from the address that was asked.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

class SnmpResponder {
public:
    enum class Answer {
        Normal,         // from the port the request went to
        Silent,         // never answers
        OtherPort,      // from another socket of the same host
        WrongId,        // the request id changed
        WrongCommunity, // the community's last byte changed
        Twice           // the same answer sent two times
    };
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        int32_t requestId = 0;
        uint8_t pduType = 0;
    };

    SnmpResponder();
    // On address ("198.18.1.5", or "0.0.0.0" for every address) and port (0
    // for a free one).
    SnmpResponder(const std::string& address, uint16_t port);
    ~SnmpResponder();
    SnmpResponder(const SnmpResponder&) = delete;
    SnmpResponder& operator=(const SnmpResponder&) = delete;

    bool Ok() const { return m_fd >= 0; }
    uint16_t Port() const { return m_port; }
    // The first `drop` copies of each request id go unanswered.
    void Configure(Answer answer, int drop);
    // Answers leave this long after their request arrived.
    void SetDelay(int ms);
    std::vector<Arrival> Arrivals();
    void Clear();
    // Waits until at least n datagrams arrived; false after timeoutMs.
    bool WaitArrivals(size_t n, int timeoutMs);

    // The request id of an SNMP message, and offsets for the edits; false
    // when the bytes do not look like one.
    static bool Locate(const uint8_t* p, size_t n, size_t* communityEnd, size_t* pduTag,
                       size_t* idPos, size_t* idLen, int32_t* requestId);

private:
    void Start(const std::string& address, uint16_t port);
    void Serve();

    int m_fd = -1;
    int m_other = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::condition_variable m_cond;
    Answer m_answer = Answer::Normal;
    int m_drop = 0;
    int m_delayMs = 0;
    bool m_anyAddress = false;
    std::vector<Arrival> m_arrivals;
    std::thread m_thread;
};

} // namespace hvtest

namespace hvtest {

// net-snmp's trap receiver on a loopback port, started and stopped by the
// test, logging one line per trap or inform: "trap <generic> <specific>
// <enterprise> <varbinds...>". prefix runs it through another program (e.g.
// {"ip", "netns", "exec", NAME} for a network namespace).
class TrapReceiver {
public:
    TrapReceiver();
    ~TrapReceiver();
    TrapReceiver(const TrapReceiver&) = delete;
    TrapReceiver& operator=(const TrapReceiver&) = delete;

    bool Start(uint16_t port, std::string* error, const std::vector<std::string>& prefix = {});
    void Stop();
    uint16_t Port() const { return m_port; }
    // The log so far.
    std::string Log() const;
    // Waits until the log holds text; false after timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs) const;
    // A free loopback UDP port (free when asked).
    static uint16_t FreePort();

private:
    std::string m_dir;
    uint16_t m_port = 0;
    int m_pid = -1;
};

} // namespace hvtest

#pragma once
// Network namespaces for tests and benchmarks: private networks made by the
// test and removed by it, so that peers can be silent, slow or answer for
// many addresses without touching the machine's own network.
//
//     hvtest::NetNs hosts;
//     if (!hosts.Create(&error)) ...
//     hvtest::NetNs::Link(pinger, "198.18.0.1/24", hosts, "198.18.0.2/24", &error);
//     hosts.Sysctl("net/ipv4/icmp_echo_ignore_all", "1");
//     { hvtest::NetNsScope in(pinger); /* sockets made here live in pinger */ }
//
// Making namespaces needs CAP_SYS_ADMIN (root); raw ICMP sockets need
// CAP_NET_RAW. Tests skip, with the reason, only when a right is missing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

struct ProgramResult {
    int exitCode = -1;  // -1: could not be started, killed or timed out
    std::string output; // stdout and stderr together
};

// Runs a program without a shell (looked up in PATH, /usr/sbin, /sbin).
ProgramResult RunCommand(const std::vector<std::string>& argv, int timeoutMs = 15000);

// A program run in the background without a shell (a peer such as socat or
// fping), its output collected; stopped with SIGTERM (then SIGKILL) when the
// object goes or Stop is called.
class BackgroundProgram {
public:
    BackgroundProgram() = default;
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool Start(const std::vector<std::string>& argv, std::string* error);
    // Signals the program (SIGTERM unless told otherwise) and waits for it;
    // gives its exit code (-1 when it ended by a signal).
    int Stop(int signal = 15);
    // Waits up to timeoutMs for the program to end by itself; false if it
    // still runs.
    bool Wait(int timeoutMs, int* exitCode = nullptr);
    bool Running();
    int Pid() const { return m_pid; }
    std::string Output();

private:
    int m_pid = -1;
    int m_status = 0;
    bool m_ended = false;
    std::thread m_reader;
    std::atomic<bool> m_readerDone{false};
    std::mutex m_mutex;
    std::string m_output;
};

// One datagram to the UDP echo service (port 7) of an IPv4 address, and its
// echo back within 50 ms.
bool UdpEchoAnswers(const char* address);
// socat as the UDP echo service on port 7 of an address, started and waited
// for until it echoes; false (with the reason) when it does not come up.
bool StartUdpEcho(BackgroundProgram& socat, const char* address, std::string* error);

// Whether the process holds a capability in its effective set (CAP_NET_RAW
// 13, CAP_SYS_ADMIN 21).
bool HasCapability(int capability);
// Why this process cannot make network namespaces, or empty when it can.
std::string NetNsMissingRight();
// Why this process cannot open raw ICMP sockets, or empty when it can.
std::string RawSocketMissingRight();
// Gives up CAP_NET_RAW on the calling thread only (a plug-in's module
// thread that is to run without the right).
bool DropRawRight();

// One network namespace with its loopback up; removed (with the links that
// end in it) when the object goes.
class NetNs {
public:
    NetNs() = default;
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    // Makes the namespace under a name of this process. Namespaces that
    // processes which have ended left behind are removed first.
    bool Create(std::string* error);
    void Remove();
    const std::string& Name() const { return m_name; }
    bool Exists() const { return !m_name.empty(); }

    // ip -n <name> args...
    bool Ip(const std::vector<std::string>& args, std::string* error = nullptr);
    // Writes /proc/sys/<key> as seen inside the namespace ("net/ipv4/...").
    bool Sysctl(const std::string& key, const std::string& value, std::string* error = nullptr);
    // Runs fn on a thread that is inside the namespace and waits for it;
    // sockets made there stay in the namespace.
    bool RunInside(const std::function<void()>& fn, std::string* error = nullptr);

    // A veth pair between a and b with these addresses ("198.18.0.1/24"),
    // both ends up. Device names come back in devA and devB.
    static bool Link(NetNs& a, const std::string& cidrA, NetNs& b, const std::string& cidrB,
                     std::string* error, std::string* devA = nullptr, std::string* devB = nullptr);
    // Delays every packet leaving dev by ms (netem). False with the reason
    // when the kernel has no netem.
    bool Delay(const std::string& dev, int ms, std::string* error = nullptr);
    // Routes prefix ("198.18.8.0/24") into a link whose far end holds
    // nothing: sends to those addresses go out and nobody ever answers. (A
    // veth to a namespace of its own, since not every kernel has dummy
    // links.)
    bool AddSilentRoute(const std::string& prefix, std::string* error = nullptr);

private:
    std::string m_name;
    std::unique_ptr<NetNs> m_void;
    std::string m_voidDev;
};

// The calling thread inside ns until the scope ends.
class NetNsScope {
public:
    explicit NetNsScope(const NetNs& ns);
    ~NetNsScope();
    NetNsScope(const NetNsScope&) = delete;
    NetNsScope& operator=(const NetNsScope&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_saved = -1;
    bool m_ok = false;
};

// Makes the calling thread enter ns for good (for a thread a test starts,
// such as a plug-in's module thread). False when it cannot.
bool EnterNetNs(const NetNs& ns);

// An ICMP echo peer of our own on a raw socket: it records the echo
// requests that reach its namespace and answers them, after a delay that
// the test sets, from the very address that was asked. The namespace's own
// echo answers should be off (net/ipv4/icmp_echo_ignore_all = 1). It can
// also send any ICMP message the test makes.
class IcmpPeer {
public:
    struct Request {
        uint32_t source = 0;                  // network order
        uint32_t destination = 0;             // network order
        std::vector<uint8_t> ip;              // the whole datagram, IP header first
        std::vector<uint8_t> message() const; // the ICMP message
    };

    IcmpPeer() = default;
    ~IcmpPeer();
    IcmpPeer(const IcmpPeer&) = delete;
    IcmpPeer& operator=(const IcmpPeer&) = delete;

    // Opens its socket in ns (the current namespace when null) and starts.
    bool Start(NetNs* ns, std::string* error);
    void Stop();

    void SetAnswering(bool on);
    void SetDelay(int ms);

    std::vector<Request> Requests();
    // Waits until at least n requests were seen.
    bool WaitForRequests(size_t n, int timeoutMs);

    // Sends an ICMP message to destination (network order), from source
    // when it is not 0; the checksum is filled in unless keepChecksum.
    // ipOptions are added to the IP header (a multiple of 4 bytes).
    bool Send(uint32_t destination, std::vector<uint8_t> message, uint32_t source = 0,
              bool keepChecksum = false, const std::vector<uint8_t>& ipOptions = {});

    static uint16_t InternetChecksum(const uint8_t* data, size_t length);

private:
    void Run();

    int m_fd = -1;
    int m_stopFd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answering = true;
    int m_delayMs = 0;
    std::vector<Request> m_requests;
};

} // namespace hvtest

#pragma once
// A real SNMP agent for tests: net-snmp's snmpd on 127.0.0.1 (or another
// loopback address) with a generated configuration (communities "public"
// read-only and "private" read-write, a known system group), started,
// stopped and restarted by the test. Also
// runs net-snmp's command-line tools against it and reads the packets they
// print with -d. Numeric OIDs only: no MIB files are loaded.
#include <cstdint>
#include <string>
#include <vector>

namespace hvtest {

struct ToolResult {
    int exitCode = -1; // -1 when the program could not be started or timed out
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH, then /usr/sbin and /usr/bin) without a
// shell, with extra "NAME=value" environment entries, and collects its output.
ToolResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeoutMs = 15000);

// One packet that a net-snmp tool printed with -d.
struct DumpedPacket {
    bool sent = false; // false: received
    std::vector<uint8_t> bytes;
};
// Every "Sending N bytes" / "Received N byte packet" dump in the text, in order.
std::vector<DumpedPacket> ParseSnmpDump(const std::string& text);

// A UDP socket on 127.0.0.1 and a free port, for receiving what tools send.
class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    bool Ok() const { return m_fd >= 0; }
    uint16_t Port() const { return m_port; }
    // The next datagram, or false after timeoutMs.
    bool Receive(std::vector<uint8_t>* data, int timeoutMs, uint16_t* fromPort = nullptr);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

class SnmpAgent {
public:
    struct Options {
        std::string sysDescr = "Linux corvel-test 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian "
                               "6.1.76-1 (2024-02-01) x86_64";
        std::string sysObjectId = "1.3.6.1.4.1.8072.3.2.10";
        std::string sysContact = "ops@example.net";
        std::string sysName = "corvel-test";
        std::string sysLocation = "Lab 1, rack 4";
        int sysServices = 72;
        // When false, sysContact and sysLocation are left out of the
        // configuration, so that SET may change them.
        bool fixedContactAndLocation = true;
        std::vector<std::string> extraConfig; // more snmpd.conf lines
        // The address it listens on (a free port of it).
        std::string address = "127.0.0.1";
        // Its UDP port; 0 for a free one.
        uint16_t port = 0;
        // More endpoints it listens on ("udp:198.18.1.7:161"), so that one
        // agent serves many addresses.
        std::vector<std::string> moreListen;
        // The network namespace it runs in (its name under /run/netns), or
        // empty for this process's own.
        std::string netns;
        // Whose requests it answers ("default": anyone's).
        std::string clients = "127.0.0.1";
        // Its read-only community ("private" stays the read-write one).
        std::string readCommunity = "public";
    };

    SnmpAgent();
    explicit SnmpAgent(Options options);
    ~SnmpAgent();
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;

    // Starts snmpd and waits until it answers. False with a reason when
    // snmpd is missing or does not come up.
    bool Start(std::string* error = nullptr);
    void Stop();
    // Stops and starts again on the same port with the same configuration.
    bool Restart(std::string* error = nullptr);
    bool Running() const { return m_pid > 0; }

    uint16_t Port() const { return m_port; }
    // "ADDRESS:PORT", the agent argument of the tools.
    std::string Peer() const;
    const Options& Opts() const { return m_options; }
    const std::string& Dir() const { return m_dir; }

    // The environment that net-snmp's tools need here (no MIBs, private
    // persistent and configuration folders).
    std::vector<std::string> ToolEnv() const;
    // Runs a tool: Tool({"snmpget", "-v2c", "-c", "public", agent.Peer(), "1.3.6.1.2.1.1.5.0"}).
    ToolResult Tool(const std::vector<std::string>& argv) const;

private:
    bool StartOnce(std::string* error, uint16_t port = 0);
    bool Answers(int timeoutMs) const;
    bool Probe(int timeoutMs) const;

    Options m_options;
    std::string m_dir;
    uint16_t m_port = 0;
    int m_pid = 0;
};

} // namespace hvtest

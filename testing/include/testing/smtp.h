#pragma once
// SMTP peers for tests and benchmarks, on 127.0.0.1:
//  - SmtpSink: python3-aiosmtpd with a recording handler and refusal hooks
//    (RCPT of an address starting "nouser": 550; MAIL from an address
//    starting "later": 451; DATA holding "X-Reject: yes": 554), or a sink
//    that demands AUTH before MAIL;
//  - ScriptedSmtpServer: plays a script of sends, pauses, reads, silence and
//    closes to each connection, for what a real server does not do; or, with
//    no script, accepts every message as fast as it can.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hvtest {

struct SinkEvent {
    std::string kind; // "helo", "message", "rset", "quit"
    std::string helo;
    std::string from;
    std::vector<std::string> rcpts;
    std::string data; // the message as received (stuffing removed)
};

class SmtpSink {
public:
    // port 0: a free one.
    explicit SmtpSink(bool authOnly = false, uint16_t port = 0);
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;
    bool Ok() const { return m_pid > 0 && m_port != 0; }
    const std::string& Error() const { return m_error; }
    uint16_t Port() const { return m_port; }
    std::vector<SinkEvent> Events() const;
    // Waits until at least `count` events of that kind were recorded.
    bool WaitFor(const std::string& kind, size_t count, int timeoutMs = 30000) const;

private:
    int m_pid = -1;
    uint16_t m_port = 0;
    std::string m_log;
    std::string m_dir;
    std::string m_error;
};

struct SmtpStep {
    enum Kind {
        Send,    // text to the client
        Pause,   // ms
        Expect,  // read one line; recorded
        Data,    // read up to the line "." ; recorded as one entry
        Close,   // close the connection
        Silence, // read and ignore until the client closes (or the server stops)
    };
    SmtpStep(Kind k, std::string t = {}, int pause = 0) : kind(k), text(std::move(t)), ms(pause) {}
    Kind kind;
    std::string text;
    int ms;
};

class ScriptedSmtpServer {
public:
    // Empty script: accept-all.
    explicit ScriptedSmtpServer(std::vector<SmtpStep> script = {});
    ~ScriptedSmtpServer();
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;
    uint16_t Port() const { return m_port; }
    // Lines read (without CR LF) and data blocks, in order, over all connections.
    std::vector<std::string> Received() const;
    int Connections() const { return m_connections.load(); }
    // Connections whose script has ended (the client closed, or Close).
    int Finished() const { return m_finished.load(); }
    uint64_t Messages() const { return m_messages.load(); }
    // Waits until a received line starts with the prefix.
    bool WaitForLine(const std::string& prefix, int timeoutMs = 30000) const;

private:
    void Serve();
    bool Play(int fd);
    bool AcceptAll(int fd);
    // Reads what has come into m_buffer; false on stop, end or error.
    bool Fill(int fd);
    bool ReadLine(int fd, std::string* line);
    bool ReadData(int fd, std::string* data, bool keep);
    bool Wait(int fd, int ms);

    std::vector<SmtpStep> m_script;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mu;
    std::vector<std::string> m_received;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_finished{0};
    std::atomic<uint64_t> m_messages{0};
    std::string m_buffer; // read but not yet used
};

// One mail's dialogue as a server plays it: the greeting, HELO, MAIL, RCPT
// and DATA answered with success, the data read; then `after` (for example
// silence, or the answer to the data and to QUIT).
std::vector<SmtpStep> OneMailScript(const std::string& greeting, std::vector<SmtpStep> after);

// Decodes standard Base64 (line ends ignored).
std::string DecodeBase64(const std::string& text);

} // namespace hvtest

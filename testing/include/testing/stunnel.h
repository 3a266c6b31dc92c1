#pragma once
// A TLS tunnel made of stunnel4 for tests: one stunnel process holding both
// ends on 127.0.0.1, a client end (plain in, TLS out, checking the server's
// certificate) and a server end (TLS in, plain out to the target port). The
// certificate is a fresh self-signed one for 127.0.0.1, made by the openssl
// tool in a private temporary folder.
#include <cstdint>
#include <string>

namespace hvtest {

class StunnelPair {
public:
    // Tunnels to 127.0.0.1:targetPort; Ok() tells whether stunnel runs.
    explicit StunnelPair(int targetPort);
    ~StunnelPair();
    StunnelPair(const StunnelPair&) = delete;
    StunnelPair& operator=(const StunnelPair&) = delete;

    bool Ok() const { return m_pid > 0; }
    const std::string& Error() const { return m_error; }
    // The plain port of the client end: connect here.
    int Port() const { return m_clientPort; }
    // The TLS port between the two ends.
    int TlsPort() const { return m_serverPort; }
    // stunnel's log so far.
    std::string Log() const;
    // Waits until the log holds the text; false on time-out.
    bool WaitForLog(const std::string& text, int timeoutMs = 30000) const;
    // Ends stunnel (both ends close their connections).
    void Stop();

private:
    bool Run(const char* const* argv);

    int m_pid = -1;
    int m_clientPort = 0;
    int m_serverPort = 0;
    std::string m_dir;
    std::string m_error;
};

} // namespace hvtest

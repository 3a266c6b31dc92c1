/*
 * Gives mail tests two SMTP servers on loopback. SmtpSink starts a Python sink as a child process,
 * waits until its port accepts a connection, and learns what arrived by rereading the log file the
 * child writes. ScriptedSmtpServer runs in the test process: a thread serves one client at a time
 * and either plays a list of steps or, when the list is empty, accepts all mail. That thread keeps
 * unread bytes in a buffer and stores received lines under a mutex, from which the test's thread
 * copies them. A byte in a pipe tells the thread to end.
 */
#include "testing/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace hvtest {

namespace {

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The port is
// not held after the close, so the caller should use it soon.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool CanConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Empty fields are kept: "a,,b" gives "a", "" and "b". Empty input gives one empty string, so the
// result has at least one element and Events can read f[0] unchecked.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

} // namespace

// Builds the greeting, four pairs of one awaited line and its answer, and a step that takes the
// message text. The script does not answer the message itself, so the caller's steps in after
// normally begin with that reply.
std::vector<SmtpStep> OneMailScript(const std::string& greeting, std::vector<SmtpStep> after) {
    std::vector<SmtpStep> script = {{SmtpStep::Send, greeting}};
    for (const char* answer : {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
        script.emplace_back(SmtpStep::Expect);
        script.emplace_back(SmtpStep::Send, answer);
    }
    script.emplace_back(SmtpStep::Data);
    script.insert(script.end(), after.begin(), after.end());
    return script;
}

// Collects six bits per character and emits a byte once eight are there. "TWE=" has the values 19,
// 22 and 4: after two characters 12 bits give "M" and leave 4, the third makes 10 and gives "a",
// and the last 2 bits are dropped. Characters outside the alphabet, such as "=" or line ends, are
// skipped.
std::string DecodeBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        const size_t i = alphabet.find(c);
        if (i == std::string::npos)
            continue;
        // Only the low bits of v that the counter covers still matter. Older ones shift out at the
        // top, which is well defined because v is unsigned.
        v = v << 6 | static_cast<unsigned>(i);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(v >> bits & 0xFF);
        }
    }
    return out;
}

// ------------------------------------------------------------------ sink

SmtpSink::SmtpSink(bool authOnly, uint16_t port) {
    char dir[] = "/tmp/hvsmtpXXXXXX";
    if (!mkdtemp(dir)) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = dir;
    m_log = m_dir + "/events";
    std::ofstream(m_log).close();
    m_port = port ? port : FreePort();
    const std::string portText = std::to_string(m_port);
    std::vector<std::string> args = {"/usr/bin/python3", HVTEST_SMTP_SINK, "--port",
                                     portText,           "--log",          m_log};
    if (authOnly)
        args.push_back("--auth-only");
    // These pointers refer to the strings in args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        m_error = "python3 could not be started";
        m_port = 0;
        return;
    }
    m_pid = pid;
    // A successful connect is the sign that the sink is ready. Checking the child in the same loop
    // ends the wait early if it exits, instead of using up the 30 seconds.
    const int64_t deadline = NowMs() + 30000;
    while (NowMs() < deadline) {
        if (CanConnect(m_port))
            return;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The child has been reaped, so its pid may be given to another process. With -1 the
            // destructor sends no signal to it.
            m_pid = -1;
            m_error = "aiosmtpd sink ended at start (is python3-aiosmtpd installed?)";
            m_port = 0;
            return;
        }
        usleep(20000);
    }
    m_error = "aiosmtpd sink did not listen";
    // Port 0 together with the error text marks the failure. The child may still run, so m_pid
    // stays set for the destructor to end it.
    m_port = 0;
}

SmtpSink::~SmtpSink() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        const int64_t deadline = NowMs() + 10000;
        // Zero means the child is still running. After 10 seconds it is killed, and the blocking
        // wait then reaps it so that no zombie stays behind.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (NowMs() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            usleep(10000);
        }
    }
    if (!m_dir.empty()) {
        // The log must go first, because rmdir removes only an empty directory.
        unlink(m_log.c_str());
        rmdir(m_dir.c_str());
    }
}

// Reads the whole log anew on each call. A line holds tab-separated fields with the kind first; a
// message adds sender, recipients joined by commas, and the text in base64. A line of another
// kind, or with too few fields, still gives an event with just its kind.
std::vector<SinkEvent> SmtpSink::Events() const {
    std::vector<SinkEvent> out;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line)) {
        const auto f = Split(line, '\t');
        SinkEvent e;
        e.kind = f[0];
        if (e.kind == "helo" && f.size() > 1)
            e.helo = f[1];
        if (e.kind == "message" && f.size() > 3) {
            e.from = f[1];
            // Split would turn an empty field into one empty recipient.
            if (!f[2].empty())
                e.rcpts = Split(f[2], ',');
            e.data = DecodeBase64(f[3]);
        }
        out.push_back(e);
    }
    return out;
}

// Counts all events of this kind since the sink started, not just new ones, so a later wait needs
// the running total. The log is checked before the clock, so even a timeout of 0 gets one look.
bool SmtpSink::WaitFor(const std::string& kind, size_t count, int timeoutMs) const {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        size_t n = 0;
        for (const auto& e : Events())
            n += e.kind == kind;
        if (n >= count)
            return true;
        if (NowMs() > deadline)
            return false;
        usleep(10000);
    }
}

// ------------------------------------------------------------------ scripted

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<SmtpStep> script) : m_script(std::move(script)) {
    // This applies to the whole process and stays in force after the server is gone.
    signal(SIGPIPE, SIG_IGN);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the constructor returns, so a client can connect at once and queue
    // until the thread accepts it.
    listen(m_listen, 16);
    socklen_t len = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    if (pipe2(m_stop, O_CLOEXEC) != 0)
        m_stop[0] = m_stop[1] = -1;
    m_thread = std::thread([this] { Serve(); });
}

ScriptedSmtpServer::~ScriptedSmtpServer() {
    // The byte is never read from the pipe, so every later Wait reports the stop too. The join
    // comes before the closes because the thread uses these descriptors.
    if (m_stop[1] >= 0)
        (void)!write(m_stop[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    close(m_listen);
    close(m_stop[0]);
    close(m_stop[1]);
}

std::vector<std::string> ScriptedSmtpServer::Received() const {
    std::lock_guard lock(m_mu);
    return m_received;
}

// Searches everything received so far, including earlier connections and message texts, so a match
// may be older than the call.
bool ScriptedSmtpServer::WaitForLine(const std::string& prefix, int timeoutMs) const {
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        for (const auto& l : Received())
            if (l.compare(0, prefix.size(), prefix) == 0)
                return true;
        if (NowMs() > deadline)
            return false;
        usleep(5000);
    }
}

// Waits for input on fd (or, fd -1, only for the stop); false on stop.
bool ScriptedSmtpServer::Wait(int fd, int ms) {
    pollfd p[2] = {{m_stop[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = poll(p, fd >= 0 ? 2 : 1, ms);
    // A timeout also returns true, which is how a pause ends normally.
    return !(r > 0 && (p[0].revents & POLLIN));
}

void ScriptedSmtpServer::Serve() {
    for (;;) {
        if (!Wait(m_listen, -1))
            return;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        // Bytes left over from the previous client must not be read as the next one's commands.
        m_buffer.clear();
        // False means the stop arrived during a pause or a silence. A stop during a read returns
        // true, and the Wait at the top of the loop then ends the thread.
        const bool more = m_script.empty() ? AcceptAll(fd) : Play(fd);
        close(fd);
        ++m_finished;
        if (!more)
            return;
    }
}

bool ScriptedSmtpServer::Fill(int fd) {
    if (!Wait(fd, -1))
        return false;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    // Appends, because a line end or the end of the data may be split across two reads.
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

// Takes one line without its CR LF and leaves the rest for the next call, so commands sent
// together are handled one by one: "MAIL\r\nRC" yields "MAIL" and keeps "RC". A line cut off by
// the client's close is not returned.
bool ScriptedSmtpServer::ReadLine(int fd, std::string* line) {
    for (;;) {
        const size_t end = m_buffer.find("\r\n");
        if (end != std::string::npos) {
            *line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 2);
            return true;
        }
        if (!Fill(fd))
            return false;
    }
}

bool ScriptedSmtpServer::ReadData(int fd, std::string* data, bool keep) {
    // The data ends at CR LF "." CR LF; the first CR LF may end the data
    // right after DATA's reply.
    size_t from = 0;
    for (;;) {
        if (m_buffer.compare(0, 3, ".\r\n") == 0) {
            m_buffer.erase(0, 3);
            return true;
        }
        const size_t end = m_buffer.find("\r\n.\r\n", from);
        if (end != std::string::npos) {
            // The last line keeps its CR LF, while the erase takes the end mark too. For
            // "Hi\r\n.\r\n" end is 2: four characters are kept and seven erased. Doubled leading
            // dots stay as they were sent.
            if (keep)
                data->assign(m_buffer, 0, end + 2);
            m_buffer.erase(0, end + 5);
            return true;
        }
        // The end mark has five bytes, so at most four of them can already be here. With 100 bytes
        // buffered, the next search starts at 96 rather than at 0.
        from = m_buffer.size() > 4 ? m_buffer.size() - 4 : 0;
        if (!Fill(fd))
            return false;
    }
}

// Runs the steps in order for one client. A failed send or a client that closes early ends the
// script with true, so the server goes on to the next connection, which starts the script from its
// beginning.
bool ScriptedSmtpServer::Play(int fd) {
    for (const SmtpStep& s : m_script) {
        switch (s.kind) {
        case SmtpStep::Send:
            if (send(fd, s.text.data(), s.text.size(), MSG_NOSIGNAL) < 0)
                return true;
            break;
        case SmtpStep::Pause:
            if (!Wait(-1, s.ms))
                return false;
            break;
        case SmtpStep::Expect:
        case SmtpStep::Data: {
            std::string got;
            const bool ok =
                s.kind == SmtpStep::Expect ? ReadLine(fd, &got) : ReadData(fd, &got, true);
            if (!ok)
                return true;
            // Locked only after the read, so Received does not block while the client is slow.
            std::lock_guard lock(m_mu);
            m_received.push_back(got);
            break;
        }
        case SmtpStep::Close:
            return true;
        case SmtpStep::Silence:
            // Input is read and thrown away without an answer, until the client closes or the stop
            // comes.
            for (;;) {
                if (!Wait(fd, -1))
                    return false;
                char chunk[4096];
                if (read(fd, chunk, sizeof chunk) <= 0)
                    return true;
            }
        }
    }
    // After the script: record what comes until the client closes.
    std::string line;
    while (ReadLine(fd, &line)) {
        std::lock_guard lock(m_mu);
        m_received.push_back(line);
    }
    return true;
}

bool ScriptedSmtpServer::AcceptAll(int fd) {
    auto reply = [fd](const char* text) {
        return send(fd, text, std::strlen(text), MSG_NOSIGNAL) >= 0;
    };
    if (!reply("220 scripted ready\r\n"))
        return true;
    std::string line;
    while (ReadLine(fd, &line)) {
        if (line.compare(0, 4, "DATA") == 0) {
            if (!reply("354 go ahead\r\n"))
                return true;
            std::string ignored;
            if (!ReadData(fd, &ignored, false))
                return true;
            // Counted before the reply, so a client that has seen the 250 finds its message
            // already in the count.
            ++m_messages;
            if (!reply("250 OK\r\n"))
                return true;
        } else if (line.compare(0, 4, "QUIT") == 0) {
            reply("221 bye\r\n");
            return true;
        } else if (!reply("250 OK\r\n")) {
            return true;
        }
    }
    return true;
}

} // namespace hvtest

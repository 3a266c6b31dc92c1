/*
 * Puts a TLS tunnel between a test client and a server on this machine, by running stunnel4 as a
 * child process. The constructor makes a temporary folder, a certificate and a configuration,
 * starts the child and waits until its log reports success; on failure it sets m_error and returns
 * early. Data goes from m_clientPort through the client service, encrypted to m_serverPort, and
 * from there to targetPort. The log file in m_dir is how tests can see what the tunnel does. The
 * destructor ends the child before it removes the folder.
 */
#include "testing/stunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace hvtest {

namespace {

// Two ports that are free now, held together so that they differ.
bool FreePorts(int& a, int& b) {
    int fds[2];
    int ports[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof s;
        // A port of 0 marks a failure; the loop goes on, so both descriptors are set and can be
        // closed below.
        if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
            getsockname(fds[i], reinterpret_cast<sockaddr*>(&s), &len) != 0)
            ports[i] = 0;
        else
            ports[i] = ntohs(s.sin_port);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    a = ports[0];
    b = ports[1];
    return a != 0 && b != 0;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for the child; after the time-out it is killed.
int Reap(int pid, int timeoutMs) {
    int status = 0;
    const int64_t deadline = NowMs() + timeoutMs;
    // WNOHANG gives 0 while the child runs. After the kill a second, blocking wait collects it, so
    // no zombie stays.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (NowMs() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

StunnelPair::StunnelPair(int targetPort) {
    // mkdtemp writes the folder's name over the six X, so this must be an array and not a pointer
    // to a literal.
    char dir[] = "/tmp/hvstunnelXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = dir;
    const std::string key = m_dir + "/key.pem", cert = m_dir + "/cert.pem";
    // Self-signed, so the same file serves as the server's certificate and as the client's CAfile.
    // The address in subjectAltName is what checkIP compares, and -nodes leaves the key without a
    // passphrase that stunnel would ask for.
    const char* const openssl[] = {"/usr/bin/openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1",
                                   "-nodes",
                                   "-days",
                                   "2",
                                   "-subj",
                                   "/CN=127.0.0.1",
                                   "-addext",
                                   "subjectAltName=IP:127.0.0.1",
                                   "-keyout",
                                   key.c_str(),
                                   "-out",
                                   cert.c_str(),
                                   nullptr};
    if (!Run(openssl)) {
        m_error = "openssl could not make a certificate (is openssl installed?)";
        return;
    }
    if (!FreePorts(m_clientPort, m_serverPort)) {
        m_error = "no free ports";
        return;
    }
    const std::string conf = m_dir + "/stunnel.conf";
    {
        // The block closes the file, and so flushes it, before stunnel reads it.
        std::ofstream out(conf);
        // The client end checks the server's certificate and address, as a
        // real tunnel to an engine should.
        out << "foreground = yes\npid =\ndebug = 5\noutput = " << m_dir << "/log\n"
            << "[engine-server]\naccept = 127.0.0.1:" << m_serverPort
            << "\nconnect = 127.0.0.1:" << targetPort << "\ncert = " << cert << "\nkey = " << key
            << "\n[engine-client]\nclient = yes\naccept = 127.0.0.1:" << m_clientPort
            << "\nconnect = 127.0.0.1:" << m_serverPort << "\nCAfile = " << cert
            << "\nverifyChain = yes\ncheckIP = 127.0.0.1\n";
        if (!out) {
            m_error = "the configuration could not be written";
            return;
        }
    }
    std::string path = "/usr/bin/stunnel4";
    char* argv[] = {path.data(), const_cast<char*>(conf.c_str()), nullptr};
    // In the foreground stunnel also writes its log to stderr: the file is
    // enough.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_error = "stunnel4 could not be started (is stunnel4 installed?)";
        return;
    }
    m_pid = pid;
    // Both ends listen once the configuration is taken; a probe connection
    // would reach the target, which may accept only one.
    const int64_t deadline = NowMs() + 30000;
    while (Log().find("Configuration successful") == std::string::npos) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid || NowMs() > deadline) {
            m_error = "stunnel4 did not start: " + Log();
            // If the wait above already collected the child, this one gives -1 and Stop is
            // skipped; 0 means it still runs after the time-out. The id is then dropped, so the
            // destructor sends no signal to a process that is no longer ours.
            if (waitpid(m_pid, &status, WNOHANG) == 0)
                Stop();
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

StunnelPair::~StunnelPair() {
    Stop();
    if (!m_dir.empty()) {
        // rmdir takes only an empty folder, so a new file made in it must be added here;
        // openssl.out is removed by Run.
        for (const char* f : {"/key.pem", "/cert.pem", "/stunnel.conf", "/log"})
            unlink((m_dir + f).c_str());
        rmdir(m_dir.c_str());
    }
}

// True only if the program started and ended with status 0 within 60 seconds. The path in argv[0]
// must be complete, because posix_spawn does not search PATH.
bool StunnelPair::Run(const char* const* argv) {
    // The tool's chatter goes to a file of the folder, not the test's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = m_dir + "/openssl.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int r =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    const bool ok = r == 0 && Reap(pid, 60000) == 0;
    unlink(out.c_str());
    return ok;
}

void StunnelPair::Stop() {
    // kill with 0 or -1 would signal more than one process; the check also makes a second Stop do
    // nothing.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    Reap(m_pid, 10000);
    m_pid = -1;
}

std::string StunnelPair::Log() const {
    // A file that does not exist yet gives an empty text, so polling can begin before stunnel has
    // made it.
    std::ifstream in(m_dir + "/log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool StunnelPair::WaitForLog(const std::string& text, int timeoutMs) const {
    const int64_t deadline = NowMs() + timeoutMs;
    // Searches the whole log from its start, so a line written before the call counts too.
    while (Log().find(text) == std::string::npos) {
        if (NowMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace hvtest

#include "testing/snmpresponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace hvtest {

namespace {

int BindLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port)
        *port = ntohs(sa.sin_port);
    return fd;
}

// A definite length at p; false past the end.
bool Length(const uint8_t* p, size_t n, size_t& i, size_t& len) {
    if (i >= n)
        return false;
    uint8_t b = p[i++];
    if (b < 0x80) {
        len = b;
        return true;
    }
    int k = b & 0x7F;
    if (k == 0 || k > 3)
        return false;
    len = 0;
    while (k--) {
        if (i >= n)
            return false;
        len = len << 8 | p[i++];
    }
    return true;
}

} // namespace

bool SnmpResponder::Locate(const uint8_t* p, size_t n, size_t* communityEnd, size_t* pduTag,
                           size_t* idPos, size_t* idLen, int32_t* requestId) {
    size_t i = 0, len = 0;
    if (n < 2 || p[i++] != 0x30 || !Length(p, n, i, len))
        return false;
    if (i + 3 > n || p[i] != 0x02 || p[i + 1] != 0x01)
        return false;
    i += 3;
    if (i >= n || p[i++] != 0x04 || !Length(p, n, i, len) || i + len > n)
        return false;
    i += len;
    *communityEnd = i;
    if (i >= n)
        return false;
    *pduTag = i++;
    if (!Length(p, n, i, len) || i >= n || p[i++] != 0x02 || !Length(p, n, i, len) || len == 0 ||
        len > 4 || i + len > n)
        return false;
    *idPos = i;
    *idLen = len;
    uint32_t v = (p[i] & 0x80) ? 0xFFFFFFFFu : 0;
    for (size_t k = 0; k < len; ++k)
        v = v << 8 | p[i + k];
    *requestId = static_cast<int32_t>(v);
    return true;
}

SnmpResponder::SnmpResponder() {
    m_fd = BindLoopback(&m_port);
    m_other = BindLoopback(nullptr);
    if (m_fd < 0 || m_other < 0 || pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    m_thread = std::thread([this] { Serve(); });
}

SnmpResponder::~SnmpResponder() {
    if (m_thread.joinable()) {
        char c = 0;
        (void)!write(m_wake[1], &c, 1);
        m_thread.join();
    }
    for (int fd : {m_fd, m_other, m_wake[0], m_wake[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

void SnmpResponder::Configure(Answer answer, int drop) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answer = answer;
    m_drop = drop;
}

std::vector<SnmpResponder::Arrival> SnmpResponder::Arrivals() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrivals;
}

void SnmpResponder::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_arrivals.clear();
}

bool SnmpResponder::WaitArrivals(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return m_arrivals.size() >= n; });
}

void SnmpResponder::Serve() {
    std::map<int32_t, int> seen; // copies of each request id
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t flen = sizeof(from);
        ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0)
            continue;
        Arrival a;
        a.at = std::chrono::steady_clock::now();
        size_t communityEnd = 0, tag = 0, idPos = 0, idLen = 0;
        bool ok =
            Locate(buf, static_cast<size_t>(n), &communityEnd, &tag, &idPos, &idLen, &a.requestId);
        if (ok)
            a.pduType = buf[tag];
        Answer answer;
        bool answerIt;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_arrivals.push_back(a);
            answer = m_answer;
            answerIt = ok && answer != Answer::Silent && ++seen[a.requestId] > m_drop;
        }
        m_cond.notify_all();
        if (!answerIt)
            continue;
        buf[tag] = 0xA2;
        if (answer == Answer::WrongId)
            buf[idPos + idLen - 1] ^= 0x01;
        if (answer == Answer::WrongCommunity)
            buf[communityEnd - 1] ^= 0x01;
        int fd = answer == Answer::OtherPort ? m_other : m_fd;
        sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
}

} // namespace hvtest

/*
 * Polls a list of SNMP agents from one thread and counts what is sent, answered and timed out in a
 * measured window. RunNetSnmpPoller opens one session per peer, then loops: it sends what is due,
 * waits in select, and lets the library either read answers or run its time-outs. Those two
 * library calls invoke OnAnswer, which adds to the Counts on the poller's stack. The figures are
 * differences between totals noted at the window's start and at its end, so warm-up traffic drops
 * out.
 */
#include "netsnmp_poller.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

namespace brevanbench {

namespace {

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Counts {
    double answered = 0;
    double timedOut = 0;
};

// Returning 1 tells net-snmp that the request is finished and can be dropped. Operations other
// than an answer or a time-out change neither total.
int OnAnswer(int op, netsnmp_session*, int, netsnmp_pdu*, void* magic) {
    auto* counts = static_cast<Counts*>(magic);
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE)
        counts->answered += 1;
    else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT)
        counts->timedOut += 1;
    return 1;
}

} // namespace

bool RunNetSnmpPoller(const std::vector<std::string>& peers, int warmUp, int window,
                      PollerFigures* figures, std::string* error) {
    static bool started = false;
    if (!started) {
        // No MIB files and no configuration of the machine's.
        setenv("MIBS", "", 1);
        // The environment has to be set before init_snmp, which reads it.
        setenv("MIBDIRS", "/nonexistent", 1);
        setenv("SNMPCONFPATH", "/nonexistent", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        init_snmp("hvbench");
        started = true;
    }
    Counts counts;
    std::vector<netsnmp_session*> sessions;
    char community[] = "public";
    for (const std::string& peer : peers) {
        // The session here is a template: snmp_open copies it and returns the library's own, so
        // the peer and community pointers need to last for the call alone.
        netsnmp_session s;
        snmp_sess_init(&s);
        s.peername = const_cast<char*>(peer.c_str());
        s.version = SNMP_VERSION_1;
        s.community = reinterpret_cast<u_char*>(community);
        s.community_len = strlen(community);
        s.timeout = 5000000; // as the plug-in: 5 s, 4 retries
        // Five sends of 5 s each: a silent agent is reported about 25 s after its first send, so a
        // time-out counted in the window may belong to a request from the warm-up.
        s.retries = 4;
        s.callback = OnAnswer;
        s.callback_magic = &counts;
        netsnmp_session* open = snmp_open(&s);
        if (open == nullptr) {
            *error = "snmp_open " + peer + " failed";
            for (netsnmp_session* o : sessions)
                snmp_close(o);
            return false;
        }
        sessions.push_back(open);
    }
    const oid names[6][9] = {{1, 3, 6, 1, 2, 1, 1, 1}, {1, 3, 6, 1, 2, 1, 1, 3},
                             {1, 3, 6, 1, 2, 1, 1, 4}, {1, 3, 6, 1, 2, 1, 1, 5},
                             {1, 3, 6, 1, 2, 1, 1, 6}, {1, 3, 6, 1, 2, 1, 1, 7}};
    const size_t n = sessions.size();
    // Agent i is asked at start + i/n s, then once a second.
    const double start = Seconds(CLOCK_MONOTONIC);
    const double windowStart = start + warmUp, end = windowStart + window;
    std::vector<double> due(n);
    for (size_t i = 0; i < n; ++i)
        due[i] = start + static_cast<double>(i) / static_cast<double>(n);
    // Due times rise in ring order, so due[next] is the earliest of them and one comparison tells
    // whether anything is to be sent.
    size_t next = 0; // sends go round in order
    double sent = 0, sent0 = 0, answered0 = 0, timedOut0 = 0, cpu0 = 0;
    bool measuring = false;
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, static_cast<int>(n + 64));
    for (;;) {
        double now = Seconds(CLOCK_MONOTONIC);
        if (!measuring && now >= windowStart) {
            measuring = true;
            sent0 = sent;
            answered0 = counts.answered;
            timedOut0 = counts.timedOut;
            cpu0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
        }
        if (now >= end)
            break;
        while (due[next] <= now) {
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
            for (const auto& name : names)
                snmp_add_null_var(pdu, name, 8);
            // A result of 0 leaves the PDU with the caller, who must free it; otherwise the
            // library owns it.
            if (snmp_async_send(sessions[next], pdu, OnAnswer, &counts) == 0)
                snmp_free_pdu(pdu);
            else
                sent += 1;
            // Counted from the planned time, not from now, so lateness does not add up: due at
            // 10.0 and sent at 10.3, the next is due at 11.0.
            due[next] += 1.0;
            next = (next + 1) % n;
        }
        int count = 0, block = 1;
        timeval tv{};
        NETSNMP_LARGE_FD_ZERO(&fds);
        snmp_select_info2(&count, &fds, &tv, &block);
        // Sends go out on a 10 ms tick, as the plug-in's timers batch them.
        const double wait = std::max(due[next] - Seconds(CLOCK_MONOTONIC), 0.010);
        timeval until{};
        if (wait > 0) {
            until.tv_sec = static_cast<time_t>(wait);
            until.tv_usec =
                static_cast<suseconds_t>((wait - static_cast<double>(until.tv_sec)) * 1e6);
        }
        // The library clears block when it has a time-out pending and puts the time left in tv;
        // the earlier of that and the next send ends the wait.
        if (!block && timercmp(&tv, &until, <))
            until = tv;
        const int ready = netsnmp_large_fd_set_select(count, &fds, nullptr, nullptr, &until);
        if (ready > 0)
            snmp_read2(&fds);
        else if (ready == 0)
            snmp_timeout();
    }
    // Read before the sessions are closed, so that closing costs nothing in the figures.
    figures->cpuSeconds = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    figures->sent = sent - sent0;
    figures->answered = counts.answered - answered0;
    figures->timedOut = counts.timedOut - timedOut0;
    figures->expected = static_cast<double>(n) * window;
    netsnmp_large_fd_set_cleanup(&fds);
    for (netsnmp_session* s : sessions)
        snmp_close(s);
    return true;
}

} // namespace brevanbench

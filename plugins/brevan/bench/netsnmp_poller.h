#pragma once
// A plain net-snmp asynchronous poller, the benchmark's reference: one
// session per agent (snmp_open), a GETNEXT of the six system-group names
// sent to each once a second (snmp_async_send), read through
// snmp_select_info2 and its large descriptor sets.
#include <string>
#include <vector>

namespace brevanbench {

struct PollerFigures {
    double cpuSeconds = 0; // the polling thread's CPU time in the window
    double sent = 0;       // first sends in the window
    double answered = 0;
    double timedOut = 0;
    double expected = 0; // peers x window seconds
};

// Runs on the calling thread (already in the right network namespace):
// warmUp seconds, then a measured window of window seconds.
bool RunNetSnmpPoller(const std::vector<std::string>& peers, int warmUp, int window,
                      PollerFigures* figures, std::string* error);

} // namespace brevanbench

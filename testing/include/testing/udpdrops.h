#pragma once
// Datagrams the kernel dropped at a UDP socket bound to port (the receive
// buffer was full): the "drops" column of /proc/net/udp. Read while the
// socket is open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace hvtest {

inline double UdpDrops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    double drops = 0;
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address ... drops"
        const size_t colon = line.find(':');
        const size_t local = line.find_first_not_of(' ', colon + 1);
        if (colon == std::string::npos || local == std::string::npos ||
            line.compare(local + 8, 5, want) != 0)
            continue;
        // The last field (the lines end in spaces).
        const size_t end = line.find_last_not_of(' ');
        const size_t last = line.find_last_of(' ', end);
        if (end != std::string::npos && last != std::string::npos)
            drops += std::atof(line.c_str() + last + 1);
    }
    return drops;
}

} // namespace hvtest

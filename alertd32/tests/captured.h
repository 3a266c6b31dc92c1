#pragma once
// net-snmp's snmptrap datagram (v2c, captured), its request-id made a
// sequence number, so that order and losses show in a burst.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alertd32/traplink.h"

namespace alertd32test {

// 30 81 89 | 02 01 01 | 04 06 public | a7 7c | 02 04 <request-id>
constexpr size_t kSeqAt = 18;

inline std::vector<uint8_t> CapturedTrap(uint32_t seq) {
    const char* dir = std::getenv("CORVEL32_TEST_DATA");
    std::ifstream in(std::string(dir ? dir : ".") + "/trap-v2c-request.bin", std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() > kSeqAt + 4 && d[kSeqAt - 2] == 0x02 && d[kSeqAt - 1] == 0x04)
        alertd32::PutU32(d.data() + kSeqAt, seq);
    else
        d.clear();
    return d;
}

// The sequence number in a trap packet carrying such a datagram.
inline uint32_t SeqOf(const uint8_t* packet) {
    return alertd32::GetU32(packet + alertd32::kTrapHeaderSize + kSeqAt);
}

} // namespace alertd32test

// The discovery's reply check on arbitrary datagrams: whatever arrives on a
// raw ICMP socket goes through it. A datagram it accepts must carry the
// marks it was checked against, and a request built from those marks must
// be accepted again once echoed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/packet.h"
#include "framework/bytes.h"

namespace {
constexpr plat::DWORD kInstance = 0x5EED1234;
constexpr plat::WORD kIdentifier = 0x4242;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int length = size > 4096 ? 4096 : static_cast<int>(size);
    icmp::DiscoveryMarks marks;
    if (!icmp::ReadDiscoveryReply(data, length, kInstance, kIdentifier, &marks))
        return 0;
    const int header = (data[0] & 0x0F) * 4;
    if (header < 20 || header + icmp::kDiscoveryRequestLength > length)
        __builtin_trap();
    // Echo a request with the same marks behind the same header.
    std::vector<uint8_t> echoed(data, data + header);
    echoed.resize(header + icmp::kDiscoveryRequestLength);
    if (!icmp::BuildDiscoveryRequest(echoed.data() + header, icmp::kDiscoveryRequestLength, marks,
                                     0, kInstance, kIdentifier))
        __builtin_trap();
    if (icmp::Checksum(echoed.data() + header, icmp::kDiscoveryRequestLength) != 0)
        __builtin_trap();
    echoed[header] = 0; // an echo reply
    if (echoed.size() < static_cast<size_t>(icmp::kDiscoveryReplyMinimum))
        echoed.resize(icmp::kDiscoveryReplyMinimum);
    icmp::DiscoveryMarks again;
    if (!icmp::ReadDiscoveryReply(echoed.data(), static_cast<int>(echoed.size()), kInstance,
                                  kIdentifier, &again) ||
        again.queryId != marks.queryId || again.queryReference != marks.queryReference ||
        again.engineReference != marks.engineReference)
        __builtin_trap();
    return 0;
}

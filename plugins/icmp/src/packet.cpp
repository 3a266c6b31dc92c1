/*
 * Builds the discovery's echo request and recognises its echoed reply, keeping no state between
 * calls. The builder writes the caller's marks at fixed offsets and the reader takes them back
 * from the same ones, so both must change together. The checksum also serves the ping device's
 * request.
 */
#include "packet.h"

#include <cstring>

#include "framework/bytes.h"

using namespace plat;

namespace icmp {

namespace {

// Marks a request as the discovery's own (message offset 8); the ping
// device's guard is another.
constexpr DWORD kDiscoveryGuard = 0x6A2B19D3;
// Fills offsets 36 to 135, right up to the instance value at 136.
constexpr int kTextField = 100;
constexpr char kText[] = "HALVERN BRX Icmp Discovery Query";
static_assert(sizeof kText <= kTextField);
constexpr BYTE kEchoRequest = 8;
constexpr BYTE kEchoReply = 0;
constexpr int kMinimumIpHeader = 20;

} // namespace

// Words are read in the order they are stored back, so the value written
// at offset 2 makes the message's checksum right.
WORD Checksum(const BYTE* buffer, int length) {
    DWORD sum = 0;
    int i = 0;
    for (; i + 1 < length; i += 2)
        sum += BrxGet16(buffer + i);
    if (i < length)
        sum += buffer[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    // The first fold can carry again: 0x1FFFF gives 0x10000, then 0x10001, whose low word 1 is
    // inverted to 0xFFFE.
    sum += sum >> 16;
    return static_cast<WORD>(~sum & 0xFFFF);
}

bool BuildDiscoveryRequest(BYTE* buffer, int size, const DiscoveryMarks& marks, DWORD tick,
                           DWORD instance, WORD identifier) {
    if (buffer == nullptr || size < kDiscoveryRequestLength)
        return false;
    memset(buffer, 0, kDiscoveryRequestLength);
    buffer[0] = kEchoRequest;
    buffer[1] = 0;
    BrxPut16(buffer + 4, identifier);
    BrxPut16(buffer + 6, 0);
    BrxPut32(buffer + 8, kDiscoveryGuard);
    BrxPut32(buffer + 12, 1);
    BrxPut32(buffer + 16, tick);
    BrxPut32(buffer + 20, marks.queryReference);
    BrxPut32(buffer + 24, marks.engineReference);
    BrxPut32(buffer + 28, marks.queryId);
    BrxPut32(buffer + 32, marks.queryId);
    memcpy(buffer + 36, kText, sizeof kText);
    BrxPut32(buffer + 136, instance);
    // Comes last, as it covers every other field and needs its own two bytes still zero from the
    // memset.
    BrxPut16(buffer + 2, Checksum(buffer, kDiscoveryRequestLength));
    return true;
}

bool ReadDiscoveryReply(const BYTE* datagram, int length, DWORD instance, WORD identifier,
                        DiscoveryMarks* marks) {
    if (datagram == nullptr || length < kDiscoveryReplyMinimum)
        return false;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 and so needs 164 in
    // all.
    const int headerLength = (datagram[0] & 0x0F) * 4;
    if (headerLength < kMinimumIpHeader || length < headerLength + kDiscoveryRequestLength)
        return false;
    const BYTE* m = datagram + headerLength;
    if (BrxGet32(m + 8) != kDiscoveryGuard || BrxGet32(m + 136) != instance ||
        BrxGet32(m + 12) != 1)
        return false;
    if (m[0] != kEchoReply || BrxGet16(m + 4) != identifier)
        return false;
    // Written only once every check has passed, so a refused datagram leaves the caller's marks
    // untouched.
    marks->queryReference = BrxGet32(m + 20);
    marks->engineReference = BrxGet32(m + 24);
    marks->queryId = BrxGet32(m + 28);
    return true;
}

} // namespace icmp

#pragma once
// The ICMP messages of icmp.brx that can be built and checked without a
// socket: the Internet checksum and the discovery's echo request and the
// marks its reply must carry.
#include "platform/types.h"

namespace icmp {

// The Internet checksum (RFC 1071) as stored at offset 2.
plat::WORD Checksum(const plat::BYTE* buffer, int length);

inline constexpr int kDiscoveryRequestLength = 140;
// A reply: at least a 20-byte IP header and the whole request echoed.
inline constexpr int kDiscoveryReplyMinimum = 160;

// What a discovery request carries besides its fixed marks.
struct DiscoveryMarks {
    plat::DWORD queryId = 0;
    plat::DWORD queryReference = 0;
    plat::DWORD engineReference = 0;
};

// Fills the 140-byte request (checksum included); false when size is too
// small.
bool BuildDiscoveryRequest(plat::BYTE* buffer, int size, const DiscoveryMarks& marks,
                           plat::DWORD tick, plat::DWORD instance, plat::WORD identifier);

// Reads the marks of an echo reply to a discovery request: the datagram
// starts with its IP header, and the message must echo our guard word, the
// plug-in instance, the constant 1, the identifier, and be an echo reply.
// False for anything else.
bool ReadDiscoveryReply(const plat::BYTE* datagram, int length, plat::DWORD instance,
                        plat::WORD identifier, DiscoveryMarks* marks);

} // namespace icmp

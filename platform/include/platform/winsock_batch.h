#pragma once
// Receiving many datagrams in one call: Linux's recvmmsg with the layer's
// re-enabling rules, for sockets that take bursts (a reply per request).
#include <sys/socket.h>

#include "platform/export.h"
#include "platform/winsock.h"

namespace plat {

// Takes up to count datagrams in one call: waits for the first as recvfrom
// does, then takes only what already waits. FD_READ is re-enabled as by
// recvfrom. Each datagram's length is in msg_len; one longer than its buffer
// is taken and marked MSG_TRUNC in msg_flags. Answers how many were taken, or
// SOCKET_ERROR with recvfrom's errors.
HV_EXPORT int RecvFromBatch(SOCKET s, mmsghdr* msgs, unsigned int count, int flags);

} // namespace plat

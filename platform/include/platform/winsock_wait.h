#pragma once
// A read that waits for its data in the same call: for a connected stream
// socket selected to a window whose owner, having sent a request, has
// nothing to do but wait for the answer. It spares the wait for readiness
// and the message that reports it (one call per answer instead of two).
#include "platform/export.h"
#include "platform/winsock.h"

namespace plat {

// Lets RecvWait on a connected, non-blocking stream socket wait up to
// milliseconds (1 or more; 0 ends it) for data. Every other call on the
// socket keeps its non-blocking behaviour. WSAEINVAL for a datagram or a
// blocking socket. Switch it on or off before other threads use the socket:
// a send already under way on another thread may still find the descriptor
// blocking and wait once for room.
HV_EXPORT int EnableRecvWait(SOCKET s, DWORD milliseconds);
// recv that, when nothing waits, waits for data up to the time EnableRecvWait
// set (WSAEWOULDBLOCK when none came; without EnableRecvWait at once, as
// recv). FD_READ is re-enabled as by recv. The wait is not cut short by the
// thread's messages: callers keep it short.
HV_EXPORT int RecvWait(SOCKET s, char* buf, int len, int flags);
// Lets RecvWait look for data for up to microseconds (at most 1,000; 0 ends
// it) before it sleeps, giving the processor to any other ready thread
// between looks. A peer on another processor of the same machine then
// answers without the cost of waking a sleeping thread, which on some
// virtual machines is a third of a round trip. Spins that find nothing, or
// find the answer at once (the peer ran while this thread gave way), make
// later waits skip the spin, more for each (up to 256 waits), so that a
// distant peer or a shared processor costs little. WSAEINVAL for a datagram
// socket.
HV_EXPORT int EnableRecvSpin(SOCKET s, DWORD microseconds);

} // namespace plat

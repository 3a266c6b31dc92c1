#pragma once
// The time sources of a plug-in: the millisecond tick of the timer manager,
// the high-resolution counter of the poll statistics, calendar time for
// events, and the pseudo-random numbers of the poll-timer jitter. Tests put
// their own in place of the system's.
#include <ctime>

#include "platform/types.h"

class CBrxClock {
public:
    virtual ~CBrxClock() = default;
    // Milliseconds on the monotonic clock (64 bits, never wrapping).
    virtual plat::ULONGLONG GetTickCount64();
    // The high-resolution counter and its frequency in counts per second.
    virtual plat::LONGLONG QueryPerformanceCounter();
    virtual plat::LONGLONG QueryPerformanceFrequency();
    // Seconds since 1970-01-01 00:00 UTC.
    virtual time_t Time();
    // A pseudo-random number from 0 to 32767.
    virtual int Random();
};

// The clock in use: the system's unless one was set. Setting null puts the
// system's back. The caller keeps ownership of what it sets.
CBrxClock* BrxGetClock();
void BrxSetClock(CBrxClock* clock);

// A 32-bit value for the marks that name a device, query or engine on the
// wire: from the system's random source, the clock's numbers without it.
plat::DWORD BrxRandomWord();

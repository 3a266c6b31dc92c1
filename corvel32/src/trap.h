#pragma once
// Trap reception: the link to the trap dispatcher (alertd32), owned by the
// engine thread, and the delivery of every received trap, decoded once, to
// each session that asked for traps and whose registrations let it through.
#include <cstddef>
#include <cstdint>

#include "transport.h"

namespace corvel32 {

// Starts reception when it is not running (connecting to the dispatcher and
// starting it when none runs): 0, or 102 when no dispatcher can be reached.
// Called with the library lock held and no session lock.
uint32_t StartTrapReception();
// Ends reception before the engine stops (SnmpCleanup).
void StopTrapReception(CSnmpEngine* engine);
// True once the link to the dispatcher works (tests).
bool TrapLinkUp();

// One record from the dispatcher: checked as a trap packet, decoded once in
// the socket-less private session (an INFORM answered from that session's
// port) and delivered. False when refused or undecodable.
bool ProcessTrapRecord(CApiSession* decoder, const uint8_t* rec, size_t size);
// The same for records read together, in order; the receiving session is
// found and locked once for the lot. The number taken.
size_t ProcessTrapRecords(CApiSession* decoder, const uint8_t* const* recs, const size_t* sizes,
                          size_t count);
// Copies a decoded trap into every session whose trap flag is set and whose
// registrations admit it; the number of sessions that got it.
size_t DeliverTrap(const CSnmpTrapMessage& decoded);
// Whether a session's registrations admit a decoded trap: by sender and
// receiver address, community and trap OID prefix; no registration with a
// filter admits everything. Under the session's lock.
bool RegistrationsAdmit(CApiSession& s, const CSnmpTrapMessage& decoded);

// Where the SNMP message starts in one record read from the system trap
// service's pipe: offset 20, else 24, when the bytes from there to the end
// are exactly one SEQUENCE that begins with an INTEGER of 0 or more; 0 when
// neither holds (the record is ignored).
size_t LocatePipeMessage(const uint8_t* rec, size_t size);

} // namespace corvel32

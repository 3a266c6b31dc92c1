// The locator of the SNMP message in a record of the system trap service's
// pipe, on any bytes: no read outside the record, and what it finds is one
// whole SEQUENCE at 20 or 24.
#include <cstdlib>
#include <vector>

#include "trap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the record's size, so that any over-read is seen.
    std::vector<uint8_t> rec(data, data + size);
    size_t off = corvel32::LocatePipeMessage(rec.data(), rec.size());
    if (off != 0 && ((off != 20 && off != 24) || rec[off] != 0x30))
        std::abort();
    return 0;
}

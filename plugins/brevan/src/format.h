#pragma once
// The SNMP value formatter: a WinSNMP value (and, on request, its name and
// syntax) as display text, for the poll results and the settings items.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvel32/winsnmp.h"

namespace brevan {

// Flags of FormatValue, applied in this order: 0x20 ".", 0x2 the name's
// sub-identifiers, 0x8 " **** ", 0x10 the syntax tag and " ", 0x4 the value.
enum : uint32_t {
    kFormatDot = 0x20,
    kFormatName = 0x2,
    kFormatStars = 0x8,
    kFormatSyntax = 0x10,
    kFormatValue = 0x4,
};

// word: the INTEGER or 32-bit value, the byte count of an octet value, the
// sub-identifier count of an OID value, or the high half of a Counter64.
// data: the bytes, the sub-identifiers, or the low half (one uint32_t) of a
// Counter64. The text is cut to size - 1 bytes (never inside a UTF-8
// character) and terminated. 1 on success; 0 for a syntax it does not know
// when the value is asked for (the buffer then holds what came before).
int FormatValue(char* buffer, size_t size, uint32_t oidCount, const uint32_t* oid, uint32_t syntax,
                uint32_t word, const void* data, uint32_t flags);

// The same for a WinSNMP value; name may be null.
int FormatSmiValue(char* buffer, size_t size, const smiOID* name, const smiVALUE& value,
                   uint32_t flags);

// "System services": "%d", then the names of the set layer bits 0 to 6 in
// brackets, e.g. "72 [Transport(4), Application(7)]".
std::string ServicesText(int value);

// The "SNMP poll results" item (0 name, 1 description, 2 location, 3
// contact, 4 up time, 5 services) that an answer's varbind fills, chosen by
// the eighth sub-identifier; -1 for a name outside the system group
// (1.3.6.1.2.1.1.n with at least one more sub-identifier).
int SystemResultIndex(const smiOID& name);

// Frees what the library allocated for a value it handed out.
void FreeSmiValue(smiVALUE& value);

// Whether the bytes are well-formed UTF-8.
bool IsUtf8(const uint8_t* p, size_t n);

} // namespace brevan

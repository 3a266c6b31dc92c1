/*
 * Picks the union member to format or free by the value's syntax tag, so the tag must match what
 * was stored; ValueText only reads the value, and FreeValue hands its descriptor back to the
 * library.
 */
#pragma once
// Values as the test clients print them, and their release; on the
// library's exports alone.
#include <cstdio>
#include <string>

#include "corvel32/winsnmp.h"

namespace c32tests {

inline std::string ValueText(const smiVALUE& v) {
    char buf[64];
    switch (v.syntax) {
    case SNMP_SYNTAX_INT:
        std::snprintf(buf, sizeof buf, "%d", v.value.sNumber);
        return buf;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        std::snprintf(buf, sizeof buf, "%u", v.value.uNumber);
        return buf;
    case SNMP_SYNTAX_CNTR64:
        // The cast widens the high half before the shift: hipart 1 and lopart 5 print 4294967301.
        std::snprintf(buf, sizeof buf, "%llu",
                      (static_cast<unsigned long long>(v.value.hNumber.hipart) << 32) |
                          v.value.hNumber.lopart);
        return buf;
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_OPAQUE:
        // The explicit length keeps embedded zero bytes, so the result may be unprintable.
        return std::string(reinterpret_cast<const char*>(v.value.string.ptr), v.value.string.len);
    case SNMP_SYNTAX_IPADDR:
        if (v.value.string.len == 4) {
            const uint8_t* p = v.value.string.ptr;
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            return buf;
        }
        return "";
    case SNMP_SYNTAX_OID: {
        char text[1408];
        // An empty OID or a failed conversion yields empty text.
        if (v.value.oid.len && SnmpOidToStr(&v.value.oid, sizeof text, text))
            return text;
        return "";
    }
    default:
        return "";
    }
}

// Numeric syntaxes own no descriptor and pass through untouched.
inline void FreeValue(smiVALUE& v) {
    if (v.syntax == SNMP_SYNTAX_OID)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &v.value.oid);
    else if (v.syntax == SNMP_SYNTAX_OCTETS || v.syntax == SNMP_SYNTAX_IPADDR ||
             v.syntax == SNMP_SYNTAX_OPAQUE || v.syntax == SNMP_SYNTAX_NSAPADDR)
        SnmpFreeDescriptor(v.syntax, &v.value.string);
}

} // namespace c32tests

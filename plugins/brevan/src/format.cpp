/*
 * Turns WinSNMP values into display text. FormatSmiValue unpacks a value's union into a word and a
 * data pointer and hands them to FormatValue, which builds the whole line in a string from the
 * parts the flags ask for and cuts it to the caller's buffer at the end. The value part goes
 * through AppendValue, which chooses the rendering by syntax and shows octets that are not text as
 * hex. Beside that path stand a release function for values, a lookup from a system group name to
 * a poll result index, and the spelling of the services number. No state is kept between calls.
 */
#include "format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/base.h"

namespace brevan {

namespace {

// Null for a syntax without a tag; FormatValue then writes only the separating blank. BITS appears
// as the bare number 3 in this switch and in the others of the file that handle it.
const char* SyntaxTag(uint32_t syntax) {
    switch (syntax) {
    case SNMP_SYNTAX_INT:
        return "(int,int32)";
    case 3:
        return "(bits)";
    case SNMP_SYNTAX_OCTETS:
        return "(octets)";
    case SNMP_SYNTAX_NULL:
        return "(null)";
    case SNMP_SYNTAX_OID:
        return "(oid)";
    case SNMP_SYNTAX_IPADDR:
        return "(ipaddr)";
    case SNMP_SYNTAX_CNTR32:
        return "(cntr32)";
    case SNMP_SYNTAX_GAUGE32:
        return "(gauge32)";
    case SNMP_SYNTAX_TIMETICKS:
        return "(timeticks)";
    case SNMP_SYNTAX_OPAQUE:
        return "(opaque)";
    case SNMP_SYNTAX_NSAPADDR:
        return "(nsapaddr)";
    case SNMP_SYNTAX_CNTR64:
        return "(cntr64)";
    case SNMP_SYNTAX_UINT32:
        return "(uint32)";
    case SNMP_SYNTAX_NOSUCHOBJECT:
        return "(nosuchobject)";
    case SNMP_SYNTAX_NOSUCHINSTANCE:
        return "(nosuchinstance)";
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        return "(endofmibview)";
    default:
        return nullptr;
    }
}

// The bytes 0A FF become "0a.ff (hex)". With n zero the pointer is not touched and only " (hex)"
// is added.
void AppendHex(std::string& out, const uint8_t* p, size_t n) {
    char part[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(part, sizeof part, "%02x", p[i]);
        if (i > 0)
            out += '.';
        out += part;
    }
    out += " (hex)";
}

// Gives "1.3.6" without a leading dot; that one comes from kFormatDot.
void AppendSubIds(std::string& out, const uint32_t* p, size_t n) {
    char part[16];
    for (size_t i = 0; i < n; ++i) {
        snprintf(part, sizeof part, "%u", p[i]);
        if (i > 0)
            out += '.';
        out += part;
    }
}

void AppendTimeTicks(std::string& out, uint32_t word) {
    // The agent's TimeTicks are unsigned hundredths of a second.
    const uint32_t v = word;
    // A day is 24 * 3600 * 100 = 8640000 hundredths. For example 9378405 gives "1 day
    // 02h:03m:04s.05th"; 32 bits reach 497 days at most.
    const unsigned days = v / 8640000u;
    char text[96];
    snprintf(text, sizeof text, "%u %s %02uh:%02um:%02us.%02uth", days, days == 1 ? "day" : "days",
             v / 360000u % 24u, v / 6000u % 60u, v / 100u % 60u, v % 100u);
    out += text;
}

// Returns false for an unknown syntax, with nothing appended. Null data counts as length zero, or
// as a zero low half, whatever word says.
bool AppendValue(std::string& out, uint32_t syntax, uint32_t word, const void* data) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    char text[48];
    switch (syntax) {
    case SNMP_SYNTAX_INT:
        // The cast brings the sign back: 0xFFFFFFFF prints as -1.
        snprintf(text, sizeof text, "%d", static_cast<int32_t>(word));
        out += text;
        return true;
    case 3: // BITS
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        AppendHex(out, bytes, bytes != nullptr ? word : 0);
        return true;
    case SNMP_SYNTAX_OCTETS: {
        const size_t n = bytes != nullptr ? word : 0;
        // An empty value shows as one blank. This test must stay ahead of the n - 1 below, which
        // would wrap around for zero.
        if (n == 0) {
            out += ' ';
            return true;
        }
        // A zero byte before the last one, or bytes that are not UTF-8,
        // show as hex so that the tree's texts stay text.
        const bool zeroInside = memchr(bytes, 0, n - 1) != nullptr;
        // One trailing zero is taken as a terminator: "ab" plus a zero byte shows as "ab", while
        // 'a', 0, 'b' shows as "61.00.62 (hex)". The hex form prints all n bytes, the trailing
        // zero included.
        const size_t textLength = bytes[n - 1] == 0 ? n - 1 : n;
        if (zeroInside || !IsUtf8(bytes, textLength))
            AppendHex(out, bytes, n);
        else
            out.append(reinterpret_cast<const char*>(bytes), textLength);
        return true;
    }
    case SNMP_SYNTAX_NULL:
        out += ' ';
        return true;
    case SNMP_SYNTAX_OID: {
        const auto* ids = static_cast<const uint32_t*>(data);
        const size_t n = ids != nullptr ? word : 0;
        // The OID 0.0 reads "(null-oid) 0.0".
        if (n == 2 && ids[0] == 0 && ids[1] == 0)
            out += "(null-oid) ";
        AppendSubIds(out, ids, n);
        return true;
    }
    case SNMP_SYNTAX_IPADDR: {
        const size_t n = bytes != nullptr ? word : 0;
        for (size_t i = 0; i < n; ++i) {
            snprintf(text, sizeof text, "%d", bytes[i]);
            if (i > 0)
                out += '.';
            out += text;
        }
        return true;
    }
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_UINT32:
        snprintf(text, sizeof text, "%u", word);
        out += text;
        return true;
    case SNMP_SYNTAX_TIMETICKS:
        AppendTimeTicks(out, word);
        return true;
    case SNMP_SYNTAX_CNTR64: {
        uint32_t low = 0;
        // word is the high half; the copy reads the low half without asking for an aligned
        // pointer.
        if (data != nullptr)
            memcpy(&low, data, sizeof low);
        // The dot parts two 32-bit halves and neither is padded: high 1 and low 5, that is
        // 0x100000005, print as "1.5 (hex)".
        snprintf(text, sizeof text, "%x.%x (hex)", word, low);
        out += text;
        return true;
    }
    case SNMP_SYNTAX_NOSUCHOBJECT:
        out += "NOSUCHOBJECT";
        return true;
    case SNMP_SYNTAX_NOSUCHINSTANCE:
        out += "NOSUCHINSTANCE";
        return true;
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        out += "ENDOFMIBVIEW";
        return true;
    default:
        return false;
    }
}

} // namespace

// The lead byte fixes how many continuation bytes follow and the smallest code point that length
// may carry. A zero byte passes as ASCII, so AppendValue looks for zeros itself.
bool IsUtf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        size_t more;
        uint32_t min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            min = 0x10000;
        } else {
            // A continuation byte in lead position, or F8 and above.
            return false;
        }
        // The character needs more + 1 bytes; a lone E2 at the end has 1 <= 2 and fails before
        // anything past the end is read.
        if (n - i <= more)
            return false;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes. C3 A9 becomes 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = c & (0x3F >> more);
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range,
        // and surrogates such as ED A0 80.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

int FormatValue(char* buffer, size_t size, uint32_t oidCount, const uint32_t* oid, uint32_t syntax,
                uint32_t word, const void* data, uint32_t flags) {
    // Nothing is written in this case; the guard also keeps size - 1 below from wrapping.
    if (buffer == nullptr || size == 0)
        return 0;
    std::string out;
    int result = 1;
    if (flags & kFormatDot)
        out += '.';
    if ((flags & kFormatName) && oid != nullptr)
        AppendSubIds(out, oid, oidCount);
    if (flags & kFormatStars)
        out += " **** ";
    if (flags & kFormatSyntax) {
        if (const char* tag = SyntaxTag(syntax))
            out += tag;
        out += ' ';
    }
    // A failure still lets the text built so far reach the buffer.
    if ((flags & kFormatValue) && !AppendValue(out, syntax, word, data))
        result = 0;
    // One byte is kept for the terminator. Cut text still counts as success.
    const size_t n = plat::Utf8CutLength(out, size - 1);
    memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
    return result;
}

int FormatSmiValue(char* buffer, size_t size, const smiOID* name, const smiVALUE& value,
                   uint32_t flags) {
    const uint32_t count = name != nullptr ? name->len : 0;
    const uint32_t* ids = name != nullptr ? name->ptr : nullptr;
    // The syntax decides which union member is valid, so the same grouping has to hold here and in
    // FreeSmiValue.
    switch (value.syntax) {
    case SNMP_SYNTAX_OCTETS:
    case 3:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        return FormatValue(buffer, size, count, ids, value.syntax, value.value.string.len,
                           value.value.string.ptr, flags);
    case SNMP_SYNTAX_OID:
        return FormatValue(buffer, size, count, ids, value.syntax, value.value.oid.len,
                           value.value.oid.ptr, flags);
    case SNMP_SYNTAX_CNTR64:
        // The low half travels by address and is copied out before FormatValue returns.
        return FormatValue(buffer, size, count, ids, value.syntax, value.value.hNumber.hipart,
                           &value.value.hNumber.lopart, flags);
    default:
        // INTEGER also passes through uNumber; AppendValue turns the bits back into a signed
        // number. Syntaxes without a value ignore the word.
        return FormatValue(buffer, size, count, ids, value.syntax, value.value.uNumber, nullptr,
                           flags);
    }
}

// Only OID and octet types carry a descriptor to release. A value pointing at the caller's own
// memory, like the blank in CSnmpSystemGroup::Reset, must not come here.
void FreeSmiValue(smiVALUE& value) {
    switch (value.syntax) {
    case SNMP_SYNTAX_OID:
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &value.value.oid);
        break;
    case SNMP_SYNTAX_OCTETS:
    case 3:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        SnmpFreeDescriptor(value.syntax, &value.value.string);
        break;
    default:
        break;
    }
}

int SystemResultIndex(const smiOID& name) {
    static const uint32_t kSystem[7] = {1, 3, 6, 1, 2, 1, 1};
    // Nine is the seven-part prefix, the column and at least one more sub-identifier. The length
    // is tested first so that the compare and ptr[7] stay inside the array.
    if (name.len < 9 || name.ptr == nullptr || memcmp(name.ptr, kSystem, sizeof kSystem) != 0)
        return -1;
    // The results are indexes of CSnmpSystemGroup, whose order is not that of the MIB:
    // 1.3.6.1.2.1.1.5.0 gives 0. Column 2 has no item and gives -1.
    switch (name.ptr[7]) {
    case 1:
        return 1; // sysDescr
    case 3:
        return 4; // sysUpTime
    case 4:
        return 3; // sysContact
    case 5:
        return 0; // sysName
    case 6:
        return 2; // sysLocation
    case 7:
        return 5; // sysServices
    default:
        return -1;
    }
}

std::string ServicesText(int value) {
    static const char* const kLayers[7] = {"Physical(1)",   "Data link(2)", "Network(3)",
                                           "Transport(4)",  "Session(5)",   "Presentation(6)",
                                           "Application(7)"};
    std::string out = std::to_string(value);
    // Only bits 0 to 6 have names, so 128 prints as a plain "128" without brackets.
    if ((value & 0x7F) == 0)
        return out;
    out += " [";
    bool first = true;
    // Bit n stands for layer n + 1: 72 = 8 + 64 sets bits 3 and 6, layers 4 and 7.
    for (int bit = 0; bit < 7; ++bit) {
        if (!(value & (1 << bit)))
            continue;
        if (!first)
            out += ", ";
        out += kLayers[bit];
        first = false;
    }
    out += "]";
    return out;
}

} // namespace brevan

#pragma once
// Address texts of entities: dotted IPv4 and host names (the IPX texts are
// portlink2's ipx_addr and ipx_ntoa).
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvel32 {

// The IPv4 text forms that the classic address conversion accepts (also
// "a", "a.b", "a.b.c", octal and hexadecimal parts); the address comes out
// in network byte order.
bool ParseIPv4(const char* text, uint32_t* addr);
// Dotted decimal form; buffer of at least 16 bytes. Returns the length.
size_t FormatIPv4(uint32_t addrNetOrder, char* buffer);
// The first IPv4 address of a host name in dotted form.
bool ResolveHostIPv4(const char* name, std::string* dotted);

} // namespace corvel32

#pragma once
// Address texts of entities: dotted IPv4, IPX ("NNNNNNNN:HHHHHHHHHHHH") and
// host names.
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
// Exactly 21 characters: 8 hexadecimal digits of network number, '-', '.'
// or ':', and 12 hexadecimal digits of node number.
bool ParseIpxText(const char* text, uint8_t net[4], uint8_t node[6]);
// "%02x%02x%02x%02x:%02x%02x%02x%02x%02x%02x"; buffer of at least 22 bytes.
void FormatIpxText(const uint8_t net[4], const uint8_t node[6], char* buffer);
// The first IPv4 address of a host name in dotted form.
bool ResolveHostIPv4(const char* name, std::string* dotted);

} // namespace corvel32

// The text form of IPX addresses: "nnnnnnnn:hhhhhhhhhhhh".
#include <cstdio>
#include <cstring>

#include "portlink2/sock.h"

namespace {

// Converts IPX addresses between text and raw bytes, 4 for the network and 6 for the node.
// ipx_addr checks the length and separator before ReadHex decodes each part through HexDigit;
// ipx_ntoa writes lowercase digits that ipx_addr reads back.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads count bytes as pairs of hexadecimal digits; false on anything else.
bool ReadHex(const char* text, unsigned char* out, int count) {
    for (int i = 0; i < count; ++i) {
        const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

} // namespace

extern "C" bool ipx_addr(const char* text, unsigned char* network, unsigned char* node) {
    // 8 + 1 + 12 characters; the exact length keeps ReadHex inside the string.
    if (!text || !network || !node || std::strlen(text) != 21)
        return false;
    if (text[8] != ':' && text[8] != '-' && text[8] != '.')
        return false;
    // Decoded into locals first, so a bad digit leaves the caller's arrays unchanged.
    unsigned char net[4], host[6];
    if (!ReadHex(text, net, 4) || !ReadHex(text + 9, host, 6))
        return false;
    std::memcpy(network, net, 4);
    std::memcpy(node, host, 6);
    return true;
}

extern "C" bool ipx_ntoa(const unsigned char* network, const unsigned char* node, char* buffer,
                         int size) {
    // 21 characters and the terminator, so snprintf cuts nothing off.
    if (!network || !node || !buffer || size < 22)
        return false;
    std::snprintf(buffer, static_cast<size_t>(size), "%02x%02x%02x%02x:%02x%02x%02x%02x%02x%02x",
                  network[0], network[1], network[2], network[3], node[0], node[1], node[2],
                  node[3], node[4], node[5]);
    return true;
}

/*
 * Converts IPv4 addresses between text and 32-bit values in network byte order, and looks up host
 * names. Formatting copies ready-made digits from a table built at compile time, and the name
 * look-up passes its result through the same formatter.
 */
#include "addr.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvel32 {

bool ParseIPv4(const char* text, uint32_t* addr) {
    in_addr a{};
    if (!text || inet_aton(text, &a) == 0)
        return false;
    *addr = a.s_addr;
    return true;
}

namespace {
// The decimal text of every byte value, with its length.
struct DecimalTable {
    char text[256][4];
    uint8_t len[256];
    constexpr DecimalTable() : text{}, len{} {
        for (int v = 0; v < 256; ++v) {
            int n = 0;
            if (v >= 100)
                text[v][n++] = static_cast<char>('0' + v / 100);
            // Tests the whole value, so inner zeros stay: 205 gives "205", while 7 gives just "7".
            if (v >= 10)
                text[v][n++] = static_cast<char>('0' + v / 10 % 10);
            text[v][n++] = static_cast<char>('0' + v % 10);
            len[v] = static_cast<uint8_t>(n);
        }
    }
};
constexpr DecimalTable kDecimal;
} // namespace

size_t FormatIPv4(uint32_t addrNetOrder, char* buffer) {
    // Bytes are read in memory order, which is the order of the dotted text on any host.
    const auto* b = reinterpret_cast<const uint8_t*>(&addrNetOrder);
    char* p = buffer;
    for (int i = 0; i < 4; ++i) {
        // The last copy starts at offset 12 at most, after "255.255.255.", and ends at 16.
        std::memcpy(p, kDecimal.text[b[i]], 4); // the buffer has room for 4 * 4
        p += kDecimal.len[b[i]];
        *p++ = '.';
    }
    *--p = 0;
    return static_cast<size_t>(p - buffer);
}

bool ResolveHostIPv4(const char* name, std::string* dotted) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            char buf[16];
            FormatIPv4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr, buf);
            *dotted = buf;
            ok = true;
            break;
        }
    }
    // The text has been copied out by now, so the list can go.
    freeaddrinfo(res);
    return ok;
}

} // namespace corvel32

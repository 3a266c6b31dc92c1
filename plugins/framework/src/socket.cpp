#include "framework/socket.h"

#include <sys/socket.h>

void BrxWidenReceiveBuffer(plat::SOCKET socket) {
    constexpr int kBytes = 4 << 20;
    // Past the system's limit only with the right to raise it; the plain
    // option then takes what the limit allows.
    if (plat::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, reinterpret_cast<const char*>(&kBytes),
                         sizeof kBytes) != 0)
        plat::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kBytes),
                         sizeof kBytes);
}

#pragma once
// Serves the calling thread's messages (and so the sockets of the sessions
// it opened) until cond holds; false when ms passed first.
#include <chrono>

#include "platform/message.h"

namespace corvel32::test {

template <class C> bool PumpUntil(C cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        plat::PumpMessagesFor(10);
    }
    return true;
}

} // namespace corvel32::test

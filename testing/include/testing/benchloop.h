#pragma once
// The loop of the engine's threads, as the message benchmarks measure it.
#include <atomic>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"

namespace hvbench {

// On the calling thread: makes its queue and publishes its id, then waits
// on the handles and the queue (MsgWaitForMultipleObjects) and takes every
// queued message (PeekMessage), calling on(message) for each, until WM_QUIT.
template <class On>
void RunEngineLoop(const std::vector<plat::HANDLE>& handles, std::atomic<plat::DWORD>& id, On on) {
    using namespace plat;
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    id = GetCurrentThreadId();
    const auto n = static_cast<DWORD>(handles.size());
    for (;;) {
        const DWORD r = MsgWaitForMultipleObjects(n, handles.data(), FALSE, INFINITE, 0x58);
        if (r != WAIT_OBJECT_0 + n)
            continue;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT)
                return;
            on(m);
        }
    }
}

} // namespace hvbench

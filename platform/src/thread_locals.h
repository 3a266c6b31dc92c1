#pragma once
// Internal: everything the layer keeps per thread, in one object, so that it
// is destroyed all at once when the thread ends, and only after the thread's
// share of the layer has been wound up (its windows destroyed, its mutexes
// abandoned).
// Separate thread-locals would be destroyed in an order nobody chooses, and the
// winding up runs window procedures that may use any of them.
#include <memory>
#include <vector>

#include "platform/types.h"

namespace plat::detail {

class ThreadState;
class KernelObject;
class EpollWaitSet;

struct ThreadLocals {
    ThreadLocals() = default;
    ~ThreadLocals();
    ThreadLocals(const ThreadLocals&) = delete;
    ThreadLocals& operator=(const ThreadLocals&) = delete;

    // The thread's queue and windows' state.
    std::shared_ptr<ThreadState> state;
    bool ended = false;
    // The queue this thread posted to last (PostThreadMessage).
    DWORD postId = 0;
    std::shared_ptr<ThreadState> postState;
    // The window this thread posted to last (PostMessage), as its data, so
    // that posting again to it skips the window table.
    HWND postHwnd = nullptr;
    std::shared_ptr<void> postWindow;
    // The mutexes the thread owns.
    std::vector<std::shared_ptr<KernelObject>> ownedMutexes;
    // The epoll set kept for the thread's last large wait.
    std::unique_ptr<EpollWaitSet, void (*)(EpollWaitSet*)> waitSet{nullptr, nullptr};
};

// The calling thread's; null once they are gone (a late thread-local
// destructor of another library calling into the layer).
ThreadLocals* Locals();

} // namespace plat::detail

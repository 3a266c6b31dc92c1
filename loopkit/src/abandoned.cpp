#include "abandoned.h"

#include <mutex>
#include <vector>

namespace loopkit_detail {

void KeepForAbandoned(std::initializer_list<const void*> blocks) {
    static std::mutex mu;
    static auto* kept = new std::vector<const void*>; // lives as long as the process
    std::lock_guard lock(mu);
    for (const void* p : blocks)
        if (p)
            kept->push_back(p);
}

} // namespace loopkit_detail

#include "liveset.h"

#include <cstdlib>
#include <sched.h>

namespace treeval_detail {

void LiveSet::Shard::Acquire() {
    for (unsigned spins = 0;; ++spins) {
        if (!busy.load(std::memory_order_relaxed) &&
            !busy.exchange(true, std::memory_order_acquire))
            return;
        if (spins >= 64) {
            sched_yield();
            spins = 0;
        } else {
            __builtin_ia32_pause();
        }
    }
}

size_t LiveSet::FindSlot(const Shard& s, uint64_t h, uintptr_t key) {
    if (s.slots == nullptr)
        return kNone;
    for (size_t i = Home(s, h);; i = (i + 1) & s.mask) {
        uintptr_t v = s.slots[i];
        if (v == key)
            return i;
        if (v == 0)
            return kNone;
    }
}

bool LiveSet::Grow(Shard& s) {
    size_t capacity = s.slots ? (s.mask + 1) * 2 : 256;
    auto* slots = static_cast<uintptr_t*>(calloc(capacity, sizeof(uintptr_t)));
    if (slots == nullptr)
        return false;
    size_t mask = capacity - 1;
    if (s.slots) {
        for (size_t i = 0; i <= s.mask; ++i) {
            uintptr_t v = s.slots[i];
            if (v == 0)
                continue;
            size_t j = (Hash(reinterpret_cast<const void*>(v)) >> kShardBits) & mask;
            while (slots[j] != 0)
                j = (j + 1) & mask;
            slots[j] = v;
        }
        free(s.slots);
    }
    s.slots = slots;
    s.mask = mask;
    return true;
}

bool LiveSet::Insert(const void* p) {
    uint64_t h = Hash(p);
    Shard& s = ShardOf(h);
    s.Acquire();
    // Keep the load at most 1/2 so probes stay short; when the table cannot
    // grow, fill it further but always leave one free slot to end probes.
    if (s.slots == nullptr || (s.count + 1) * 2 > s.mask + 1) {
        if (!Grow(s) && (s.slots == nullptr || s.count + 2 > s.mask + 1)) {
            s.Release();
            return false;
        }
    }
    size_t i = Home(s, h);
    while (s.slots[i] != 0)
        i = (i + 1) & s.mask;
    s.slots[i] = reinterpret_cast<uintptr_t>(p);
    ++s.count;
    s.Release();
    return true;
}

void LiveSet::Erase(const void* p) {
    uint64_t h = Hash(p);
    Shard& s = ShardOf(h);
    s.Acquire();
    size_t i = FindSlot(s, h, reinterpret_cast<uintptr_t>(p));
    if (i != kNone) {
        // Backward-shift deletion: move later members of the probe run into
        // the hole so that lookups never need tombstones.
        size_t hole = i;
        for (size_t j = (i + 1) & s.mask;; j = (j + 1) & s.mask) {
            uintptr_t v = s.slots[j];
            if (v == 0)
                break;
            size_t home = (Hash(reinterpret_cast<const void*>(v)) >> kShardBits) & s.mask;
            // v may move to the hole when its home is not in (hole, j].
            bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (!between) {
                s.slots[hole] = v;
                hole = j;
            }
        }
        s.slots[hole] = 0;
        --s.count;
    }
    s.Release();
}

bool LiveSet::Contains(const void* p) {
    uint64_t h = Hash(p);
    Shard& s = ShardOf(h);
    s.Acquire();
    bool live = FindSlot(s, h, reinterpret_cast<uintptr_t>(p)) != kNone;
    s.Release();
    return live;
}

} // namespace treeval_detail

/*
 * Records, removes and looks up addresses in hash tables keyed by page, where each slot carries a
 * bitmap of that page. Insert, Erase and Contains each build a Key, which picks the shard, home
 * slot and bit, and hold the shard's lock for the whole operation. Find and Grow take no lock, so
 * their caller must hold it. Probing ends at a free slot, so an allocated table must always keep
 * one.
 */
#include "liveset.h"

#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace treeval_detail {

void LiveSet::Shard::Acquire() {
    for (unsigned spins = 0;; ++spins) {
        // The plain load lets waiting threads spin on a shared copy of the cache line; only the
        // exchange decides who gets the lock.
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

size_t LiveSet::Find(const Shard& s, const Key& k) {
    if (s.slots == nullptr)
        return kNone;
    for (size_t i = Home(s, k.hash);; i = (i + 1) & s.mask) {
        uintptr_t page = s.slots[i].page;
        if (page == k.page)
            return i;
        if (page == 0)
            return kNone;
    }
}

bool LiveSet::Grow(Shard& s) {
    size_t capacity = s.slots ? (s.mask + 1) * 2 : 16;
    auto* slots = static_cast<Entry*>(calloc(capacity, sizeof(Entry)));
    if (slots == nullptr)
        return false;
    size_t mask = capacity - 1;
    if (s.slots) {
        for (size_t i = 0; i <= s.mask; ++i) {
            const Entry& e = s.slots[i];
            if (e.page == 0)
                continue;
            Key k(reinterpret_cast<const void*>(e.page << kPageBits));
            // Home() would still use the old mask. The low bits are dropped because every page in
            // this shard has the same ones.
            size_t j = (k.hash >> kShardBits) & mask;
            while (slots[j].page != 0)
                j = (j + 1) & mask;
            slots[j] = e;
        }
        free(s.slots);
    }
    s.slots = slots;
    s.mask = mask;
    return true;
}

bool LiveSet::Insert(const void* p) {
    Key k(p);
    Shard& s = m_shards[k.shard];
    s.Acquire();
    size_t i = Find(s, k);
    if (i == kNone) {
        // A new page. Keep the load at most 1/2 so probes stay short; when
        // the table cannot grow, fill it further but always leave one free
        // slot to end probes.
        if (s.slots == nullptr || (s.count + 1) * 2 > s.mask + 1) {
            // When a table of 16 slots cannot grow, a 15th page still goes in (14 + 2 is not above
            // 16) and a 16th is refused.
            if (!Grow(s) && (s.slots == nullptr || s.count + 2 > s.mask + 1)) {
                s.Release();
                return false;
            }
        }
        i = Home(s, k.hash);
        while (s.slots[i].page != 0)
            i = (i + 1) & s.mask;
        s.slots[i].page = k.page;
        ++s.count;
    }
    s.slots[i].bits[k.word] |= k.bit;
    s.Release();
    return true;
}

void LiveSet::Erase(const void* p) {
    Key k(p);
    Shard& s = m_shards[k.shard];
    s.Acquire();
    size_t i = Find(s, k);
    if (i != kNone) {
        Entry& e = s.slots[i];
        e.bits[k.word] &= ~k.bit;
        bool empty = true;
        for (uint64_t w : e.bits)
            empty = empty && w == 0;
        if (empty) {
            // Backward-shift deletion: move later members of the probe run
            // into the hole so that lookups never need tombstones.
            size_t hole = i;
            for (size_t j = (i + 1) & s.mask;; j = (j + 1) & s.mask) {
                const Entry& next = s.slots[j];
                if (next.page == 0)
                    break;
                Key nk(reinterpret_cast<const void*>(next.page << kPageBits));
                size_t home = Home(s, nk.hash);
                // It may move to the hole when its home is not in (hole, j].
                bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
                // With 16 slots, hole 14 and j 1, an entry with home 15 stays, since its probe
                // never crosses the hole; one with home 14 moves.
                if (!between) {
                    s.slots[hole] = next;
                    hole = j;
                }
            }
            // Insert only sets bits and relies on a free slot being all zero, so the last hole is
            // cleared whole.
            memset(&s.slots[hole], 0, sizeof(Entry));
            --s.count;
        }
    }
    s.Release();
}

bool LiveSet::Contains(const void* p) {
    Key k(p);
    Shard& s = m_shards[k.shard];
    s.Acquire();
    bool live = Test(s, k);
    s.Release();
    return live;
}

} // namespace treeval_detail

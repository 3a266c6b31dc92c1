#pragma once
// The process-wide set of live objects that answers the signature checks
// for nodes and values that are not in the pools (made on the stack, inside
// another object, as a derived class, or from malloc when a pool had no
// memory).
// Objects are kept by page: one entry per 4 KiB page holds a bitmap with a
// bit per 8-byte granule, so objects allocated together share an entry and
// the checks on every entry point stay within a few cache lines. Entries
// live in open-addressing tables, sharded by page, each shard under its own
// small spin lock.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace treeval_detail {

class LiveSet {
public:
    // False only when the table could not grow (the object then counts as dead).
    bool Insert(const void* p);
    void Erase(const void* p);
    bool Contains(const void* p);

    // Runs f() under the shard's lock when p is live, so that f may read the
    // object: it cannot be destroyed before f returns. Returns whether p was live.
    template <class F> bool WithLive(const void* p, F&& f) {
        Key k(p);
        Shard& s = m_shards[k.shard];
        s.Acquire();
        bool live = Test(s, k);
        if (live)
            f();
        s.Release();
        return live;
    }

private:
    static constexpr unsigned kPageBits = 12;
    static constexpr unsigned kGranuleBits = 3;
    static constexpr unsigned kShardBits = 6;
    static constexpr unsigned kShards = 1u << kShardBits;
    static constexpr size_t kNone = ~size_t{0};

    struct Entry {
        uintptr_t page; // page number; 0 marks a free slot
        uint64_t bits[(1u << (kPageBits - kGranuleBits)) / 64];
    };

    struct Key {
        explicit Key(const void* p) {
            auto a = reinterpret_cast<uintptr_t>(p);
            page = a >> kPageBits;
            uint64_t h = page * 0x9E3779B97F4A7C15ULL;
            hash = h ^ (h >> 29);
            shard = static_cast<unsigned>(hash & (kShards - 1));
            unsigned granule = static_cast<unsigned>((a >> kGranuleBits) &
                                                     ((1u << (kPageBits - kGranuleBits)) - 1));
            word = granule >> 6;
            bit = uint64_t{1} << (granule & 63);
        }
        uintptr_t page;
        uint64_t hash;
        unsigned shard;
        unsigned word;
        uint64_t bit;
    };

    struct alignas(64) Shard {
        std::atomic<bool> busy{false};
        Entry* slots = nullptr;
        size_t mask = 0; // capacity - 1, capacity a power of two
        size_t count = 0;
        void Acquire();
        void Release() { busy.store(false, std::memory_order_release); }
    };

    static size_t Home(const Shard& s, uint64_t hash) { return (hash >> kShardBits) & s.mask; }
    static size_t Find(const Shard& s, const Key& k);
    static bool Test(const Shard& s, const Key& k) {
        size_t i = Find(s, k);
        return i != kNone && (s.slots[i].bits[k.word] & k.bit) != 0;
    }
    static bool Grow(Shard& s);

    Shard m_shards[kShards];
};

} // namespace treeval_detail

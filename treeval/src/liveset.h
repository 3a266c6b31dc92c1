#pragma once
// The process-wide set of live objects that answers the signature checks.
// Sharded by address hash, each shard an open-addressing table under its own
// small spin lock, so that construction, destruction and the checks on every
// entry point stay cheap and rarely contend.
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
        Shard& s = ShardOf(Hash(p));
        s.Acquire();
        bool live = FindSlot(s, Hash(p), reinterpret_cast<uintptr_t>(p)) != kNone;
        if (live)
            f();
        s.Release();
        return live;
    }

private:
    static constexpr unsigned kShardBits = 6;
    static constexpr unsigned kShards = 1u << kShardBits;
    static constexpr size_t kNone = ~size_t{0};

    struct alignas(64) Shard {
        std::atomic<bool> busy{false};
        uintptr_t* slots = nullptr; // 0 marks a free slot
        size_t mask = 0;            // capacity - 1, capacity a power of two
        size_t count = 0;
        void Acquire();
        void Release() { busy.store(false, std::memory_order_release); }
    };

    static uint64_t Hash(const void* p) {
        uint64_t h = reinterpret_cast<uintptr_t>(p);
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }
    Shard& ShardOf(uint64_t h) { return m_shards[h & (kShards - 1)]; }
    static size_t Home(const Shard& s, uint64_t h) { return (h >> kShardBits) & s.mask; }
    static size_t FindSlot(const Shard& s, uint64_t h, uintptr_t key);
    static bool Grow(Shard& s);

    Shard m_shards[kShards];
};

} // namespace treeval_detail

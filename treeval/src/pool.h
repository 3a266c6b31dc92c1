#pragma once
// The library's private heap: nodes, values and small name and data buffers
// come from per-thread pools of fixed-size blocks in 64 KiB spans.
//
// Any thread may free a block. The owner of its span keeps it in a small
// per-class array of free addresses (then on the span's free list); another
// thread collects it in a batch of addresses for that owner and hands the
// batch over when it fills, when it needs the slot for another owner, or
// when the thread ends (without memory for a batch, the block goes on the
// span's remote list, which the owner drains). The owner takes batches when
// it next needs a block; no block is read or written while it travels.
// Blocks waiting in batches go back to their spans when more arrive after
// they waited a second, beyond 2^18 of them, and when the owner's thread
// ends. A span whose blocks are all free goes back to the system (its pages
// are dropped) and leaves the span map.
//
// Node and value blocks carry a header word before the object, which answers
// the liveness checks: 0 when the object is not alive (free, being made or
// torn down), otherwise 1, or'ed for a node with the section that guards it.
// The checks read the span map and that word only, never the object: a
// span's memory stays mapped for the life of the process (dropped pages read
// as zero) and a span never changes between node, value and buffer use, so
// the header word of a node or value span is always a header word.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "treeval/treeval.h"

namespace treeval_detail {

inline constexpr unsigned kSpanBits = 16;
inline constexpr uintptr_t kSpanSize = uintptr_t{1} << kSpanBits;
inline constexpr uintptr_t kSpanHeader = 192; // offset of the first block

// What a span holds, as the span map records it (0: not a span of ours).
enum SpanKind : uint8_t { kKindNone = 0, kKindNode = 1, kKindValue = 2, kKindBuffer = 3 };

inline constexpr size_t kHeaderBytes = 8;
// Header word bits: the object is alive; a node's value (made inside it) is
// alive. The rest of a node's word is the section that guards it.
inline constexpr uintptr_t kLiveBit = 1;
inline constexpr uintptr_t kValueLiveBit = 2;
inline constexpr uintptr_t kHeaderBits = 3;
inline constexpr size_t RoundUp8(size_t n) {
    return (n + 7) & ~size_t{7};
}
inline constexpr size_t kNodeBlock = kHeaderBytes + RoundUp8(sizeof(CProperty));
inline constexpr size_t kValueBlock = kHeaderBytes + RoundUp8(sizeof(CValue));
inline constexpr size_t kNodeBlocks = (kSpanSize - kSpanHeader) / kNodeBlock;
inline constexpr size_t kValueBlocks = (kSpanSize - kSpanHeader) / kValueBlock;
// Buffers above this size come from malloc.
inline constexpr size_t kMaxPoolBuffer = 256;

// Two levels over 47-bit addresses: 2^15 leaves of 2^16 span entries.
extern std::atomic<std::atomic<uint8_t>*> g_spanMap[size_t{1} << 15];

inline uint8_t KindOf(const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    if (a >> 47)
        return kKindNone;
    std::atomic<uint8_t>* leaf = g_spanMap[a >> 32].load(std::memory_order_acquire);
    if (leaf == nullptr)
        return kKindNone;
    return leaf[(a >> kSpanBits) & 0xFFFF].load(std::memory_order_acquire);
}

// The header word of the block that an object at p would start, or null when
// p is not where an object of that kind starts.
template <size_t Block, size_t Count> inline std::atomic<uintptr_t>* HeaderAt(const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t off = (a & (kSpanSize - 1)) - (kSpanHeader + kHeaderBytes);
    if (off >= Block * Count || off % Block != 0)
        return nullptr; // before the first block (wrapped), past the last, or inside one
    return reinterpret_cast<std::atomic<uintptr_t>*>(a - kHeaderBytes);
}

// The header of a pool node or value at p (null when p is not one).
inline std::atomic<uintptr_t>* NodeHeader(const void* p) {
    return KindOf(p) == kKindNode ? HeaderAt<kNodeBlock, kNodeBlocks>(p) : nullptr;
}
inline std::atomic<uintptr_t>* ValueHeader(const void* p) {
    return KindOf(p) == kKindValue ? HeaderAt<kValueBlock, kValueBlocks>(p) : nullptr;
}

// Asks for the line at p for writing.
inline void PrefetchLineForWriting(const char* p) {
#if defined(__x86_64__)
    // Processors without the instruction take it as a no-op.
    asm volatile("prefetchw %0" : : "m"(*p));
#else
    __builtin_prefetch(p, 1);
#endif
}
// Asks for every line of size bytes at p for writing: a block freed on
// another core is still in that core's cache, and a line fetched only for
// reading crosses again when it is written.
inline void PrefetchForWriting(const void* p, size_t size) {
    const char* c = static_cast<const char*>(p);
    const char* last = c + size - 1;
    for (; c < last; c += 64)
        PrefetchLineForWriting(c);
    PrefetchLineForWriting(last);
}

// Object memory: null when out of memory.
void* PoolNewNode();
void* PoolNewValue();
// Frees an object from PoolNewNode / PoolNewValue (its header is 0).
void PoolDeleteObject(void* p);
// A buffer of size bytes, from the pool when small, else from malloc.
void* PoolNewBuffer(size_t size);
// Frees a buffer from PoolNewBuffer, or any malloc block.
void PoolFreeBuffer(void* p);
// The bytes a buffer from PoolNewBuffer may hold: its block's size for a
// pool buffer, 0 for one from malloc.
size_t PoolBufferRoom(const void* p);

} // namespace treeval_detail

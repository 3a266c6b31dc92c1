#pragma once
// Random words for everything the module draws: random bytes, keys, the
// per-encryption k and the private x. They come from the kernel (getrandom);
// a generator seeded from the clock would leave keys guessable.
#include <cstddef>
#include <cstdint>

namespace sealbox2 {

// Fills n words; throws std::runtime_error when the kernel gives nothing.
void RandomFill(uint32_t* words, size_t n);
uint32_t NextWord();

// Tests replace the source to make prime searches repeatable; null restores
// the kernel's. Not for use while other threads draw.
using RandomSource = void (*)(uint32_t* words, size_t n);
void SetRandomSourceForTest(RandomSource source);

} // namespace sealbox2

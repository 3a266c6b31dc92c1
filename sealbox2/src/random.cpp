/*
 * Supplies random words from the kernel's getrandom, unless a test has stored another source in
 * the atomic pointer g_source, which RandomFill reads once for each non-empty request.
 */
#include "random.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace sealbox2 {

namespace {

std::atomic<RandomSource> g_source{nullptr};

void KernelFill(uint32_t* words, size_t n) {
    unsigned char* p = reinterpret_cast<unsigned char*>(words);
    size_t left = n * sizeof(uint32_t);
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from where the last read ended.
    while (left > 0) {
        const ssize_t got = getrandom(p, left, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        p += got;
        left -= size_t(got);
    }
}

} // namespace

void RandomFill(uint32_t* words, size_t n) {
    if (n == 0)
        return;
    if (RandomSource s = g_source.load(std::memory_order_acquire))
        s(words, n);
    else
        KernelFill(words, n);
}

uint32_t NextWord() {
    uint32_t w;
    RandomFill(&w, 1);
    return w;
}

void SetRandomSourceForTest(RandomSource source) {
    g_source.store(source, std::memory_order_release);
}

} // namespace sealbox2

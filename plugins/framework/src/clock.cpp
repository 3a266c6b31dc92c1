/*
 * Supplies time and random numbers through one replaceable clock: BrxGetClock returns the one last
 * given to BrxSetClock, or a built-in one while that is null. BrxRandomWord asks the kernel first
 * and needs the clock only when that fails.
 */
#include "framework/clock.h"

#include <atomic>
#include <mutex>
#include <random>
#include <sys/random.h>

#include "platform/base.h"

namespace {

// Not owned: nothing here deletes it, so a clock must outlive its use.
std::atomic<CBrxClock*> g_clock{nullptr};

CBrxClock& SystemClock() {
    static CBrxClock clock;
    return clock;
}

} // namespace

plat::ULONGLONG CBrxClock::GetTickCount64() {
    return plat::GetTickCount64();
}

// In nanoseconds, to match the frequency below: 2 s and 5 ns give 2000000005.
plat::LONGLONG CBrxClock::QueryPerformanceCounter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<plat::LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

plat::LONGLONG CBrxClock::QueryPerformanceFrequency() {
    return 1000000000LL;
}

time_t CBrxClock::Time() {
    return time(nullptr);
}

int CBrxClock::Random() {
    // Jitter only: a seeded generator is enough.
    static std::mutex mu;
    static std::minstd_rand gen = [] {
        unsigned seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
            seed = static_cast<unsigned>(time(nullptr)) ^ plat::GetCurrentProcessId();
        return std::minstd_rand(seed);
    }();
    std::lock_guard<std::mutex> g(mu);
    // The low 15 bits, 0 to 32767, the range NextPollDelay expects.
    return static_cast<int>(gen() & 0x7FFF);
}

CBrxClock* BrxGetClock() {
    CBrxClock* c = g_clock.load(std::memory_order_acquire);
    return c != nullptr ? c : &SystemClock();
}

void BrxSetClock(CBrxClock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

plat::DWORD BrxRandomWord() {
    plat::DWORD v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == sizeof v)
        return v;
    CBrxClock* c = BrxGetClock();
    // The draws fill bits 17 to 31 and 2 to 16; the counter reaches bits 0 and 1.
    return (static_cast<plat::DWORD>(c->Random()) << 17) ^
           (static_cast<plat::DWORD>(c->Random()) << 2) ^
           static_cast<plat::DWORD>(c->QueryPerformanceCounter());
}

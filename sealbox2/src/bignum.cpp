/*
 * Implements signed integers of arbitrary length, held as a sign and 32-bit words with the least
 * significant first, and builds modular powers, primality tests and prime generation on them.
 * Powers with an odd modulus run through Mont, which repacks the words into 64-bit limbs and picks
 * an assembly or a portable core according to g_fastMont. Division works on magnitudes and ignores
 * signs. GenerateGroup sits at the top: FindPrime supplies q, then candidates for p pass a sieve
 * of small primes, a base-2 test and finally repeated Miller-Rabin rounds.
 */
#include "bignum.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <utility>

#include "random.h"

namespace sealbox2 {

namespace {

using u128 = unsigned __int128;

// Trial division run by the compiler. The list starts at 3 because the numbers sieved with it are
// already odd.
constexpr std::array<uint32_t, kSmallPrimeCount> MakeSmallPrimes() {
    std::array<uint32_t, kSmallPrimeCount> out{};
    int count = 0;
    for (uint32_t n = 3; n <= 8191 && count < kSmallPrimeCount; n += 2) {
        bool prime = true;
        for (uint32_t d = 3; d * d <= n; d += 2)
            if (n % d == 0) {
                prime = false;
                break;
            }
        if (prime)
            out[count++] = n;
    }
    return out;
}

constexpr std::array<uint32_t, kSmallPrimeCount> kSmallPrimes = MakeSmallPrimes();
// Ties the count to the limit: with too large a count the last entry would stay 0, with too small
// a one it would be a lower prime. The next line fixes the shorter trial list to the primes up to
// 251.
static_assert(kSmallPrimes[kSmallPrimeCount - 1] == 8191);
static_assert(kSmallPrimes[kTrialPrimeCount - 1] == 251);

// Adds word by word into a result one word longer than the longer operand, which leaves room for
// the final carry. Word(i) is read past the end of the shorter number and must give 0 there. The
// sign is left for Add to set.
CBigNumber AddMagnitudes(const CBigNumber& a, const CBigNumber& b) {
    const CBigNumber& l = a.Used() >= b.Used() ? a : b;
    const CBigNumber& s = a.Used() >= b.Used() ? b : a;
    CBigNumber r;
    r.m_words.resize(l.Used() + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < l.Used(); ++i) {
        carry += uint64_t(l.m_words[i]) + s.Word(i);
        r.m_words[i] = uint32_t(carry);
        carry >>= 32;
    }
    r.m_words[l.Used()] = uint32_t(carry);
    r.Normalise();
    return r;
}

// |a| - |b| for |a| >= |b|.
CBigNumber SubtractMagnitudes(const CBigNumber& a, const CBigNumber& b) {
    CBigNumber r;
    r.m_words.resize(a.Used());
    int64_t borrow = 0;
    for (size_t i = 0; i < a.Used(); ++i) {
        // A negative difference wraps to the right word and borrows one from the next. Taking 1
        // from the words {0, 1} gives d = -1, stored as 0xFFFFFFFF, and then 1 - 0 - 1 = 0, which
        // Normalise drops.
        int64_t d = int64_t(a.m_words[i]) - int64_t(b.Word(i)) - borrow;
        borrow = d < 0;
        r.m_words[i] = uint32_t(d);
    }
    r.Normalise();
    return r;
}

// Knuth's algorithm D on 32-bit words; u >= 0, v > 0, both normalised.
void DivideMagnitudes(const CBigNumber& u, const CBigNumber& v, CBigNumber* q, CBigNumber* r) {
    // Needs |u| >= |v|, which Divide ensures, so that m >= n and the quotient has m - n + 1 words.
    // Either result pointer may be null.
    const size_t n = v.Used(), m = u.Used();
    // A one-word divisor gets simple long division, as the general path reads the divisor's second
    // word from the top. The remainder stays below d, so cur fits in 64 bits and each quotient
    // digit in 32.
    if (n == 1) {
        const uint64_t d = v.m_words[0];
        CBigNumber quot;
        quot.m_words.resize(m);
        uint64_t rem = 0;
        for (size_t i = m; i-- > 0;) {
            const uint64_t cur = (rem << 32) | u.m_words[i];
            quot.m_words[i] = uint32_t(cur / d);
            rem = cur % d;
        }
        quot.Normalise();
        if (q)
            *q = std::move(quot);
        if (r)
            *r = CBigNumber(0), r->m_words[0] = uint32_t(rem);
        return;
    }
    // Shifts both numbers left until the divisor's top bit is set, which keeps the first guess of
    // each quotient digit at most 2 too high. The quotient is unchanged by this and the remainder
    // is shifted back at the end. The top word must not be 0, as __builtin_clz is undefined there.
    const int s = __builtin_clz(v.m_words[n - 1]);
    WordVector vn(n), un(m + 1);
    for (size_t i = n - 1; i > 0; --i)
        vn[i] = (v.m_words[i] << s) | (s ? uint32_t(uint64_t(v.m_words[i - 1]) >> (32 - s)) : 0);
    vn[0] = v.m_words[0] << s;
    un[m] = s ? uint32_t(uint64_t(u.m_words[m - 1]) >> (32 - s)) : 0;
    for (size_t i = m - 1; i > 0; --i)
        un[i] = (u.m_words[i] << s) | (s ? uint32_t(uint64_t(u.m_words[i - 1]) >> (32 - s)) : 0);
    un[0] = u.m_words[0] << s;
    CBigNumber quot;
    quot.m_words.assign(m - n + 1, 0);
    const uint64_t b = uint64_t(1) << 32;
    for (size_t j = m - n + 1; j-- > 0;) {
        // Guesses the digit from the top two words of the current remainder and the top word of
        // the divisor.
        const uint64_t num = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
        uint64_t qhat = num / vn[n - 1];
        uint64_t rhat = num % vn[n - 1];
        // Lowers the guess while the divisor's second word shows it to be too large. The loop
        // stops once rhat reaches 2^32: the test could no longer succeed, and the shift of rhat
        // would overflow.
        while (qhat >= b || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= b)
                break;
        }
        // Subtracts qhat times the divisor from the n + 1 words at j, with the product's carry and
        // the subtraction's borrow kept apart.
        int64_t borrow = 0;
        uint64_t carry = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i] + carry;
            carry = p >> 32;
            const int64_t t = int64_t(un[i + j]) - borrow - int64_t(uint32_t(p));
            un[i + j] = uint32_t(t);
            borrow = t < 0;
        }
        const int64_t t = int64_t(un[j + n]) - borrow - int64_t(carry);
        un[j + n] = uint32_t(t);
        // A negative top word means that the guess was still one too high. The divisor is added
        // back once, and the carry out of the top word cancels the borrow and is dropped.
        if (t < 0) {
            --qhat;
            uint64_t c = 0;
            for (size_t i = 0; i < n; ++i) {
                c += uint64_t(un[i + j]) + vn[i];
                un[i + j] = uint32_t(c);
                c >>= 32;
            }
            un[j + n] += uint32_t(c);
        }
        quot.m_words[j] = uint32_t(qhat);
    }
    quot.Normalise();
    if (q)
        *q = std::move(quot);
    if (r) {
        CBigNumber rem;
        // What is left in the low n words of un is the shifted remainder. Each word takes its
        // upper bits from the next one, which exists because un has m + 1 words.
        rem.m_words.resize(n);
        for (size_t i = 0; i < n; ++i)
            rem.m_words[i] = (un[i] >> s) | (s ? uint32_t(uint64_t(un[i + 1]) << (32 - s)) : 0);
        rem.Normalise();
        *r = std::move(rem);
    }
}

// out = r - m when r (with a carry word above it) is not below m, else r;
// out may be r.
inline void SubtractIfNotBelow(uint64_t* out, const uint64_t* r, uint64_t carry, const uint64_t* m,
                               size_t n) {
    // A set carry means that the value exceeds any n-limb modulus. Equality also counts as not
    // below, so r = m gives 0. Only one subtraction is made, so the result is reduced only if the
    // input was less than 2m.
    bool ge = carry != 0;
    if (!ge) {
        ge = true;
        for (size_t j = n; j-- > 0;)
            if (r[j] != m[j]) {
                ge = r[j] > m[j];
                break;
            }
    }
    if (ge) {
        uint64_t borrow = 0;
        for (size_t j = 0; j < n; ++j) {
            const u128 d = u128(r[j]) - m[j] - borrow;
            out[j] = uint64_t(d);
            // When the difference is negative the 128-bit value wraps and its upper half is all
            // ones, so its lowest bit is the borrow. A borrow left after the last limb cancels the
            // carry word and is dropped.
            borrow = uint64_t(d >> 64) & 1;
        }
    } else if (out != r) {
        for (size_t j = 0; j < n; ++j)
            out[j] = r[j];
    }
}

#if defined(__x86_64__)
// The fast Montgomery core: rows of mulx products summed on two carry chains
// (adcx on CF, adox on OF), each row unrolled for its length. Used only where
// the processor has BMI2 and ADX; the portable core below serves elsewhere.

// t[0..L) += a[0..L) * x; returns the word that belongs at t[L].
template <size_t L>
__attribute__((target("bmi2,adx"))) inline uint64_t AdxMulAddRow(uint64_t* t, const uint64_t* a,
                                                                 uint64_t x) {
    uint64_t hi;
    // r10 carries the high half of each product to the next limb, and the opening xorl also clears
    // CF and OF to start both chains. Between the additions only mulx and movq run, which leave
    // the flags alone; the zero for the last step is loaded with movl because xorl would wipe the
    // two pending carries. mulx takes its second factor from rdx, hence the "d" constraint on x.
    asm volatile("xorl %%r10d, %%r10d\n\t"
                 ".set .Lsbx_off, 0\n\t"
                 ".rept %c[len]\n\t"
                 "mulx .Lsbx_off(%[a]), %%r8, %%r9\n\t"
                 "adcx .Lsbx_off(%[t]), %%r8\n\t"
                 "adox %%r10, %%r8\n\t"
                 "movq %%r8, .Lsbx_off(%[t])\n\t"
                 "movq %%r9, %%r10\n\t"
                 ".set .Lsbx_off, .Lsbx_off + 8\n\t"
                 ".endr\n\t"
                 "movl $0, %%r8d\n\t"
                 "adcx %%r8, %%r10\n\t"
                 "adox %%r8, %%r10\n\t"
                 "movq %%r10, %[hi]"
                 : [hi] "=r"(hi)
                 : [t] "r"(t), [a] "r"(a), "d"(x), [len] "n"(L)
                 : "r8", "r9", "r10", "cc", "memory");
    return hi;
}

using AdxRowFn = uint64_t (*)(uint64_t*, const uint64_t*, uint64_t);

// Rows of every length from 1 to 31 (index = length; 0 unused), for the
// shrinking rows of a square.
template <size_t... L>
constexpr std::array<AdxRowFn, sizeof...(L) + 1> MakeAdxRowTable(std::index_sequence<L...>) {
    return {{nullptr, &AdxMulAddRow<L + 1>...}};
}
const std::array<AdxRowFn, 32> kAdxRows = MakeAdxRowTable(std::make_index_sequence<31>());

// Adds c at t[0] and carries upwards through t[0..len).
inline void AddCarry(uint64_t* t, uint64_t c, size_t len) {
    // After the addition, a sum smaller than c means that the limb wrapped, so a carry of 1 goes
    // on. The loop ends as soon as nothing is left to carry.
    for (size_t i = 0; i < len && c; ++i) {
        t[i] += c;
        c = t[i] < c;
    }
}

// T (2N + 1 words) holds a product of 2N words with T[2N] = 0; reduces it:
// out = T / R mod m.
template <size_t N>
__attribute__((target("bmi2,adx"))) void AdxReduce(uint64_t* out, uint64_t* T, const uint64_t* m,
                                                   uint64_t minv) {
    // Each round adds the multiple of m that turns T[i] into 0, so after N rounds the lower half
    // is zero and the upper half is the quotient by R. In decimal with R = 10 and m = 7, minv is
    // 7: for T = 15 the factor is 5 * 7 mod 10 = 5, and 15 + 5 * 7 = 50 gives 5. The carry may run
    // up to T[2N], which the final subtraction takes into account.
    for (size_t i = 0; i < N; ++i) {
        const uint64_t c = AdxMulAddRow<N>(T + i, m, T[i] * minv);
        AddCarry(T + i + N, c, N + 1 - i);
    }
    SubtractIfNotBelow(out, T + N, T[2 * N], m, N);
}

template <size_t N>
__attribute__((target("bmi2,adx"))) void AdxMulRedc(uint64_t* out, const uint64_t* a,
                                                    const uint64_t* b, uint64_t* T,
                                                    const uint64_t* m, uint64_t minv) {
    // Only the lower N limbs need clearing, since each row then stores its top word in T[i + N]
    // before any later row adds to it. The factors are read only while T is built and out is
    // written last, so out may be a or b.
    for (size_t i = 0; i < N; ++i)
        T[i] = 0;
    for (size_t i = 0; i < N; ++i)
        T[i + N] = AdxMulAddRow<N>(T + i, a, b[i]);
    T[2 * N] = 0;
    AdxReduce<N>(out, T, m, minv);
}

template <size_t N>
__attribute__((target("bmi2,adx"))) void AdxSqrRedc(uint64_t* out, const uint64_t* a, uint64_t* T,
                                                    const uint64_t* m, uint64_t minv) {
    static_assert(N <= 32);
    // All 2N + 1 limbs are cleared because the rows of cross products never store to T[0], T[2N -
    // 1] or T[2N]. Row i starts at T[2i + 1], has N - 1 - i limbs and leaves its top word in T[i +
    // N].
    for (size_t i = 0; i <= 2 * N; ++i)
        T[i] = 0;
    // Cross products a[i] a[j], i < j, once each.
    for (size_t i = 0; i + 1 < N; ++i)
        T[i + N] = kAdxRows[N - 1 - i](T + 2 * i + 1, a + i + 1, a[i]);
    // Double them and add the squares on the diagonal.
    uint64_t top = 0;
    // Shifts the whole sum left by one bit. Twice the cross products is at most a squared, which
    // fits in 2N limbs, so the last bit shifted out is 0.
    for (size_t i = 0; i < 2 * N; ++i) {
        const uint64_t v = T[i];
        T[i] = (v << 1) | top;
        top = v >> 63;
    }
    uint64_t carry = 0;
    // Each square spans two limbs, so the diagonal is added in pairs with one carry running
    // through. In the limb sums the 128-bit type catches the overflow.
    for (size_t i = 0; i < N; ++i) {
        const u128 sq = u128(a[i]) * a[i];
        u128 s = u128(T[2 * i]) + uint64_t(sq) + carry;
        T[2 * i] = uint64_t(s);
        s = u128(T[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(s >> 64);
        T[2 * i + 1] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    AdxReduce<N>(out, T, m, minv);
}

bool DetectAdx() {
    // Leaf 7: BMI2 (mulx) is EBX bit 8, ADX (adcx, adox) is EBX bit 19.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A processor without leaf 7 makes the call return 0, which counts as having neither feature.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b >> 8 & 1) && (b >> 19 & 1);
}
#else
bool DetectAdx() {
    return false;
}
#endif

// Read at each Montgomery product of a fixed size and changed only by SetFastMontgomery. It is a
// plain bool, so it must not be switched while another thread computes a power.
bool g_fastMont = DetectAdx();

// Montgomery arithmetic on 64-bit limbs for an odd modulus of n limbs.
// (c2:c1:c0) += x y, the three-word column accumulator of the Montgomery
// products below.
inline void MulAcc(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t x, uint64_t y) {
    const u128 p = u128(x) * y;
    const uint64_t pl = uint64_t(p);
    uint64_t ph = uint64_t(p >> 64);
    c0 += pl;
    // The high half of a 64-bit product is at most 2^64 - 2, so adding the carry cannot overflow
    // it. Overflow of c1 is counted in c2.
    ph += c0 < pl;
    c1 += ph;
    c2 += c1 < ph;
}

// Holds the modulus and the scratch area t for a run of products. Both cores write to t, so one
// Mont serves one calculation at a time, and factors must not point into t. Factors are expected
// to be below m, which keeps the unreduced result under 2m.
struct Mont {
    size_t n;
    std::vector<uint64_t> m;
    uint64_t minv; // -m^-1 mod 2^64
    std::vector<uint64_t> t;

    // The modulus must be normalised and odd. An odd count of words is padded: 17 words become 9
    // limbs, the last one half empty. n is declared first because the sizes of the two vectors are
    // taken from it.
    explicit Mont(const CBigNumber& mod) : n((mod.Used() + 1) / 2), m(n), t(2 * n + 1) {
        for (size_t i = 0; i < mod.Used(); ++i)
            m[i / 2] |= uint64_t(mod.m_words[i]) << (32 * (i % 2));
        // Newton's iteration doubles the number of correct low bits at each step: 3, 6, 12, 24,
        // 48, then all 64, after which a further step changes nothing. This works only for an odd
        // m[0], as an even one has no inverse modulo 2^64.
        uint64_t inv = m[0]; // correct to 3 bits for an odd m[0]
        for (int i = 0; i < 6; ++i)
            inv *= 2 - m[0] * inv;
        minv = ~inv + 1;
    }

    // out = a^2 / R mod m by columns as MulRedc below, each cross product
    // formed once and doubled per column; out may be a.
    template <size_t N> void SqrRedc(uint64_t* out, const uint64_t* a) {
#if defined(__x86_64__)
        // The assembly rows need their length at compile time, so N = 0 stays with the portable
        // loop whatever g_fastMont says.
        if constexpr (N != 0)
            if (g_fastMont)
                return AdxSqrRedc<N>(out, a, t.data(), m.data(), minv);
#endif
        const size_t n = N ? N : this->n;
        // The scratch is split in two: the reduction factors u in the upper part and the result r
        // in the lower. The result cannot go straight to out, because out may be a and a is read
        // up to the last column.
        uint64_t* u = t.data() + n;
        uint64_t* r = t.data();
        const uint64_t* mm = m.data();
        const uint64_t mi = minv;
        uint64_t c0 = 0, c1 = 0, c2 = 0;
        auto acc = [&](uint64_t x, uint64_t y) { MulAcc(c0, c1, c2, x, y); };
        for (size_t i = 0; i < 2 * n - 1; ++i) {
            // Keeps both indices below n. With n = 8, column 10 starts at j = 3 and takes the
            // pairs (3, 7) and (4, 6); the middle term a[5] squared is added separately below.
            const size_t jlo = i < n ? 0 : i - n + 1;
            uint64_t x0 = 0, x1 = 0, x2 = 0;
            for (size_t j = jlo; j < i - j; ++j) {
                MulAcc(x0, x1, x2, a[j], a[i - j]);
            }
            // Doubles the three-word sum of the cross products, top word first, since each word
            // needs the old top bit of the one below it.
            x2 = (x2 << 1) | (x1 >> 63);
            x1 = (x1 << 1) | (x0 >> 63);
            x0 <<= 1;
            c0 += x0;
            uint64_t carry = c0 < x0;
            x1 += carry;
            // If adding the carry wraps x1 to 0, then 0 < 1 and the carry survives; otherwise it
            // becomes 0. It is then joined by the carry from adding x1 to c1.
            carry = x1 < carry;
            c1 += x1;
            carry += c1 < x1;
            c2 += x2 + carry;
            if ((i & 1) == 0)
                acc(a[i / 2], a[i / 2]);
            if (i < n) {
                for (size_t j = 0; j < i; ++j)
                    acc(u[j], mm[i - j]);
                // This factor makes the low word of the column 0 once u[i] * m[0] is added, so
                // moving the accumulator down by one word loses nothing.
                u[i] = c0 * mi;
                acc(u[i], mm[0]);
            } else {
                for (size_t j = i - n + 1; j < n; ++j)
                    acc(u[j], mm[i - j]);
                r[i - n] = c0;
            }
            c0 = c1;
            c1 = c2;
            c2 = 0;
        }
        // After the last shift c0 is the top limb and c1 the overflow above it, which the final
        // subtraction needs to compare correctly with m.
        r[n - 1] = c0;
        SubtractIfNotBelow(out, r, c1, mm, n);
    }

    // Product scanning with the reduction folded in, column by column, into
    // a three-word accumulator. out = a b / R mod m; out may be a or b.
    template <size_t N> void MulRedc(uint64_t* out, const uint64_t* a, const uint64_t* b) {
#if defined(__x86_64__)
        if constexpr (N != 0)
            if (g_fastMont)
                return AdxMulRedc<N>(out, a, b, t.data(), m.data(), minv);
#endif
        const size_t n = N ? N : this->n;
        uint64_t* u = t.data() + n;
        uint64_t* r = t.data();
        const uint64_t* mm = m.data();
        const uint64_t mi = minv;
        uint64_t c0 = 0, c1 = 0, c2 = 0;
        auto acc = [&](uint64_t x, uint64_t y) { MulAcc(c0, c1, c2, x, y); };
        // The lower n columns: each adds its products of a and b and those of the factors found so
        // far, then fixes its own factor u[i]. A column needs the factors of all columns before
        // it, so the order cannot change.
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < i; ++j) {
                acc(a[j], b[i - j]);
                acc(u[j], mm[i - j]);
            }
            acc(a[i], b[0]);
            u[i] = c0 * mi;
            acc(u[i], mm[0]);
            c0 = c1;
            c1 = c2;
            c2 = 0;
        }
        // The upper n - 1 columns have no factor left to find. Their low words are the limbs of
        // the result, again collected in r because out may be a or b.
        for (size_t i = n; i < 2 * n - 1; ++i) {
            for (size_t j = i - n + 1; j < n; ++j) {
                acc(a[j], b[i - j]);
                acc(u[j], mm[i - j]);
            }
            r[i - n] = c0;
            c0 = c1;
            c1 = c2;
            c2 = 0;
        }
        r[n - 1] = c0;
        SubtractIfNotBelow(out, r, c1, mm, n);
    }

    std::vector<uint64_t> Limbs(const CBigNumber& a) const {
        // Short numbers are padded with zero limbs and words beyond n limbs are dropped, so a has
        // to be below R. The sign is not carried over.
        std::vector<uint64_t> l(n, 0);
        for (size_t i = 0; i < a.Used() && i / 2 < n; ++i)
            l[i / 2] |= uint64_t(a.m_words[i]) << (32 * (i % 2));
        return l;
    }
    static CBigNumber Number(const std::vector<uint64_t>& l) {
        CBigNumber r;
        r.m_words.resize(2 * l.size());
        for (size_t i = 0; i < l.size(); ++i) {
            r.m_words[2 * i] = uint32_t(l[i]);
            r.m_words[2 * i + 1] = uint32_t(l[i] >> 32);
        }
        r.Normalise();
        return r;
    }
};

void WipeLimbs(std::vector<uint64_t>& v) {
    Wipe(v.data(), v.size() * sizeof(uint64_t));
}

// Plain square-and-multiply, for an even modulus (none arises in the module).
CBigNumber PlainModPow(const CBigNumber& b, const CBigNumber& e, const CBigNumber& m) {
    CBigNumber result = Mod(CBigNumber(1), m);
    CBigNumber base = Mod(b, m);
    // Scans the exponent from its top bit, squaring each time and multiplying by the base on a set
    // bit. For e = 5, binary 101, the result goes 1, b, b^2, b^4 and then b^5.
    for (size_t i = e.BitLength(); i-- > 0;) {
        result = Mod(Multiply(result, result), m);
        if ((e.m_words[i / 32] >> (i % 32)) & 1)
            result = Mod(Multiply(result, base), m);
    }
    return result;
}

// One Miller-Rabin round with base a; n odd and > 3, n - 1 = d * 2^s.
bool MillerRabinRound(const CBigNumber& n, const CBigNumber& nMinus1, const CBigNumber& d, size_t s,
                      const CBigNumber& a) {
    // Passes if a^d is 1 or n - 1, or if one of the next s - 1 squarings gives n - 1. For n = 13,
    // 12 = 3 * 2^2, so base 2 starts with 2^3 = 8, and 64 mod 13 = 12 passes.
    CBigNumber x = ModPow(a, d, n);
    if (CompareMagnitude(x, CBigNumber(1)) == 0 || CompareMagnitude(x, nMinus1) == 0)
        return true;
    for (size_t i = 1; i < s; ++i) {
        x = Mod(Multiply(x, x), n);
        if (CompareMagnitude(x, nMinus1) == 0)
            return true;
        // Reaching 1 from something other than 1 or n - 1 exposes a square root of 1 that no prime
        // modulus has, so n is composite.
        if (CompareMagnitude(x, CBigNumber(1)) == 0)
            return false;
    }
    return false;
}

bool MillerRabin(const CBigNumber& n, int rounds) {
    // Below 5 there is no proper choice of bases, so the answer is given directly: 2 and 3 are
    // prime, while 0, 1 and 4 are not. n must be normalised for this test to see it.
    if (n.Used() == 1 && n.m_words[0] < 5)
        return n.m_words[0] == 2 || n.m_words[0] == 3;
    if (!n.IsOdd())
        return false;
    const CBigNumber nMinus1 = Subtract(n, CBigNumber(1));
    size_t s = 0;
    // Counts the factors of two in n - 1. It ends because n - 1 is not zero here.
    while (!((nMinus1.m_words[s / 32] >> (s % 32)) & 1))
        ++s;
    const CBigNumber d = ShiftRight(nMinus1, s);
    const CBigNumber two(2);
    for (int i = 0; i < rounds; ++i) {
        // A base in [2, n - 2].
        const CBigNumber a = RandomInRange(two, nMinus1);
        if (!MillerRabinRound(n, nMinus1, d, s, a))
            return false;
    }
    return true;
}

// A residue of 0 means that the prime divides the candidate. A small prime itself would be
// rejected too, so this suits only candidates larger than 8191.
bool SievePasses(const uint32_t* residues) {
    for (int i = 0; i < kSmallPrimeCount; ++i)
        if (residues[i] == 0)
            return false;
    return true;
}

// The 4-bit window scan; N is the limb count when the compiler may unroll
// for it, 0 otherwise.
template <size_t N>
void PowLoop(Mont& mont, const CBigNumber& b, const CBigNumber& e, std::vector<uint64_t>& r2l,
             std::vector<uint64_t>& one, std::vector<std::vector<uint64_t>>& table,
             std::vector<uint64_t>& acc) {
    // Multiplying R^2 by 1 and dividing by R gives R mod m, which is 1 in Montgomery form. Entry i
    // of the table then holds b^i in that form. The exponent must not be 0, as its top nibble is
    // looked up without a test; ModPow returns earlier in that case.
    mont.template MulRedc<N>(table[0].data(), r2l.data(), one.data());
    std::vector<uint64_t> bl = mont.Limbs(b);
    mont.template MulRedc<N>(table[1].data(), r2l.data(), bl.data());
    WipeLimbs(bl);
    for (int i = 2; i < 16; ++i)
        mont.template MulRedc<N>(table[i].data(), table[i - 1].data(), table[1].data());
    const size_t nibbles = (e.BitLength() + 3) / 4;
    auto nibble = [&](size_t k) { return (e.m_words[k / 8] >> (4 * (k % 8))) & 15; };
    acc = table[nibble(nibbles - 1)];
    // For e = 0x1A3 acc starts as b^1; four squarings and a product with entry 10 give b^26, and
    // four more with entry 3 give b^419. A zero nibble still costs a product, by entry 0, so the
    // number of operations depends only on the length of e.
    for (size_t k = nibbles - 1; k-- > 0;) {
        for (int s = 0; s < 4; ++s)
            mont.template SqrRedc<N>(acc.data(), acc.data());
        mont.template MulRedc<N>(acc.data(), acc.data(), table[nibble(k)].data());
    }
    // A product with plain 1 only divides by R, which leads out of Montgomery form.
    mont.template MulRedc<N>(acc.data(), acc.data(), one.data());
}

// 2^(n-1) mod n = 1 for an odd n > 3, by squarings and doublings alone: a
// cheap first sieve for large candidates before the full test.
template <size_t N>
bool Base2FermatLoop(Mont& mont, const CBigNumber& e, std::vector<uint64_t>& acc) {
    const size_t n = N ? N : mont.n;
    const uint64_t* m = mont.m.data();
    // The starting value 2 already accounts for the top bit of the exponent, so the scan begins
    // one bit below. For n = 11, e = 10 is binary 1010: 2 becomes 4, then 16 mod 11 = 5 doubled to
    // 10, then 100 mod 11 = 1, and 11 passes.
    for (size_t bit = e.BitLength() - 1; bit-- > 0;) {
        mont.template SqrRedc<N>(acc.data(), acc.data());
        if ((e.m_words[bit / 32] >> (bit % 32)) & 1) {
            uint64_t carry = 0;
            // Doubles the accumulator in place. As it was below m, the double is below 2m, and one
            // subtraction that takes the shifted-out bit into account reduces it.
            for (size_t j = 0; j < n; ++j) {
                const uint64_t v = acc[j];
                acc[j] = (v << 1) | carry;
                carry = v >> 63;
            }
            SubtractIfNotBelow(acc.data(), acc.data(), carry, m, n);
        }
    }
    // Leave Montgomery form and compare with 1.
    std::vector<uint64_t> one(n, 0);
    one[0] = 1;
    mont.template MulRedc<N>(acc.data(), acc.data(), one.data());
    if (acc[0] != 1)
        return false;
    for (size_t j = 1; j < n; ++j)
        if (acc[j] != 0)
            return false;
    return true;
}

bool Base2Fermat(const CBigNumber& n) {
    Mont mont(n);
    const CBigNumber e = Subtract(n, CBigNumber(1));
    // The accumulator starts at 2 in Montgomery form: 2 R mod n.
    std::vector<uint64_t> acc = mont.Limbs(Mod(ShiftLeft(CBigNumber(1), 64 * mont.n + 1), n));
    // Sizes of 8, 16 and 32 limbs, that is 512, 1024 and 2048 bits, get loops of fixed length;
    // other sizes use the general loop.
    switch (mont.n) {
    case 8:
        return Base2FermatLoop<8>(mont, e, acc);
    case 16:
        return Base2FermatLoop<16>(mont, e, acc);
    case 32:
        return Base2FermatLoop<32>(mont, e, acc);
    default:
        return Base2FermatLoop<0>(mont, e, acc);
    }
}

} // namespace

bool SetFastMontgomery(bool on) {
    // Returns the earlier setting so that a caller can restore it. Asking for the fast core on a
    // processor without it leaves it off.
    const bool was = g_fastMont;
    g_fastMont = on && DetectAdx();
    return was;
}

bool FastMontgomeryAvailable() {
    return DetectAdx();
}

const uint32_t* SmallPrimes() {
    return kSmallPrimes.data();
}

CBigNumber::CBigNumber(int32_t value) {
    // Negating in unsigned arithmetic also handles the smallest int32_t, whose magnitude 2^31 has
    // no positive int32_t.
    m_words.push_back(value < 0 ? uint32_t(0) - uint32_t(value) : uint32_t(value));
    m_sign = value < 0 ? -1 : 1;
}

CBigNumber CBigNumber::FromWords(const uint32_t* words, size_t count) {
    CBigNumber r;
    // High zero words are kept as given, so the number may not be normalised.
    r.m_words.assign(words, words + count);
    return r;
}

CBigNumber CBigNumber::FromBytes(const unsigned char* bytes, size_t length) {
    CBigNumber r;
    // The first byte is the least significant, and the length is rounded up to whole words: 5
    // bytes make 2 words with the upper three bytes 0. High zero words are not removed.
    r.m_words.assign((length + 3) / 4, 0);
    for (size_t i = 0; i < length; ++i)
        r.m_words[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    return r;
}

std::vector<unsigned char> CBigNumber::ToBytes(size_t* length) const {
    // The vector ends in one extra zero byte that length does not count. The value 1 gives 01 00
    // 00 00 with a length of 4 in a vector of 5. The sign is not stored.
    std::vector<unsigned char> out(4 * m_words.size() + 1, 0);
    for (size_t i = 0; i < m_words.size(); ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = uint8_t(m_words[i] >> (8 * j));
    if (length)
        *length = 4 * m_words.size();
    return out;
}

bool CBigNumber::IsZero() const {
    for (uint32_t w : m_words)
        if (w)
            return false;
    return true;
}

// Skips high zero words, so it is right for numbers that are not normalised. The words {0, 1} give
// 32 + 32 - 31 = 33, and zero gives 0.
size_t CBigNumber::BitLength() const {
    for (size_t i = m_words.size(); i-- > 0;)
        if (m_words[i])
            return 32 * i + 32 - __builtin_clz(m_words[i]);
    return 0;
}

void CBigNumber::Normalise() {
    // Keeps at least one word, and gives zero a positive sign so that it has a single form.
    while (m_words.size() > 1 && m_words.back() == 0)
        m_words.pop_back();
    if (m_words.empty())
        m_words.push_back(0);
    if (m_words.size() == 1 && m_words[0] == 0)
        m_sign = 1;
}

int CompareMagnitude(const CBigNumber& a0, const CBigNumber& b0) {
    size_t na = a0.Used(), nb = b0.Used();
    // Ignores high zero words on both sides, so numbers that are not normalised compare correctly.
    // Signs play no part.
    while (na > 1 && a0.m_words[na - 1] == 0)
        --na;
    while (nb > 1 && b0.m_words[nb - 1] == 0)
        --nb;
    if (na != nb)
        return na > nb ? 1 : -1;
    for (size_t i = na; i-- > 0;) {
        const uint32_t x = a0.Word(i), y = b0.Word(i);
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

CBigNumber Add(const CBigNumber& a, const CBigNumber& b) {
    if (a.Sign() == b.Sign()) {
        CBigNumber r = AddMagnitudes(a, b);
        r.m_sign = a.Sign();
        r.Normalise();
        return r;
    }
    // With different signs the smaller magnitude is taken from the larger, whose sign wins: 5 +
    // (-7) gives 7 - 5 = 2 with the sign of b, so -2. Equal magnitudes give 0, and Normalise makes
    // its sign positive.
    const int c = CompareMagnitude(a, b);
    CBigNumber r = c >= 0 ? SubtractMagnitudes(a, b) : SubtractMagnitudes(b, a);
    r.m_sign = c >= 0 ? a.Sign() : b.Sign();
    r.Normalise();
    return r;
}

CBigNumber Subtract(const CBigNumber& a, const CBigNumber& b) {
    CBigNumber nb = b;
    nb.m_sign = -b.Sign();
    return Add(a, nb);
}

CBigNumber Multiply(const CBigNumber& a, const CBigNumber& b) {
    CBigNumber r;
    r.m_words.assign(a.Used() + b.Used(), 0);
    for (size_t j = 0; j < b.Used(); ++j) {
        const uint64_t bj = b.m_words[j];
        // Skipping a zero word is correct because the result word this row would store at the end
        // is still 0 from the assignment above.
        if (bj == 0)
            continue;
        uint64_t carry = 0;
        for (size_t i = 0; i < a.Used(); ++i) {
            // Cannot overflow: the largest product plus the largest carry and the largest old word
            // come to exactly 2^64 - 1.
            carry += uint64_t(a.m_words[i]) * bj + r.m_words[i + j];
            r.m_words[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        r.m_words[j + a.Used()] = uint32_t(carry);
    }
    r.m_sign = a.Sign() * b.Sign();
    r.Normalise();
    return r;
}

void Divide(const CBigNumber& a0, const CBigNumber& b0, CBigNumber* q, CBigNumber* r) {
    // Works on copies, so q or r may point to one of the operands. Signs are dropped: -7 by 2
    // gives quotient 3 and remainder 1, which means that Mod yields a true residue only for a
    // non-negative number. The divisor must not be 0.
    CBigNumber a = a0, b = b0;
    a.Normalise();
    b.Normalise();
    a.m_sign = b.m_sign = 1;
    // Besides saving work, this ensures that the dividend has at least as many words as the
    // divisor, as DivideMagnitudes requires.
    if (CompareMagnitude(a, b) < 0) {
        if (q)
            *q = CBigNumber(0);
        if (r)
            *r = a;
        return;
    }
    DivideMagnitudes(a, b, q, r);
}

CBigNumber Divide(const CBigNumber& a, const CBigNumber& b) {
    CBigNumber q;
    Divide(a, b, &q, nullptr);
    return q;
}

CBigNumber Remainder(const CBigNumber& a, const CBigNumber& b) {
    CBigNumber r;
    Divide(a, b, nullptr, &r);
    return r;
}

CBigNumber Mod(const CBigNumber& a, const CBigNumber& m) {
    return Remainder(a, m);
}

CBigNumber ShiftLeft(const CBigNumber& a, size_t bits) {
    const size_t words = bits / 32, rest = bits % 32;
    CBigNumber r;
    r.m_words.assign(a.Used() + words + 1, 0);
    for (size_t i = 0; i < a.Used(); ++i) {
        // The 64-bit value holds the shifted word and the bits that spill into the next one. A
        // shift by 40 moves one whole word and then 8 bits.
        const uint64_t v = uint64_t(a.m_words[i]) << rest;
        r.m_words[i + words] |= uint32_t(v);
        r.m_words[i + words + 1] |= uint32_t(v >> 32);
    }
    r.m_sign = a.Sign();
    r.Normalise();
    return r;
}

CBigNumber ShiftRight(const CBigNumber& a, size_t bits) {
    const size_t words = bits / 32, rest = bits % 32;
    if (words >= a.Used())
        return CBigNumber(0);
    CBigNumber r;
    r.m_words.assign(a.Used() - words, 0);
    for (size_t i = 0; i < r.Used(); ++i) {
        // Joins two neighbouring words so that the upper one supplies the bits shifted in. For the
        // last word the neighbour lies past the end and must read as 0. The magnitude is shifted,
        // so -5 by one bit gives -2.
        const uint64_t v = uint64_t(a.Word(i + words)) | uint64_t(a.Word(i + words + 1)) << 32;
        r.m_words[i] = uint32_t(v >> rest);
    }
    r.m_sign = a.Sign();
    r.Normalise();
    return r;
}

uint32_t SmallResidue(const CBigNumber& a, uint32_t w) {
    uint64_t r = 0;
    for (size_t i = a.Used(); i-- > 0;)
        r = ((r << 32) | a.m_words[i]) % w;
    return uint32_t(r);
}

CBigNumber ModPow(const CBigNumber& b0, const CBigNumber& e0, const CBigNumber& m0) {
    CBigNumber b = b0, e = e0, m = m0;
    b.Normalise();
    e.Normalise();
    m.Normalise();
    // Zero is tested before the exponent, so 0 to the power 0 gives 0 here.
    if (b.IsZero())
        return CBigNumber(0);
    if (e.IsZero())
        return CBigNumber(1);
    if (CompareMagnitude(b, m) >= 0)
        b = Mod(b, m);
    // An even modulus has no inverse modulo 2^64, so the Montgomery path cannot take it.
    if (!m.IsOdd())
        return PlainModPow(b, e, m);
    Mont mont(m);
    const size_t n = mont.n;
    // R^2 mod m, R = 2^(64 n).
    const CBigNumber r2 = Mod(ShiftLeft(CBigNumber(1), 128 * n), m);
    std::vector<uint64_t> r2l = mont.Limbs(r2), one(n, 0), acc(n);
    one[0] = 1;
    std::vector<std::vector<uint64_t>> table(16, std::vector<uint64_t>(n));
    switch (n) {
    case 8:
        PowLoop<8>(mont, b, e, r2l, one, table, acc);
        break;
    case 16:
        PowLoop<16>(mont, b, e, r2l, one, table, acc);
        break;
    case 32:
        PowLoop<32>(mont, b, e, r2l, one, table, acc);
        break;
    default:
        PowLoop<0>(mont, b, e, r2l, one, table, acc);
        break;
    }
    CBigNumber result = Mont::Number(acc);
    // The accumulator, the table and the scratch all hold values derived from the base, and
    // through the scan from the exponent, so they are wiped before their memory is released.
    WipeLimbs(acc);
    for (auto& t : table)
        WipeLimbs(t);
    WipeLimbs(mont.t);
    return result;
}

// All bits are random, including the top ones, so the number may be shorter than n words and is
// not normalised.
CBigNumber RandomWords(size_t n) {
    CBigNumber r;
    r.m_words.resize(n);
    RandomFill(r.m_words.data(), n);
    return r;
}

CBigNumber RandomInRange(const CBigNumber& lo, const CBigNumber& hi) {
    // The bounds may come in either order; the lower is included and the higher is not, except
    // that equal bounds return that value.
    const bool loFirst = CompareMagnitude(lo, hi) <= 0;
    CBigNumber low = loFirst ? lo : hi;
    const CBigNumber& high = loFirst ? hi : lo;
    low.Normalise();
    const CBigNumber w = Subtract(high, low);
    if (w.IsZero())
        return low;
    // Rejection sampling: bitlen(w) bits, again while not below w.
    const size_t bits = w.BitLength();
    const size_t words = (bits + 31) / 32;
    const uint32_t topMask = bits % 32 ? (uint32_t(1) << (bits % 32)) - 1 : ~uint32_t(0);
    for (;;) {
        CBigNumber r = RandomWords(words);
        r.m_words[words - 1] &= topMask;
        if (CompareMagnitude(r, w) < 0)
            return Add(r, low);
    }
}

bool FermatTest(const CBigNumber& n) {
    // Runs four Miller-Rabin rounds with random bases.
    return MillerRabin(n, 4);
}

bool IsProbablePrime(const CBigNumber& n0) {
    CBigNumber n = n0;
    n.Normalise();
    // Small primes must be accepted before the trial division below, which would reject 7 as
    // divisible by 7.
    if (n.Used() == 1) {
        if (n.m_words[0] < 2)
            return false;
        for (int i = 0; i < kTrialPrimeCount; ++i)
            if (n.m_words[0] == kSmallPrimes[i])
                return true;
    }
    if (!n.IsOdd())
        return false;
    for (int i = 0; i < kTrialPrimeCount; ++i)
        if (SmallResidue(n, kSmallPrimes[i]) == 0)
            return false;
    // Five calls of four rounds each, so a number has to pass 20 random bases.
    for (int i = 0; i < 5; ++i)
        if (!FermatTest(n))
            return false;
    return true;
}

bool FindPrime(const CBigNumber& start0, CBigNumber* prime) {
    CBigNumber start = start0;
    start.SetBit0();
    // The long divisions are done once for the start. Each later candidate needs only a small
    // addition per prime: if the start leaves 1 modulo 3, step 2 gives 3 mod 3 = 0 and is skipped.
    std::vector<uint32_t> residues(kSmallPrimeCount);
    for (int i = 0; i < kSmallPrimeCount; ++i)
        residues[i] = SmallResidue(start, kSmallPrimes[i]);
    std::vector<uint32_t> shifted(kSmallPrimeCount);
    // Tries up to 300 odd numbers above the start, but not the start itself. On failure prime is
    // left untouched and the caller has to choose another start.
    for (uint32_t step = 2; step <= 600; step += 2) {
        for (int i = 0; i < kSmallPrimeCount; ++i)
            shifted[i] = (residues[i] + step) % kSmallPrimes[i];
        if (!SievePasses(shifted.data()))
            continue;
        CBigNumber candidate = Add(start, CBigNumber(int32_t(step)));
        if (FermatTest(candidate)) {
            *prime = std::move(candidate);
            return true;
        }
    }
    return false;
}

void GenerateGroup(int pBits, int qBits, const CBigNumber& start0, CBigNumber* p, CBigNumber* q) {
    (void)qBits;
    CBigNumber start = start0;
    const size_t startWords = start.Used();
    // A failed search begins again from random words of the same count, so the size of q follows
    // from the length of start0.
    while (!FindPrime(start, q))
        start = RandomWords(startWords);
    const CBigNumber twoQ = ShiftLeft(*q, 1);
    // These bounds on s keep 2qs + 1 near the numbers of exactly pBits bits. With pBits = 8 and q
    // = 11, 2q is 22 and the bounds are 255 / 22 = 11 and 127 / 22 = 5, so s is drawn from 5 to
    // 10.
    const CBigNumber upper = Divide(Subtract(ShiftLeft(CBigNumber(1), pBits), CBigNumber(1)), twoQ);
    const CBigNumber lower =
        Divide(Subtract(ShiftLeft(CBigNumber(1), pBits - 1), CBigNumber(1)), twoQ);
    const CBigNumber one(1);
    std::vector<uint32_t> residues(kSmallPrimeCount), steps(kSmallPrimeCount);
    for (int i = 0; i < kSmallPrimeCount; ++i)
        steps[i] = SmallResidue(twoQ, kSmallPrimes[i]);
    for (;;) {
        // A fresh s; its candidates p = (s + k) 2q + 1 are sieved as they go,
        // and eleven full tests that fail send us to a new s.
        CBigNumber s = RandomInRange(upper, lower);
        CBigNumber cand = Add(Multiply(s, twoQ), one);
        for (int i = 0; i < kSmallPrimeCount; ++i)
            residues[i] = SmallResidue(cand, kSmallPrimes[i]);
        int failed = 0;
        while (failed < 11) {
            // The step comes before the first test because the lowest s can give a number one bit
            // short: in the example s = 5 gives 111, and adding 22 gives 133, which has 8 bits.
            // Each step keeps p - 1 a multiple of 2q.
            cand = Add(cand, twoQ);
            for (int i = 0; i < kSmallPrimeCount; ++i) {
                // Follows the addition to cand without a long division. Both terms are below the
                // prime, so one subtraction is enough. It has to run for every candidate, also
                // those that are skipped, or the residues would no longer belong to cand.
                residues[i] += steps[i];
                if (residues[i] >= kSmallPrimes[i])
                    residues[i] -= kSmallPrimes[i];
            }
            if (cand.BitLength() != size_t(pBits))
                break; // past the top of the range: draw again
            if (!SievePasses(residues.data()))
                continue;
            // The base-2 test costs a single power and drops most composites before the 20 rounds
            // that follow.
            if (Base2Fermat(cand) && IsProbablePrime(cand)) {
                *p = std::move(cand);
                return;
            }
            // Only candidates that passed the sieve and then failed are counted; sieved ones cost
            // little and go uncounted.
            ++failed;
        }
    }
}

} // namespace sealbox2

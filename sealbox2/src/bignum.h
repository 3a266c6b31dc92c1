#pragma once
// Non-negative (signed in form) integers of any size: 32-bit words, least
// significant first, the byte forms that ciphertexts and key rings carry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "md5.h"

namespace sealbox2 {

// Word storage that is wiped when freed: numbers carry private values.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        Wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const { return true; }
};

using WordVector = std::vector<uint32_t, WipingAllocator<uint32_t>>;

class CBigNumber {
public:
    CBigNumber() = default; // unset: no words
    explicit CBigNumber(int32_t value);
    static CBigNumber FromWords(const uint32_t* words, size_t count);
    static CBigNumber FromBytes(const unsigned char* bytes, size_t length);
    // 4 x used bytes, each word least significant byte first, and one more
    // zero byte that the length does not count.
    WordVector ToWords() const { return m_words; }
    std::vector<unsigned char> ToBytes(size_t* length) const;

    bool IsSet() const { return !m_words.empty(); }
    size_t Used() const { return m_words.size(); }
    const uint32_t* Words() const { return m_words.data(); }
    uint32_t Word(size_t i) const { return i < m_words.size() ? m_words[i] : 0; }
    bool IsZero() const;
    bool IsOdd() const { return !m_words.empty() && (m_words[0] & 1); }
    size_t BitLength() const;
    int Sign() const { return m_sign; }
    void Normalise();
    void SetBit0() {
        if (m_words.empty())
            m_words.push_back(0);
        m_words[0] |= 1;
    }
    void Clear() { m_words.clear(), m_sign = 1; }

    WordVector m_words;
    int m_sign = 1;
};

int CompareMagnitude(const CBigNumber& a, const CBigNumber& b);
CBigNumber Add(const CBigNumber& a, const CBigNumber& b);
CBigNumber Subtract(const CBigNumber& a, const CBigNumber& b);
CBigNumber Multiply(const CBigNumber& a, const CBigNumber& b);
// a >= 0, b > 0.
void Divide(const CBigNumber& a, const CBigNumber& b, CBigNumber* quotient, CBigNumber* remainder);
CBigNumber Divide(const CBigNumber& a, const CBigNumber& b);
CBigNumber Remainder(const CBigNumber& a, const CBigNumber& b);
CBigNumber Mod(const CBigNumber& a, const CBigNumber& m);
CBigNumber ShiftLeft(const CBigNumber& a, size_t bits);
CBigNumber ShiftRight(const CBigNumber& a, size_t bits);
uint32_t SmallResidue(const CBigNumber& a, uint32_t w);
// b^e mod m for m > 0 (Montgomery for an odd m).
CBigNumber ModPow(const CBigNumber& b, const CBigNumber& e, const CBigNumber& m);
// The mulx/adx Montgomery core runs for moduli of 8, 16 and 32 limbs when
// the processor has it; tests turn it off to check the portable core against
// it. Returns the previous setting.
bool SetFastMontgomery(bool on);
bool FastMontgomeryAvailable();

CBigNumber RandomWords(size_t n);
// Uniform in [min(lo, hi), max(lo, hi)).
CBigNumber RandomInRange(const CBigNumber& lo, const CBigNumber& hi);
bool FindPrime(const CBigNumber& start, CBigNumber* prime);
bool IsProbablePrime(const CBigNumber& n);
bool FermatTest(const CBigNumber& n);
void GenerateGroup(int pBits, int qBits, const CBigNumber& start, CBigNumber* p, CBigNumber* q);

// The 1027 odd primes from 3 to 8191.
constexpr int kSmallPrimeCount = 1027;
constexpr int kTrialPrimeCount = 53;
const uint32_t* SmallPrimes();

} // namespace sealbox2

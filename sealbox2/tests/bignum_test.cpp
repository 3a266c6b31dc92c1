// Big numbers against OpenSSL's BIGNUM in the same process, published RSA
// and Diffie-Hellman numbers, and the prime search.
#include <openssl/bn.h>

#include <random>

#include "bignum.h"
#include "helpers.h"
#include "random.h"

using namespace sbtest;
using namespace sealbox2;

namespace {

// Checks big number arithmetic, primality tests and random ranges by doing each calculation twice,
// once in the module and once in OpenSSL, or against known values. Numbers cross between the two
// sides as little-endian bytes through ToBn and FromBn. Same then compares the values and the
// sign, and Dec gives decimal text for messages and comparisons. Operands supplies one repeatable
// set of inputs to the arithmetic and the exponentiation tests. The Montgomery switch and the
// random source outlive a single call, so a test that changes one puts it back before it ends.
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Passes the counted length and not bytes.size(), because ToBytes appends a zero byte that it does
// not count. The bytes carry no sign, so a negative number comes out as its magnitude.
Bn ToBn(const CBigNumber& n) {
    size_t length;
    const std::vector<unsigned char> bytes = n.ToBytes(&length);
    return Bn(BN_lebin2bn(bytes.data(), int(length), nullptr));
}

// The four spare bytes give zero, for which BN_num_bytes returns 0, a whole word to be read from.
// They also leave high zero words: the value 5 becomes 05 00 00 00 00, which FromBytes reads as
// two words, and Normalise cuts that back to one.
CBigNumber FromBn(const BIGNUM* b) {
    std::vector<unsigned char> bytes(size_t(BN_num_bytes(b)) + 4);
    BN_bn2lebinpad(b, bytes.data(), int(bytes.size()));
    CBigNumber n = CBigNumber::FromBytes(bytes.data(), bytes.size());
    n.Normalise();
    return n;
}

// BN_hex2bn allocates the BIGNUM because b starts as null, so it is freed here once FromBn has
// copied its bytes out.
CBigNumber FromHex(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    CBigNumber n = FromBn(b);
    BN_free(b);
    return n;
}

// The string belongs to OpenSSL's allocator, so it is copied before OPENSSL_free. No minus sign
// can appear, since ToBn drops it.
std::string Dec(const CBigNumber& n) {
    Bn b = ToBn(n);
    char* s = BN_bn2dec(b.get());
    std::string out = s;
    OPENSSL_free(s);
    return out;
}

// The sign is checked apart from the value because ToBn loses it. A zero result must have sign 1
// too.
bool Same(const CBigNumber& ours, const BIGNUM* theirs) {
    Bn o = ToBn(ours);
    return BN_cmp(o.get(), theirs) == 0 && ours.Sign() == 1;
}

// Operands: random ones of 1 to 64 words, and the edges.
std::vector<CBigNumber> Operands() {
    std::vector<CBigNumber> v;
    // The fixed seed gives the same operands on each run, so the indexes in a failure message can
    // be traced back to their values.
    std::mt19937 rng(105);
    for (size_t words = 1; words <= 64; ++words) {
        std::vector<uint32_t> w(words);
        for (auto& x : w)
            x = rng();
        w.back() |= 1; // the top word is not zero
        v.push_back(CBigNumber::FromWords(w.data(), words));
        // Nine of the 64 sizes (7, 14, ... 63 words) get a second entry whose top word has 31
        // leading zero bits.
        if (words % 7 == 0) {
            w.back() = 1; // a top word of 1
            v.push_back(CBigNumber::FromWords(w.data(), words));
        }
    }
    // Words are stored lowest first. The prefixes of ones give 2^32-1, 2^64-1 and 2^128-1, where
    // adding 1 carries through all words, and two32 is 2^32.
    const uint32_t ones[4] = {~0u, ~0u, ~0u, ~0u};
    const uint32_t two32[2] = {0, 1};
    v.push_back(CBigNumber(0));
    v.push_back(CBigNumber(1));
    v.push_back(CBigNumber::FromWords(ones, 1));
    v.push_back(CBigNumber::FromWords(two32, 2));
    v.push_back(CBigNumber::FromWords(ones, 2));
    v.push_back(CBigNumber::FromWords(ones, 4));
    return v;
}

TEST(BigNumber, ArithmeticMatchesBignum) {
    BN_CTX* ctx = BN_CTX_new();
    const std::vector<CBigNumber> ops = Operands();
    Bn r(BN_new()), q(BN_new());
    for (size_t i = 0; i < ops.size(); ++i) {
        // j runs over the indexes that leave the same remainder as i when divided by 3. That takes
        // about a third of the pairs but still includes j == i, so a - a, a / a and 0 + 0 are
        // covered.
        for (size_t j = i % 3; j < ops.size(); j += 3) {
            const CBigNumber &a = ops[i], &b = ops[j];
            Bn ba = ToBn(a), bb = ToBn(b);
            BN_add(r.get(), ba.get(), bb.get());
            ASSERT_TRUE(Same(Add(a, b), r.get())) << i << " + " << j;
            BN_mul(r.get(), ba.get(), bb.get(), ctx);
            ASSERT_TRUE(Same(Multiply(a, b), r.get())) << i << " * " << j;
            // Same insists on sign 1, so only differences of zero or more are compared with BIGNUM
            // directly.
            if (CompareMagnitude(a, b) >= 0) {
                BN_sub(r.get(), ba.get(), bb.get());
                ASSERT_TRUE(Same(Subtract(a, b), r.get())) << i << " - " << j;
            } else {
                // A negative difference, and back.
                const CBigNumber d = Subtract(a, b);
                ASSERT_EQ(d.Sign(), -1);
                ASSERT_EQ(CompareMagnitude(Add(d, b), a), 0);
            }
            // Division by zero is left out here. The zero operand still takes its turn as the
            // dividend.
            if (!b.IsZero()) {
                BN_div(q.get(), r.get(), ba.get(), bb.get(), ctx);
                CBigNumber ourQ, ourR;
                Divide(a, b, &ourQ, &ourR);
                ASSERT_TRUE(Same(ourQ, q.get())) << i << " / " << j;
                ASSERT_TRUE(Same(ourR, r.get())) << i << " % " << j;
                // The same with a equal to b, and with a one below a multiple.
                Divide(b, b, &ourQ, &ourR);
                // ourQ and ourR still hold the results of the division above, so this also shows
                // that Divide replaces old contents.
                ASSERT_EQ(Dec(ourQ), "1");
                ASSERT_TRUE(ourR.IsZero());
            }
        }
        for (uint32_t w : {1u, 3u, 65521u, 8191u, 0xFFFFFFFFu}) {
            Bn ba = ToBn(ops[i]);
            // The remainder is below w, so narrowing OpenSSL's wider word to 32 bits loses
            // nothing.
            ASSERT_EQ(SmallResidue(ops[i], w), uint32_t(BN_mod_word(ba.get(), w))) << i;
        }
        // The counts sit on both sides of a word border, and 100 is three whole words plus four
        // bits. Shifting a short operand right by 100 must give zero with sign 1.
        for (size_t bits : {0, 1, 31, 32, 33, 100}) {
            Bn ba = ToBn(ops[i]);
            BN_lshift(r.get(), ba.get(), int(bits));
            ASSERT_TRUE(Same(ShiftLeft(ops[i], bits), r.get()));
            BN_rshift(r.get(), ba.get(), int(bits));
            ASSERT_TRUE(Same(ShiftRight(ops[i], bits), r.get()));
        }
    }
    BN_CTX_free(ctx);
}

TEST(BigNumber, ModPowMatchesBignum) {
    BN_CTX* ctx = BN_CTX_new();
    const std::vector<CBigNumber> ops = Operands();
    Bn r(BN_new());
    std::mt19937 rng(7);
    for (size_t i = 0; i < ops.size(); ++i) {
        CBigNumber m = ops[i];
        // Zero would turn into 1 under SetBit0, and modulo 1 each result is 0, so both values are
        // passed over.
        if (m.IsZero() || (m.Used() == 1 && m.Word(0) == 1))
            continue;
        // Montgomery reduction works only for an odd modulus, because the modulus must share no
        // factor with the power of two it reduces by.
        m.SetBit0();
        // Bases below, equal to, a multiple of and above m; exponents of all sizes.
        const CBigNumber& b = ops[rng() % ops.size()];
        const CBigNumber& e = ops[rng() % ops.size()];
        // m and 3m must both give 0 for a non-zero exponent, and m + b must give the same as b, so
        // a base that is not reduced first shows up here.
        for (const CBigNumber& base : {b, m, Multiply(m, CBigNumber(3)), Add(m, b)}) {
            Bn bb = ToBn(base), be = ToBn(e), bm = ToBn(m);
            BN_mod_exp(r.get(), bb.get(), be.get(), bm.get(), ctx);
            const CBigNumber ours = ModPow(base, e, m);
            // ModPow has already run at this point, so these cases must still return. Only the
            // comparison is skipped: for 0^0 OpenSSL gives 1, while this module is expected to
            // give 0.
            if (base.IsZero() || e.IsZero())
                continue; // the module's own rules, below
            ASSERT_TRUE(Same(ours, r.get())) << "m " << i << " (" << m.Used() << " words)";
        }
    }
    // Index 10 is the ten-word operand: sizes 1 to 7 take indexes 0 to 6, the extra seven-word
    // entry takes 7, and sizes 8 to 10 follow.
    const CBigNumber m = ops[10];
    EXPECT_EQ(Dec(ModPow(CBigNumber(0), CBigNumber(0), m)), "0");
    EXPECT_EQ(Dec(ModPow(CBigNumber(5), CBigNumber(0), m)), "1");
    EXPECT_EQ(Dec(ModPow(m, CBigNumber(3), m)), "0");
    BN_CTX_free(ctx);
}

// The mulx/adx core (moduli of 8, 16 and 32 limbs) against the portable one
// and BIGNUM: random operands, and all-ones words that carry on every add.
TEST(BigNumber, FastMontgomeryMatchesPortable) {
    if (!FastMontgomeryAvailable())
        GTEST_SKIP() << "no BMI2/ADX on this processor";
    BN_CTX* ctx = BN_CTX_new();
    Bn r(BN_new());
    std::mt19937 rng(2016);
    auto number = [&](size_t words, bool ones) {
        std::vector<uint32_t> w(words);
        for (auto& x : w)
            x = ones ? ~0u : uint32_t(rng());
        // Sets one of the top four bits, so the top word is at least 0x10000000 and the number
        // keeps its full word count.
        w.back() |= 0x80000000u >> (rng() % 4); // 8, 16 or 32 limbs all the same
        return CBigNumber::FromWords(w.data(), words);
    };
    // Limbs have 64 bits, so 15 and 16 words both fill 8 limbs, 31 and 32 fill 16, and 63 and 64
    // fill 32. The odd counts leave the upper half of the top limb empty.
    for (size_t words : {15, 16, 31, 32, 63, 64}) {
        for (int round = 0; round < 12; ++round) {
            const bool ones = round < 2;
            CBigNumber m = number(words, ones);
            m.SetBit0();
            // In round 1 the base is m - 1, which is -1 modulo m. The exponent of all ones is odd,
            // so the right answer is m - 1 again.
            const CBigNumber b = round == 1 ? Subtract(m, CBigNumber(1)) : number(words, false);
            const CBigNumber e = round < 2 ? number(words, true) : number(1 + rng() % words, false);
            SetFastMontgomery(false);
            const CBigNumber portable = ModPow(b, e, m);
            // Switched back on before the assertions, so a test that stops early does not leave
            // the portable path selected.
            SetFastMontgomery(true);
            const CBigNumber fast = ModPow(b, e, m);
            ASSERT_EQ(CompareMagnitude(portable, fast), 0) << words << " words, round " << round;
            Bn bb = ToBn(b), be = ToBn(e), bm = ToBn(m);
            BN_mod_exp(r.get(), bb.get(), be.get(), bm.get(), ctx);
            ASSERT_TRUE(Same(fast, r.get())) << words << " words, round " << round;
        }
    }
    // A prime found and checked on each path passes on the other.
    // (The search looks 600 past its start, so a start may hold none.)
    CBigNumber p;
    // The fast path is still on, so the search uses it and the portable path judges the result
    // below. Primes near 2^1024 lie about 710 apart on average, so a window of 600 is often empty
    // and a new start is drawn.
    while (!FindPrime(RandomWords(32), &p)) {
    }
    SetFastMontgomery(false);
    EXPECT_TRUE(IsProbablePrime(p));
    SetFastMontgomery(true);
    BN_CTX_free(ctx);
}

TEST(BigNumber, ByteForms) {
    const unsigned char five[5] = {1, 2, 3, 4, 9};
    const CBigNumber n = CBigNumber::FromBytes(five, 5);
    // Five bytes fill one word and start a second, whose missing high bytes count as zero.
    ASSERT_EQ(n.Used(), 2u);
    EXPECT_EQ(n.Word(0), 0x04030201u);
    EXPECT_EQ(n.Word(1), 9u);
    const uint32_t words[2] = {0x04030201, 1};
    size_t length;
    const std::vector<unsigned char> bytes = CBigNumber::FromWords(words, 2).ToBytes(&length);
    // The length covers whole words: the top word 1 counts as four bytes although three of them
    // are zero.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(ToHex(bytes), "010203040100000000"); // and the uncounted zero
    // FromBytes keeps high zero words until the next operation.
    const unsigned char padded[8] = {7};
    EXPECT_EQ(CBigNumber::FromBytes(padded, 8).Used(), 2u);
    EXPECT_EQ(Add(CBigNumber::FromBytes(padded, 8), CBigNumber(0)).Used(), 1u);
    const uint32_t two32[2] = {0, 1};
    // 2^32 is 4^16, and 4 leaves 1 when divided by 3, so the residue is 1.
    EXPECT_EQ(SmallResidue(CBigNumber::FromWords(two32, 2), 3), 1u);
}

// The RSAES-OAEP worked example of PKCS #1 v2.1: a 1024-bit key.
const char* kN =
    "bbf82f090682ce9c2338ac2b9da871f7368d07eed41043a440d6b6f07454f51fb8dfbaaf035c02ab61ea48"
    "ceeb6fcd4876ed520d60e1ec4619719d8a5b8b807fafb8e0a3dfc737723ee6b4b7d93a2584ee6a649d06"
    "0953748834b2454598394ee0aab12d7b61a51f527a9a41f6c1687fe2537298ca2a8f5946f8e5fd091dbdcb";
const char* kD =
    "a5dafc5341faf289c4b988db30c1cdf83f31251e0668b42784813801579641b29410b3c7998d6bc465745e"
    "5c392669d6870da2c082a939e37fdcb82ec93edac97ff3ad5950accfbc111c76f1a9529444e56aaf68c5"
    "6c092cd38dc3bef5d20a939926ed4f74a13eddfbe1a1cecc4894af9428c2b7b8883fe4463a4bc85b1cb3c1";
const char* kP =
    "eecfae81b1b9b3c908810b10a1b5600199eb9f44aef4fda493b81a9e3d84f632124ef0236e5d1e3b7e28fa"
    "e7aa040a2d5b252176459d1f397541ba2a58fb6599";
const char* kQ =
    "c97fb1f027f453f6341233eaaad1d9353f6c42d08866b1d05a0f2035028b9d869840b41666b42e92ea0da3"
    "b43204b5cfce3352524d0416a5a441e700af461503";
// The hex has 127 bytes for a 128-byte modulus. An OAEP block starts with a zero byte, which does
// not show in a number and which keeps the value below n.
const char* kEm =
    "eb7a19ace9e3006350e329504b45e2ca82310b26dcd87d5c68f1eea8f55267c31b2e8bb4251f84d7e0b2c0"
    "4626f5aff93edcfb25c9c2b3ff8ae10e839a2ddb4cdcfe4ff47728b4a1b7c1362baad29ab48d2869d502"
    "412143581159"
    "1be392f982fb3e87d095aeb40448db972f3ac14f7bc275195281ce32d2f1b76d4d353e2d";
const char* kC =
    "1253e04dc0a5397bb44a7ab87e9bf2a039a33d1e996fc82a94ccd30074c95df763722017069e5268da5d1c"
    "0b4f872cf653c11df82314a67968dfeae28def04bb6d84b1c31d654a1970e5783bd6eb96a024c2ca2f4a"
    "90fe9f2ef5c9c140e5bb48da9536ad8700c84fc9130adea74e558d51a74ddf85d8b50de96838d6063e0955";

// Works on the bare numbers with no padding step: em^17 mod n must give c, and c^d mod n must
// bring em back. The modulus serves as a composite whose only factors are two large primes.
TEST(BigNumber, RsaOaepExampleKey) {
    const CBigNumber n = FromHex(kN), d = FromHex(kD), p = FromHex(kP), q = FromHex(kQ);
    const CBigNumber em = FromHex(kEm), c = FromHex(kC), e(17);
    EXPECT_EQ(CompareMagnitude(Multiply(p, q), n), 0);
    EXPECT_EQ(CompareMagnitude(ModPow(em, e, n), c), 0);
    EXPECT_EQ(CompareMagnitude(ModPow(c, d, n), em), 0);
    EXPECT_TRUE(IsProbablePrime(p));
    EXPECT_TRUE(IsProbablePrime(q));
    EXPECT_FALSE(IsProbablePrime(n));
}

TEST(BigNumber, KnownPrimesAndComposites) {
    std::vector<CBigNumber> primes;
    // For these exponents 2^e - 1 is prime. Such a number is all one bits, built as 1 shifted left
    // by e, minus 1.
    for (int e : {61, 89, 107, 127, 521, 607, 1279})
        primes.push_back(Subtract(ShiftLeft(CBigNumber(1), size_t(e)), CBigNumber(1)));
    for (BIGNUM* (*get)(BIGNUM*) :
         {BN_get_rfc2409_prime_1024, BN_get_rfc3526_prime_1536, BN_get_rfc3526_prime_2048}) {
        // Given null, the function allocates a new BIGNUM, which the Bn then owns.
        Bn b(get(nullptr));
        primes.push_back(FromBn(b.get()));
    }
    // A small prime leaves remainder 0 when divided by itself, so trial division must not refuse
    // it for that.
    for (uint32_t small : {3u, 5u, 251u, 257u, 8191u})
        primes.push_back(CBigNumber(int32_t(small)));
    for (const CBigNumber& p : primes)
        EXPECT_TRUE(IsProbablePrime(p)) << Dec(p);
    // Neighbours are multiplied in pairs. The 15 primes give 7 products, the last two being 3 * 5
    // and 251 * 257, and 8191 stays without a partner.
    for (size_t i = 0; i + 1 < primes.size(); i += 2)
        EXPECT_FALSE(IsProbablePrime(Multiply(primes[i], primes[i + 1])));
    // Carmichael numbers: every factor passes the trial divisions, and the
    // second passes the sieve too.
    for (const char* carmichael : {"118901521", "442929812367424203361"}) {
        // A Carmichael number passes Fermat's test for each base that shares no factor with it, so
        // a stronger test has to catch it. The first one is 271 * 541 * 811.
        BIGNUM* b = nullptr;
        BN_dec2bn(&b, carmichael);
        EXPECT_FALSE(IsProbablePrime(FromBn(b))) << carmichael;
        BN_free(b);
    }
    // 2 is prime, yet the expected answer is no, as for the other even values.
    for (int v : {0, 1, 2, 4, 9, 15, 253 * 257})
        EXPECT_FALSE(IsProbablePrime(CBigNumber(v))) << v;
}

bool BnPrime(const CBigNumber& n) {
    Bn b = ToBn(n);
    BN_CTX* ctx = BN_CTX_new();
    // BN_check_prime returns 1 for a prime, 0 for a composite and -1 on error, so an error counts
    // as not prime.
    const bool prime = BN_check_prime(b.get(), ctx, nullptr) == 1;
    BN_CTX_free(ctx);
    return prime;
}

TEST(BigNumber, FindPrimeGivesTheNextPrimeAfterTheStart) {
    // 2^64 + 1 is not prime; the search starts at the next odd number. From
    // a prime start it never gives the start itself.
    const CBigNumber two64p1 = Add(ShiftLeft(CBigNumber(1), 64), CBigNumber(1));
    const CBigNumber m127 = Subtract(ShiftLeft(CBigNumber(1), 127), CBigNumber(1));
    for (const CBigNumber& start : {two64p1, m127}) {
        CBigNumber prime;
        ASSERT_TRUE(FindPrime(start, &prime));
        // Steps of 2 from an odd start stay on odd numbers. From 2^64 + 1 the walk tries +3, +5
        // and so on until it stops at 2^64 + 13.
        CBigNumber expect = Add(start, CBigNumber(2));
        while (!BnPrime(expect))
            expect = Add(expect, CBigNumber(2));
        EXPECT_EQ(Dec(prime), Dec(expect));
    }
}

TEST(BigNumber, RandomInRange) {
    // Equal bounds leave a range of width 0, and the bound itself comes back.
    EXPECT_EQ(Dec(RandomInRange(CBigNumber(5), CBigNumber(5))), "5");
    for (int i = 0; i < 200; ++i) {
        // The bounds may come in either order. The lower one is included and the higher one is
        // not, so 9 and 3 give 3 to 8.
        const CBigNumber r = RandomInRange(CBigNumber(9), CBigNumber(3));
        ASSERT_GE(r.Word(0), 3u);
        ASSERT_LE(r.Word(0), 8u);
    }
    // Draws are bitlen(w) bits, tried again while not below w: with w = 6,
    // 0xFF..FF becomes 7 (refused) and 0x...5 becomes 5.
    SetRandomSourceForTest([](uint32_t* w, size_t n) {
        // The value is static, so it keeps alternating over calls: the refused first draw is
        // followed by the other word. The accepted 5 is added to the lower bound 3, which gives 8.
        static uint32_t next = 0xFFFFFFFF;
        for (size_t i = 0; i < n; ++i) {
            w[i] = next;
            next = next == 0xFFFFFFFF ? 0x12345675 : 0xFFFFFFFF;
        }
    });
    const CBigNumber r = RandomInRange(CBigNumber(3), CBigNumber(9));
    // Put back before the check, since later tests would otherwise draw from these two fixed
    // words.
    SetRandomSourceForTest(nullptr);
    EXPECT_EQ(Dec(r), "8");
}

TEST(BigNumber, GeneratedGroupsPassOpensslPrime) {
    for (auto [pBits, qBits] : {std::pair{512, 128}, std::pair{640, 160}}) {
        CBigNumber p, q;
        GenerateGroup(pBits, qBits, RandomWords(size_t(qBits / 32)), &p, &q);
        EXPECT_EQ(p.BitLength(), size_t(pBits));
        // p must have exactly the length asked for, while q may be one bit longer, for example 129
        // bits when 128 were asked for.
        EXPECT_LE(q.BitLength(), size_t(qBits) + 1);
        EXPECT_TRUE(Remainder(Subtract(p, CBigNumber(1)), q).IsZero());
        for (const CBigNumber* n : {&p, &q}) {
            const Bytes said = RunTool("openssl prime " + Dec(*n), Bytes());
            // The tool prints "is not prime" for a composite, which does not contain the text
            // searched for here.
            EXPECT_NE(std::string(said.begin(), said.end()).find("is prime"), std::string::npos)
                << Dec(*n);
        }
    }
}

} // namespace

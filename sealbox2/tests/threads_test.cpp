// Eight threads at once: each keeps its own error code and its own streams,
// shared sessions stay consistent under the module lock, and a handle that
// another thread destroys is refused, never used.
#include <atomic>
#include <thread>

#include "helpers.h"

using namespace sbtest;

namespace {

constexpr int kThreads = 8;
// Each thread runs this many rounds, so a test makes 8 * 200 = 1600 passes through its loop body.
constexpr int kRounds = 200;

// Three sessions are shared by all threads, while each thread makes its own cipher pair. Every
// round mixes calls on both kinds with one call that must fail.
TEST(Threads, EightThreadsShareTheModule) {
    HvCryptHandle sharedDigest, sharedRandom, sharedKey;
    ASSERT_TRUE(HvCryptCreate(HV_CRYPT_DIGEST, 0, 0, &sharedDigest));
    ASSERT_TRUE(HvCryptCreate(HV_CRYPT_RANDOM, 0, 0, &sharedRandom));
    ASSERT_TRUE(HvCryptCreate(HV_CRYPT_PUBLIC_KEY, 0, 0, &sharedKey));
    // p = 2^32 + 15, g = 3, y = 9: a key handed over in memory.
    const Bytes record = Hex("034101"
                             "6b"
                             "11080f00000001000000"
                             "120403000000"
                             "140409000000"
                             "21180400000000");
    const Bytes key = Str("sixteen byte key");
    std::atomic<int> failures{0};
    // Counts a failed check and lets the round go on; the total is judged once, after the joins.
    auto check = [&](bool ok) {
        if (!ok)
            ++failures;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. The other
        // captures are references to locals, which stay alive because the threads are joined
        // before the test returns.
        threads.emplace_back([&, t] {
            HvCryptHandle enc, dec;
            check(HvCryptCreate(HV_CRYPT_BLOWFISH, HV_BF_CFB64, 0, &enc));
            check(HvCryptCreate(HV_CRYPT_BLOWFISH, HV_BF_CFB64, 0, &dec));
            for (int i = 0; i < kRounds; ++i) {
                // A failure of this thread's own, seen only here.
                HvCryptHandle none;
                // Types 100 to 107, one per thread, must all be refused with code 3.
                check(!HvCryptCreate(100 + t, 0, 0, &none));
                check(HvCryptGetLastError() == 3);

                const Bytes text =
                    Str("thread " + std::to_string(t) + " round " + std::to_string(i));
                SCryptParam b = Block();
                b.input = text.data();
                b.inputLength = uint32_t(text.size());
                check(HvCryptEncrypt(sharedDigest, &b));
                // The refused create above left 3 in this same thread, so 0 here shows that a
                // success resets the code. With one code for all threads, another thread's 3 could
                // turn up here.
                check(HvCryptGetLastError() == 0);
                const Bytes digest = TakeOutput(b);
                check(digest.size() == 16);

                b.keyData = key.data();
                b.keyDataLength = uint32_t(key.size());
                check(HvCryptEncrypt(enc, &b));
                const Bytes cipher = TakeOutput(b);
                // Only the input pointer changes: CFB gives as many bytes as it takes, so
                // inputLength still fits.
                b.input = cipher.data();
                check(HvCryptDecrypt(dec, &b));
                check(TakeOutput(b) == text);

                unsigned char* rnd = nullptr;
                check(HvCryptGetPRandBytes(sharedRandom, 16, &rnd));
                // The free call takes a void**, to which an unsigned char** does not convert,
                // hence the copy.
                void* p = rnd;
                HvCryptFreeDescriptor(&p);

                SCryptParam k = Block();
                k.keySource = HV_KEY_FROM_DATA;
                k.keyData = record.data();
                k.keyDataLength = uint32_t(record.size());
                k.keyName = "k";
                k.keyNameLength = 1;
                // Values 2 to 9: never 0, and well below p.
                const unsigned char m[1] = {uint8_t(2 + t)};
                k.input = m;
                k.inputLength = 1;
                check(HvCryptEncrypt(sharedKey, &k));
                // p needs 33 bits, so two 32-bit words, and the first ciphertext number alone
                // fills 8 bytes. The content is not compared, since each encryption draws a fresh
                // k.
                check(TakeOutput(k).size() >= 8);
            }
            check(HvCryptDestroy(enc));
            check(HvCryptDestroy(dec));
        });
    }
    // Joining comes before the count is read and before the shared sessions are destroyed, as
    // running threads use both.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    for (HvCryptHandle s : {sharedDigest, sharedRandom, sharedKey})
        EXPECT_TRUE(HvCryptDestroy(s));
}

TEST(Threads, DestroyedHandlesAreRefusedOnEveryThread) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                HvCryptHandle h;
                if (!HvCryptCreate(HV_CRYPT_DIGEST, 0, 0, &h)) {
                    ++failures;
                    // h was not set by a failed create, so the rest of the round must not touch
                    // it.
                    continue;
                }
                if (!HvCryptDestroy(h))
                    ++failures;
                // The same handle again: another thread may even have been
                // given a new session at that address, which is then live.
                SCryptParam b = Block();
                // A refusal passes with whatever code it leaves; a round fails here only if the
                // call returns true while this thread's code is not 0.
                if (HvCryptKeygen(h, &b) && HvCryptGetLastError() != 0)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

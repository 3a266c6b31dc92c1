// sealbox2 beside OpenSSL: MD5, Blowfish in its four modes, modular powers
// and key generation, each row next to its reference; the ratios (ours over
// OpenSSL's time) are printed at the end.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>

#include <random>
#include <string>

#include "bignum.h"
#include "sealbox2/sealbox2.h"
#include "testing/bench.h"

namespace {

using sealbox2::CBigNumber;

// The size is the seed, so rows with the same size work on the same bytes, in our code and in
// OpenSSL's, and from run to run.
std::vector<unsigned char> Data(size_t n) {
    std::vector<unsigned char> d(n);
    std::mt19937 rng{unsigned(n)};
    for (auto& c : d)
        c = uint8_t(rng());
    return d;
}

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The free function takes the address of a void pointer, and the output field has another type, so
// a local copy is passed. The field itself is not cleared: the block must not be used after this.
void FreeOutput(SCryptParam& b) {
    void* p = b.output;
    HvCryptFreeDescriptor(&p);
}

// ---- MD5

void BM_Md5Session(benchmark::State& state) {
    const auto in = Data(size_t(state.range(0)));
    HvCryptHandle h;
    // The session is made outside the loop, so the rows show the cost of a call and not of opening
    // a handle.
    HvCryptCreate(HV_CRYPT_DIGEST, 0, 0, &h);
    for (auto _ : state) {
        // A fresh zeroed block for each pass, because the call leaves its output in it. That
        // output is released inside the loop, so its release is part of the measured time; without
        // it, memory would grow with the iterations.
        SCryptParam b{};
        b.size = sizeof b;
        b.input = in.data();
        b.inputLength = uint32_t(in.size());
        HvCryptEncrypt(h, &b);
        benchmark::DoNotOptimize(b.output[0]);
        FreeOutput(b);
    }
    HvCryptDestroy(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 64 bytes shows mostly the cost per call, 1 << 20 mostly the digest itself. The second appears as
// 1048576 in the row's name, which is how main looks it up.
BENCHMARK(BM_Md5Session)->Arg(64)->Arg(1 << 20);

// The bare digest into a local buffer, without handle, parameter block or output to free. The
// distance to BM_Md5Session is the price of the session interface.
void BM_Md5Own(benchmark::State& state) {
    const auto in = Data(size_t(state.range(0)));
    unsigned char d[16];
    for (auto _ : state) {
        sealbox2::Md5(in.data(), in.size(), d);
        benchmark::DoNotOptimize(d[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Own)->Arg(64)->Arg(1 << 20);

void BM_OpensslMd5(benchmark::State& state) {
    const auto in = Data(size_t(state.range(0)));
    unsigned char d[16];
    for (auto _ : state) {
        MD5(in.data(), in.size(), d);
        benchmark::DoNotOptimize(d[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslMd5)->Arg(64)->Arg(1 << 20);

void BM_OpensslEvpMd5(benchmark::State& state) {
    const auto in = Data(size_t(state.range(0)));
    unsigned char d[16];
    unsigned int n;
    for (auto _ : state) {
        // The one-shot call sets up and drops a digest context each time, which makes it the
        // fairer reference for a 64-byte session call; main pairs them so.
        EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslEvpMd5)->Arg(64)->Arg(1 << 20);

// ---- Blowfish

void BM_BfSession(benchmark::State& state) {
    const uint32_t mode = uint32_t(state.range(0));
    const auto in = Data(size_t(state.range(1)));
    HvCryptHandle h;
    HvCryptCreate(HV_CRYPT_BLOWFISH, mode, 0, &h);
    for (auto _ : state) {
        SCryptParam b{};
        b.size = sizeof b;
        b.input = in.data();
        b.inputLength = uint32_t(in.size());
        // The key goes in with each call, so whatever key work the library does for it is timed,
        // unlike in BM_OpensslBf, whose schedule is made before the loop.
        b.keyData = kKey;
        b.keyDataLength = sizeof kKey;
        HvCryptEncrypt(h, &b);
        benchmark::DoNotOptimize(b.output[0]);
        FreeOutput(b);
    }
    HvCryptDestroy(h);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

// OpenSSL's own calls with a schedule made once, into a buffer made once.
void BM_OpensslBf(benchmark::State& state) {
    const int mode = int(state.range(0));
    const auto in = Data(size_t(state.range(1)));
    std::vector<unsigned char> out(in.size() + 8);
    BF_KEY key;
    BF_set_key(&key, 16, kKey);
    // iv and num carry over from one pass to the next, so the chain simply goes on. That changes
    // the output but not the work, and the output is not compared with anything.
    unsigned char iv[8] = {};
    int num = 0;
    for (auto _ : state) {
        switch (mode) {
        // This call encrypts a single block of 8 bytes, hence the loop. It needs sizes that are
        // multiples of 8, or the last step would read past the input; 64, 1024 and 65536 all are.
        case HV_BF_ECB:
            for (size_t i = 0; i < in.size(); i += 8)
                BF_ecb_encrypt(in.data() + i, out.data() + i, &key, BF_ENCRYPT);
            break;
        case HV_BF_CBC:
            BF_cbc_encrypt(in.data(), out.data(), long(in.size()), &key, iv, BF_ENCRYPT);
            break;
        case HV_BF_CFB64:
            BF_cfb64_encrypt(in.data(), out.data(), long(in.size()), &key, iv, &num, BF_ENCRYPT);
            break;
        case HV_BF_OFB64:
            BF_ofb64_encrypt(in.data(), out.data(), long(in.size()), &key, iv, &num);
            break;
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

// Gives both Blowfish benchmarks the same twelve rows, named /mode/size. The loops in main build
// the same names, so a mode or size changed here must be changed there too.
void BfArgs(benchmark::internal::Benchmark* b) {
    for (int mode = 1; mode <= 4; ++mode)
        for (int size : {64, 1024, 65536})
            b->Args({mode, size});
}
BENCHMARK(BM_BfSession)->Apply(BfArgs);
BENCHMARK(BM_OpensslBf)->Apply(BfArgs);

// EVP's BF-CFB keyed per call, as a caller that holds no schedule would use it.
void BM_OpensslEvpBfCfbKeyedPerCall(benchmark::State& state) {
    // Blowfish is in OpenSSL 3's legacy provider. Loading one provider explicitly turns off the
    // automatic loading of the default one, so that is loaded as well. The statics keep this to
    // the first run of the function.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr || deflt == nullptr) {
        state.SkipWithError("no legacy provider");
        return;
    }
    const auto in = Data(size_t(state.range(0)));
    std::vector<unsigned char> out(in.size());
    const unsigned char iv[8] = {};
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The key length can only be set once the cipher is known, and must be set before the key
        // is read, hence two init calls around it.
        EVP_EncryptInit_ex(ctx, EVP_bf_cfb64(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_set_key_length(ctx, 16);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, iv);
        int n = 0;
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslEvpBfCfbKeyedPerCall)->Arg(64);

// ---- Modular powers

struct PowOperands {
    // The same three numbers in both libraries' forms: base, exponent and modulus.
    CBigNumber b, e, m;
    BIGNUM *bb, *be, *bm;
};

// Both sides use the lowest byte first, so the bytes pass over unchanged. With a null last
// argument OpenSSL allocates the result.
BIGNUM* ToBn(const CBigNumber& n) {
    size_t length;
    const auto bytes = n.ToBytes(&length);
    return BN_lebin2bn(bytes.data(), int(length), nullptr);
}

// Seeded with the size, so BM_ModPow and its OpenSSL row get the same operands. The order of the
// draws matters for that too: modulus, exponent, then base.
PowOperands Operands(int bits) {
    std::mt19937 rng{unsigned(bits)};
    const size_t words = size_t(bits) / 32;
    std::vector<uint32_t> w(words);
    auto draw = [&](bool top) {
        for (auto& x : w)
            x = rng();
        // With the top bit set the number has its full length, for example 63 words for 2016 bits;
        // otherwise a row could measure a shorter power than its name says.
        if (top)
            w.back() |= 0x80000000u;
        CBigNumber n = CBigNumber::FromWords(w.data(), words);
        n.Normalise();
        return n;
    };
    PowOperands o;
    o.m = draw(true);
    // Montgomery arithmetic needs an odd modulus, and BN_MONT_CTX_set would fail on an even one.
    o.m.SetBit0();
    o.e = draw(true);
    // The base is brought below the modulus here, so neither side spends measured time on reducing
    // it first.
    o.b = sealbox2::Mod(draw(false), o.m);
    o.bb = ToBn(o.b);
    o.be = ToBn(o.e);
    o.bm = ToBn(o.m);
    return o;
}

void BM_ModPow(benchmark::State& state) {
    PowOperands o = Operands(int(state.range(0)));
    // Only the three numbers are passed, so anything ModPow prepares for the modulus is timed in
    // each pass, while the OpenSSL row has its context ready beforehand.
    for (auto _ : state)
        benchmark::DoNotOptimize(sealbox2::ModPow(o.b, o.e, o.m));
}
BENCHMARK(BM_ModPow)->Arg(512)->Arg(1024)->Arg(2016)->Unit(benchmark::kMicrosecond);

// OpenSSL with its Montgomery context made once.
void BM_OpensslModExpMont(benchmark::State& state) {
    PowOperands o = Operands(int(state.range(0)));
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, o.bm, ctx);
    BIGNUM* r = BN_new();
    for (auto _ : state)
        BN_mod_exp_mont(r, o.bb, o.be, o.bm, ctx, mont);
    BN_free(r);
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_OpensslModExpMont)->Arg(512)->Arg(1024)->Arg(2016)->Unit(benchmark::kMicrosecond);

// ---- Key generation

void BM_Keygen(benchmark::State& state) {
    hvbench::Scratch dir;
    const std::string ring = dir / "ring";
    HvCryptHandle h;
    HvCryptCreate(HV_CRYPT_PUBLIC_KEY, 0, 0, &h);
    for (auto _ : state) {
        // The name and the ring file are the same in each pass, so the time includes whatever the
        // call does with a ring left by the pass before.
        SCryptParam b{};
        b.size = sizeof b;
        b.keyName = "bench";
        b.keyNameLength = 5;
        b.passPhrase = "bench";
        b.keyRingFile = ring.c_str();
        b.modulusBits = int16_t(state.range(0));
        b.subgroupBits = int16_t(state.range(1));
        if (!HvCryptKeygen(h, &b))
            state.SkipWithError("keygen failed");
    }
    HvCryptDestroy(h);
}

// DSA domain parameters (p and q with q | p - 1, and g): the same search.
void BM_OpensslDsaParamgen(benchmark::State& state) {
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        // Each step needs the one before it, and the chain stops at the first failure. params is
        // then still null, which the free below accepts, as does the one for the context.
        if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, int(state.range(0))) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, int(state.range(1))) <= 0 ||
            EVP_PKEY_paramgen(ctx, &params) <= 0)
            state.SkipWithError("paramgen failed");
        EVP_PKEY_free(params);
        EVP_PKEY_CTX_free(ctx);
    }
}

// The search takes a random time, so both sides run a fixed number of passes. Iterations also adds
// "/iterations:6" to the row names, and the pairs in main must carry it.
BENCHMARK(BM_Keygen)
    ->Args({1024, 160})
    ->Args({2016, 256})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
// The larger row has 2048 bits against 2016 in BM_Keygen, so that ratio compares slightly
// different sizes.
BENCHMARK(BM_OpensslDsaParamgen)
    ->Args({1024, 160})
    ->Args({2048, 256})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

} // namespace

// Keeps the median of each row's repetitions; the ratios compare them.
class MedianRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Only the median aggregate is kept; single runs, means and deviations are passed over.
        // run_name has no "_median" suffix, so it equals the name used in main. The time is in the
        // row's own unit, so the two rows of a pair must share one for the ratio to hold.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_medians[r.run_name.str()] = r.GetAdjustedRealTime();
        // The base class does the printing, so without this call the table would be missing.
        ConsoleReporter::ReportRuns(runs);
    }
    // Gives 0 for a row that did not run, for example one left out by a filter, and main then
    // prints no ratio for it.
    double Median(const std::string& name) const {
        auto it = m_medians.find(name);
        return it == m_medians.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_medians;
};

int main(int argc, char** argv) {
    // Measured row first, reference second. The names must match the library's exactly: a misspelt
    // one raises no error, its ratio is just not printed.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"BM_Md5Session/1048576", "BM_OpensslMd5/1048576"},
        {"BM_Md5Own/1048576", "BM_OpensslMd5/1048576"},
        {"BM_Md5Session/64", "BM_OpensslEvpMd5/64"},
        {"BM_BfSession/3/64", "BM_OpensslEvpBfCfbKeyedPerCall/64"},
        {"BM_ModPow/512", "BM_OpensslModExpMont/512"},
        {"BM_ModPow/1024", "BM_OpensslModExpMont/1024"},
        {"BM_ModPow/2016", "BM_OpensslModExpMont/2016"},
        {"BM_Keygen/1024/160/iterations:6", "BM_OpensslDsaParamgen/1024/160/iterations:6"},
        {"BM_Keygen/2016/256/iterations:6", "BM_OpensslDsaParamgen/2048/256/iterations:6"},
    };
    for (int mode = 1; mode <= 4; ++mode)
        for (int size : {64, 1024, 65536}) {
            const std::string args = "/" + std::to_string(mode) + "/" + std::to_string(size);
            pairs.emplace_back("BM_BfSession" + args, "BM_OpensslBf" + args);
        }
    // Each row runs several times, interleaved with its reference, and the
    // medians are compared: the machine is shared.
    std::vector<char*> args(argv, argv + argc);
    // An explicit repetitions option turns off all three defaults together, the interleaving
    // included. With a single repetition the library makes no median, so no ratios are printed.
    bool repetitions = false;
    for (char* a : args)
        repetitions = repetitions || std::string(a).rfind("--benchmark_repetitions", 0) == 0;
    // Arrays and not literals, because args holds plain char pointers; static, so they last as
    // long as the program.
    static char reps[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) {
        args.push_back(reps);
        args.push_back(interleave);
        args.push_back(aggregates);
    }
    // Initialize takes out the options it knows and lowers n, so it needs a variable of its own
    // and not argc, which does not count the added options.
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    MedianRecorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    for (const auto& [measured, reference] : pairs) {
        const double m = rec.Median(measured), r = rec.Median(reference);
        // Both medians must be there, which also prevents a division by zero. With 200 for ours
        // and 100 for the reference it prints a ratio of 2.00 and a speed of 0.50x.
        if (m > 0 && r > 0)
            printf("ratio %s / %s = %.2f (speed %.2fx)\n", measured.c_str(), reference.c_str(),
                   m / r, r / m);
    }
    benchmark::Shutdown();
    return 0;
}

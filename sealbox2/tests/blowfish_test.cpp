// The Blowfish session: published vectors, zero-IV streams against the
// openssl tool, streams split over calls, ECB's length block and the errors.
#include <cstring>

#include "helpers.h"
#include "session.h"

using namespace sbtest;

namespace {

// Drives Blowfish sessions through the public encrypt and decrypt calls and compares the bytes
// with published vectors, the openssl tool and the module's own inverse. Each object owns one
// session handle; Run expects a call to succeed and hands back its output, and Fail expects a
// refusal and hands back the error code. A session in a chained mode carries its state from call
// to call, so tests use separate objects for the two directions and a new object wherever a zero
// IV is wanted. ECB has no such state, so one object can serve both directions.
class Blowfish {
public:
    explicit Blowfish(uint32_t mode) { EXPECT_TRUE(HvCryptCreate(HV_CRYPT_BLOWFISH, mode, 0, &h)); }
    ~Blowfish() { HvCryptDestroy(h); }
    // The cast holds because the constructor creates only Blowfish sessions. No length is passed
    // on, so iv must have a full block of 8 bytes.
    void SetIv(const Bytes& iv) {
        static_cast<sealbox2::CBlowfishSession*>(h)->SetIvForTest(iv.data());
    }
    // Encrypts (or decrypts) in; expects success.
    Bytes Run(const Bytes& key, const Bytes& in, bool encrypt = true) {
        // The block only borrows key and in for the length of the call.
        SCryptParam b = Block();
        b.keyData = key.data();
        b.keyDataLength = uint32_t(key.size());
        b.input = in.data();
        b.inputLength = uint32_t(in.size());
        EXPECT_TRUE(encrypt ? HvCryptEncrypt(h, &b) : HvCryptDecrypt(h, &b))
            << HvCryptGetLastError();
        // A result with no bytes can come back with a null output, as when empty input is
        // decrypted in ECB, and then there is nothing to take or free.
        return b.output ? TakeOutput(b) : Bytes();
    }
    // The error code of a call that must fail, with the output untouched.
    uint32_t Fail(const Bytes& key, const Bytes& in, bool encrypt = true) {
        SCryptParam b = Block();
        // data() of an empty vector need not be null, so a missing key is passed as null
        // explicitly.
        b.keyData = key.empty() ? nullptr : key.data();
        b.keyDataLength = uint32_t(key.size());
        b.input = in.data();
        b.inputLength = uint32_t(in.size());
        EXPECT_FALSE(encrypt ? HvCryptEncrypt(h, &b) : HvCryptDecrypt(h, &b));
        // Block() starts with a null output, so null here means that the refused call stored
        // nothing.
        EXPECT_EQ(b.output, nullptr);
        return HvCryptGetLastError();
    }
    HvCryptHandle h = nullptr;
};

const Bytes kChainKey = Hex("0123456789ABCDEFF0E1D2C3B4A59687");
const Bytes kChainIv = Hex("FEDCBA9876543210");
// 28 characters and the closing zero make 29 bytes, three blocks and five bytes over. The stream
// modes take that as it is, while CBC and ECB get it padded with zeros to 32.
Bytes ChainData() {
    Bytes d = Str("7654321 Now is the time for ");
    d.push_back(0);
    return d;
}

TEST(Blowfish, EcbVectors) {
    const char* table[][3] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789ABCDEF", "1111111111111111", "61f9c3802281b096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0aceab0fc6a0a28d"},
    };
    for (auto& row : table) {
        Blowfish bf(HV_BF_ECB);
        const Bytes out = bf.Run(Hex(row[0]), Hex(row[1]));
        // Eight bytes of data plus ECB's length block. The published vector covers only the first
        // eight, but decryption needs all sixteen to recover the input.
        ASSERT_EQ(out.size(), 16u);
        EXPECT_EQ(ToHex(out.data(), 8), row[2]) << row[0];
        EXPECT_EQ(bf.Run(Hex(row[0]), out, false), Hex(row[1]));
    }
}

TEST(Blowfish, VariableKeyLengths) {
    const Bytes full = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
    const std::pair<size_t, const char*> table[] = {{4, "be1e639408640f05"},
                                                    {8, "e87a244e2cc85e82"},
                                                    {16, "93142887ee3be15c"},
                                                    {24, "05044b62fa52d080"}};
    Blowfish bf(HV_BF_ECB); // one session: the schedule follows the key
    for (auto& [n, cipher] : table) {
        // The keys are prefixes of one 24-byte key. ECB keeps nothing between calls, so a wrong
        // result here points to the key schedule and not to earlier data.
        const Bytes out = bf.Run(Bytes(full.begin(), full.begin() + n), Hex("FEDCBA9876543210"));
        EXPECT_EQ(ToHex(out.data(), 8), cipher) << n;
    }
}

TEST(Blowfish, ChainingVectorsFromThePublishedIv) {
    Bytes padded = ChainData();
    padded.resize(32, 0);
    const std::tuple<uint32_t, Bytes, const char*> table[] = {
        {HV_BF_CBC, padded, "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc"},
        {HV_BF_CFB64, ChainData(), "e73214a2822139caf26ecf6d2eb9e76e3da3de04d1517200519d57a6c3"},
        {HV_BF_OFB64, ChainData(), "e73214a2822139ca62b343cc5b65587310dd908d0c241b2263c2cf80da"},
    };
    for (auto& [mode, data, cipher] : table) {
        // Each direction moves its own chaining state forward, so both sessions are set to the
        // published IV before their first call.
        Blowfish enc(mode), dec(mode);
        enc.SetIv(kChainIv);
        dec.SetIv(kChainIv);
        const Bytes out = enc.Run(kChainKey, data);
        // CFB and OFB agree on their first eight bytes, because both begin by encrypting the IV,
        // and they part from the second block on.
        EXPECT_EQ(ToHex(out), cipher) << mode;
        EXPECT_EQ(dec.Run(kChainKey, out, false), data) << mode;
    }
}

TEST(Blowfish, ZeroIvStreamsMatchTheOpensslTool) {
    Bytes padded = ChainData();
    padded.resize(32, 0);
    const std::tuple<uint32_t, const char*, Bytes> table[] = {
        {HV_BF_CBC, "-bf-cbc", padded},
        {HV_BF_CFB64, "-bf-cfb", ChainData()},
        {HV_BF_OFB64, "-bf-ofb", ChainData()},
        {HV_BF_ECB, "-bf-ecb", padded},
    };
    for (auto& [mode, cipher, data] : table) {
        // SetIv is not called, so this relies on a new session starting from a zero IV.
        Blowfish bf(mode);
        Bytes ours = bf.Run(kChainKey, data);
        if (mode == HV_BF_ECB)
            ours.resize(data.size()); // the tool has no length block
        const std::string iv = mode == HV_BF_ECB ? "" : " -iv 0000000000000000";
        // OpenSSL 3 keeps Blowfish in its legacy provider, and naming one provider stops the
        // default one from loading by itself, so both are named. With -nopad the tool adds no
        // block of its own, and the 16-byte key has the length it uses for Blowfish.
        const Bytes tool =
            RunTool(std::string("openssl enc ") + cipher +
                        " -provider legacy -provider default -nopad -K " + ToHex(kChainKey) + iv,
                    data);
        EXPECT_EQ(ToHex(ours), ToHex(tool)) << cipher;
    }
    // The zero-IV values computed with an independent implementation.
    Blowfish cfb(HV_BF_CFB64), ofb(HV_BF_OFB64);
    // This string and the OFB one below share their first eight bytes, the encrypted zero IV
    // combined with the first block of text.
    EXPECT_EQ(ToHex(cfb.Run(kChainKey, ChainData())),
              "30c6ce1ab13da990407f5761de0f41a7c6bc3106d084c5dea26e2f7ad0");
    EXPECT_EQ(ToHex(ofb.Run(kChainKey, ChainData())),
              "30c6ce1ab13da99092a5cd888ed4e0dfecd92ae70a00b01be1b4693ae4");
}

TEST(Blowfish, StreamsSplitOverCallsGiveTheSameBytes) {
    const Bytes data = ChainData();
    for (uint32_t mode : {HV_BF_CFB64, HV_BF_OFB64}) {
        Blowfish whole(mode);
        const Bytes one = whole.Run(kChainKey, data);
        // The splits fall inside the first block, on its border, just past it, and before the very
        // last byte. After a split of 3 the next call must go on with the fourth byte of the same
        // keystream block.
        for (size_t split : {1, 3, 7, 8, 9, 28}) {
            Blowfish enc(mode), dec(mode);
            Bytes a = enc.Run(kChainKey, Bytes(data.begin(), data.begin() + split));
            const Bytes b = enc.Run(kChainKey, Bytes(data.begin() + split, data.end()));
            a.insert(a.end(), b.begin(), b.end());
            EXPECT_EQ(a, one) << mode << " split " << split;
            // Decryption is split at the same place, so the position inside a block must be
            // carried in this direction too.
            Bytes p = dec.Run(kChainKey, Bytes(a.begin(), a.begin() + split), false);
            const Bytes q = dec.Run(kChainKey, Bytes(a.begin() + split, a.end()), false);
            p.insert(p.end(), q.begin(), q.end());
            EXPECT_EQ(p, data) << mode << " split " << split;
        }
    }
    // CBC carries its IV: the same block twice gives two ciphertexts.
    Blowfish cbc(HV_BF_CBC);
    const Bytes block = Str("8 bytes!");
    // The second call chains from the ciphertext of the first. The order in which the two calls
    // are evaluated does not matter to the comparison.
    EXPECT_NE(cbc.Run(kChainKey, block), cbc.Run(kChainKey, block));
}

// Blowfish mixes the key into 18 subkeys of 4 bytes, which is 72 bytes, so bytes 73 to 80 have no
// effect. The 71-byte key must give another result, which shows that byte 72 still counts. Each
// key gets its own session so that all three start from the same IV.
TEST(Blowfish, KeysAreCutAt72Bytes) {
    Bytes key80(80);
    for (size_t i = 0; i < key80.size(); ++i)
        key80[i] = uint8_t(i * 7 + 1);
    const Bytes key72(key80.begin(), key80.begin() + 72);
    const Bytes key71(key80.begin(), key80.begin() + 71);
    Blowfish a(HV_BF_CFB64), b(HV_BF_CFB64), c(HV_BF_CFB64);
    const Bytes data = ChainData();
    const Bytes with80 = a.Run(key80, data);
    EXPECT_EQ(with80, b.Run(key72, data));
    EXPECT_NE(with80, c.Run(key71, data));
}

TEST(Blowfish, EcbLengthBlock) {
    Blowfish bf(HV_BF_ECB);
    const Bytes data = Str("sixteen bytes!!!");
    const Bytes out = bf.Run(kChainKey, data);
    // Two full blocks of data and a length block that carries no data bytes: 16 + 8. Empty input
    // gives the length block alone.
    EXPECT_EQ(out.size(), 24u);
    EXPECT_EQ(bf.Run(kChainKey, out, false), data);
    EXPECT_EQ(bf.Run(kChainKey, Bytes()).size(), 8u);
    EXPECT_TRUE(bf.Run(kChainKey, Bytes(), false).empty());
    // A length block that says 3 brings three more bytes; one above 7 fails.
    Blowfish raw(HV_BF_ECB);
    for (uint8_t n : {uint8_t(3), uint8_t(8), uint8_t(255)}) {
        Bytes plain = Str("ABCDEFGH");
        // The string conversion stops at the first zero, so this gives only "xyz". The resize adds
        // the five zeros, and the last byte is then set to the count.
        Bytes last = Str("xyz\0\0\0\0");
        last.resize(8);
        last[7] = n;
        Bytes blocks = raw.Run(kChainKey, plain);
        const Bytes lastEnc = raw.Run(kChainKey, last);
        // Keeps the encrypted data block and drops the length block that the session added. ECB
        // encrypts each block independently, so blocks from separate calls can be joined into one
        // message.
        blocks.resize(8);
        blocks.insert(blocks.end(), lastEnc.begin(), lastEnc.begin() + 8);
        if (n <= 7) {
            // With n = 3 the result is the eight bytes of the first block and three from the
            // length block, 11 in all.
            EXPECT_EQ(bf.Run(kChainKey, blocks, false), Str("ABCDEFGHxyz"));
        } else {
            EXPECT_EQ(bf.Fail(kChainKey, blocks, false), 7u);
        }
    }
}

TEST(Blowfish, Errors) {
    struct Case {
        uint32_t mode;
        Bytes key;
        size_t length;
        bool encrypt;
        uint32_t error;
    } cases[] = {
        {HV_BF_ECB, kChainKey, 10, true, 6}, {HV_BF_ECB, kChainKey, 12, false, 6},
        {HV_BF_CBC, kChainKey, 9, true, 6},  {HV_BF_CBC, kChainKey, 7, false, 6},
        {HV_BF_CFB64, Bytes(), 8, true, 6}, // no key
        {HV_BF_OFB64, Bytes(), 8, false, 6},
    };
    // Each case gets a new session, so no error or state comes from the case before. The lengths
    // that fail for ECB and CBC are not multiples of 8.
    for (const Case& c : cases) {
        Blowfish bf(c.mode);
        EXPECT_EQ(bf.Fail(c.key, Bytes(c.length, 1), c.encrypt), c.error)
            << c.mode << " " << c.length;
    }
    // A refused CBC call leaves the chaining state as it was.
    Blowfish a(HV_BF_CBC), b(HV_BF_CBC);
    a.Fail(kChainKey, Bytes(9, 1));
    // Had the refused call worked through the first eight of its nine bytes, the IV of a would
    // have moved and the two outputs would differ.
    EXPECT_EQ(a.Run(kChainKey, Bytes(8, 1)), b.Run(kChainKey, Bytes(8, 1)));
    // An unknown mode accepts everything and gives nothing.
    Blowfish other(9);
    SCryptParam p = Block();
    p.keyData = kChainKey.data();
    p.keyDataLength = 16;
    p.input = kChainKey.data();
    // Five bytes would be refused in CBC or ECB, but a mode with no cipher behind it does not
    // check the length.
    p.inputLength = 5;
    EXPECT_TRUE(HvCryptEncrypt(other.h, &p));
    EXPECT_TRUE(HvCryptDecrypt(other.h, &p));
    EXPECT_EQ(p.output, nullptr);
    // The size of the block is checked even in this mode, so four bytes less gives error 6.
    p.size = sizeof(SCryptParam) - 4;
    EXPECT_FALSE(HvCryptEncrypt(other.h, &p));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

} // namespace

// The public-key session: key generation into a ring, encryption and
// decryption, a ciphertext opened by Python's pow, and the refusals.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include "helpers.h"

using namespace sbtest;

namespace {

class PublicKey : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(HvCryptCreate(HV_CRYPT_PUBLIC_KEY, 0, 0, &h)); }
    void TearDown() override { HvCryptDestroy(h); }

    SCryptParam Params(const char* name = "key one") {
        SCryptParam b = Block();
        b.keyName = name;
        b.keyNameLength = uint32_t(strlen(name));
        b.keyRingFile = m_ring.c_str();
        b.passPhrase = "right phrase";
        return b;
    }
    void Keygen(int16_t pBits = 512, int16_t qBits = 128) {
        SCryptParam b = Params();
        b.modulusBits = pBits;
        b.subgroupBits = qBits;
        ASSERT_TRUE(HvCryptKeygen(h, &b)) << HvCryptGetLastError();
    }
    Bytes Encrypt(const Bytes& m, uint8_t source = HV_KEY_FROM_RING) {
        SCryptParam b = Params();
        b.keySource = source;
        b.input = m.data();
        b.inputLength = uint32_t(m.size());
        if (!HvCryptEncrypt(h, &b))
            return Bytes();
        return TakeOutput(b);
    }
    Bytes Decrypt(const Bytes& c, const char* passPhrase = "right phrase") {
        SCryptParam b = Params();
        b.passPhrase = passPhrase;
        b.input = c.data();
        b.inputLength = uint32_t(c.size());
        if (!HvCryptDecrypt(h, &b))
            return Bytes();
        return TakeOutput(b);
    }

    HvCryptHandle h = nullptr;
    Scratch dir;
    std::string m_ring = dir / "ring";
};

TEST_F(PublicKey, RoundTrips) {
    Keygen();
    struct stat st;
    ASSERT_EQ(stat(m_ring.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Bytes m20 = Str("twenty bytes of text");
    ASSERT_EQ(m20.size(), 20u);
    const Bytes c1 = Encrypt(m20), c2 = Encrypt(m20);
    ASSERT_GE(c1.size(), 64u); // c1 fills all 16 words of p
    EXPECT_NE(c1, c2);         // a fresh k each time
    EXPECT_EQ(Decrypt(c1), m20);
    EXPECT_EQ(Decrypt(c2), m20);
    // Trailing zero bytes come back up to the word that holds the last one.
    const Bytes m5 = Str("five!");
    Bytes m5back = m5;
    m5back.resize(8, 0);
    EXPECT_EQ(Decrypt(Encrypt(m5)), m5back);
    // The key stays in the session for keySource "held".
    EXPECT_EQ(Decrypt(Encrypt(m20, HV_KEY_HELD)), m20);
}

TEST_F(PublicKey, RefusesWhatWouldNotComeBack) {
    Keygen();
    // 0, and values not below p (64 bytes of 0xFF is above any 512-bit p).
    for (const Bytes& m : {Bytes(), Bytes(4, 0), Bytes(64, 0xFF), Bytes(65, 1)}) {
        EXPECT_TRUE(Encrypt(m).empty()) << m.size();
        EXPECT_EQ(HvCryptGetLastError(), 6u);
    }
    // A ciphertext shorter than the words of p.
    const Bytes c = Encrypt(Str("abc"));
    EXPECT_TRUE(Decrypt(Bytes(c.begin(), c.begin() + 60)).empty());
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    // A wrong pass phrase is caught by g^x = y.
    EXPECT_TRUE(Decrypt(c, "wrong phrase").empty());
    EXPECT_EQ(HvCryptGetLastError(), 8u);
    SCryptParam b = Params();
    b.passPhrase = nullptr;
    b.input = c.data();
    b.inputLength = uint32_t(c.size());
    EXPECT_FALSE(HvCryptDecrypt(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST_F(PublicKey, ANewSessionHoldsNoKey) {
    EXPECT_TRUE(Encrypt(Str("abc"), HV_KEY_HELD).empty());
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    SCryptParam b = Params();
    b.keySource = 7;
    const Bytes c(64, 1);
    b.input = c.data();
    b.inputLength = 64;
    EXPECT_FALSE(HvCryptDecrypt(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST_F(PublicKey, KeygenClampsAndRefuses) {
    SCryptParam b = Params();
    b.modulusBits = 300;
    b.subgroupBits = 400;
    ASSERT_TRUE(HvCryptKeygen(h, &b));
    EXPECT_EQ(b.modulusBits, 512);
    EXPECT_EQ(b.subgroupBits, 256);
    struct Case {
        const char* what;
        int16_t pBits;
        uint32_t nameLength;
        bool ring, pass;
    } cases[] = {
        {"modulus above 2016 bits", 2017, 7, true, true},
        {"modulus far above", 30000, 7, true, true},
        {"empty name", 512, 0, true, true},
        {"name above 255", 512, 256, true, true},
        {"no ring", 512, 7, false, true},
        {"no pass phrase", 512, 7, true, false},
    };
    const std::string longName(300, 'n');
    for (const Case& c : cases) {
        SCryptParam k = Params();
        k.keyName = longName.c_str();
        k.keyNameLength = c.nameLength;
        k.modulusBits = c.pBits;
        k.subgroupBits = 128;
        if (!c.ring)
            k.keyRingFile = nullptr;
        if (!c.pass)
            k.passPhrase = nullptr;
        EXPECT_FALSE(HvCryptKeygen(h, &k)) << c.what;
        EXPECT_EQ(HvCryptGetLastError(), 6u) << c.what;
    }
    b = Params();
    b.size = sizeof(SCryptParam) - 4;
    EXPECT_FALSE(HvCryptKeygen(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    // A ring that cannot be written: error 7, and the key stays in the session.
    const std::string nowhere = dir / "no/such/ring";
    b = Params();
    b.keyRingFile = nowhere.c_str();
    EXPECT_FALSE(HvCryptKeygen(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 7u);
    const Bytes m = Str("still here");
    Bytes back = m;
    back.resize(12, 0);
    SCryptParam e = Params();
    e.keySource = HV_KEY_HELD;
    e.input = m.data();
    e.inputLength = uint32_t(m.size());
    ASSERT_TRUE(HvCryptEncrypt(h, &e));
    const Bytes c = TakeOutput(e);
    e.input = c.data();
    e.inputLength = uint32_t(c.size());
    ASSERT_TRUE(HvCryptDecrypt(h, &e));
    EXPECT_EQ(TakeOutput(e), back);
}

// Python reads p, g and y from the ring, takes x as the test opened it with
// OpenSSL's Blowfish, checks g^x = y and decrypts with its own pow.
const char* kPython = R"(
import sys
ring = open(sys.argv[1], 'rb').read()
x = int(sys.argv[2], 16)
c = bytes.fromhex(sys.argv[3])
pos = 3 + ring[2]
nums = {}
while ring[pos] != 0x21:
    tag, n = ring[pos], ring[pos + 1]
    nums[tag] = int.from_bytes(ring[pos + 2:pos + 2 + n], 'little')
    pos += 2 + n
p, g, y = nums[17], nums[18], nums[20]
assert pow(g, x, p) == y
lp = ((p.bit_length() + 31) // 32) * 4
c1 = int.from_bytes(c[:lp], 'little')
c2 = int.from_bytes(c[lp:], 'little')
m = c2 * pow(c1, p - 1 - x, p) % p
sys.stdout.write(m.to_bytes((m.bit_length() + 7) // 8, 'little').hex())
)";

TEST_F(PublicKey, PythonDecryptsFromTheRingsNumbers) {
    Keygen();
    const Bytes ring = ReadBytes(m_ring);
    // The encrypted x: after the name and three fields, behind 0x21 0x18.
    size_t pos = 3 + ring[2];
    for (int i = 0; i < 3; ++i)
        pos += 2 + ring[pos + 1];
    ASSERT_EQ(ring[pos], 0x21);
    ASSERT_EQ(ring[pos + 1], 0x18);
    const size_t xLength = ring[pos + 2];
    unsigned char digest[16];
    unsigned int n;
    EVP_Digest("right phrase", 12, digest, &n, EVP_md5(), nullptr);
    BF_KEY key;
    BF_set_key(&key, 16, digest);
    unsigned char iv[8] = {};
    int num = 0;
    Bytes x(xLength);
    BF_cfb64_encrypt(ring.data() + pos + 3, x.data(), long(xLength), &key, iv, &num, BF_DECRYPT);
    std::string xHex; // big-endian for Python
    for (size_t i = xLength; i-- > 0;)
        xHex += ToHex(&x[i], 1);
    WriteBytes(dir / "decrypt.py", Str(kPython));
    const Bytes m = Str("Python reads this");
    const Bytes c = Encrypt(m);
    const Bytes out = RunTool(
        "python3 " + dir / "decrypt.py" + " " + m_ring + " " + xHex + " " + ToHex(c), Bytes());
    EXPECT_EQ(std::string(out.begin(), out.end()), ToHex(m));
}

} // namespace

// MD5 against RFC 1321's suite, OpenSSL's EVP_Digest and `openssl dgst`.
#include <openssl/evp.h>

#include <random>

#include "helpers.h"

using namespace sbtest;

namespace {

// Hashes inputs through a digest session and compares the result with fixed values, OpenSSL in the
// same process and the openssl tool. The fixture opens one session for each test; Md5 sends bytes
// through the encrypt call and Evp gives OpenSSL's answer. Calls share the session but must not
// share digest state.
class Digest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(HvCryptCreate(HV_CRYPT_DIGEST, 0, 0, &h)); }
    void TearDown() override { HvCryptDestroy(h); }
    Bytes Md5(const Bytes& in) {
        SCryptParam b = Block();
        b.input = in.data();
        b.inputLength = uint32_t(in.size());
        EXPECT_TRUE(HvCryptEncrypt(h, &b));
        // The module allocates the output, and TakeOutput copies it and then frees it.
        EXPECT_EQ(b.outputLength, 16u);
        return TakeOutput(b);
    }
    static Bytes Evp(const Bytes& in) {
        Bytes out(16);
        unsigned int n = 0;
        EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr), 1);
        return out;
    }
    HvCryptHandle h = nullptr;
};

TEST_F(Digest, Rfc1321Suite) {
    const std::pair<const char*, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite)
        EXPECT_EQ(ToHex(Md5(Str(text))), digest) << text;
}

TEST_F(Digest, PaddingEdgesMatchOpenSsl) {
    // MD5 appends one byte and an 8-byte length, so 55 bytes just fill a block (55 + 1 + 8 = 64)
    // and 56 need a second one. 119 and 120 are the same edge one block later.
    for (size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
        const Bytes in(n, 'q');
        EXPECT_EQ(ToHex(Md5(in)), ToHex(Evp(in))) << n;
    }
}

TEST_F(Digest, OneMebibyteMatchesOpenSslAndItsTool) {
    Bytes in(1 << 20);
    std::mt19937 rng(1321);
    for (auto& c : in)
        c = uint8_t(rng());
    const std::string ours = ToHex(Md5(in));
    EXPECT_EQ(ours, ToHex(Evp(in)));
    const Bytes tool = RunTool("openssl dgst -md5 -r", in);
    // With -r the tool prints the digest first, so the 32 hex digits are the start of the line.
    EXPECT_EQ(std::string(tool.begin(), tool.begin() + 32), ours);
}

TEST_F(Digest, EachCallIsAFreshDigest) {
    const Bytes a = Md5(Str("abc"));
    // Both calls use one session, so state left over from the first would change the second
    // result.
    EXPECT_EQ(Md5(Str("abc")), a);
}

TEST_F(Digest, BadBlocksLeaveTheOutputAlone) {
    unsigned char marker = 0;
    SCryptParam b = Block();
    // A block that claims to be four bytes short is refused before its output is touched, and the
    // marker's address proves it.
    b.size = sizeof(SCryptParam) - 4;
    b.output = &marker;
    EXPECT_FALSE(HvCryptEncrypt(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    EXPECT_EQ(b.output, &marker);
    // Starts from a full-sized block again, so that the missing input pointer is the only reason
    // to refuse.
    b = Block();
    b.output = &marker;
    b.inputLength = 3; // no input pointer
    EXPECT_FALSE(HvCryptEncrypt(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    EXPECT_EQ(b.output, &marker);
}

} // namespace

// The interface's frame: handles, the per-thread error code, the error
// texts, the vendor record and operations a session type does not have.
#include <cstring>
#include <thread>

#include "helpers.h"
#include "random.h"

using namespace sbtest;

namespace {

// Destroys its handle at scope end, so a test that stops at a failed ASSERT leaves no session
// behind.
struct Session {
    explicit Session(uint32_t type, uint32_t parameter = 0) {
        EXPECT_TRUE(HvCryptCreate(type, parameter, 0, &h));
    }
    ~Session() { HvCryptDestroy(h); }
    HvCryptHandle h = nullptr;
};

TEST(Api, CreateRefusesUnknownTypes) {
    for (uint32_t type : {0u, 2u, 3u, 5u, 7u, 9u, 0xFFFFFFFFu}) {
        // Starts non-null, so the null check shows that the refused call cleared it.
        HvCryptHandle h = reinterpret_cast<HvCryptHandle>(1);
        EXPECT_FALSE(HvCryptCreate(type, 0, 0, &h)) << type;
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(HvCryptGetLastError(), 3u);
    }
    EXPECT_FALSE(HvCryptCreate(1, 0, 0, nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST(Api, BadHandlesGiveError2) {
    EXPECT_FALSE(HvCryptDestroy(nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 2u);
    // A destroyed session and an object that never was one.
    HvCryptHandle h;
    ASSERT_TRUE(HvCryptCreate(1, 0, 0, &h));
    ASSERT_TRUE(HvCryptDestroy(h));
    SCryptParam b = Block();
    EXPECT_FALSE(HvCryptEncrypt(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 2u);
    EXPECT_FALSE(HvCryptDestroy(h));
    EXPECT_EQ(HvCryptGetLastError(), 2u);
    // Holds the value of kGuardWord in its first two words and zeros after them; carrying that
    // word at the start must not be enough to pass for a session.
    uint32_t notASession[16] = {0xFEA44139, 0xFEA44139};
    for (auto call :
         {HvCryptEncrypt, HvCryptDecrypt, HvCryptKeygen, HvCryptCopyKey, HvCryptRemoveKey}) {
        EXPECT_FALSE(call(notASession, &b));
        EXPECT_EQ(HvCryptGetLastError(), 2u);
    }
    // Has no initial value, so the refused call itself has to write the null that is checked
    // below.
    unsigned char* out;
    EXPECT_FALSE(HvCryptGetPRandBytes(notASession, 4, &out));
    EXPECT_EQ(out, nullptr);
    SCryptKeyInfo* list;
    EXPECT_FALSE(HvCryptKeysInfo(notASession, "ring", &list));
    EXPECT_FALSE(HvCryptFreeKeyList(notASession, nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 2u);
}

TEST(Api, OperationsATypeLacksDoNothing) {
    // CRandomSession has no Encrypt, CDigestSession no Decrypt and CBlowfishSession no Keygen, so
    // these operations fall to the CCryptSession defaults, which return false but leave error
    // alone; the interface must report that as success.
    Session rnd(HV_CRYPT_RANDOM), dig(HV_CRYPT_DIGEST), bf(HV_CRYPT_BLOWFISH, 3);
    SCryptParam b = Block();
    unsigned char marker = 0;
    // Recognisable values: an operation that does nothing must leave both output fields as they
    // are.
    b.output = &marker;
    b.outputLength = 77;
    EXPECT_TRUE(HvCryptEncrypt(rnd.h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 0u);
    EXPECT_TRUE(HvCryptDecrypt(dig.h, &b));
    EXPECT_TRUE(HvCryptKeygen(bf.h, &b));
    EXPECT_EQ(b.output, &marker);
    EXPECT_EQ(b.outputLength, 77u);
    // A null block after a good handle is a call that does nothing.
    for (auto call : {HvCryptEncrypt, HvCryptDecrypt, HvCryptKeygen})
        EXPECT_TRUE(call(dig.h, nullptr));
}

// The handles are genuine here, so the code is 4 and not the 2 that a bad handle gets.
TEST(Api, FixedTypeOperationsOnAnotherTypeGiveError4) {
    Session dig(HV_CRYPT_DIGEST), pk(HV_CRYPT_PUBLIC_KEY);
    SCryptParam b = Block();
    EXPECT_FALSE(HvCryptCopyKey(dig.h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 4u);
    EXPECT_FALSE(HvCryptRemoveKey(dig.h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 4u);
    SCryptKeyInfo* list = reinterpret_cast<SCryptKeyInfo*>(1);
    EXPECT_FALSE(HvCryptKeysInfo(dig.h, "ring", &list));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(HvCryptGetLastError(), 4u);
    EXPECT_FALSE(HvCryptFreeKeyList(dig.h, nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 4u);
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    EXPECT_FALSE(HvCryptGetPRandBytes(pk.h, 4, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HvCryptGetLastError(), 4u);
    // The same null list succeeds on a public-key session, so the refusal above was for the type.
    EXPECT_TRUE(HvCryptFreeKeyList(pk.h, nullptr));
}

TEST(Api, ErrorDescriptions) {
    struct Case {
        // The bracketed number is the code passed in, even for an unknown one: -5 gets the text of
        // code 1 but keeps its own number.
        int code;
        const char* text;
    } cases[] = {
        {0, "[0] No error"},
        {1, "[1] Bad error specified"},
        {2, "[2] Invalid session parameter"},
        {6, "[6] Invalid parameter"},
        {93, "[93] Exception occured while accesing parameters"},
        {95, "[95] Can't open/create file"},
        {99, "[99] Error definition pending"},
        {-5, "[-5] Bad error specified"},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The fill shows which bytes are written: "[0] No error" takes 12, and bytes 12 to 63 must
        // then be zero, so the whole buffer is padded, not just terminated.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(HvCryptGetErrorDescription(c.code, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text);
        for (size_t i = std::strlen(c.text); i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 0) << c.code << " at " << i;
    }
    // Cut at size, without a terminating zero.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // Five bytes take "[0] N"; the sixth keeps its x, which shows that no terminator goes past
    // size.
    HvCryptGetErrorDescription(0, small, 5);
    EXPECT_EQ(std::string(small, 6), "[0] Nx");
    // Nothing written for no room, whatever the sign.
    EXPECT_EQ(HvCryptGetErrorDescription(0, small, 0), small);
    EXPECT_EQ(HvCryptGetErrorDescription(0, small, -1), small);
    EXPECT_EQ(small[0], '[');
    EXPECT_EQ(HvCryptGetErrorDescription(0, nullptr, 10), nullptr);
}

TEST(Api, VendorRecord) {
    SCryptVendorInfo v;
    // A non-zero fill, so that the fields expected to be 0 must really have been written.
    std::memset(&v, 0xAB, sizeof v);
    v.size = 427;
    EXPECT_FALSE(HvCryptGetVendorInfo(&v));
    EXPECT_EQ(HvCryptGetLastError(), 5u);
    EXPECT_FALSE(HvCryptGetVendorInfo(nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 5u);
    v.size = 428;
    ASSERT_TRUE(HvCryptGetVendorInfo(&v));
    EXPECT_EQ(sizeof v, 428u);
    EXPECT_EQ(v.size, 428u);
    EXPECT_EQ(v.versionMajor, 1u);
    EXPECT_EQ(v.versionMinor, 0u);
    EXPECT_EQ(v.reserved1, 1u);
    EXPECT_STREQ(v.description, "HALVERN Crypto API Version 1.0");
    EXPECT_EQ(v.reserved2, 3u);
    EXPECT_EQ(v.enterpriseNumber, 0u);
    // Compares all 80 bytes, so leftovers of the 0xAB fill behind a first zero would show.
    for (const char* text : {v.company, v.enterpriseOid, v.webAddress, v.mailAddress})
        EXPECT_EQ(std::string(text, 80), std::string(80, '\0'));
    EXPECT_EQ(v.reserved3, 0u);
}

TEST(Api, LastErrorIsPerThreadAndClearedBySuccess) {
    EXPECT_FALSE(HvCryptDestroy(nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 2u);
    std::thread([] {
        // A new thread starts at 0 although the outer one has just recorded 2; its own 3 must not
        // reach the outer thread either.
        EXPECT_EQ(HvCryptGetLastError(), 0u);
        HvCryptHandle h;
        EXPECT_FALSE(HvCryptCreate(7, 0, 0, &h));
        EXPECT_EQ(HvCryptGetLastError(), 3u);
    }).join();
    EXPECT_EQ(HvCryptGetLastError(), 2u);
    SCryptVendorInfo v{};
    v.size = 428;
    EXPECT_TRUE(HvCryptGetVendorInfo(&v));
    EXPECT_EQ(HvCryptGetLastError(), 0u);
}

TEST(Api, FreeDescriptor) {
    void* p = malloc(8);
    EXPECT_TRUE(HvCryptFreeDescriptor(&p));
    EXPECT_EQ(p, nullptr);
    // p is null by now, and freeing nothing still succeeds; a null pointer to the pointer is an
    // error.
    EXPECT_TRUE(HvCryptFreeDescriptor(&p));
    EXPECT_FALSE(HvCryptFreeDescriptor(nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST(Api, RandomBytesAreWholeWords) {
    Session rnd(HV_CRYPT_RANDOM);
    struct Case {
        int count;
        size_t bytes;
    } cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {16, 16}, {1000, 1000}};
    for (const Case& c : cases) {
        unsigned char* out = nullptr;
        ASSERT_TRUE(HvCryptGetPRandBytes(rnd.h, c.count, &out)) << c.count;
        // Holds for a count of 0 too: a successful call hands out a buffer to free.
        ASSERT_NE(out, nullptr);
        void* p = out;
        HvCryptFreeDescriptor(&p);
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    EXPECT_FALSE(HvCryptGetPRandBytes(rnd.h, -1, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    EXPECT_FALSE(HvCryptGetPRandBytes(rnd.h, 4, nullptr));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    // Two sessions made at once do not repeat each other.
    Session other(HV_CRYPT_RANDOM);
    unsigned char *a, *b;
    ASSERT_TRUE(HvCryptGetPRandBytes(rnd.h, 32, &a));
    ASSERT_TRUE(HvCryptGetPRandBytes(other.h, 32, &b));
    // 32 bytes are 256 random bits, so an accidental match is not a practical concern.
    EXPECT_NE(ToHex(a, 32), ToHex(b, 32));
    void* pa = a;
    void* pb = b;
    HvCryptFreeDescriptor(&pa);
    HvCryptFreeDescriptor(&pb);
}

TEST(Api, RandomBytesKeepTheWordLayout) {
    sealbox2::SetRandomSourceForTest([](uint32_t* w, size_t n) {
        for (size_t i = 0; i < n; ++i)
            w[i] = 0x11223344u + uint32_t(i);
    });
    Session rnd(HV_CRYPT_RANDOM);
    unsigned char* out = nullptr;
    const bool ok = HvCryptGetPRandBytes(rnd.h, 5, &out);
    // Restored before the first ASSERT, which on failure would otherwise leave the test source in
    // place for later tests.
    sealbox2::SetRandomSourceForTest(nullptr);
    ASSERT_TRUE(ok);
    // 5 bytes are rounded up to two words, 8 bytes. Each word lies low byte first, so 0x11223344
    // reads 44332211 and 0x11223345 reads 45332211.
    EXPECT_EQ(ToHex(out, 8), "4433221145332211");
    void* p = out;
    HvCryptFreeDescriptor(&p);
}

} // namespace

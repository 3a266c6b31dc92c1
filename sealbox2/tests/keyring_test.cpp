// Key ring files: hand-written rings, lookups by name, listing, copying and
// removing, and a removal that cannot finish leaving the ring whole.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers.h"

using namespace sbtest;

namespace {

// x encrypted as a ring keeps it: Blowfish CFB64 under MD5(pass phrase), zero IV.
Bytes SealX(const Bytes& x, const char* passPhrase) {
    unsigned char digest[16];
    unsigned int n;
    EVP_Digest(passPhrase, strlen(passPhrase), digest, &n, EVP_md5(), nullptr);
    BF_KEY key;
    // The MD5 digest has 16 bytes and is used whole as the key.
    BF_set_key(&key, 16, digest);
    // OpenSSL updates iv and num as it goes, so both start at zero for each value. CFB keeps the
    // length, so a four-byte x gives four sealed bytes.
    unsigned char iv[8] = {};
    int num = 0;
    Bytes out(x.size());
    BF_cfb64_encrypt(x.data(), out.data(), long(x.size()), &key, iv, &num, BF_ENCRYPT);
    return out;
}

// Builds a record in the order flags, the marker 0x41, one byte for the name length, the name,
// then the fields. The name length has a single byte, so a name can have at most 255 characters.
Bytes Record(uint8_t flags, const std::string& name, const std::string& fieldsHex) {
    Bytes r;
    r.reserve(3 + name.size() + fieldsHex.size() / 2);
    r.push_back(flags);
    r.push_back(0x41);
    r.push_back(uint8_t(name.size()));
    for (char ch : name)
        r.push_back(uint8_t(ch));
    const Bytes f = Hex(fieldsHex);
    r.insert(r.end(), f.begin(), f.end());
    return r;
}

// Records follow one another with nothing between them, so joining their bytes makes a valid ring.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// p = 23, g = 4 (order 11), x = 3, y = 18: a one-word key.
Bytes SmallKey(const std::string& name, const char* pass = "pw") {
    // A public field is a tag, a byte count and a little-endian value: 11 04 17000000 is p = 23.
    // The numbers fit together because 4^3 = 64 = 2 * 23 + 18, so y is 18, or 0x12. The sealed x
    // comes last, under a pass phrase that matches the one Named sets.
    return Record(3, name,
                  "110417000000"
                  "120404000000"
                  "140412000000"
                  "211804" +
                      ToHex(SealX(Hex("03000000"), pass)));
}

// p = 2^32 + 15, g = 3, y = 9 (x = 2): a two-word key.
Bytes WideKey(const std::string& name, const char* pass = "pw") {
    // p takes eight bytes, 0f000000 and then 01000000, which is 2^32 + 15. The other values stay
    // one word long, and 3^2 = 9 gives y. The longer p makes ciphertexts larger than those of
    // SmallKey, so tests can tell which key was used.
    return Record(3, name,
                  "11080f00000001000000"
                  "120403000000"
                  "140409000000"
                  "211804" +
                      ToHex(SealX(Hex("02000000"), pass)));
}

// Gives each test its own session and a scratch folder that is deleted afterwards. Blocks from
// Named go to the helpers or straight to the module.
class Ring : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(HvCryptCreate(HV_CRYPT_PUBLIC_KEY, 0, 0, &h)); }
    void TearDown() override { HvCryptDestroy(h); }

    // The block points into m_name and m_ring, not at the arguments. It therefore holds good only
    // until the next call of Named, which overwrites both strings.
    SCryptParam Named(const std::string& name, const std::string& ring) {
        m_name = name;
        m_ring = ring;
        SCryptParam b = Block();
        b.keyName = m_name.data();
        b.keyNameLength = uint32_t(m_name.size());
        b.keyRingFile = m_ring.c_str();
        b.passPhrase = "pw";
        return b;
    }
    // The ciphertext of m = 5 under the named key; empty on failure.
    Bytes Encrypt(SCryptParam b) {
        // b is a copy, so the pointer to this local byte never reaches the caller's block.
        const unsigned char m[1] = {5};
        b.input = m;
        b.inputLength = 1;
        if (!HvCryptEncrypt(h, &b))
            return Bytes();
        return TakeOutput(b);
    }
    // Failure gives an empty result, so comparing with the expected text also catches a refused
    // call.
    Bytes Decrypt(SCryptParam b, const Bytes& c) {
        b.input = c.data();
        b.inputLength = uint32_t(c.size());
        if (!HvCryptDecrypt(h, &b))
            return Bytes();
        return TakeOutput(b);
    }
    std::vector<std::pair<std::string, int>> List(const std::string& ring) {
        std::vector<std::pair<std::string, int>> out;
        SCryptKeyInfo* list = nullptr;
        if (!HvCryptKeysInfo(h, ring.c_str(), &list))
            return out;
        // The list belongs to the module. Names are copied into strings here, by their stored
        // length, before the list is freed below.
        for (SCryptKeyInfo* e = list; e; e = e->next) {
            out.emplace_back(std::string(e->name ? e->name : "", e->nameLength), e->keyBits);
            EXPECT_EQ(e->privateMarker, 0x21);
            EXPECT_EQ(e->flags, 3);
        }
        EXPECT_TRUE(HvCryptFreeKeyList(h, list));
        return out;
    }

    HvCryptHandle h = nullptr;
    Scratch dir;
    // These keep alive the characters that blocks from Named point to.
    std::string m_name, m_ring;
};

TEST_F(Ring, LookupsMatchTheFirstNameThatBeginsWithTheWantedOne) {
    const std::string ring = dir / "ring";
    WriteBytes(ring, Cat({SmallKey("alpha"), WideKey("alphabet")}));
    // The size of the ciphertext shows which record was found: 8 bytes for the one-word key, 12 to
    // 16 for the two-word key. "al" fits both names and must give the first record, while "alphab"
    // fits only the second.
    const std::pair<const char*, size_t> table[] = {
        {"alpha", 8}, {"alphab", 12}, {"al", 8}, {"alphabet", 12}};
    for (auto& [name, cipherMin] : table) {
        const Bytes c = Encrypt(Named(name, ring));
        ASSERT_FALSE(c.empty()) << name << " " << HvCryptGetLastError();
        EXPECT_GE(c.size(), cipherMin) << name;
        EXPECT_LE(c.size(), cipherMin == 8 ? 8u : 16u) << name;
        // And back, with the x that the ring keeps.
        EXPECT_EQ(Decrypt(Named(name, ring), c), Hex("05000000")) << name;
    }
    // "alphabets" is longer than the stored "alphabet". The wanted name must be the beginning of a
    // stored one, and the reverse is no match.
    for (const char* missing : {"beta", "alphabets"}) {
        EXPECT_TRUE(Encrypt(Named(missing, ring)).empty());
        EXPECT_EQ(HvCryptGetLastError(), 6u);
    }
    // A name of length 0 or above 255 is refused before any lookup.
    SCryptParam b = Named("alpha", ring);
    b.keyNameLength = 0;
    EXPECT_TRUE(Encrypt(b).empty());
    EXPECT_EQ(HvCryptGetLastError(), 6u);
    // 261 has 5 as its low byte, the length of "alpha", so a length cut to eight bits would
    // wrongly find the record.
    b.keyNameLength = 256 + 5;
    EXPECT_TRUE(Encrypt(b).empty());
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST_F(Ring, DamagedAndUnusableRecordsAreRefused) {
    const std::string ring = dir / "ring";
    // The cuts below count on this layout. The header with its one-letter name takes 4 bytes and
    // the tag and count of p take 2, so the first 8 bytes stop halfway through p. The private
    // field is the last 7 bytes, and dropping it leaves flags that still say 3.
    const Bytes good = SmallKey("k");
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", Bytes()},
        {"no marker", Hex("03420171")},
        {"public part only", Record(1, "k",
                                    "110417000000"
                                    "120404000000"
                                    "140412000000")},
        {"cut inside p", Bytes(good.begin(), good.begin() + 8)},
        {"cut before x", Bytes(good.begin(), good.end() - 7)},
        {"unknown tag", Record(3, "k", "130417000000")},
        {"name past the end", Hex("034120"
                                  "6b")},
        {"even p", Record(3, "k",
                          "110416000000"
                          "120404000000"
                          "140412000000"
                          "21180400000000")},
        {"g of 1", Record(3, "k",
                          "110417000000"
                          "120401000000"
                          "140412000000"
                          "21180400000000")},
        {"y of 0", Record(3, "k",
                          "110417000000"
                          "120404000000"
                          "140400000000"
                          "21180400000000")},
        {"y of p", Record(3, "k",
                          "110417000000"
                          "120404000000"
                          "140417000000"
                          "21180400000000")},
    };
    for (const Case& c : cases) {
        // Each case replaces the whole file, so the ring holds this one record and a lookup cannot
        // succeed through another.
        WriteBytes(ring, c.bytes);
        EXPECT_TRUE(Encrypt(Named("k", ring)).empty()) << c.what;
        EXPECT_EQ(HvCryptGetLastError(), 6u) << c.what;
        // The same bytes handed over in memory.
        SCryptParam b = Named("k", ring);
        // The bytes now come from memory, and a damaged record must give the same error as it did
        // from the file.
        b.keySource = HV_KEY_FROM_DATA;
        b.keyData = c.bytes.data();
        b.keyDataLength = uint32_t(c.bytes.size());
        EXPECT_TRUE(Encrypt(b).empty()) << c.what;
        EXPECT_EQ(HvCryptGetLastError(), 6u) << c.what;
    }
    EXPECT_TRUE(Encrypt(Named("k", dir / "missing")).empty());
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST_F(Ring, RecordsInMemory) {
    const Bytes ring = Cat({SmallKey("one"), WideKey("two")});
    // The wanted record is the second one, so the lookup has to step over the whole of the first.
    SCryptParam b = Named("two", "");
    b.keyRingFile = nullptr;
    b.keySource = HV_KEY_FROM_DATA;
    b.keyData = ring.data();
    b.keyDataLength = uint32_t(ring.size());
    const Bytes c = Encrypt(b);
    // At least 12 bytes means that the two-word key was used and not the first record.
    ASSERT_GE(c.size(), 12u);
    EXPECT_EQ(Decrypt(b, c), Hex("05000000"));
    // The session now holds that key.
    SCryptParam held = Named("x", "");
    // The name "x" fits neither record and the ring path is empty, so success can come only from
    // the key that the session kept.
    held.keySource = HV_KEY_HELD;
    EXPECT_EQ(Decrypt(held, Encrypt(held)), Hex("05000000"));
}

TEST_F(Ring, ListingGivesEveryRecordInOrder) {
    const std::string ring = dir / "ring";
    WriteBytes(ring, Cat({SmallKey("alpha"), WideKey("alphabet")}));
    const auto list = List(ring);
    ASSERT_EQ(list.size(), 2u);
    // Sizes are given in whole words: p = 23 counts as 32 bits, and 2^32 + 15, which needs 33
    // bits, counts as 64.
    EXPECT_EQ(list[0], std::make_pair(std::string("alpha"), 32));
    EXPECT_EQ(list[1], std::make_pair(std::string("alphabet"), 64));
    // An empty ring, a record without its flags byte and one whose flags are 0 must each be
    // refused as a list.
    for (const Bytes& bad : {Bytes(), Hex("41016b"), Hex("0041016b")}) {
        WriteBytes(ring, bad);
        // Starts as a non-null value, so finding null afterwards proves that the failed call
        // cleared it.
        SCryptKeyInfo* out = reinterpret_cast<SCryptKeyInfo*>(1);
        EXPECT_FALSE(HvCryptKeysInfo(h, ring.c_str(), &out));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(HvCryptGetLastError(), 7u);
    }
    SCryptKeyInfo* out;
    EXPECT_FALSE(HvCryptKeysInfo(h, (dir / "missing").c_str(), &out));
    EXPECT_EQ(HvCryptGetLastError(), 7u);
    // A null path is a bad argument and gives 6, while a ring that cannot be read gives 7.
    EXPECT_FALSE(HvCryptKeysInfo(h, nullptr, &out));
    EXPECT_EQ(HvCryptGetLastError(), 6u);
}

TEST_F(Ring, RemovalCutsOneRecordOut) {
    const std::string ring = dir / "ring";
    const Bytes a = SmallKey("a"), b = WideKey("b"), c = SmallKey("c");
    WriteBytes(ring, Cat({a, b, c}));
    SCryptParam p = Named("a", ring);
    ASSERT_TRUE(HvCryptRemoveKey(h, &p)) << HvCryptGetLastError();
    // The records that remain must be the same byte for byte and in the same order. First the
    // record at the front goes, then the one at the end.
    EXPECT_EQ(ReadBytes(ring), Cat({b, c}));
    p = Named("c", ring);
    ASSERT_TRUE(HvCryptRemoveKey(h, &p));
    EXPECT_EQ(ReadBytes(ring), b);
    struct stat st;
    ASSERT_EQ(stat(ring.c_str(), &st), 0);
    // WriteBytes made the file with default rights, so the removal is what leaves it readable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    p = Named("zzz", ring);
    EXPECT_FALSE(HvCryptRemoveKey(h, &p));
    EXPECT_EQ(HvCryptGetLastError(), 7u);
    p = Named("b", ring);
    ASSERT_TRUE(HvCryptRemoveKey(h, &p));
    // Removing the last record leaves an empty file in place and does not delete the ring.
    EXPECT_TRUE(ReadBytes(ring).empty());
    EXPECT_TRUE(std::filesystem::exists(ring));
    // Nothing left behind in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              1);
    p = Named("b", ring);
    // In an emptied ring the name is simply not found, so the error is 7, as for "zzz" above.
    EXPECT_FALSE(HvCryptRemoveKey(h, &p));
    EXPECT_EQ(HvCryptGetLastError(), 7u);
}

// Runs body in a child process (as an ordinary user when we are root, so that
// folder rights apply); true when the child's checks held.
template <class Body> bool InChild(const std::string& folder, Body body) {
    // Changes to the user, signals and limits in the child do not reach the test process, while
    // changes to files do.
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            // The order matters: after setuid the process may no longer change owners or its
            // group, so the folder and the group come first.
            if (chown(folder.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(3);
        }
        // _exit skips destructors and the test framework's own ending, so the child does not
        // delete the scratch folder that the parent still uses. Status 1 means a failed check and
        // 3 a failed change of user, and the parent takes both as false.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal did not exit normally, so it counts as a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Ring, RemovalThatCannotFinishKeepsTheRingWhole) {
    const std::string sub = dir / "keys";
    // A folder of its own, so that its rights can be changed without touching the scratch folder
    // around it.
    mkdir(sub.c_str(), 0700);
    const std::string ring = sub + "/ring";
    const Bytes bytes = Cat({SmallKey("a"), WideKey("b")});
    WriteBytes(ring, bytes);
    chmod(ring.c_str(), 0644);
    if (geteuid() == 0) {
        // The ring goes to the same user that the child turns into, so both belong to one owner.
        ASSERT_EQ(chown(ring.c_str(), 65534, 65534), 0);
    }
    SCryptParam p = Named("a", ring);
    // A folder where no new file can be made.
    EXPECT_TRUE(InChild(sub, [&] {
        // 0500 still lets the ring be found and read but lets no entry be added to the folder.
        chmod(sub.c_str(), 0500);
        const bool refused = !HvCryptRemoveKey(h, &p) && HvCryptGetLastError() == 7;
        // The mode is stored on disk and outlives the child, so it is put back for the second
        // attempt.
        chmod(sub.c_str(), 0700);
        return refused;
    }));
    EXPECT_EQ(ReadBytes(ring), bytes);
    // A file size limit that the new ring would pass.
    EXPECT_TRUE(InChild(sub, [&] {
        // By default, passing the size limit kills the process. With the signal ignored, the write
        // fails with an error that the removal can report.
        signal(SIGXFSZ, SIG_IGN);
        // The ring without "a" is the 33-byte record of "b", well above the 8 bytes allowed.
        rlimit lim{8, 8};
        setrlimit(RLIMIT_FSIZE, &lim);
        return !HvCryptRemoveKey(h, &p) && HvCryptGetLastError() == 7;
    }));
    EXPECT_EQ(ReadBytes(ring), bytes);
    // The ring must be the only entry, so a partly written new file may not stay behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(Ring, CopiesOpenWithTheSamePassPhrase) {
    const std::string ring = dir / "ring", target = dir / "target";
    // The two records have different pass phrases, so opening the second one needs "other" and not
    // the default from Named.
    WriteBytes(ring, Cat({SmallKey("first"), WideKey("second", "other")}));
    // The beginning of the name is enough to choose the record, as it is for encryption.
    SCryptParam b = Named("sec", ring);
    b.passPhrase = "other";
    b.targetKeyRingFile = target.c_str();
    // The target does not exist yet, so the copy has to create it, with rights for its owner alone
    // as checked below.
    ASSERT_TRUE(HvCryptCopyKey(h, &b)) << HvCryptGetLastError();
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The copy carries the full name and the same bytes.
    EXPECT_EQ(ReadBytes(target), WideKey("second", "other"));
    SCryptParam d = Named("second", target);
    d.passPhrase = "other";
    // Encrypting uses the public numbers and decrypting needs x, so the round trip shows that the
    // sealed part of the copy opens with its pass phrase.
    EXPECT_EQ(Decrypt(d, Encrypt(d)), Hex("05000000"));
    // A wrong pass phrase is caught, and nothing is copied.
    b.passPhrase = "pw";
    EXPECT_FALSE(HvCryptCopyKey(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 8u);
    EXPECT_EQ(ReadBytes(target), WideKey("second", "other"));
    b = Named("none", ring);
    b.targetKeyRingFile = target.c_str();
    EXPECT_FALSE(HvCryptCopyKey(h, &b));
    // A name that is not in the ring gives 7, as it does for removal, and not the 6 that
    // encryption reports.
    EXPECT_EQ(HvCryptGetLastError(), 7u);
    b = Named("first", ring);
    // Kept in a named string because the block stores only the pointer, which must stay valid
    // until the call. The name exists in the source ring, so the missing target folder is what
    // makes the copy fail.
    const std::string nowhere = dir / "no/such/folder";
    b.targetKeyRingFile = nowhere.c_str();
    EXPECT_FALSE(HvCryptCopyKey(h, &b));
    EXPECT_EQ(HvCryptGetLastError(), 7u);
}

} // namespace

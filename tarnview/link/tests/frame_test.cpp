// The frame reader and writer: golden bytes both ways, splits, growth and
// bad frames.
#include <gtest/gtest.h>

#include <openssl/blowfish.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/router.h"
#include "engine/session.h"
#include "golden_session.h"
#include "link/frame.h"
#include "treeval/property.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns golden text into bytes: spaces are dropped first, then each pair of digits becomes one
// byte, so "01ef 4a" gives 01, EF, 4A. Pairs are taken after the spaces are gone, so the grouping
// is free. A last digit without a partner is dropped, and a character that is no hex digit at the
// start of a pair makes std::stoi throw.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Takes ownership of m and deletes it, so a caller that still needs the message has to build a
// second one. The encoder's buffer is copied into a vector before FreeDescriptor releases it.
Bytes Encode(CProperty* m) {
    plat::BYTE* p = nullptr;
    plat::DWORD n = 0;
    EXPECT_EQ(CProperty::Encode(m, p, n, 0), 1);
    Bytes out(p, p + n);
    CProperty::FreeDescriptor(p);
    delete m;
    return out;
}

// A session that took the engine's reply with session key 00..0F sealed
// under link key 10..1F, as the engine sends it.
struct EncryptedSession : ::testing::Test {
    // A fatal failure here keeps the test body from running, so the tests may rely on a session
    // that holds its key.
    void SetUp() override { ASSERT_TRUE(linktest::MakeGoldenSession(session)); }
    CEngineSession session;
};

// Checks the key first, since wrong key bytes would make both golden frames fail for a less
// obvious reason.
TEST_F(EncryptedSession, GoldenBytesBothWays) {
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(session.GetSessionKey()[i], i);
    // Out: the module data request, the client's first frame.
    CProperty* request = CreateEngineMessage(8, ServiceModules);
    // The second word is the little-endian length of what follows the 8-byte head: 18000000 is 24,
    // and the whole encoding is 32 bytes. A second message is built because Encode deletes its
    // own, while request is still needed for the frame.
    EXPECT_EQ(Encode(CreateEngineMessage(8, ServiceModules)),
              Hex("21433412 18000000 00000100 00000000 01000800 02000000 00000000 00000000"));
    Bytes frame;
    ASSERT_TRUE(BuildFrame(session, request, frame));
    delete request;
    // The length 20000000 is 32, the whole plain encoding with its own head, so the frame is 8 +
    // 32 = 40 bytes.
    EXPECT_EQ(frame, Hex("01ef4a32 20000000 98d6c65fc7e87bf0fbe78fc1244d19c39d9659e6085e2802"
                         "17e747ac1d8bd5fb"));
    // In: the engine's first frame continues the stream that carried the key.
    const Bytes in = Hex("01ef4a32 20000000 916fef13c0f6535dedf35f27ca508bfa6d8928d411cfe8dc"
                         "7240e7e024e71455");
    CFrameReader reader;
    ASSERT_TRUE(reader.Append(in.data(), in.size()));
    CProperty* m = nullptr;
    std::string why;
    ASSERT_EQ(reader.Next(session, m, why), CFrameReader::kMessage) << why;
    // The message type sits in the high word and the service in the low one: type 9 of service 1
    // is 0x00090001.
    EXPECT_EQ(m->GetId(), (9u << 16) | 1);
    EXPECT_EQ(m->GetPropertyArraySize(), 0u);
    delete m;
    // A second call finds nothing left over, which shows that the whole frame was consumed.
    EXPECT_EQ(reader.Next(session, m, why), CFrameReader::kNeedMore);
}

// Begins with a session that is already encrypted, so the checks show that Reset drops the key,
// the encryption and the state of the earlier connect.
TEST_F(EncryptedSession, ANewConnectStartsPlain) {
    ASSERT_EQ(session.Reset(), 1);
    EXPECT_FALSE(session.IsEncrypted());
    EXPECT_EQ(session.GetSessionKey(), nullptr);
    EXPECT_EQ(session.GetState(), 0u);
}

TEST_F(EncryptedSession, BadFramesEndTheReader) {
    // The lengths are little-endian. N = 0xFFFFFFF8 plus the 8-byte head is 0x100000000, which
    // wraps to 0 in 32 bits, so the sum must not slip past the limit. Both oversized rows carry a
    // single payload byte: the error has to come from the length, not after a wait for the rest.
    // The last row alone has the right magic and a whole payload, so it gets as far as the
    // content.
    struct Case {
        const char* name;
        Bytes bytes;
        CFrameReader::Result result;
    } cases[] = {
        {"eight bytes wait", Hex("01ef4a32 20000000"), CFrameReader::kNeedMore},
        {"wrong magic", Hex("02ef4a32 08000000 0000000000000000"), CFrameReader::kError},
        {"N = 0xFFFFFFF8", Hex("01ef4a32 f8ffffff 00"), CFrameReader::kError},
        {"N = 1 GiB", Hex("01ef4a32 00000040 00"), CFrameReader::kError},
        {"block is no encoding", Hex("01ef4a32 08000000 0102030405060708"), CFrameReader::kError},
    };
    for (const auto& c : cases) {
        CFrameReader reader;
        reader.Append(c.bytes.data(), c.bytes.size());
        CProperty* m = nullptr;
        std::string why;
        EXPECT_EQ(reader.Next(session, m, why), c.result) << c.name;
        EXPECT_EQ(m, nullptr);
        if (c.result == CFrameReader::kError) {
            // After an error the reader holds no bytes, so nothing of the bad frame can be read as
            // the start of another.
            EXPECT_EQ(reader.Held(), 0u) << c.name;
            EXPECT_FALSE(why.empty());
        }
    }
}

struct PlainSession : ::testing::Test {
    // Reset leaves the session unencrypted, so the plain encodings from Encode can be given to the
    // reader as they are.
    void SetUp() override { ASSERT_EQ(session.Reset(), 1); }
    CEngineSession session;
};

TEST_F(PlainSession, SplitsAndCoalescedMessages) {
    CProperty* a = CreateEngineMessage(9, 1);
    CProperty* c = nullptr;
    // The child stays owned by a and goes when Encode deletes a.
    a->AddProperty(c, 1);
    c->SetValue(PROP_SYNTAX_OCTETS, "x");
    Bytes two = Encode(a);
    const size_t first = two.size();
    Bytes b = Encode(CreateEngineMessage(6, 4));
    two.insert(two.end(), b.begin(), b.end());

    CFrameReader reader;
    std::vector<plat::DWORD> got;
    // Takes messages until the reader has no whole one left, because one append can complete
    // several. Stopping for any reason but kNeedMore fails the test, so each cut point is also
    // checked for a false error.
    auto drain = [&] {
        for (;;) {
            CProperty* m = nullptr;
            std::string why;
            auto r = reader.Next(session, m, why);
            if (r != CFrameReader::kMessage) {
                EXPECT_EQ(r, CFrameReader::kNeedMore) << why;
                return;
            }
            got.push_back(m->GetId());
            delete m;
        }
    };
    reader.Append(two.data(), two.size());
    drain();
    EXPECT_EQ(got, (std::vector<plat::DWORD>{(9u << 16) | 1, (6u << 16) | 4}));
    // The first message over three reads, one byte at the end.
    got.clear();
    // Five bytes end inside the 8-byte head. The next first - 6 bring the total to first - 1, so
    // one byte is missing and nothing may come out until it arrives.
    reader.Append(two.data(), 5);
    drain();
    reader.Append(two.data() + 5, first - 6);
    drain();
    EXPECT_TRUE(got.empty());
    reader.Append(two.data() + first - 1, 1);
    drain();
    EXPECT_EQ(got, std::vector<plat::DWORD>{(9u << 16) | 1});
    // Byte by byte.
    got.clear();
    // The reader is empty again here, as the step before sent the first message alone. Now each
    // prefix of both messages is tried.
    for (size_t i = 0; i < two.size(); ++i) {
        reader.Append(&two[i], 1);
        drain();
    }
    EXPECT_EQ(got.size(), 2u);
}

// The link feeds each read in place and keeps the rest before the socket's
// buffer goes: at every split the two messages come out whole.
TEST_F(PlainSession, FedBytesAreCutInPlaceAndTheRestKept) {
    Bytes two = Encode(CreateEngineMessage(9, 1));
    Bytes b = Encode(CreateEngineMessage(6, 4));
    two.insert(two.end(), b.begin(), b.end());
    const std::vector<plat::DWORD> want{(9u << 16) | 1, (6u << 16) | 4};
    // Runs from 1 to size - 1, so neither part is ever empty.
    for (size_t split = 1; split < two.size(); ++split) {
        CFrameReader reader;
        std::vector<plat::DWORD> got;
        for (auto [from, to] : {std::pair{size_t{0}, split}, std::pair{split, two.size()}}) {
            // A buffer of its own, spoilt once handed back, as the socket's is.
            Bytes read(two.begin() + static_cast<std::ptrdiff_t>(from),
                       two.begin() + static_cast<std::ptrdiff_t>(to));
            ASSERT_TRUE(reader.Feed(read.data(), read.size()));
            for (;;) {
                CProperty* m = nullptr;
                std::string why;
                if (reader.Next(session, m, why) != CFrameReader::kMessage)
                    break;
                got.push_back(m->GetId());
                delete m;
            }
            // Keep has to follow the reading loop and come before the buffer is spoilt: the unread
            // rest still lies in read until then. Without it the 0xee bytes would end up in the
            // next message.
            ASSERT_TRUE(reader.Keep());
            std::fill(read.begin(), read.end(), 0xee);
        }
        EXPECT_EQ(got, want) << "split at " << split;
        EXPECT_EQ(reader.Held(), 0u);
    }
}

// The link reads straight into the reader. At every read size the messages
// come out whole and in order; a large one, once its head is in, gets room
// for all of its rest (one read, no growing copy); a head that is not a
// message, or that claims more than the maximum, gets no more than the
// default room; a buffer grown for a large message goes once it is read.
TEST_F(PlainSession, ReadsLandStraightInTheReader) {
    // 5 MiB, far more than the default room, so the second message forces the buffer to grow.
    Bytes big(5u << 20, 0x5a);
    auto binary = [&](plat::DWORD id, size_t size) {
        CProperty* m = CreateEngineMessage(id, 7);
        CProperty* c = nullptr;
        m->AddProperty(c, 1);
        c->SetValue(PROP_SYNTAX_BINARY, big.data(), static_cast<plat::DWORD>(size), 1);
        return Encode(m);
    };
    Bytes stream = binary(1, 10);
    const Bytes large = binary(2, big.size());
    const size_t largeAt = stream.size();
    stream.insert(stream.end(), large.begin(), large.end());
    const Bytes tail = binary(3, 100);
    stream.insert(stream.end(), tail.begin(), tail.end());
    const std::vector<plat::DWORD> want{(1u << 16) | 7, (2u << 16) | 7, (3u << 16) | 7};

    // The first size exceeds the stream, so there the reader's own room sets the read size. 4093
    // does not line up with powers of two, so reads end at varied places in the messages.
    for (size_t chunk : {size_t{1} << 30, size_t{65536}, size_t{4093}}) {
        CFrameReader reader;
        std::vector<plat::DWORD> got;
        size_t offset = 0, reads = 0, consumed = 0;
        while (offset < stream.size()) {
            size_t room = 0;
            uint8_t* into = reader.Space(room);
            ASSERT_NE(into, nullptr);
            // True once the small message is out, the large one is not, and its 8-byte head is in.
            // With offset at largeAt + 8, the room must be at least large.size() - 8.
            if (consumed == largeAt && offset - consumed >= 8) {
                EXPECT_GE(room, largeAt + large.size() - offset) << "chunk " << chunk;
            }
            const size_t n = std::min({room, chunk, stream.size() - offset});
            memcpy(into, stream.data() + offset, n);
            reader.Commit(n);
            offset += n;
            ++reads;
            for (;;) {
                CProperty* m = nullptr;
                std::string why;
                const auto r = reader.Next(session, m, why);
                ASSERT_NE(r, CFrameReader::kError) << why;
                if (r != CFrameReader::kMessage)
                    break;
                got.push_back(m->GetId());
                // Adds the length of the message just taken: largeAt for the first, large.size()
                // for the second. The third adds nothing, since the count matters just to the room
                // check above.
                consumed += got.size() == 2 ? large.size() : got.size() == 1 ? largeAt : 0;
                delete m;
            }
        }
        EXPECT_EQ(got, want) << "chunk " << chunk;
        EXPECT_EQ(reader.Held(), 0u);
        // Holds for the 1 GiB chunk alone; the smaller ones need many reads whatever the room.
        if (chunk > stream.size()) {
            EXPECT_LE(reads, 3u); // the first, the large one's rest, the tail
        }
        size_t room = 0;
        ASSERT_NE(reader.Space(room), nullptr);
        EXPECT_LE(reader.Capacity(), size_t{64} << 10) << "chunk " << chunk;
    }

    struct Case {
        const char* name;
        Bytes head;
    } heads[] = {
        {"plain, N = 0xFFFFFFF8", Hex("21433412 f8ffffff")},
        {"encrypted, N = 0xFFFFFFF8", Hex("01ef4a32 f8ffffff")},
        {"encrypted, N of 1 GiB", Hex("01ef4a32 00000040")},
        {"garbage", Hex("67617262 00000001")},
    };
    // Next is not called here, so Space itself has to judge the head before it sizes the buffer.
    for (const auto& c : heads) {
        CFrameReader reader;
        size_t room = 0;
        uint8_t* into = reader.Space(room);
        ASSERT_NE(into, nullptr);
        memcpy(into, c.head.data(), c.head.size());
        reader.Commit(c.head.size());
        into = reader.Space(room);
        ASSERT_NE(into, nullptr) << c.name;
        // The default 64 KiB of room plus the 8 head bytes already held.
        EXPECT_LE(reader.Capacity(), (size_t{64} << 10) + 8) << c.name;
    }
}

TEST_F(PlainSession, GrowthAndLimits) {
    CFrameReader reader;
    EXPECT_EQ(reader.Capacity(), 4096u);
    Bytes big(10000, 0);
    reader.Append(big.data(), big.size());
    // Doubling 4096 gives 8192, too little for 10000, so the capacity becomes exactly what is
    // needed. Below, 4000 + 196 = 4196 is just past 4096, and there the doubled 8192 is enough.
    EXPECT_EQ(reader.Capacity(), 10000u);
    CFrameReader small;
    Bytes part(4000, 0);
    small.Append(part.data(), part.size());
    Bytes more(196, 0);
    small.Append(more.data(), more.size());
    EXPECT_EQ(small.Capacity(), 8192u);

    // The maximum counts the 8-byte head: 0xf9 is 249, below 256 by itself, but 249 + 8 = 257 is
    // past it. The waiting rows are a piece of the magic, and 9 of the 24 bytes that P = 16 calls
    // for.
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t max;
        CFrameReader::Result result;
    } cases[] = {
        {"P of 1 GiB", Hex("21433412 00000040"), kDefaultMaxMessageBytes, CFrameReader::kError},
        {"P past a small maximum", Hex("21433412 f9000000"), 256, CFrameReader::kError},
        {"garbage", Hex("67617262 61676521"), kDefaultMaxMessageBytes, CFrameReader::kError},
        {"short header waits", Hex("214334"), kDefaultMaxMessageBytes, CFrameReader::kNeedMore},
        {"P of 16 waits", Hex("21433412 10000000 00"), kDefaultMaxMessageBytes,
         CFrameReader::kNeedMore},
    };
    for (const auto& c : cases) {
        CFrameReader r(c.max);
        r.Append(c.bytes.data(), c.bytes.size());
        CProperty* m = nullptr;
        std::string why;
        EXPECT_EQ(r.Next(session, m, why), c.result) << c.name;
        EXPECT_EQ(m, nullptr);
    }
}

} // namespace

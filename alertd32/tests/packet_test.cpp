// The trap packet and control record checks that both ends apply.
#include <gtest/gtest.h>

#include <vector>

#include "alertd32/traplink.h"

using namespace alertd32;

namespace {

// Starts from a well-formed header and then overwrites magic and total, so a case can make them
// disagree with n or with the real size.
std::vector<uint8_t> Packet(uint32_t magic, uint32_t total, uint32_t n, size_t size) {
    std::vector<uint8_t> p(size, 0xAB);
    uint8_t src[16] = {2, 0, 0x30, 0x39, 127, 0, 0, 1};
    uint8_t local[16] = {2, 0, 0x3F, 0x32, 127, 0, 1, 1};
    // A shorter buffer stays all 0xAB, so magic, total and n have no effect in the 55-byte and
    // empty cases.
    if (size >= kTrapHeaderSize) {
        BuildTrapHeader(p.data(), src, local, n);
        PutU32(p.data(), magic);
        PutU32(p.data() + 4, total);
    }
    return p;
}

} // namespace

TEST(TrapPacket, HeaderIsTheWindowsLayout) {
    uint8_t src[16] = {2, 0, 0x30, 0x39, 127, 0, 0, 1};
    uint8_t local[16] = {2, 0, 0x3F, 0x32, 10, 0, 0, 5};
    uint8_t h[kTrapHeaderSize];
    BuildTrapHeader(h, src, local, 300);
    // Words are little-endian: n = 300 plus the 56-byte header makes a total of 356 = 0x164,
    // stored as 0x64, 0x01.
    const uint8_t want[] = {0x98, 0x10, 0x32, 0x12, 0x64, 0x01, 0, 0, 16, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(h, want, sizeof want));
    EXPECT_EQ(0, std::memcmp(h + 12, src, 16));
    EXPECT_EQ(16u, GetU32(h + 28));
    EXPECT_EQ(0, std::memcmp(h + 32, local, 16));
    EXPECT_EQ(300u, GetU32(h + 48));
    EXPECT_EQ(0u, GetU32(h + 52));
}

TEST(TrapPacket, Validation) {
    // In 32 bits, 56 + n wraps to 0 for 0xFFFFFFC8 and to 55 for 0xFFFFFFFF; both would seem to
    // fit in total, yet must be refused.
    struct Case {
        const char* what;
        uint32_t magic, total, n;
        size_t size;
        bool ok;
    } cases[] = {
        {"56 bytes, n = 0", kTrapPacketMagic, 56, 0, 56, true},
        {"55 bytes", kTrapPacketMagic, 55, 0, 55, false},
        {"empty", kTrapPacketMagic, 0, 0, 0, false},
        {"n fills the record", kTrapPacketMagic, 156, 100, 156, true},
        {"n one past the end", kTrapPacketMagic, 156, 101, 156, false},
        {"total past the end", kTrapPacketMagic, 157, 100, 156, false},
        {"n near 2^32", kTrapPacketMagic, 56, 0xFFFFFFC8u, 56, false},
        {"n = 2^32 - 1", kTrapPacketMagic, 100, 0xFFFFFFFFu, 100, false},
        {"total near 2^32", kTrapPacketMagic, 0xFFFFFFF0u, 0, 56, false},
        {"wrong magic", 0x12321099, 56, 0, 56, false},
        {"control magic", kControlMagic, 56, 0, 56, false},
        {"n over 65535", kTrapPacketMagic, 56 + 65536, 65536, 56 + 65536, false},
        {"n = 65535", kTrapPacketMagic, 56 + 65535, 65535, 56 + 65535, true},
        {"record longer than the packet", kTrapPacketMagic, 60, 4, 80, true},
    };
    for (const Case& c : cases) {
        auto p = Packet(c.magic, c.total, c.n, c.size);
        // No case uses this value, so a check that succeeds without storing n is caught below.
        uint32_t n = 12345;
        EXPECT_EQ(c.ok, CheckTrapPacket(p.data(), p.size(), &n)) << c.what;
        if (c.ok) {
            EXPECT_EQ(c.n, n) << c.what;
        }
    }
    uint32_t n = 0;
    // The length alone would pass, so the refusal has to come from the null pointer.
    EXPECT_FALSE(CheckTrapPacket(nullptr, 56, &n));
}

TEST(TrapPacket, ControlRecords) {
    uint8_t rec[kControlRecordSize];
    EncodeControl(rec, kRegister, 0xDEADBEEF);
    uint32_t w = 0, l = 0;
    ASSERT_TRUE(DecodeControl(rec, sizeof rec, &w, &l));
    EXPECT_EQ(kRegister, w);
    EXPECT_EQ(0xDEADBEEFu, l);
    // The length must match exactly: one byte less or more is refused, even though the record
    // itself is valid.
    EXPECT_FALSE(DecodeControl(rec, 11, &w, &l));
    EXPECT_FALSE(DecodeControl(rec, 13, &w, &l));
    // Only the first word changes, so the magic alone causes the refusal.
    PutU32(rec, kTrapPacketMagic);
    EXPECT_FALSE(DecodeControl(rec, sizeof rec, &w, &l));
}

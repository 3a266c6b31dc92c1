/*
 * Checks the archive's byte format, its round trips and its failure rules. Values stored into a
 * CMemFile are detached as bytes once the archive is closed, then compared or fed to a loading
 * archive. Disk files serve where the buffer size, the file position or a change from outside
 * matters. An archive works on a file it does not own, so each one is declared after its file and
 * destroyed before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/base.h"
#include "platform/files.h"
#include "sys_test_util.h"

using namespace plat;

namespace {

std::vector<BYTE> Bytes(CMemFile& mf) {
    return mf.Detach();
}

// Close must come before the bytes are taken: a small text can still sit in the 4096-byte buffer,
// and Detach would miss it. fill is a plain function pointer, so only lambdas without captures
// fit.
std::vector<BYTE> Store(void (*fill)(CArchive&)) {
    CMemFile mf(1024);
    CArchive ar(&mf, CArchive::store, 4096);
    fill(ar);
    EXPECT_TRUE(ar.Close());
    return Bytes(mf);
}

// The std::min keeps the end iterator inside v: a result shorter than n comes back whole and fails
// the comparison instead of being read past its end.
std::vector<BYTE> Prefix(const std::vector<BYTE>& v, size_t n) {
    return std::vector<BYTE>(v.begin(),
                             v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

} // namespace

TEST(CArchive, StoresNumbersLittleEndian) {
    const std::vector<BYTE> got = Store([](CArchive& ar) {
        ar << BYTE{0x12} << WORD{0x3456} << DWORD{0x789ABCDE} << LONG{-2} << int16_t{-3} << 'A'
           << 1.0f << 2.0;
        ar.WriteInt64(0x0102030405060708LL);
    });
    // Values follow each other without padding or type tags, 34 bytes in all. LONG{-2} is FE FF FF
    // FF, int16_t{-3} is FD FF, and 'A' takes a single byte.
    const std::vector<BYTE> want = {
        0x12, 0x56, 0x34, 0xDE, 0xBC, 0x9A, 0x78, 0xFE, 0xFF,
        0xFF, 0xFF, 0xFD, 0xFF, 'A',  0x00, 0x00, 0x80, 0x3F, // 1.0f
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,       // 2.0
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
    };
    EXPECT_EQ(got, want);
}

TEST(CArchive, StringPrefixForms) {
    // Lengths on both sides of each change of form. One byte holds up to 254; from 255 on, FF and
    // two bytes do. 0xFFFE already needs the four-byte form, because FF FE FF is the marker of a
    // wide text, so 0xFFFD is the last length with two bytes.
    struct Case {
        size_t length;
        std::vector<BYTE> prefix;
    } cases[] = {
        {0, {0x00}},
        {3, {0x03}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {0xFFFD, {0xFF, 0xFD, 0xFF}},
        {0xFFFE, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {0x10000, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        CMemFile mf;
        CArchive ar(&mf, CArchive::store);
        ar << text;
        ASSERT_TRUE(ar.Close());
        std::vector<BYTE> bytes = mf.Detach();
        ASSERT_EQ(bytes.size(), c.prefix.size() + c.length) << c.length;
        EXPECT_EQ(Prefix(bytes, c.prefix.size()), c.prefix) << c.length;

        CMemFile in(bytes.data(), static_cast<UINT>(bytes.size()));
        CArchive rd(&in, CArchive::load);
        std::string back;
        rd >> back;
        EXPECT_TRUE(rd.IsOk()) << c.length;
        EXPECT_EQ(back, text);
        EXPECT_TRUE(rd.IsEndOfArchive());
    }
}

TEST(CArchive, WideTextsCarryTheMarkerAndConvert) {
    const std::vector<BYTE> got = Store([](CArchive& ar) { ar << std::u16string(u"h\u00e9"); });
    // After the marker FF FE FF the count is in UTF-16 units, not bytes: 02 stands for four bytes
    // of text.
    EXPECT_EQ(got, (std::vector<BYTE>{0xFF, 0xFE, 0xFF, 0x02, 'h', 0x00, 0xE9, 0x00}));

    CMemFile in(got.data(), static_cast<UINT>(got.size()));
    CArchive rd(&in, CArchive::load);
    std::string narrow;
    rd >> narrow;
    EXPECT_EQ(narrow, "h\xC3\xA9"); // UTF-8
    EXPECT_TRUE(rd.IsOk());

    // A narrow text read as wide is converted from UTF-8.
    const std::vector<BYTE> n = Store([](CArchive& ar) { ar << "h\xC3\xA9"; });
    CMemFile in2(n.data(), static_cast<UINT>(n.size()));
    CArchive rd2(&in2, CArchive::load);
    std::u16string wide;
    rd2 >> wide;
    EXPECT_EQ(wide, u"h\u00e9");
}

TEST(CArchive, RoundTripThroughADiskFileWithSmallBuffer) {
    systest::TempDir dir;
    const std::string path = dir / "image.bin";
    const std::string big(10000, 'b'); // larger than the buffer: written and read directly
    {
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite));
        // A record takes 11 bytes, so with a 16-byte buffer values straddle its end: the second
        // record covers offsets 11 to 21.
        CArchive ar(&f, CArchive::store, 16);
        for (DWORD i = 0; i < 100; ++i)
            ar << i << std::string("item") << WORD{static_cast<WORD>(i)};
        ar << big << DWORD{0xFFFFFFFF};
        // Each record is 4 bytes of DWORD, 1 + 4 of "item" and 2 of WORD, 1100 for all. The long
        // text adds a 3-byte prefix and 10000 bytes, the last DWORD 4, which makes 11107. Bytes
        // still in the buffer count too, as the archive is not closed yet.
        EXPECT_EQ(ar.GetPosition(), 100u * (4 + 5 + 2) + 3 + big.size() + 4);
        ASSERT_TRUE(ar.Close());
    }
    CFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead));
    CArchive ar(&f, CArchive::load, 16);
    for (DWORD i = 0; i < 100; ++i) {
        DWORD v;
        std::string s;
        WORD w;
        ar >> v >> s >> w;
        ASSERT_TRUE(ar.IsOk()) << i;
        EXPECT_EQ(v, i);
        EXPECT_EQ(s, "item");
        EXPECT_EQ(w, i);
    }
    std::string back;
    ar >> back;
    EXPECT_EQ(back, big);
    EXPECT_EQ(ar.GetPosition(), f.GetLength() - 4);
    // Closing gives the read-ahead back: the file position follows the archive.
    ASSERT_TRUE(ar.Close());
    EXPECT_EQ(f.GetPosition(), f.GetLength() - 4);
}

// Damaged or short input: a clear failure, never a read past the end or an
// allocation of what a damaged prefix claims.
TEST(CArchive, ReportsEndAndTruncation) {
    // The error tells whether the item had begun: no byte at all is endOfFile, a part of one is
    // truncated. {0x05, 'a', 'b'} promises five characters and holds two; the odd wide text
    // promises two units, four bytes, and holds three.
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        bool readString; // else a DWORD
        CArchive::Error error;
    } cases[] = {
        {"nothing left", {}, false, CArchive::endOfFile},
        {"half a number", {0x01, 0x02}, false, CArchive::truncated},
        {"no text", {}, true, CArchive::endOfFile},
        {"short text", {0x05, 'a', 'b'}, true, CArchive::truncated},
        {"cut prefix", {0xFF, 0x10}, true, CArchive::truncated},
        {"cut long prefix", {0xFF, 0xFF, 0xFF, 0x00}, true, CArchive::truncated},
        {"absurd length",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'},
         true,
         CArchive::truncated},
        {"absurd wide length",
         {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         true,
         CArchive::truncated},
        {"odd wide text", {0xFF, 0xFE, 0xFF, 0x02, 'a', 0x00, 'b'}, true, CArchive::truncated},
        {"two wide markers", {0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0x00}, true, CArchive::truncated},
    };
    for (const Case& c : cases) {
        CMemFile in(c.bytes.data(), static_cast<UINT>(c.bytes.size()));
        CArchive ar(&in, CArchive::load);
        if (c.readString) {
            // The starting values here and below differ from the expected ones, so the checks
            // prove that a failed read overwrites its target with an empty text or zero.
            std::string s = "stale";
            ar >> s;
            EXPECT_EQ(s, "") << c.name;
        } else {
            DWORD v = 7;
            ar >> v;
            EXPECT_EQ(v, 0u) << c.name;
        }
        EXPECT_EQ(ar.GetError(), c.error) << c.name;
        EXPECT_LE(ar.GetPosition(), c.bytes.size()) << c.name;
    }
}

TEST(CArchive, FirstFailureSticksAndModesAreChecked) {
    const BYTE bytes[] = {0x01, 0x00, 0x00, 0x00, 0x02};
    CMemFile in(bytes, sizeof bytes);
    CArchive ar(&in, CArchive::load);
    DWORD a = 0, b = 0;
    ar >> a >> b; // b runs out
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(ar.GetError(), CArchive::truncated);
    BYTE later = 9;
    ar >> later; // would have been available, but the archive has failed
    EXPECT_EQ(later, 0u);
    EXPECT_EQ(ar.GetError(), CArchive::truncated);
    // Storing into a loading archive is an error of its own, but it must not replace the first
    // one.
    ar << DWORD{1};
    EXPECT_EQ(ar.GetError(), CArchive::truncated);

    CMemFile out;
    CArchive st(&out, CArchive::store);
    DWORD v;
    st >> v;
    EXPECT_EQ(st.GetError(), CArchive::wrongMode);
    // Close hands on the earlier failure, and calling it again does not turn that into success.
    EXPECT_FALSE(st.Close());
    EXPECT_FALSE(st.Close());

    CArchive none(nullptr, CArchive::load);
    none >> v;
    EXPECT_FALSE(none.IsOk());
    EXPECT_TRUE(none.IsEndOfArchive());
}

TEST(CArchive, StoreFailureIsReported) {
    systest::TempDir dir;
    const std::string path = dir / "ro";
    systest::WriteText(path, "");
    CFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead));
    CArchive ar(&f, CArchive::store, 16);
    ar << std::string(100, 'x'); // more than the buffer: reaches the file at once
    EXPECT_EQ(ar.GetError(), CArchive::fileError);
    EXPECT_FALSE(ar.Close());
}

// Bytes read ahead stay readable whatever happens to the file; a read past
// them sees the file as it is now, grown or cut.
TEST(CArchive, ReadsFollowAFileThatGrowsOrIsCut) {
    systest::TempDir dir;
    const std::string path = dir / "moving";
    systest::WriteText(path, "abcdefgh");
    CFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead));
    CArchive ar(&f, CArchive::load, 16);
    char b[32] = {};
    ASSERT_EQ(ar.Read(b, 2), 2u);             // reads the whole file ahead
    systest::WriteText(path, "abcdefghijkl"); // grows by 4
    EXPECT_EQ(ar.Read(b, 3), 3u);
    EXPECT_EQ(std::string(b, 3), "cde");
    EXPECT_EQ(ar.Read(b, sizeof b), 7u); // fgh from the buffer, ijkl from the file
    EXPECT_EQ(std::string(b, 7), "fghijkl");
    // Read shows the end by its count alone and leaves the archive ok, while >> at the same place
    // is an error, as the last lines of this test show.
    EXPECT_EQ(ar.Read(b, 1), 0u);
    EXPECT_TRUE(ar.IsOk());
    ar.Close();
    f.Close();

    CFile g;
    ASSERT_TRUE(g.Open(path.c_str(), CFile::modeRead));
    CArchive cut(&g, CArchive::load, 16);
    ASSERT_EQ(cut.Read(b, 2), 2u);  // reads all twelve ahead
    systest::WriteText(path, "ab"); // cut below what was read ahead
    EXPECT_EQ(cut.Read(b, 4), 4u);
    EXPECT_EQ(std::string(b, 4), "cdef");
    // Six of the twelve bytes are still in the buffer. The file now ends at 2, before the point
    // where reading would go on, so it adds nothing.
    EXPECT_EQ(cut.Read(b, sizeof b), 6u); // the rest read ahead, nothing more
    EXPECT_EQ(std::string(b, 6), "ghijkl");
    EXPECT_EQ(cut.Read(b, 1), 0u);
    EXPECT_TRUE(cut.IsEndOfArchive());
    std::string s;
    cut >> s;
    EXPECT_EQ(cut.GetError(), CArchive::endOfFile);
}

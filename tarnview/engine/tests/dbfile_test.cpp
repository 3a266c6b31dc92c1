/*
 * Tests the database files of the engine on real files in temporary folders: record logs that work
 * as a ring, and block files whose header slots point at appended blocks. Most cases write through
 * the classes and then compare the raw bytes on disk, or damage those bytes and open the file
 * again. Records carry their own number, so Numbers can tell both which records survived and
 * whether one was torn. FileSizeLimit makes writes fail part way, to show that a failed operation
 * keeps the earlier data.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/dbfile.h"
#include "engine_test_util.h"
#include "platform/base.h"

using namespace plat;
using enginetest::Bytes;
using enginetest::PutU32;
using enginetest::ReadBytes;
using enginetest::TempDir;
using enginetest::U32At;
using enginetest::WriteBytes;

namespace {

constexpr DWORD kH = CDbFile::kHeaderSize;

// A record whose first word is its number and whose other bytes follow from it.
Bytes Record(DWORD number, DWORD size = 256) {
    Bytes r(size);
    // The bytes wrap at 256: byte 10 of record 2 is 2 * 7 + 10 = 24. Neighbouring records differ
    // in each of these bytes, so a mixture of two does not pass for either.
    for (DWORD i = 0; i < size; ++i)
        r[i] = static_cast<uint8_t>(number * 7 + i);
    PutU32(r, 0, number);
    return r;
}

int OpenLog(CDbRecordFile& f, const std::string& path, DWORD recordSize = 256,
            bool readOnly = false) {
    return f.OpenRecords(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindEventLog, kDbInt3,
                         recordSize, readOnly);
}

int OpenBlocks(CDbBlockFile& f, const std::string& path, DWORD kind = kDbKindWorkspace,
               bool readOnly = false) {
    return f.Open(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kind, kDbInt3, readOnly);
}

// Both ends are included, and first > last appends nothing, which the batch test uses for its
// empty start. A failed ASSERT leaves just this helper, not the calling test.
void Append(CDbRecordFile& f, DWORD first, DWORD last) {
    for (DWORD i = first; i <= last; ++i)
        ASSERT_EQ(f.AppendRecord(Record(i, f.GetRecordSize()).data()), 1) << i;
}

// The record numbers in logical order, oldest first.
std::vector<DWORD> Numbers(CDbRecordFile& f) {
    std::vector<DWORD> out;
    DWORD n = 0;
    EXPECT_EQ(f.GetRecordCount(&n), 1);
    Bytes r(f.GetRecordSize());
    for (DWORD i = 0; i < n; ++i) {
        EXPECT_EQ(f.ReadRecord(i, r.data()), 1) << i;
        // Rebuilds the record from the number it carries and compares the whole of it, so a torn
        // or shifted record is reported even if its number looks right.
        EXPECT_EQ(r, Record(U32At(r, 0), f.GetRecordSize())) << "record " << i << " damaged";
        out.push_back(U32At(r, 0));
    }
    return out;
}

std::vector<DWORD> Range(DWORD first, DWORD last) {
    std::vector<DWORD> v;
    for (DWORD i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

// The fresh header of a file of the system: magic, 1, kind, 0x10000, zeros.
Bytes FreshHeader(DWORD kind) {
    Bytes h(kH, 0);
    // The magic takes bytes 0 to 15 and three numbers follow up to byte 27. In a log with this
    // magic, the word at 32 is the slot of the newest record and the word at 48 that of the
    // oldest.
    memcpy(h.data(), "HALVERN DATABASE", 16);
    PutU32(h, 16, 1);
    PutU32(h, 20, kind);
    PutU32(h, 24, 0x10000);
    return h;
}

// Lowers the file-size limit of the process for a scope, so that writes
// past it fail with EFBIG (the signal that would kill us is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = m_old;
        // Just the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Put back at the end of the scope, because limit and signal handler belong to the whole
    // process and would affect the tests that follow.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    sighandler_t m_oldHandler;
};

} // namespace

TEST(DbFile, AnEmptyFileGetsTheHeaderOfItsKind) {
    TempDir dir;
    for (DWORD kind : {kDbKindEventLog, kDbKindWorkspaceOptions, kDbKindWorkspace}) {
        SCOPED_TRACE(kind);
        const std::string path = dir / ("kind" + std::to_string(kind));
        {
            // Both objects live in this inner scope, so the file has been closed by the time its
            // bytes are read.
            CDbRecordFile log;
            CDbBlockFile blocks;
            const int ok =
                kind == kDbKindEventLog ? OpenLog(log, path) : OpenBlocks(blocks, path, kind);
            ASSERT_EQ(ok, 1);
        }
        EXPECT_EQ(ReadBytes(path), FreshHeader(kind));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // A new file can be read and written by its owner and by nobody else.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(DbFile, AFileOfAnotherKindIsRefusedAndLeftAsItIs) {
    TempDir dir;
    const std::string workspace = dir / "ws.tmw";
    {
        CDbWorkspaceFile ws;
        ASSERT_EQ(OpenBlocks(ws, workspace), 1);
        ASSERT_EQ(ws.WriteBlock(40, "layout", 6), 1);
    }
    // Of the cases below, one is a valid file of another kind, one is cut to 100 of 256 header
    // bytes, one differs in a single letter of the magic, and one is longer than a header but
    // holds plain text.
    Bytes shortFile = FreshHeader(kDbKindEventLog);
    shortFile.resize(100);
    Bytes otherMagic = FreshHeader(kDbKindEventLog);
    otherMagic[0] = 'h';
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {{"workspace file", ReadBytes(workspace)},
                 {"shorter than a header", shortFile},
                 {"other magic", otherMagic},
                 {"text", Bytes(300, 'x')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "foreign";
        WriteBytes(path, c.bytes);
        CDbRecordFile log;
        EXPECT_EQ(OpenLog(log, path), 0);
        EXPECT_FALSE(log.IsOpen());
        // A file of the wrong kind is refused without a system error, so the last error stays 0.
        EXPECT_EQ(log.GetLastError(), 0u);
        EXPECT_EQ(ReadBytes(path), c.bytes);
    }
}

TEST(DbFile, RecordLayoutCountersAndReset) {
    TempDir dir;
    const std::string path = dir / "log.tlg";
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    Append(log, 1, 2);
    Bytes expected = FreshHeader(kDbKindEventLog);
    PutU32(expected, 32, 1); // newest in slot 1
    const Bytes r1 = Record(1), r2 = Record(2);
    expected.insert(expected.end(), r1.begin(), r1.end());
    expected.insert(expected.end(), r2.begin(), r2.end());
    EXPECT_EQ(ReadBytes(path), expected);
    // 256 bytes of header and two records of 256.
    EXPECT_EQ(log.GetLength(), 3 * 256u);

    EXPECT_EQ(log.Reset(), 1);
    Bytes reset = FreshHeader(kDbKindEventLog);
    // After a reset the newest slot is -1, so the next append goes to slot 0. A fresh file has 0
    // there and no records.
    PutU32(reset, 32, 0xFFFFFFFF);
    EXPECT_EQ(ReadBytes(path), reset);
    Append(log, 3, 3); // a reset ring starts at slot 0
    EXPECT_EQ(U32At(ReadBytes(path), 32), 0u);
    EXPECT_EQ(Numbers(log), Range(3, 3));
}

TEST(DbFile, TheRingOverwritesTheOldestRecord) {
    TempDir dir;
    const std::string path = dir / "ring.tlg";
    {
        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path), 1);
        EXPECT_EQ(log.GetMaxSize(), 1024u); // three records of 256 bytes
        Append(log, 1, 3);
        EXPECT_EQ(log.GetLength(), 1024u);
        // The file is full at 1024 bytes, so record 4 replaces record 1 in slot 0. The slots then
        // hold 4, 2, 3.
        Append(log, 4, 4);
        Bytes b = ReadBytes(path);
        EXPECT_EQ(b.size(), 1024u);
        EXPECT_EQ(U32At(b, 32), 0u); // newest in slot 0
        EXPECT_EQ(U32At(b, 48), 1u); // oldest in slot 1
        EXPECT_EQ(U32At(b, kH), 4u);
        Bytes r(256);
        // Index 0 is the oldest record wherever it lies in the file, here record 2 in slot 1.
        ASSERT_EQ(log.ReadRecord(0, r.data()), 1);
        EXPECT_EQ(U32At(r, 0), 2u);
        // With three records the last valid index is 2.
        EXPECT_EQ(log.ReadRecord(3, r.data()), 0);
        Append(log, 5, 5); // newest now in slot 1
    }
    // Reopened, the ring goes on where it was: slot 2, not the end of the file.
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    Append(log, 6, 6);
    Bytes b = ReadBytes(path);
    EXPECT_EQ(b.size(), 1024u);
    EXPECT_EQ(U32At(b, kH + 2 * 256), 6u);
    // The slots now hold 4, 5, 6: newest in slot 2, and the oldest back in slot 0.
    EXPECT_EQ(U32At(b, 32), 2u);
    EXPECT_EQ(U32At(b, 48), 0u);
    EXPECT_EQ(Numbers(log), Range(4, 6));
}

TEST(DbFile, ALongerFileRaisesTheMaximumWhenOpened) {
    TempDir dir;
    const std::string path = dir / "big.tlg";
    {
        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path), 1);
        // The size is given in KB. 8 KB has room for 31 records, so the 20 written here lie
        // straight in the file.
        ASSERT_EQ(log.SetMaxSize(8), 1);
        Append(log, 1, 20);
    }
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    // The maximum starts at 1024 bytes on opening, but the file is 256 + 20 * 256 = 5376 bytes
    // long, and so that length becomes the maximum.
    EXPECT_EQ(log.GetMaxSize(), kH + 20 * 256u);
    Append(log, 21, 22); // full at its length: the ring turns
    EXPECT_EQ(log.GetLength(), kH + 20 * 256u);
    EXPECT_EQ(Numbers(log), Range(3, 22));
}

TEST(DbFile, ResizingKeepsTheNewestRecordsInOrder) {
    // Records of 192 bytes: 1 KB holds 4, 3 KB holds 14.
    const struct {
        const char* what;
        DWORD firstKb;
        DWORD appended;
        DWORD newKb;
        // The first record expected after the resize. A ring of 3 KB that took 20 records holds 7
        // to 20, and shrinking it to 4 records leaves 17 to 20. Growing cannot bring back what was
        // overwritten: 1 KB after 10 records holds 7 to 10, and still does at 3 KB.
        DWORD keptFrom;
    } cases[] = {
        {"shrink a straight file", 3, 10, 1, 7}, {"grow a straight file", 3, 10, 8, 1},
        {"shrink a turned ring", 3, 20, 1, 17},  {"grow a turned ring", 1, 10, 3, 7},
        {"same size, turned ring", 1, 10, 1, 7}, {"same size, straight file", 3, 10, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "log.tlg";
        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path, 192), 1);
        ASSERT_EQ(log.SetMaxSize(c.firstKb), 1);
        Append(log, 1, c.appended);
        ASSERT_EQ(log.SetMaxSize(c.newKb), 1);
        EXPECT_EQ(log.GetMaxSize(), c.newKb * 1024u);
        EXPECT_EQ(Numbers(log), Range(c.keptFrom, c.appended));
        // Rewritten straight: oldest in slot 0, newest in the last slot.
        const DWORD kept = c.appended - c.keptFrom + 1;
        Bytes b = ReadBytes(path);
        EXPECT_EQ(b.size(), kH + kept * 192);
        // The slots count from 0, so with 4 records kept the newest is in slot 3.
        EXPECT_EQ(U32At(b, 32), kept - 1);
        EXPECT_EQ(U32At(b, 48), 0u);
        EXPECT_EQ(U32At(b, kH), c.keptFrom);
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"log.tlg"}); // no temporary left
        // The log goes on from there, also after reopening.
        Append(log, 100, 100);
        // Closing and reopening shows that the counters on disk, and not just those in memory, put
        // record 100 last.
        log.Close();
        ASSERT_EQ(OpenLog(log, path, 192), 1);
        std::vector<DWORD> numbers = Numbers(log);
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), 100u);
    }
}

TEST(DbFile, ResizingAnEmptyLogAndRefusedSizes) {
    TempDir dir;
    const std::string path = dir / "log.tlg";
    CDbRecordFile log;
    EXPECT_EQ(log.SetMaxSize(4), 0); // closed
    // Opening works although 1024 - 256 = 768 bytes cannot hold a record of 1000. The size is
    // checked when it is set.
    ASSERT_EQ(OpenLog(log, path, 1000), 1);
    EXPECT_EQ(log.SetMaxSize(0), 0);
    EXPECT_EQ(log.GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.SetMaxSize(1), 0); // no room for one record of 1000 bytes
    // Neither refused size has changed the maximum.
    EXPECT_EQ(log.GetMaxSize(), 1024u);
    EXPECT_EQ(log.SetMaxSize(4), 1);
    // Resizing a log without records leaves the header of a new file.
    EXPECT_EQ(ReadBytes(path), FreshHeader(kDbKindEventLog));
    Append(log, 1, 5); // 4 KB holds 3 records of 1000 bytes
    EXPECT_EQ(Numbers(log), Range(3, 5));
    EXPECT_LE(log.GetLength(), log.GetMaxSize());
}

TEST(DbFile, ARecordSizeThatDoesNotDivideTheMaximumNeverOverflowsIt) {
    TempDir dir;
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, dir / "odd.tlg", 300), 1); // 1024 bytes hold 2 records of 300
    // After the header 768 bytes are left, which is 2 records and a rest of 168 bytes. The rest
    // must stay unused, or record 3 would end past the maximum.
    Append(log, 1, 5);
    EXPECT_EQ(log.GetLength(), kH + 2 * 300u);
    EXPECT_EQ(Numbers(log), Range(4, 5));
}

TEST(DbFile, ABatchWritesTheSameBytesAsSingleAppends) {
    // Start states and batch sizes across filling, turning and batches
    // larger than the ring.
    const struct {
        // 4 KB holds 15 records and 1 KB holds 3. So 0 + 15 fills the ring exactly, 13 + 7 puts
        // two records at the end and five from slot 0, and 2 + 40 runs over the whole ring more
        // than once.
        DWORD maxKb;
        DWORD before;
        DWORD batch;
    } cases[] = {{4, 0, 5}, {4, 0, 15}, {4, 10, 3}, {4, 13, 7}, {4, 2, 40}, {1, 1, 2}, {1, 5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxKb << " KB, " << c.before << " + " << c.batch);
        TempDir dir;
        CDbRecordFile one, many;
        ASSERT_EQ(OpenLog(one, dir / "one.tlg"), 1);
        ASSERT_EQ(OpenLog(many, dir / "many.tlg"), 1);
        for (CDbRecordFile* f : {&one, &many}) {
            // 1 KB is the size a new log has anyway, so these cases test the default.
            if (c.maxKb != 1) {
                ASSERT_EQ(f->SetMaxSize(c.maxKb), 1);
            }
            Append(*f, 1, c.before);
        }
        Append(one, c.before + 1, c.before + c.batch);
        Bytes batch;
        for (DWORD i = c.before + 1; i <= c.before + c.batch; ++i) {
            const Bytes r = Record(i);
            batch.insert(batch.end(), r.begin(), r.end());
        }
        ASSERT_EQ(many.AppendRecords(batch.data(), c.batch), 1);
        // Comparing bytes also checks slots and counters. In the case 2 + 40, records 28 to 42
        // survive and record 42 must lie in slot 41 % 15 = 11, as if each had been appended
        // singly.
        EXPECT_EQ(ReadBytes(dir / "one.tlg"), ReadBytes(dir / "many.tlg"));
        EXPECT_EQ(Numbers(one), Numbers(many));
    }
}

TEST(DbFile, DamagedCountersRestartTheRingAndNothingIsWrittenOutsideIt) {
    // A straight file of 5 records whose counters are then damaged.
    const struct {
        const char* what;
        // Five records fill slots 0 to 4, so 4 is a correct newest slot and an oldest slot of 5 is
        // the first value out of range.
        uint32_t last;
        uint32_t oldest;
    } cases[] = {{"newest below -1", 0xFFFFFFF0u, 0},
                 {"newest far past the end", 0x7FFFFFFFu, 0},
                 {"oldest past the end", 4, 5},
                 {"oldest huge", 4, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "log.tlg";
        {
            CDbRecordFile log;
            ASSERT_EQ(OpenLog(log, path), 1);
            ASSERT_EQ(log.SetMaxSize(2), 1); // 7 records
            Append(log, 1, 5);
        }
        Bytes b = ReadBytes(path);
        PutU32(b, 32, c.last);
        PutU32(b, 48, c.oldest);
        WriteBytes(path, b);

        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path), 1); // the records are kept
        // With the counters unusable, the records are read in the order in which they lie in the
        // file.
        EXPECT_EQ(Numbers(log), Range(1, 5));
        ASSERT_EQ(log.GetMaxSize(), kH + 5 * 256u); // as long as the file
        // Seven records go through five slots, so 6 and 7 are overwritten again and 8 to 12
        // remain.
        Append(log, 6, 12);
        EXPECT_EQ(log.GetLength(), kH + 5 * 256u);
        EXPECT_EQ(Numbers(log), Range(8, 12));
        const Bytes after = ReadBytes(path);
        // The magic and the numbers after it are unchanged, which would not hold if a bad slot
        // number had led a write into the start of the header.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 32, b.begin()));
    }
}

TEST(DbFile, APartRecordAtTheEndIsOverwrittenByTheNextAppend) {
    TempDir dir;
    const std::string path = dir / "log.tlg";
    {
        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path), 1);
        ASSERT_EQ(log.SetMaxSize(4), 1);
        Append(log, 1, 2);
    }
    Bytes b = ReadBytes(path);
    b.resize(b.size() + 100, 0xEE); // a write cut short
    WriteBytes(path, b);
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    // The 612 bytes after the header make two whole records, and the 100 bytes left over are not
    // counted.
    EXPECT_EQ(Numbers(log), Range(1, 2));
    Append(log, 3, 3);
    // Record 3 starts where the part record began. Added after it instead, the file would be 100
    // bytes longer and the later records out of step.
    EXPECT_EQ(log.GetLength(), kH + 3 * 256u);
    EXPECT_EQ(Numbers(log), Range(1, 3));
}

TEST(DbFile, BlocksAreAppendedAndTheSlotFollowsTheLastCopy) {
    TempDir dir;
    const std::string path = dir / "ws.top";
    CDbBlockFile f;
    ASSERT_EQ(OpenBlocks(f, path, kDbKindWorkspaceOptions), 1);
    ASSERT_EQ(f.WriteBlock(32, "abc", 3), 1);
    Bytes expected = FreshHeader(kDbKindWorkspaceOptions);
    PutU32(expected, 32, kH);
    // A block is a length of four bytes, low byte first, followed by the data. The slot in the
    // header holds the file offset of that length.
    expected.insert(expected.end(), {3, 0, 0, 0, 'a', 'b', 'c'});
    EXPECT_EQ(ReadBytes(path), expected);

    ASSERT_EQ(f.WriteBlock(36, "first", 5), 1);
    ASSERT_EQ(f.WriteBlock(36, "second!", 7), 1);
    const Bytes b = ReadBytes(path);
    EXPECT_EQ(b.size(), kH + 7 + 9 + 11u); // both copies stay
    // The slot points at the second copy: 256 for the header, 7 for "abc" with its length and 9
    // for "first" with its length make 272.
    EXPECT_EQ(U32At(b, 36), kH + 7 + 9u);
    // Set to a value that no block here has, so the check below shows that the call wrote it.
    DWORD size = 99;
    EXPECT_EQ(f.GetBlockSize(36, size), 1);
    EXPECT_EQ(size, 7u);
    char buf[16] = {};
    EXPECT_EQ(f.ReadBlock(36, buf, 6), 0); // one byte short
    EXPECT_EQ(f.ReadBlock(36, buf, 7), 1);
    EXPECT_EQ(std::string(buf, 7), "second!");
    EXPECT_EQ(f.GetBlockSize(40, size), 0); // empty slot
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(f.ReadBlock(40, buf, sizeof buf), 0);
    // 0 and 28 lie before the first slot, 33 is not a multiple of four and 256 is past the header.
    for (DWORD bad : {0u, 28u, 33u, 256u}) {
        EXPECT_EQ(f.WriteBlock(bad, "x", 1), 0) << bad;
        EXPECT_EQ(f.GetBlockSize(bad, size), 0) << bad;
    }
    // The refused writes have added nothing to the file.
    EXPECT_EQ(ReadBytes(path), b);

    ASSERT_EQ(f.Reset(), 1);
    EXPECT_EQ(ReadBytes(path), FreshHeader(kDbKindWorkspaceOptions));
    EXPECT_EQ(f.GetBlockSize(32, size), 0);
}

TEST(DbFile, DamagedBlockOffsetsAndLengthsAreRefused) {
    TempDir dir;
    const std::string path = dir / "ws.tmw";
    {
        CDbWorkspaceFile f;
        ASSERT_EQ(OpenBlocks(f, path), 1);
        ASSERT_EQ(f.WriteBlock(32, "good", 4), 1);
    }
    const Bytes good = ReadBytes(path);
    const struct {
        const char* what;
        // The good file is 256 + 4 + 4 = 264 bytes long. A slot of 262 leaves no room for the
        // length itself, and a length of 5 at offset 256 ends one byte past the file. With
        // 0xFFFFFFFF, an end computed in 32 bits would wrap to 259 and seem to fit.
        uint32_t slot;
        uint32_t length;
    } cases[] = {{"slot into the header", 100, 4},
                 {"slot past the end", 0x10000, 4},
                 {"slot at the last bytes", static_cast<uint32_t>(good.size()) - 2, 4},
                 {"length past the end", kH, 5},
                 {"huge length", kH, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        // The damage goes into slot 44, which the good file leaves empty.
        PutU32(b, 44, c.slot);
        PutU32(b, kH, c.length);
        WriteBytes(path, b);
        CDbWorkspaceFile f;
        // The file still opens, since the damage is found when the block is used and not before.
        ASSERT_EQ(OpenBlocks(f, path), 1);
        DWORD size = 99;
        EXPECT_EQ(f.GetBlockSize(44, size), 0);
        // The size is cleared on failure, so a caller does not go on with an old value.
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(f.GetLastError(), ERROR_FILE_CORRUPT);
        char buf[8];
        EXPECT_EQ(f.ReadBlock(44, buf, sizeof buf), 0);
    }
}

TEST(DbFile, AFileOpenedToReadIsNeverWritten) {
    TempDir dir;
    // An empty or missing file is viewed as empty and neither written nor made.
    const std::string empty = dir / "empty.tlg";
    WriteBytes(empty, {});
    CDbRecordFile viewer;
    ASSERT_EQ(OpenLog(viewer, empty, 256, true), 1);
    DWORD n = 9;
    EXPECT_EQ(viewer.GetRecordCount(&n), 1);
    EXPECT_EQ(n, 0u);
    viewer.Close();
    EXPECT_EQ(ReadBytes(empty).size(), 0u);
    // A file opened to read is not created when it is missing, unlike one opened for writing.
    EXPECT_EQ(OpenLog(viewer, dir / "missing.tlg", 256, true), 0);
    EXPECT_EQ(viewer.GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"empty.tlg"});

    const std::string path = dir / "log.tlg";
    {
        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path), 1);
        // The ring holds three records, so 2 to 4 are left for the viewer to read further down.
        Append(log, 1, 4);
        // While the engine writes the log it cannot be viewed, and back.
        EXPECT_EQ(OpenLog(viewer, path, 256, true), 0);
        EXPECT_EQ(viewer.GetLastError(), ERROR_SHARING_VIOLATION);
    }
    const Bytes before = ReadBytes(path);
    ASSERT_EQ(OpenLog(viewer, path, 256, true), 1);
    CDbRecordFile second, writer;
    EXPECT_EQ(OpenLog(second, path, 256, true), 1); // viewers share
    // The lock works in the other direction too: as long as a viewer has the log open, no writer
    // gets it.
    EXPECT_EQ(OpenLog(writer, path), 0);
    EXPECT_EQ(writer.GetLastError(), ERROR_SHARING_VIOLATION);

    EXPECT_EQ(Numbers(viewer), Range(2, 4));
    EXPECT_EQ(viewer.AppendRecord(Record(9).data()), 0);
    EXPECT_EQ(viewer.GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(viewer.Reset(), 0);
    EXPECT_EQ(viewer.SetMaxSize(64), 0);
    EXPECT_EQ(viewer.WriteHeader(), 0);
    EXPECT_EQ(viewer.SaveAs((dir / "moved.tlg").c_str()), 0);
    // The refusals hold for renaming and deleting as well as for writing, and they leave the
    // viewer open.
    EXPECT_EQ(viewer.Remove(), 0);
    EXPECT_TRUE(viewer.IsOpen());
    viewer.Close();
    EXPECT_EQ(ReadBytes(path), before);

    const std::string blocks = dir / "ws.tmw";
    {
        CDbWorkspaceFile ws;
        ASSERT_EQ(OpenBlocks(ws, blocks), 1);
    }
    CDbWorkspaceFile ws;
    ASSERT_EQ(OpenBlocks(ws, blocks, kDbKindWorkspace, true), 1);
    EXPECT_EQ(ws.WriteBlock(32, "x", 1), 0);
    EXPECT_EQ(ws.Reset(), 0);
    EXPECT_EQ(ReadBytes(blocks), FreshHeader(kDbKindWorkspace));
}

TEST(DbFile, AFailedResizeKeepsTheOldFileOpenAndUnchanged) {
    TempDir dir;
    const std::string sub = dir / "logs";
    // The log gets a folder of its own so that the whole folder can be moved away below.
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string path = sub + "/log.tlg";
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    ASSERT_EQ(log.SetMaxSize(64), 1);
    Append(log, 1, 200);
    // 32 KB holds (32768 - 256) / 256 = 127 records, so 74 to 200 are kept. The 60 appended next
    // turn the ring and leave 134 to 260.
    ASSERT_EQ(log.SetMaxSize(32), 1); // 127 records
    Append(log, 201, 260);            // the ring has turned
    const Bytes before = ReadBytes(path);
    const std::vector<DWORD> numbers = Numbers(log);

    // Run after the failures below: the file's bytes, the maximum and the records must be as
    // before, and the object must still be open and readable.
    auto expectIntact = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_TRUE(log.IsOpen());
        EXPECT_EQ(log.GetMaxSize(), 32 * 1024u);
        EXPECT_EQ(Numbers(log), numbers);
    };
    {
        // The copy runs into the file-size limit half way.
        FileSizeLimit limit(16 * 1024);
        // The 127 records need 32768 bytes with the header, twice the limit, so the copy fails
        // part way.
        EXPECT_EQ(log.SetMaxSize(48), 0);
        EXPECT_EQ(log.GetLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(log.GetErrorText(), "There is not enough space on the disk.");
    }
    expectIntact("file-size limit");
    // The unfinished copy has been removed from the folder.
    EXPECT_EQ(enginetest::ListFolder(sub), std::vector<std::string>{"log.tlg"});

    // The log's folder is moved away and a regular file takes its name.
    const std::string moved = dir / "moved";
    ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
    WriteBytes(sub, Bytes{'x'});
    // The log still has its file open, but the folder in its path is now a regular file, so no
    // copy can be made beside it.
    EXPECT_EQ(log.SetMaxSize(48), 0);
    EXPECT_EQ(log.GetLastError(), ERROR_PATH_NOT_FOUND);
    // The moved file has not been touched by the failed resize.
    EXPECT_EQ(ReadBytes(moved + "/log.tlg"), before);
    ASSERT_EQ(unlink(sub.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), sub.c_str()), 0);
    expectIntact("folder replaced by a file");

    // The path now names another file: it is not replaced.
    ASSERT_EQ(rename(path.c_str(), (sub + "/aside").c_str()), 0);
    WriteBytes(path, Bytes{'y'});
    // Replacing the file by its path would destroy one that is not this log, so the resize must
    // notice the difference and fail.
    EXPECT_EQ(log.SetMaxSize(48), 0);
    EXPECT_EQ(log.GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadBytes(path), Bytes{'y'});
    ASSERT_EQ(rename((sub + "/aside").c_str(), path.c_str()), 0);
    expectIntact("path names another file");

    // After all that the log still resizes.
    EXPECT_EQ(log.SetMaxSize(48), 1);
    // Growing keeps the 127 records that the ring held.
    EXPECT_EQ(Numbers(log), numbers);
}

TEST(DbFile, AFailedAppendIsReportedAndTheCountersStay) {
    TempDir dir;
    const std::string path = dir / "log.tlg";
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    ASSERT_EQ(log.SetMaxSize(64), 1);
    Append(log, 1, 10);
    Bytes counters;
    {
        // Record 11 ends exactly at 256 + 11 * 256 = 3072 and fits. The limit is 100 bytes further
        // on, so record 12 is cut off after 100 bytes.
        FileSizeLimit limit(kH + 11 * 256 + 100);
        EXPECT_EQ(log.AppendRecord(Record(11).data()), 1);
        const Bytes b = ReadBytes(path);
        // Bytes 32 to 51 take in both counters, the newest slot at 32 and the oldest at 48.
        counters.assign(b.begin() + 32, b.begin() + 52);
        EXPECT_EQ(log.AppendRecord(Record(12).data()), 0);
        EXPECT_EQ(log.GetLastError(), ERROR_DISK_FULL);
    }
    const Bytes b = ReadBytes(path);
    // The counters must not move on for a record that was only partly written, or they would name
    // a slot without a whole record.
    EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 52), counters);
    EXPECT_EQ(Numbers(log), Range(1, 11));
    Append(log, 12, 12); // the part record is overwritten
    EXPECT_EQ(Numbers(log), Range(1, 12));
}

TEST(DbFile, BadPathsAndNamesFailAndLeaveTheFileWhereItWas) {
    TempDir dir;
    const std::string path = dir / "log.tlg";
    const std::string plain = dir / "plain";
    WriteBytes(plain, Bytes{'p'});
    // Longer than the 255 bytes that common file systems allow for one name.
    const std::string longName = dir / (std::string(300, 'n') + ".tlg");
    const struct {
        const char* what;
        std::string target;
        DWORD error;
    } cases[] = {{"over-long name", longName, ERROR_FILENAME_EXCED_RANGE},
                 {"under a regular file", plain + "/log.tlg", ERROR_PATH_NOT_FOUND},
                 {"an existing file", plain, ERROR_ALREADY_EXISTS},
                 {"empty", "", ERROR_PATH_NOT_FOUND}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CDbRecordFile other;
        // The bad path is tried for opening too, except where opening would test something else:
        // an existing file would be refused for its contents.
        if (!c.target.empty() && c.error != ERROR_ALREADY_EXISTS) {
            EXPECT_EQ(OpenLog(other, c.target), 0);
            EXPECT_EQ(other.GetLastError(), c.error);
        }
        CDbRecordFile log;
        ASSERT_EQ(OpenLog(log, path), 1);
        Append(log, 1, 2);
        const Bytes before = ReadBytes(path);
        EXPECT_EQ(log.SaveAs(c.target.c_str()), 0);
        EXPECT_EQ(log.GetLastError(), c.error);
        // A failed SaveAs closes the log, but its file stays under the old name with the same
        // bytes.
        EXPECT_FALSE(log.IsOpen());
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_EQ(ReadBytes(plain), Bytes{'p'});
        // Each case starts without a log, so the next open creates a new one.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"plain"});
}

TEST(DbFile, SaveAsRemoveDiscardAndAttach) {
    TempDir dir;
    const std::string path = dir / "log.tlg", moved = dir / "moved.tlg";
    CDbRecordFile log;
    ASSERT_EQ(OpenLog(log, path), 1);
    Append(log, 1, 2);
    ASSERT_EQ(log.SaveAs(moved.c_str()), 1);
    EXPECT_EQ(log.GetFilePath(), moved);
    Append(log, 3, 3); // still open, now under the new name, still deny-write
    CDbRecordFile other;
    EXPECT_EQ(OpenLog(other, moved), 0);
    // The file was renamed and not copied, so the old name is gone.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"moved.tlg"});
    EXPECT_EQ(Numbers(log), Range(1, 3));

    // Discard hands the descriptor back, positioned at the end.
    log.Close();
    const int h = open(moved.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(h, 0);
    // The numbers 1, 2 and 0x10000 are those of an event log's header, written out here.
    ASSERT_EQ(log.AttachRecords(h, kDbMagic, kDbMagicLength, 1, 2, 0x10000, 256), 1);
    EXPECT_FALSE(log.IsReadOnly());
    EXPECT_EQ(Numbers(log), Range(1, 3));
    EXPECT_EQ(log.Discard(), 1);
    EXPECT_FALSE(log.IsOpen());
    // That lseek succeeds shows the descriptor is still open after Discard. It stands at the end
    // of the file, 256 + 3 * 256 = 1024.
    EXPECT_EQ(lseek(h, 0, SEEK_CUR), static_cast<off_t>(kH + 3 * 256));

    // A mismatch leaves the descriptor open and the caller's.
    EXPECT_EQ(log.AttachRecords(h, kDbMagic, kDbMagicLength, 1, 5, 0x10000, 256), 0);
    EXPECT_FALSE(log.IsOpen());
    // fcntl would return -1 for a closed descriptor. Here it returns the flag set by open.
    EXPECT_EQ(fcntl(h, F_GETFD), FD_CLOEXEC);
    close(h);
    const int ro = open(moved.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(log.AttachRecords(ro, kDbMagic, kDbMagicLength, 1, 2, 0x10000, 256), 1);
    // The object was not told about this. It follows from the descriptor, which was opened with
    // O_RDONLY.
    EXPECT_TRUE(log.IsReadOnly());
    EXPECT_EQ(log.AppendRecord(Record(4).data()), 0);
    log.Close();
    // After a successful attach, Close closes the descriptor as well, so the caller must not close
    // it again.
    EXPECT_EQ(fcntl(ro, F_GETFD), -1); // an attached descriptor is the object's

    ASSERT_EQ(OpenLog(log, moved), 1);
    EXPECT_EQ(log.Remove(), 1);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(dir.Entries().empty());
    EXPECT_EQ(log.Remove(), 0); // closed
}

TEST(DbFile, ErrorTextsAndClosedObjects) {
    CDbRecordFile log;
    EXPECT_EQ(log.GetErrorText(), "No error");
    Bytes r(256);
    DWORD n = 5;
    EXPECT_EQ(log.AppendRecord(r.data()), 0);
    EXPECT_EQ(log.ReadRecord(0, r.data()), 0);
    EXPECT_EQ(log.GetRecordCount(&n), 0);
    // The count is left as it was when the call fails.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(log.Reset(), 0);
    EXPECT_EQ(log.GetLength(), 0u);
    // Calls on a closed object just return 0 and do not count as a system error.
    EXPECT_EQ(log.GetLastError(), 0u);
    EXPECT_EQ(log.OpenRecords("/nonexistent-folder/log.tlg", kDbMagic, 16, 1, 2, 0x10000, 256), 0);
    EXPECT_EQ(log.GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(log.GetErrorText(), "The system cannot find the file specified.");

    // Arguments the layout cannot hold are refused before anything is made.
    TempDir dir;
    const std::string path = dir / "x.db";
    // Longer than any length passed with it, so the tests can ask for up to 240 bytes without
    // reading past the string.
    const std::string magic(240, 'M');
    CDbBlockFile blocks;
    const struct {
        const char* what;
        int result;
    } refused[] = {
        {"record file, magic of 221",
         log.OpenRecords(path.c_str(), magic.data(), 221, 1, 2, 3, 256)},
        {"record size 0", log.OpenRecords(path.c_str(), kDbMagic, 16, 1, 2, 3, 0)},
        {"block file, magic of 17", blocks.Open(path.c_str(), magic.data(), 17, 1, 3, 3)},
        {"no magic", blocks.Open(path.c_str(), nullptr, 16, 1, 3, 3)},
    };
    // The four calls have run already, while the array was being filled. An empty folder here
    // therefore means that none of them made a file.
    for (const auto& r : refused) {
        EXPECT_EQ(r.result, 0) << r.what;
        EXPECT_TRUE(dir.Entries().empty()) << r.what;
    }
    EXPECT_EQ(log.GetLastError(), ERROR_INVALID_PARAMETER);

    // An open object is not opened again.
    ASSERT_EQ(log.OpenRecords(path.c_str(), magic.data(), 220, 1, 2, 3, 256), 1);
    EXPECT_EQ(log.OpenRecords((dir / "y.db").c_str(), kDbMagic, 16, 1, 2, 3, 256), 0);
    // The refused second open has not changed the path of the file in use.
    EXPECT_EQ(log.GetFilePath(), path);
    Append(log, 1, 4); // counters at 236 and 252
    const Bytes b = ReadBytes(path);
    EXPECT_EQ(b.size(), kH + 3 * 256u);
    // Four records in a ring of three put the newest in slot 0 and the oldest in slot 1, as with
    // the short magic.
    EXPECT_EQ(U32At(b, 236), 0u);
    EXPECT_EQ(U32At(b, 252), 1u);
}

TEST(DbFile, SplitFilePath) {
    const struct {
        const char* path;
        const char* folder;
        const char* title;
        // The extension starts at the last dot of the name, so "archive.tar.gz" gives ".gz", and
        // it keeps its dot. The dot in "/a.b/log" belongs to the folder and does not count.
        const char* ext;
    } cases[] = {{"/var/log/Tarnview.tlg", "/var/log/", "Tarnview", ".tlg"},
                 {"log.tlg", "", "log", ".tlg"},
                 {"/a.b/log", "/a.b/", "log", ""},
                 {"/x/archive.tar.gz", "/x/", "archive.tar", ".gz"},
                 {"/", "/", "", ""}};
    for (const auto& c : cases) {
        std::string folder, title, ext;
        SplitFilePath(c.path, folder, title, ext);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(title, c.title) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
}

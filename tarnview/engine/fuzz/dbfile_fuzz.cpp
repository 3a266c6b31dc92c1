// Opens record and block files made of arbitrary bytes and works on them:
// whatever the counters, offsets and lengths in the file say, nothing is
// read or written outside the file, a record file never grows past its
// maximum, and what the objects write opens again.
//
// The first input byte chooses: bit 0 block or record file, bits 1-2 the
// record size, bit 3 read-only, bit 4 a resize, bits 5-7 its size. The rest
// is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/dbfile.h"
#include "testing/fuzzcheck.h"

using plat::DWORD;

namespace {

const std::string& ScratchFile() {
    static const std::string path = [] {
        // Memory-backed when possible: resizing syncs the file.
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/dbfuzz.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        return tmpl + "/file.db";
    }();
    return path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
    close(fd);
}

int OpenLog(CDbRecordFile& f, const std::string& path, DWORD recordSize, bool readOnly) {
    return f.OpenRecords(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindEventLog, kDbInt3,
                         recordSize, readOnly);
}

void CheckAllRecordsRead(CDbRecordFile& f) {
    DWORD n = 0;
    CHECK(f.GetRecordCount(&n) == 1);
    std::vector<uint8_t> r(f.GetRecordSize());
    for (DWORD i = 0; i < n && i < 512; ++i)
        CHECK(f.ReadRecord(i, r.data()) == 1);
    CHECK(f.ReadRecord(n, r.data()) == 0);
}

void RecordFile(const std::string& path, uint8_t options) {
    static const DWORD sizes[4] = {256, 192, 300, 1};
    const DWORD recordSize = sizes[(options >> 1) & 3];
    const bool readOnly = options & 8;
    CDbRecordFile f;
    if (!OpenLog(f, path, recordSize, readOnly))
        return;
    CheckAllRecordsRead(f);
    if (readOnly) {
        std::vector<uint8_t> r(recordSize, 0x5A);
        CHECK(f.AppendRecord(r.data()) == 0);
        return;
    }
    const plat::ULONGLONG before = f.GetLength();
    std::vector<uint8_t> batch(recordSize * 5);
    for (size_t i = 0; i < batch.size(); ++i)
        batch[i] = static_cast<uint8_t>(i);
    CHECK(f.AppendRecord(batch.data()) == 1);
    CHECK(f.AppendRecords(batch.data(), 5) == 1);
    CHECK(f.GetLength() <= std::max(before, f.GetMaxSize()));
    CheckAllRecordsRead(f);
    if (options & 16) {
        const DWORD kb = 1 + (options >> 5);
        if (f.SetMaxSize(kb)) {
            DWORD n = 0;
            f.GetRecordCount(&n);
            CHECK(plat::ULONGLONG{n} * recordSize + CDbFile::kHeaderSize <= kb * 1024ull);
        }
        CheckAllRecordsRead(f);
    }
    f.Close();
    CHECK(OpenLog(f, path, recordSize, false) == 1);
    CheckAllRecordsRead(f);
}

void BlockFile(const std::string& path, uint8_t options) {
    const bool readOnly = options & 8;
    CDbBlockFile f;
    if (!f.Open(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindWorkspace, kDbInt3,
                readOnly))
        return;
    for (DWORD slot = CDbBlockFile::kFirstSlot; slot <= CDbBlockFile::kLastSlot; slot += 4) {
        DWORD size = 0;
        if (f.GetBlockSize(slot, size)) {
            CHECK(size + 4ull <= f.GetLength());
            std::vector<uint8_t> buf(size);
            CHECK(f.ReadBlock(slot, buf.data(), size) == 1);
        }
    }
    if (readOnly)
        return;
    const DWORD slot = CDbBlockFile::kFirstSlot + 4 * ((options >> 1) % 56);
    const char text[] = "block";
    CHECK(f.WriteBlock(slot, text, sizeof text) == 1);
    char back[sizeof text] = {};
    CHECK(f.ReadBlock(slot, back, sizeof back) == 1);
    CHECK(std::string(back, sizeof back) == std::string(text, sizeof text));
    CHECK(f.Reset() == 1);
    CHECK(f.GetLength() == CDbFile::kHeaderSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64 * 1024)
        return 0;
    const std::string& path = ScratchFile();
    WriteFile(path, data + 1, size - 1);
    if (data[0] & 1)
        BlockFile(path, data[0]);
    else
        RecordFile(path, data[0]);
    return 0;
}

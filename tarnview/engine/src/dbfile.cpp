/*
 * Keeps data in a single file behind a fixed-size header that starts with a magic string and three
 * integers, which must match before existing contents are accepted. On that base, CDbBlockFile
 * appends length-prefixed blocks and finds them through offsets in the header, while CDbRecordFile
 * treats the space after the header as a ring of equal records with two counters in the header.
 * Reads and writes go through ReadAt and WriteAtV at explicit offsets, so m_llLength, m_llPosition
 * and the header copy m_Header must be kept in step with the file. Data is written before the
 * header field that refers to it.
 */
#include "engine/dbfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/base.h"

using namespace plat;

namespace {

// Assembles the value byte by byte, lowest first, so files read the same on machines of either
// byte order and p needs no alignment. The bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
DWORD LoadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

void StoreU32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

// EIO gets the read-fault code here because the general errno mapping has no way to know that the
// failed call was a read.
DWORD ReadError(int err) {
    return err == EIO ? ERROR_READ_FAULT : ErrorFromErrno(err);
}

// Writes all of data at offset; false with errno set.
bool WriteFullAt(int fd, const void* data, size_t size, ULONGLONG offset) {
    // Works on a bare descriptor and touches no object's length or position, which is why
    // SetMaxSize can fill its temporary file with it.
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 leaves errno alone, so a value is set here; callers turn
            // errno into the error they report.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<ULONGLONG>(n);
    }
    return true;
}

// Copies len bytes between two descriptors at explicit offsets through a
// buffer. False with errno set.
bool CopyRange(int in, ULONGLONG inOff, int out, ULONGLONG outOff, ULONGLONG len) {
    // The buffer is the smaller of the range and 1 MiB, so a range of 2.5 MiB takes at least three
    // rounds. A range of 0 bytes skips the loop and succeeds.
    std::vector<char> buf(static_cast<size_t>(std::min<ULONGLONG>(len, 1u << 20)));
    while (len > 0) {
        const size_t want = static_cast<size_t>(std::min<ULONGLONG>(len, buf.size()));
        const ssize_t r = pread(in, buf.data(), want, static_cast<off_t>(inOff));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = ENODATA; // the source ended early
            return false;
        }
        // Only the r bytes that were really read are written, and the offsets advance by r as
        // well, so a short read costs another round and leaves no gap.
        if (!WriteFullAt(out, buf.data(), static_cast<size_t>(r), outOff))
            return false;
        inOff += static_cast<ULONGLONG>(r);
        outOff += static_cast<ULONGLONG>(r);
        len -= static_cast<ULONGLONG>(r);
    }
    return true;
}

// Flushing a file does not flush its directory entry; after a rename the folder needs its own
// fsync for the new name to survive a crash. Failures are ignored because the rename has already
// taken effect by then.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // The slash stays in the folder name, so a file directly under the root gives "/" and not an
    // empty string.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

// ---------------------------------------------------------------- CDbFile

CDbFile::CDbFile() = default;

// The derived part is already destroyed when this runs, so the base Close is named outright.
CDbFile::~CDbFile() {
    CDbFile::Close();
}

// Stores the identity that CheckHeader compares and BuildHeader writes. BuildHeader copies the
// magic without a check of its own and relies on the length limit enforced here.
bool CDbFile::KeepIdentity(const void* magic, DWORD magicLength, DWORD int1, DWORD int2,
                           DWORD int3) {
    if ((magic == nullptr && magicLength != 0) || magicLength > GetMaxMagicLength())
        return false;
    m_strMagic.assign(static_cast<const char*>(magic), magicLength);
    m_dwInt1 = int1;
    m_dwInt2 = int2;
    m_dwInt3 = int3;
    return true;
}

// The magic comes first with no terminator, the three integers follow directly, and the rest is
// zero. With a 4-byte magic the integers sit at 4, 8 and 12. The record file adds its counters at
// magic length + 16 and + 32, here 20 and 36, and relies on the zeros for their starting value.
void CDbFile::BuildHeader(BYTE* header) const {
    memset(header, 0, kHeaderSize);
    const size_t m = m_strMagic.size();
    memcpy(header, m_strMagic.data(), m);
    StoreU32(header + m, m_dwInt1);
    StoreU32(header + m + 4, m_dwInt2);
    StoreU32(header + m + 8, m_dwInt3);
}

// Close resets m_dwError through SetDefaults, so the code is stored afterwards. It arrives by
// value, which lets callers pass m_dwError itself.
int CDbFile::CloseWithError(DWORD code) {
    Close();
    m_dwError = code;
    return 0;
}

// Reads exactly size bytes or fails; on failure the buffer may be partly filled. Reaching the end
// of the file early is reported as ERROR_HANDLE_EOF. The logical position m_llPosition is not
// moved.
bool CDbFile::ReadAt(void* buffer, size_t size, ULONGLONG offset) {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pread(m_File.m_hFile, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_dwError = ReadError(errno);
            return false;
        }
        if (n == 0) {
            m_dwError = ERROR_HANDLE_EOF;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CDbFile::WriteAt(const void* data, size_t size, ULONGLONG offset) {
    // The const_cast only satisfies the iovec type, since pwritev reads from the memory and does
    // not change it. The size must not be 0: a write of nothing returns 0, which WriteAtV takes
    // for a full disk.
    iovec iov{const_cast<void*>(data), size};
    return WriteAtV(&iov, 1, offset);
}

// Writes all pieces one after another from offset on, then sets m_llPosition to the end of the
// write and raises m_llLength if the file grew. The iov array is used up as the loop advances, so
// callers must not use it again. Callers that overwrite bytes in place have to restore
// m_llPosition themselves.
bool CDbFile::WriteAtV(iovec* iov, int count, ULONGLONG offset) {
    while (count > 0) {
        const ssize_t n = pwritev(m_File.m_hFile, iov, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_dwError = ErrorFromErrno(errno);
            // Earlier rounds may already have made the file longer, so the length is taken from
            // the file again.
            RefreshLength();
            return false;
        }
        if (n == 0) {
            m_dwError = ERROR_DISK_FULL;
            RefreshLength();
            return false;
        }
        offset += static_cast<ULONGLONG>(n);
        // Step past what was written; a short write goes on where it stopped.
        size_t left = static_cast<size_t>(n);
        // Example: with pieces of 4 and 100 bytes and 50 written, the first piece is dropped, 46
        // bytes are left over, and the second piece is advanced by 46 with 54 still to write.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0 && left > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
        while (count > 0 && iov->iov_len == 0) {
            ++iov;
            --count;
        }
    }
    if (offset > m_llLength)
        m_llLength = offset;
    m_llPosition = offset;
    return true;
}

// Changes the length only; m_llPosition is left for the caller to set.
bool CDbFile::Truncate(ULONGLONG length) {
    if (ftruncate(m_File.m_hFile, static_cast<off_t>(length)) != 0) {
        m_dwError = ErrorFromErrno(errno);
        RefreshLength();
        return false;
    }
    m_llLength = length;
    return true;
}

// When fstat fails, the last known length stays in use.
void CDbFile::RefreshLength() {
    struct stat st;
    if (IsOpen() && fstat(m_File.m_hFile, &st) == 0)
        m_llLength = static_cast<ULONGLONG>(st.st_size);
}

// Takes over a descriptor the caller has opened, closing whatever this object held before. Unlike
// Open it never writes a header, so an empty file is refused. On failure the descriptor still
// belongs to the caller; on success a later Close closes it, while Discard gives it back.
int CDbFile::Attach(int hFile, const void* magic, DWORD magicLength, DWORD int1, DWORD int2,
                    DWORD int3) {
    if (IsOpen())
        Close();
    m_dwError = 0;
    if (hFile < 0)
        return Fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(hFile, &st) != 0)
        return Fail(ErrorFromErrno(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    const int flags = fcntl(hFile, F_GETFL);
    if (flags < 0)
        return Fail(ErrorFromErrno(errno));
    if (!KeepIdentity(magic, magicLength, int1, int2, int3))
        return Fail(ERROR_INVALID_PARAMETER);
    m_File.m_hFile = hFile;
    // The access mode comes from the descriptor itself, so the write methods refuse early on one
    // opened for reading only.
    m_bReadOnly = (flags & O_ACCMODE) == O_RDONLY;
    m_llLength = static_cast<ULONGLONG>(st.st_size);
    if (!CheckHeader()) {
        // The code is saved and the handle cleared before CloseWithError, because Close would
        // otherwise close the caller's descriptor and reset the error.
        const DWORD code = m_dwError;
        m_File.m_hFile = CFile::hFileNull; // the descriptor stays the caller's
        return CloseWithError(code);
    }
    m_llPosition = m_llLength;
    return 1;
}

// An object that is already open returns 0 and stays as it is. Otherwise a failure leaves the
// object closed with the code in m_dwError, where 0 means that the file was readable but is
// shorter than a header or carries another identity.
int CDbFile::Open(const char* path, const void* magic, DWORD magicLength, DWORD int1, DWORD int2,
                  DWORD int3, bool readOnly) {
    if (IsOpen())
        return 0;
    m_dwError = 0;
    if (!KeepIdentity(magic, magicLength, int1, int2, int3))
        return CloseWithError(ERROR_INVALID_PARAMETER);
    // Writable opening creates a missing file but keeps the contents of an existing one, so that
    // the header check below can still refuse a foreign file unharmed.
    const UINT flags = readOnly ? CFile::modeRead | CFile::shareDenyWrite
                                : CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite |
                                      CFile::shareDenyWrite;
    DWORD code = 0;
    if (!m_File.Open(path, flags, &code))
        return CloseWithError(code);
    m_strPath = path;
    m_bReadOnly = readOnly;
    struct stat st;
    if (fstat(m_File.m_hFile, &st) != 0)
        return CloseWithError(ErrorFromErrno(errno));
    m_llLength = static_cast<ULONGLONG>(st.st_size);
    if (m_llLength == 0) {
        // Only a file we may write gets a header; one that is only viewed
        // stays empty.
        if (!readOnly && !WriteHeader())
            return CloseWithError(m_dwError);
    } else if (!CheckHeader()) {
        // Not a file of this kind (error 0), or unreadable: left as it is.
        return CloseWithError(m_dwError);
    }
    m_llPosition = m_llLength;
    return 1;
}

// Also used to clear an object with nothing open, so it always returns 1. It forgets the path, the
// identity and the last error; callers needing any of these must copy them first.
int CDbFile::Close() {
    if (IsOpen())
        m_File.Close();
    m_strMagic.clear();
    SetDefaults();
    return 1;
}

int CDbFile::Remove() {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    // Close clears m_strPath, so the path is copied first. From here on the object is closed, even
    // when the deletion fails.
    const std::string path = m_strPath;
    Close();
    if (path.empty())
        return Fail(ERROR_PATH_NOT_FOUND); // an attached descriptor has no path
    if (!DeleteFile(path.c_str()))
        return Fail(plat::GetLastError());
    return 1;
}

// Lets go of the descriptor without closing it. The reads and writes here use explicit offsets and
// never move the descriptor's own file position, so it is set to m_llPosition first and the next
// user continues from there.
int CDbFile::Discard() {
    if (IsOpen()) {
        lseek(m_File.m_hFile, static_cast<off_t>(m_llPosition), SEEK_SET);
        m_File.m_hFile = CFile::hFileNull;
    }
    return Close();
}

// Inside the class this name hides the platform function, hence the qualified plat::GetLastError
// calls in Remove, SaveAs and SetMaxSize.
DWORD CDbFile::GetLastError() const {
    return m_dwError;
}

std::string CDbFile::GetErrorText() const {
    return m_dwError == 0 ? "No error" : FormatSystemMessage(m_dwError);
}

ULONGLONG CDbFile::GetLength() const {
    return IsOpen() ? m_llLength : 0;
}

int CDbFile::Reset() {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    // Emptied in place: the file never disappears and stays deny-write.
    return WriteHeader();
}

// Renames the open file and stays on it under the new name; no second copy remains under the old
// one. A read-only file is refused and stays open, but each later failure closes the object.
int CDbFile::SaveAs(const char* newPath) {
    if (!IsOpen()) {
        Close();
        return 0;
    }
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    if (m_strPath.empty())
        return CloseWithError(ERROR_PATH_NOT_FOUND);
    if (newPath == nullptr || *newPath == 0)
        return CloseWithError(ERROR_PATH_NOT_FOUND);
    if (!MoveFile(m_strPath.c_str(), newPath))
        return CloseWithError(plat::GetLastError());
    // Within one file system the open file moved with its name. Across file
    // systems the move made a copy and removed ours: open the copy.
    struct stat mine, moved;
    if (fstat(m_File.m_hFile, &mine) == 0 && stat(newPath, &moved) == 0 &&
        mine.st_dev == moved.st_dev && mine.st_ino == moved.st_ino) {
        m_strPath = newPath;
        return 1;
    }
    // The descriptor still refers to the removed original, so anything written through it would be
    // lost with it.
    m_File.Close();
    DWORD code = 0;
    if (!m_File.Open(newPath, CFile::modeNoTruncate | CFile::modeReadWrite | CFile::shareDenyWrite,
                     &code))
        return CloseWithError(code);
    m_strPath = newPath;
    RefreshLength();
    return 1;
}

int CDbFile::WriteHeader() {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    BYTE header[kHeaderSize];
    BuildHeader(header);
    // The header first, then the cut: a failure midway never leaves a file
    // without a header.
    if (!WriteAt(header, kHeaderSize, 0) || !Truncate(kHeaderSize))
        return 0;
    memcpy(m_Header, header, kHeaderSize);
    m_llPosition = kHeaderSize;
    return 1;
}

// Leaves m_dwError untouched when the file is too short or the identity differs, which is how Open
// and Attach can report "another kind of file" as 0. On success m_Header holds the header as it is
// on disk; the slot and counter code works from that copy.
bool CDbFile::CheckHeader() {
    if (!IsOpen() || m_llLength < m_dwHeaderSize)
        return false;
    if (!ReadAt(m_Header, kHeaderSize, 0))
        return false;
    const size_t m = m_strMagic.size();
    return memcmp(m_Header, m_strMagic.data(), m) == 0 && LoadU32(m_Header + m) == m_dwInt1 &&
           LoadU32(m_Header + m + 4) == m_dwInt2 && LoadU32(m_Header + m + 8) == m_dwInt3;
}

void CDbFile::SetDefaults() {
    m_dwHeaderSize = kHeaderSize;
    m_dwError = 0;
    m_strMagic.clear();
    m_strPath.clear();
    m_bReadOnly = false;
    m_llLength = 0;
    m_llPosition = 0;
    memset(m_Header, 0, sizeof m_Header);
}

// ---------------------------------------------------------------- CDbBlockFile

namespace {
// A slot is a byte offset into the header. LocateBlock and WriteBlock use it directly to index
// m_Header, so the range and the alignment to 4 have to be checked first.
bool IsSlot(DWORD slot) {
    return slot >= CDbBlockFile::kFirstSlot && slot <= CDbBlockFile::kLastSlot && slot % 4 == 0;
}
} // namespace

// Keeps the identity bytes and clears the slot table. The table is cleared before the cut, so the
// file on disk never has slots pointing at blocks that are already gone.
int CDbBlockFile::Reset() {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    BYTE empty[kHeaderSize - kFirstSlot] = {};
    if (!WriteAt(empty, sizeof empty, kFirstSlot) || !Truncate(kHeaderSize))
        return 0;
    memset(m_Header + kFirstSlot, 0, sizeof empty);
    m_llPosition = kHeaderSize;
    return 1;
}

// Appends the block with a 4-byte length in front and then points the slot at it, so 10 bytes of
// data take 14 in the file. Replacing a block does not reuse the old one's space; it stays
// occupied until Reset.
int CDbBlockFile::WriteBlock(DWORD slot, const void* bytes, DWORD length) {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    if (!IsSlot(slot) || (bytes == nullptr && length != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    const ULONGLONG offset = std::max<ULONGLONG>(m_llLength, kHeaderSize);
    // Slots hold 32-bit offsets: the file cannot grow past 4 GiB.
    if (offset + 4 + length > 0xFFFFFFFFull)
        return Fail(ERROR_DISK_FULL);
    BYTE prefix[4];
    StoreU32(prefix, length);
    iovec iov[2] = {{prefix, 4}, {const_cast<void*>(bytes), length}};
    // An empty block consists of its prefix alone, so the second piece, whose pointer may be null,
    // is left out.
    if (!WriteAtV(iov, length != 0 ? 2 : 1, offset))
        return 0;
    // Only a complete block is pointed at; the old copy stays until then.
    BYTE entry[4];
    StoreU32(entry, static_cast<DWORD>(offset));
    // Writing the slot entry moves m_llPosition into the header; it is put back to the end of the
    // new block afterwards.
    const ULONGLONG end = m_llPosition;
    if (!WriteAt(entry, 4, slot))
        return 0;
    memcpy(m_Header + slot, entry, 4);
    m_llPosition = end;
    return 1;
}

// Finds a block from the cached slot table and checks it against the file length. An offset of 0
// marks an unused slot, which returns 0 without setting an error. Sums are made in 64 bits because
// offset is one, so a damaged length near 4 GiB cannot wrap round and pass the check.
int CDbBlockFile::LocateBlock(DWORD slot, ULONGLONG& offset, DWORD& size) {
    size = 0;
    if (!IsOpen())
        return 0;
    if (!IsSlot(slot))
        return Fail(ERROR_INVALID_PARAMETER);
    offset = LoadU32(m_Header + slot);
    if (offset == 0)
        return 0;
    // Offsets and lengths come from the file: a block must lie wholly
    // between the header and the end of the file.
    if (offset < kHeaderSize || offset + 4 > m_llLength)
        return Fail(ERROR_FILE_CORRUPT);
    BYTE prefix[4];
    if (!ReadAt(prefix, 4, offset))
        return 0;
    const DWORD length = LoadU32(prefix);
    if (offset + 4 + length > m_llLength)
        return Fail(ERROR_FILE_CORRUPT);
    size = length;
    return 1;
}

// Returns 1 with size 0 for a block stored empty, and 0 for a slot that has none.
int CDbBlockFile::GetBlockSize(DWORD slot, DWORD& size) {
    ULONGLONG offset = 0;
    return LocateBlock(slot, offset, size);
}

int CDbBlockFile::ReadBlock(DWORD slot, void* buffer, DWORD size) {
    ULONGLONG offset = 0;
    DWORD length = 0;
    // A buffer that is too small gets nothing, not a part of the block, and no error code is set;
    // GetBlockSize tells the size needed.
    if (!LocateBlock(slot, offset, length) || length > size)
        return 0;
    if (length == 0)
        return 1;
    if (buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    return ReadAt(buffer, length, offset + 4) ? 1 : 0;
}

// ---------------------------------------------------------------- CDbRecordFile

ULONGLONG CDbRecordFile::RecordCount() const {
    if (m_dwRecordSize == 0 || m_llLength <= kHeaderSize)
        return 0;
    // Division drops an incomplete record at the end: 50 bytes after the header with 20-byte
    // records count as 2.
    return (m_llLength - kHeaderSize) / m_dwRecordSize;
}

// How many whole records fit in a file of maxSize bytes, header included. AppendRecords grows the
// file up to this count and then starts overwriting.
ULONGLONG CDbRecordFile::SlotCount(ULONGLONG maxSize) const {
    if (m_dwRecordSize == 0 || maxSize <= kHeaderSize)
        return 0;
    return (maxSize - kHeaderSize) / m_dwRecordSize;
}

void CDbRecordFile::SetDefaults() {
    CDbFile::SetDefaults();
    // This limit is in bytes, while SetMaxSize takes units of 1024. OpenRecords raises it to the
    // length of a longer file.
    m_llMaxSize = 1024;
    m_dwRecordSize = 0;
    m_lLastWritten = -1;
    m_dwOldest = 0;
    m_dwLastWrittenOffset = 0;
    m_dwOldestOffset = 0;
}

int CDbRecordFile::WriteHeader() {
    if (!CDbFile::WriteHeader())
        return 0;
    // A fresh header holds 0 in both counters; the ring starts empty.
    m_dwLastWrittenOffset = static_cast<DWORD>(m_strMagic.size()) + 16;
    m_dwOldestOffset = static_cast<DWORD>(m_strMagic.size()) + 32;
    m_lLastWritten = -1;
    m_dwOldest = 0;
    return 1;
}

// Both field offsets depend on the magic length, so they are set here before the counters can be
// read or written.
bool CDbRecordFile::CheckHeader() {
    if (!CDbFile::CheckHeader())
        return false;
    m_dwLastWrittenOffset = static_cast<DWORD>(m_strMagic.size()) + 16;
    m_dwOldestOffset = static_cast<DWORD>(m_strMagic.size()) + 32;
    const ULONGLONG n = RecordCount();
    // The newest slot is kept as a signed 32-bit number, so a file with more records than that can
    // count is refused.
    if (n > static_cast<ULONGLONG>(INT_MAX)) {
        m_dwError = ERROR_FILE_CORRUPT;
        return false;
    }
    const LONG last = static_cast<LONG>(LoadU32(m_Header + m_dwLastWrittenOffset));
    const DWORD oldest = LoadU32(m_Header + m_dwOldestOffset);
    // The counters must name slots of this file (a newly created file holds
    // 0 in both, and the newest slot runs one ahead while a fresh file
    // fills). Damaged counters restart the ring at the first record, so no
    // record is lost and nothing is written outside the records.
    const bool sound = last >= -1 && static_cast<LONGLONG>(last) <= static_cast<LONGLONG>(n) &&
                       (n == 0 ? oldest == 0 : oldest < n);
    // Example of the slot running ahead: a created file reopened while empty gives last 0, so its
    // first record goes into slot 0 while last becomes 1. With 3 slots, last is 3 when the file is
    // full, and the next append wraps to 0 just as it would from 2.
    if (sound) {
        m_lLastWritten = last;
        m_dwOldest = oldest;
    } else {
        // Slot n - 1 as the newest and 0 as the oldest describe a ring that has just filled up
        // without wrapping.
        m_lLastWritten = static_cast<LONG>(n) - 1;
        m_dwOldest = 0;
    }
    return true;
}

// The fields start 16 bytes apart, so the single write covers 20 bytes. m_Header is updated first
// because it is the source of that write.
bool CDbRecordFile::WriteCounters() {
    StoreU32(m_Header + m_dwLastWrittenOffset, static_cast<DWORD>(m_lLastWritten));
    StoreU32(m_Header + m_dwOldestOffset, m_dwOldest);
    // One write from the newest slot's field to the end of the oldest's,
    // carrying the header bytes between as they are.
    const ULONGLONG keep = m_llPosition;
    const bool ok = WriteAt(m_Header + m_dwLastWrittenOffset,
                            m_dwOldestOffset + 4 - m_dwLastWrittenOffset, m_dwLastWrittenOffset);
    m_llPosition = keep;
    return ok;
}

// Unlike WriteHeader, this stores -1 (0xFFFFFFFF) as the newest slot on disk, matching the value
// in memory, so the slot does not run ahead after reopening.
int CDbRecordFile::Reset() {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    m_dwLastWrittenOffset = static_cast<DWORD>(m_strMagic.size()) + 16;
    m_dwOldestOffset = static_cast<DWORD>(m_strMagic.size()) + 32;
    BYTE header[kHeaderSize];
    BuildHeader(header);
    StoreU32(header + m_dwLastWrittenOffset, 0xFFFFFFFFu);
    if (!WriteAt(header, kHeaderSize, 0) || !Truncate(kHeaderSize))
        return 0;
    memcpy(m_Header, header, kHeaderSize);
    m_lLastWritten = -1;
    m_dwOldest = 0;
    m_llPosition = kHeaderSize;
    return 1;
}

int CDbRecordFile::AttachRecords(int hFile, const void* magic, DWORD magicLength, DWORD int1,
                                 DWORD int2, DWORD int3, DWORD recordSize) {
    // Closed before the record size is set, so that Attach finds nothing open and has no reason to
    // reset the fields filled in below.
    if (IsOpen())
        Close();
    if (recordSize == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    m_dwRecordSize = recordSize;
    m_lLastWritten = -1;
    m_dwOldest = 0;
    return Attach(hFile, magic, magicLength, int1, int2, int3);
}

int CDbRecordFile::OpenRecords(const char* path, const void* magic, DWORD magicLength, DWORD int1,
                               DWORD int2, DWORD int3, DWORD recordSize, bool readOnly) {
    if (IsOpen())
        return 0;
    if (recordSize == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    m_dwRecordSize = recordSize;
    m_lLastWritten = -1;
    m_dwOldest = 0;
    if (!Open(path, magic, magicLength, int1, int2, int3, readOnly))
        return 0;
    // Without this, a file already longer than the default limit would be treated as having fewer
    // slots than it holds records, and the ring would wrap too early.
    if (m_llLength > m_llMaxSize)
        m_llMaxSize = m_llLength;
    return 1;
}

int CDbRecordFile::GetRecordCount(DWORD* count) const {
    if (!IsOpen())
        return 0;
    if (count != nullptr)
        *count = static_cast<DWORD>(RecordCount());
    return 1;
}

// Index 0 is the oldest record, not the first slot. With 5 records and the oldest in slot 3, index
// 4 gives 7, less 5 is slot 2.
int CDbRecordFile::ReadRecord(DWORD index, void* buffer) {
    if (!IsOpen() || m_dwRecordSize == 0 || buffer == nullptr)
        return 0;
    const ULONGLONG n = RecordCount();
    if (index >= n)
        return 0;
    ULONGLONG slot = static_cast<ULONGLONG>(index) + m_dwOldest;
    if (slot >= n)
        slot -= n;
    if (slot >= n)
        return 0;
    const ULONGLONG keep = m_llPosition;
    const bool ok = ReadAt(buffer, m_dwRecordSize, kHeaderSize + slot * m_dwRecordSize);
    m_llPosition = keep;
    return ok ? 1 : 0;
}

// Reads all the records asked for or fails; a range reaching past the newest one is refused as a
// whole.
int CDbRecordFile::ReadRecords(DWORD index, DWORD count, void* buffer) {
    if (!IsOpen() || m_dwRecordSize == 0)
        return 0;
    const ULONGLONG n = RecordCount();
    if (static_cast<ULONGLONG>(index) + count > n)
        return 0;
    if (count == 0)
        return 1;
    if (buffer == nullptr)
        return 0;
    // Logical order is at most two runs of physical slots.
    const ULONGLONG size = m_dwRecordSize;
    // With 5 records, the oldest in slot 3, index 1 and count 4, first is 4 and run1 is 1; the
    // other 3 records come from slots 0 to 2.
    const ULONGLONG first = (static_cast<ULONGLONG>(index) + m_dwOldest) % n;
    const ULONGLONG run1 = std::min<ULONGLONG>(count, n - first);
    const ULONGLONG keep = m_llPosition;
    BYTE* out = static_cast<BYTE*>(buffer);
    bool ok = ReadAt(out, static_cast<size_t>(run1 * size), kHeaderSize + first * size);
    if (ok && run1 < count)
        ok = ReadAt(out + run1 * size, static_cast<size_t>((count - run1) * size), kHeaderSize);
    m_llPosition = keep;
    return ok ? 1 : 0;
}

int CDbRecordFile::AppendRecord(const void* record) {
    return AppendRecords(record, 1);
}

// Example with 3 slots, 2 records in slots 0 and 1, and 3 to append: the first goes to slot 2 by
// growth, the others overwrite slots 0 and 1. That makes two writes and ends with last 1 and
// oldest 2, so reading starts at the first of the new records.
int CDbRecordFile::AppendRecords(const void* records, DWORD count) {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    if (m_dwRecordSize == 0 || (records == nullptr && count != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    if (count == 0)
        return 1;
    const BYTE* data = static_cast<const BYTE*>(records);
    const ULONGLONG size = m_dwRecordSize;
    const ULONGLONG slots = SlotCount(m_llMaxSize);
    ULONGLONG n = RecordCount();
    LONGLONG last = m_lLastWritten;
    ULONGLONG oldest = m_dwOldest;

    // Records go into runs of adjacent slots; each run is one write, after
    // which the counters it leaves are the object's. The header follows the
    // records, so it never names a record that is not on disk.
    ULONGLONG runSlot = 0, runCount = 0;
    const BYTE* runData = nullptr;
    bool committed = false;
    bool ok = true;
    auto flush = [&] {
        if (runCount == 0)
            return true;
        if (!WriteAt(runData, static_cast<size_t>(runCount * size), kHeaderSize + runSlot * size))
            return false;
        committed = true;
        runCount = 0;
        return true;
    };
    // These hold the counters as of the last record placed in the current run. They lag one record
    // behind last and oldest when a new run begins, so the flushed run gets its own counters and
    // not those of the record after it.
    LONGLONG runLast = last;
    ULONGLONG runOldest = oldest;
    for (DWORD i = 0; i < count && ok; ++i) {
        ULONGLONG slot;
        if (n < slots) {
            // Room for a whole record below the maximum: the file grows.
            slot = n++;
            ++last;
        } else {
            last = last + 1 >= static_cast<LONGLONG>(slots) ? 0 : last + 1;
            slot = static_cast<ULONGLONG>(last);
            // The overwritten slot held the oldest record, so the start of the ring moves on with
            // it.
            oldest = oldest + 1 >= slots ? 0 : oldest + 1;
        }
        // Wrapping from the last slot to 0 breaks adjacency and so ends the run.
        if (runCount != 0 && slot == runSlot + runCount) {
            ++runCount;
        } else {
            ok = flush();
            if (ok) {
                m_lLastWritten = static_cast<LONG>(runLast);
                m_dwOldest = static_cast<DWORD>(runOldest);
                runSlot = slot;
                runCount = 1;
                runData = data + static_cast<size_t>(i) * size;
            }
        }
        runLast = last;
        runOldest = oldest;
    }
    if (ok) {
        ok = flush();
        if (ok) {
            m_lLastWritten = static_cast<LONG>(runLast);
            m_dwOldest = static_cast<DWORD>(runOldest);
        }
    }
    // When no run reached the file, the counters on disk are still right and need no write.
    if (!committed)
        return 0;
    // After a failure partway, the completed runs are still recorded in the header, though the
    // call returns 0. Writing the counters may set another error, hence the saved one.
    const DWORD error = m_dwError;
    const bool counters = WriteCounters();
    if (!ok) {
        m_dwError = error; // the first failure is the one to report
        return 0;
    }
    return counters ? 1 : 0;
}

// Sets the limit and, when needed, rewrites the file with the newest records in plain order from
// slot 0. The replacement is built under a temporary name, so until the rename a failure leaves
// the original file and this object's counters as they were.
int CDbRecordFile::SetMaxSize(DWORD kb) {
    if (!IsOpen())
        return 0;
    if (m_bReadOnly)
        return Fail(ERROR_ACCESS_DENIED);
    if (m_dwRecordSize == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    const ULONGLONG newMax = static_cast<ULONGLONG>(kb) * 1024;
    const ULONGLONG slots = SlotCount(newMax);
    if (slots == 0 || slots > static_cast<ULONGLONG>(INT_MAX))
        return Fail(ERROR_INVALID_PARAMETER);
    const ULONGLONG size = m_dwRecordSize;
    const ULONGLONG n = RecordCount();
    // Shrinking drops the oldest records; growing keeps all of them but still straightens a
    // wrapped ring, since new slots can only be added behind a ring that starts at slot 0.
    const ULONGLONG keep = std::min(n, slots);
    m_dwLastWrittenOffset = static_cast<DWORD>(m_strMagic.size()) + 16;
    m_dwOldestOffset = static_cast<DWORD>(m_strMagic.size()) + 32;

    // The rebuilt file: a fresh header whose counters say the ring holds
    // keep records from slot 0 on, then the newest keep records, oldest first.
    BYTE header[kHeaderSize];
    BuildHeader(header);
    // With no records the counter is 0, the same as in a newly created header.
    const LONG newLast = keep != 0 ? static_cast<LONG>(keep - 1) : 0;
    StoreU32(header + m_dwLastWrittenOffset, static_cast<DWORD>(newLast));
    const ULONGLONG newLength = kHeaderSize + keep * size;

    // A file that already has exactly those bytes needs only the new limit.
    if (keep == n && m_dwOldest == 0 && m_llLength == newLength &&
        memcmp(header, m_Header, kHeaderSize) == 0) {
        m_llMaxSize = newMax;
        // A newly created file has -1 in memory and 0 in its header; this brings the two together.
        m_lLastWritten = newLast;
        return 1;
    }
    if (m_strPath.empty())
        return Fail(ERROR_PATH_NOT_FOUND);

    // The new file goes beside the one the path names, which must still be
    // ours: a rename never replaces somebody else's file.
    char* real = realpath(m_strPath.c_str(), nullptr);
    if (real == nullptr)
        return Fail(ErrorFromErrno(errno));
    const std::string target = real;
    free(real);
    struct stat mine, there;
    if (fstat(m_File.m_hFile, &mine) != 0 || stat(target.c_str(), &there) != 0)
        return Fail(ErrorFromErrno(errno));
    if (mine.st_dev != there.st_dev || mine.st_ino != there.st_ino)
        return Fail(ERROR_FILE_NOT_FOUND);
    std::string folder, title, extension;
    SplitFilePath(target, folder, title, extension);
    std::string temp;
    // The temporary file goes into the target's own folder because rename works only within one
    // file system.
    if (!GetTempFileName(folder.c_str(), "Tmp_", &temp))
        return Fail(plat::GetLastError());
    CFile out;
    DWORD code = 0;
    if (!out.Open(temp.c_str(), CFile::modeReadWrite | CFile::shareDenyWrite, &code)) {
        DeleteFile(temp.c_str());
        return Fail(code);
    }
    // The error argument is evaluated before the clean-up runs, so closing and deleting cannot
    // overwrite the errno it was made from.
    auto abandon = [&](DWORD error) {
        out.Abort();
        DeleteFile(temp.c_str());
        return Fail(error);
    };
    const int fd = out.m_hFile;
    if (!WriteFullAt(fd, header, kHeaderSize, 0))
        return abandon(ErrorFromErrno(errno));
    if (keep != 0) {
        // Logical order is at most two runs of physical slots.
        const ULONGLONG first = (n - keep + m_dwOldest) % n;
        const ULONGLONG run1 = std::min(keep, n - first);
        if (!CopyRange(m_File.m_hFile, kHeaderSize + first * size, fd, kHeaderSize, run1 * size) ||
            (run1 < keep && !CopyRange(m_File.m_hFile, kHeaderSize, fd, kHeaderSize + run1 * size,
                                       (keep - run1) * size))) {
            return abandon(errno == ENODATA ? ERROR_HANDLE_EOF : ErrorFromErrno(errno));
        }
    }
    // The new file takes the old one's owner and permissions and is on disk
    // before its name is.
    if (fchown(fd, mine.st_uid, mine.st_gid) != 0 && errno != EPERM)
        return abandon(ErrorFromErrno(errno));
    // The mode is set after the owner, since changing the owner can clear the set-user-ID and
    // set-group-ID bits. The mask strips the file type from st_mode.
    if (fchmod(fd, mine.st_mode & 07777) != 0 || fsync(fd) != 0)
        return abandon(ErrorFromErrno(errno));
    if (rename(temp.c_str(), target.c_str()) != 0)
        return abandon(ErrorFromErrno(errno));
    SyncFolderOf(target);

    // The old descriptor now refers to a file without this name. The new one moves into m_File,
    // and out gives it up so that the descriptor has a single owner.
    m_File.Close();
    m_File.m_hFile = out.m_hFile;
    out.m_hFile = CFile::hFileNull;
    memcpy(m_Header, header, kHeaderSize);
    m_llLength = newLength;
    m_llPosition = newLength;
    m_llMaxSize = newMax;
    m_lLastWritten = newLast;
    m_dwOldest = 0;
    return 1;
}

// ---------------------------------------------------------------- paths

void SplitFilePath(const std::string& path, std::string& folder, std::string& title,
                   std::string& extension) {
    // The three parts joined together give the path again: "/a/b.tar.gz" splits into "/a/",
    // "b.tar" and ".gz". Dots in folder names are not looked at, and a name such as ".profile" has
    // an empty title and is all extension.
    const size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    title = dot == std::string::npos ? name : name.substr(0, dot);
    extension = dot == std::string::npos ? std::string() : name.substr(dot);
}

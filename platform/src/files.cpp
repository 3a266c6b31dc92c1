/*
 * Implements Win32-style file objects and path operations on Linux. CFile works directly on a
 * descriptor and emulates share modes with locks on marker bytes; CMemFile offers the same calls
 * over a byte vector; CReplaceFile writes to a temporary beside the target and renames it into
 * place on Close. Moves across devices and copies use the same idea: fill and sync a temporary in
 * the destination folder, then give it the final name. Failures are translated from errno and left
 * in the thread's last error, so errno has to be saved before any cleanup call that may change it.
 */
#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "files_internal.h"
#include "platform/base.h"

namespace plat {

namespace detail {

// Works on the text alone, without touching the disk: "/a/b" gives "/a", "/b" gives "/", and "b"
// gives ".", so the result can be opened as a folder or used as a prefix.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename or link is stored in the folder, not in the file, so syncing the file alone does not
// make its new name durable.
bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0 || errno == EINVAL; // some file systems cannot
    // close may change errno, and CReplaceFile::Close reports the errno left by a failed sync.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// The temporary shares the target's folder so that a later rename or link stays on one file
// system. mkostemp replaces the six X characters in tmpl and creates the file; tempName is written
// only on success, and the caller then owns both the descriptor and the file.
int CreateTempBeside(const std::string& path, std::string* tempName) {
    std::string tmpl = FolderOf(path) + "/." + BaseNameOf(path) + ".XXXXXX";
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0)
        *tempName = tmpl;
    return fd;
}

// Matches the pattern built by CreateTempBeside by prefix and length; the last six characters may
// be anything. For base "a.txt" the head is ".a.txt." with 7 characters, so a match has 13.
bool IsTempNameFor(const std::string& entry, const std::string& base) {
    const std::string head = "." + base + ".";
    if (entry.size() != head.size() + 6 || entry.compare(0, head.size(), head) != 0)
        return false;
    return true;
}

// Loops because write may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and 6
// remain. On failure errno tells why, and part of the data may already be in the file.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress without an error is turned into a full disk; otherwise the loop could spin
        // forever.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Marker bytes, far beyond any file's data: what an open reads, writes and
// denies.
constexpr off_t kShareBase = static_cast<off_t>(LLONG_MAX) - 64;
// Offsets from kShareBase, one byte each. They must stay contiguous, since the release loops in
// AcquireShare run from kHoldsRead to kDeniesWrite.
enum : int { kHoldsRead = 0, kHoldsWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

// Open file description locks belong to the open, not to the process, so two opens in one process
// also see each other. They go away when the last descriptor of that open is closed, which is why
// no close path unlocks the markers.
bool LockMarker(int fd, int marker, short type) {
    // Zeroing matters: the F_OFD commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + marker;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when an open other than fd's holds the marker.
bool HeldByOther(int fd, int marker) {
    struct flock fl {};
    // Asks whether a write lock could be placed. Marks are shared read locks, which coexist with
    // each other but conflict with a write lock, so one foreign mark is enough to show up.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + marker;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false; // no locks on this file system: nothing to enforce
    return fl.l_type != F_UNLCK;
}

} // namespace

// Example: one open reads and denies writing, so it marks kHoldsRead and kDeniesWrite. A second
// open for writing that denies nothing marks kHoldsWrite, then finds kDeniesWrite held by the
// first and is refused. When two opens race closely, both may be refused.
bool AcquireShare(int fd, unsigned access, unsigned deny) {
    // Mark first, then look for conflicts: of two racing opens, the later
    // one always sees the earlier one's marks, so both can never succeed.
    bool locked = true;
    if (access & kShareRead)
        locked = locked && LockMarker(fd, kHoldsRead, F_RDLCK);
    if (access & kShareWrite)
        locked = locked && LockMarker(fd, kHoldsWrite, F_RDLCK);
    if (deny & kShareRead)
        locked = locked && LockMarker(fd, kDeniesRead, F_RDLCK);
    if (deny & kShareWrite)
        locked = locked && LockMarker(fd, kDeniesWrite, F_RDLCK);
    if (!locked) {
        // A descriptor that cannot lock (a file system without locks, or a
        // write-only descriptor) opens without share rules.
        for (int m = kHoldsRead; m <= kDeniesWrite; ++m)
            LockMarker(fd, m, F_UNLCK);
        return true;
    }
    // Checked in both directions: what this open wants against what others deny, and what this
    // open denies against what others already do.
    const bool conflict = ((access & kShareRead) && HeldByOther(fd, kDeniesRead)) ||
                          ((access & kShareWrite) && HeldByOther(fd, kDeniesWrite)) ||
                          ((deny & kShareRead) && HeldByOther(fd, kHoldsRead)) ||
                          ((deny & kShareWrite) && HeldByOther(fd, kHoldsWrite));
    // The marks are withdrawn at once, so a refused open does not make others fail while its
    // descriptor is still open.
    if (conflict) {
        for (int m = kHoldsRead; m <= kDeniesWrite; ++m)
            LockMarker(fd, m, F_UNLCK);
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    return true;
}

// Only looks and leaves no marks, so the caller has nothing to release and cannot cause a conflict
// for another open.
bool IsAccessDenied(int fd, unsigned access) {
    return ((access & kShareRead) && HeldByOther(fd, kDeniesRead)) ||
           ((access & kShareWrite) && HeldByOther(fd, kDeniesWrite));
}

} // namespace detail

using namespace detail;

namespace {

// Takes the errno value as an argument so that callers can save it before cleanup and report the
// original cause.
DWORD Fail(int err) {
    const DWORD code = ErrorFromErrno(err);
    SetLastError(code);
    return code;
}

BOOL FailWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}

BOOL FailErrno(int err) {
    Fail(err);
    return FALSE;
}

bool ValidPath(LPCSTR p) {
    return p != nullptr && *p != '\0';
}

} // namespace

// ---------------------------------------------------------------- CFile

CFile::~CFile() {
    if (m_hFile != hFileNull)
        close(m_hFile);
}

// Checks the flags first, then opens, takes the share marks and only then truncates. The members
// are set at the very end, so a failed open leaves the object closed; the error goes to the last
// error and, if given, to pError, which is not written on success.
BOOL CFile::Open(LPCSTR lpszFileName, UINT nOpenFlags, DWORD* pError, unsigned createMode) {
    auto fail = [&](DWORD code) {
        SetLastError(code);
        if (pError != nullptr)
            *pError = code;
        return FALSE;
    };
    if (m_hFile != hFileNull)
        return fail(ERROR_INVALID_PARAMETER); // already open
    if (!ValidPath(lpszFileName))
        return fail(ERROR_PATH_NOT_FOUND);
    // The low two bits select the access mode; the combination 3 has no meaning and is refused.
    const UINT accessBits = nOpenFlags & 3;
    if (accessBits == 3)
        return fail(ERROR_INVALID_PARAMETER);
    unsigned access = 0;
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (accessBits == modeRead) {
        access = kShareRead;
        oflags |= O_RDONLY;
    } else if (accessBits == modeWrite) {
        access = kShareWrite;
        oflags |= O_RDWR; // share marks need a readable descriptor
    } else {
        access = kShareRead | kShareWrite;
        oflags |= O_RDWR;
    }
    unsigned deny = 0;
    switch (nOpenFlags & 0x70) {
    // The compatibility mode is treated as exclusive, so an open that names no sharing denies both
    // reading and writing if shareCompat is the zero value.
    case shareCompat:
    case shareExclusive:
        deny = kShareRead | kShareWrite;
        break;
    case shareDenyWrite:
        deny = kShareWrite;
        break;
    case shareDenyRead:
        deny = kShareRead;
        break;
    case shareDenyNone:
        deny = 0;
        break;
    default:
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (nOpenFlags & modeCreate)
        oflags |= O_CREAT;

    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    int fd = open(lpszFileName, oflags, createMode);
    // A file that may be written but not read refuses O_RDWR. The write-only retry works, but such
    // a descriptor cannot take read locks, so AcquireShare lets it through without share rules.
    if (fd < 0 && errno == EACCES && accessBits == modeWrite)
        fd = open(lpszFileName, (oflags & ~O_RDWR) | O_WRONLY, createMode);
    if (fd < 0)
        return fail(ErrorFromErrno(errno));
    struct stat st;
    // Tests the opened descriptor rather than the path, so the answer is about the very file that
    // will be used. Folders, devices and pipes are refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(ERROR_ACCESS_DENIED);
    }
    // The file is known to be regular by now, so later reads and writes get ordinary blocking
    // behaviour.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!AcquireShare(fd, access, deny)) {
        close(fd);
        return fail(ERROR_SHARING_VIOLATION);
    }
    // Truncation waits until the share check has passed, which is why O_TRUNC is not among the
    // open flags: a refused open must not empty a file someone else is using.
    if ((nOpenFlags & modeCreate) && !(nOpenFlags & modeNoTruncate) && st.st_size != 0 &&
        ftruncate(fd, 0) != 0) {
        const int err = errno;
        close(fd);
        return fail(ErrorFromErrno(err));
    }
    m_hFile = fd;
    m_strFileName = lpszFileName;
    return TRUE;
}

// Keeps reading until nCount bytes or the end of the file, so a short count means the end was
// reached. Both the end and a failure can return 0; the last error is ERROR_SUCCESS for the end.
UINT CFile::Read(void* lpBuf, UINT nCount) {
    if (m_hFile == hFileNull) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (nCount == 0) {
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    if (lpBuf == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char* p = static_cast<char*>(lpBuf);
    UINT done = 0;
    while (done < nCount) {
        const ssize_t n = read(m_hFile, p + done, nCount - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // ErrorFromErrno maps EIO to a write fault, so a failed read needs its own code here.
            SetLastError(errno == EIO ? ERROR_READ_FAULT : ErrorFromErrno(errno));
            return 0;
        }
        if (n == 0)
            break;
        done += static_cast<UINT>(n);
    }
    SetLastError(ERROR_SUCCESS);
    return done;
}

BOOL CFile::Write(const void* lpBuf, UINT nCount) {
    if (m_hFile == hFileNull)
        return FailWith(ERROR_INVALID_HANDLE);
    if (nCount == 0)
        return TRUE;
    if (lpBuf == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (!WriteAll(m_hFile, lpBuf, nCount)) {
        Fail(errno);
        return FALSE;
    }
    return TRUE;
}

LONGLONG CFile::Seek(LONGLONG lOff, UINT nFrom) {
    if (m_hFile == hFileNull) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    int whence;
    switch (nFrom) {
    case begin:
        whence = SEEK_SET;
        break;
    case current:
        whence = SEEK_CUR;
        break;
    case end:
        whence = SEEK_END;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const off_t pos = lseek(m_hFile, static_cast<off_t>(lOff), whence);
    // The new offset from the start of the file is returned, so -1 cannot be mistaken for a
    // position.
    if (pos < 0) {
        Fail(errno);
        return -1;
    }
    return pos;
}

ULONGLONG CFile::GetPosition() const {
    if (m_hFile == hFileNull) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const off_t pos = lseek(m_hFile, 0, SEEK_CUR);
    if (pos < 0) {
        Fail(errno);
        return 0;
    }
    return static_cast<ULONGLONG>(pos);
}

ULONGLONG CFile::GetLength() const {
    if (m_hFile == hFileNull) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    struct stat st;
    if (fstat(m_hFile, &st) != 0) {
        Fail(errno);
        return 0;
    }
    return static_cast<ULONGLONG>(st.st_size);
}

BOOL CFile::SetLength(ULONGLONG dwNewLen) {
    if (m_hFile == hFileNull)
        return FailWith(ERROR_INVALID_HANDLE);
    // A larger value would not fit the signed off_t and could turn into a negative length in the
    // cast below.
    if (dwNewLen > static_cast<ULONGLONG>(LLONG_MAX))
        return FailWith(ERROR_INVALID_PARAMETER);
    if (ftruncate(m_hFile, static_cast<off_t>(dwNewLen)) != 0) {
        Fail(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CFile::Flush() {
    if (m_hFile == hFileNull)
        return FailWith(ERROR_INVALID_HANDLE);
    // CFile keeps no buffer of its own, so what Flush adds is the wait for the system to put the
    // data on the device.
    if (fsync(m_hFile) != 0) {
        Fail(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CFile::Close() {
    if (m_hFile == hFileNull)
        return FailWith(ERROR_INVALID_HANDLE);
    const int rc = close(m_hFile);
    const int err = errno;
    // The handle is dropped even when close fails. Linux releases the descriptor either way, and a
    // second close could hit an unrelated file that has since received the same number. For the
    // same reason EINTR counts as closed.
    m_hFile = hFileNull;
    m_strFileName.clear();
    if (rc != 0 && err != EINTR) {
        Fail(err);
        return FALSE;
    }
    return TRUE;
}

// Closes without reporting errors, and may be called on an object that is already closed.
void CFile::Abort() {
    if (m_hFile != hFileNull)
        close(m_hFile);
    m_hFile = hFileNull;
    m_strFileName.clear();
}

// Empty once the file is closed, because Close and Abort clear the stored path.
std::string CFile::GetFileName() const {
    return BaseNameOf(m_strFileName);
}

// Has MoveFile's rule: an existing new name is an error and is not replaced.
BOOL CFile::Rename(LPCSTR lpszOldName, LPCSTR lpszNewName) {
    return MoveFile(lpszOldName, lpszNewName);
}

BOOL CFile::Remove(LPCSTR lpszFileName) {
    return DeleteFile(lpszFileName);
}

// ---------------------------------------------------------------- CMemFile

CMemFile::CMemFile(UINT) {}

CMemFile::CMemFile(const BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes) {
    Attach(lpBuffer, nBufferSize, nGrowBytes);
}

CMemFile::~CMemFile() = default;

// Copies the bytes, so the caller keeps its buffer and later writes do not reach it. A null or
// oversized buffer leaves the object empty.
void CMemFile::Attach(const BYTE* lpBuffer, UINT nBufferSize, UINT) {
    m_nPosition = 0;
    if (lpBuffer == nullptr || nBufferSize > kMaxSize) {
        m_data.clear();
        return;
    }
    try {
        m_data.assign(lpBuffer, lpBuffer + nBufferSize);
    } catch (const std::bad_alloc&) {
        m_data.clear();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// Swapping hands over the storage without a copy and leaves this object empty and ready for reuse.
std::vector<BYTE> CMemFile::Detach() {
    std::vector<BYTE> out;
    out.swap(m_data);
    m_nPosition = 0;
    return out;
}

// There is no path behind a memory file, so opening one by name always fails.
BOOL CMemFile::Open(LPCSTR, UINT, DWORD* pError, unsigned) {
    if (pError != nullptr)
        *pError = ERROR_INVALID_FUNCTION;
    return FailWith(ERROR_INVALID_FUNCTION);
}

UINT CMemFile::Read(void* lpBuf, UINT nCount) {
    if (nCount > 0 && lpBuf == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    // Seek may leave the position past the end; without this test the subtraction below would wrap
    // around to a huge count.
    if (m_nPosition >= m_data.size())
        return 0;
    const ULONGLONG left = m_data.size() - m_nPosition;
    const UINT n = left < nCount ? static_cast<UINT>(left) : nCount;
    if (n > 0)
        memcpy(lpBuf, m_data.data() + m_nPosition, n);
    m_nPosition += n;
    return n;
}

BOOL CMemFile::Write(const void* lpBuf, UINT nCount) {
    if (nCount == 0)
        return TRUE;
    if (lpBuf == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    // The position stays within kMaxSize because Seek, Write and SetLength all bound it. With 4
    // bytes stored and the position at 10, writing 3 gives an end of 13, and bytes 4 to 9 become
    // zero.
    const ULONGLONG endPos = m_nPosition + nCount;
    if (endPos > kMaxSize)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    try {
        if (endPos > m_data.size())
            m_data.resize(endPos); // a gap after a seek past the end reads as zeros
    } catch (const std::bad_alloc&) {
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    memcpy(m_data.data() + m_nPosition, lpBuf, nCount);
    // Moved only after the data is in, so a failed write leaves the position where it was.
    m_nPosition = endPos;
    return TRUE;
}

LONGLONG CMemFile::Seek(LONGLONG lOff, UINT nFrom) {
    LONGLONG base;
    switch (nFrom) {
    case begin:
        base = 0;
        break;
    case current:
        base = static_cast<LONGLONG>(m_nPosition);
        break;
    case end:
        base = static_cast<LONGLONG>(m_data.size());
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The upper limit is tested by subtraction, so a huge lOff cannot overflow the sum. With 10
    // bytes stored, -4 from the end gives 6, while -11 is refused. Positions past the data are
    // allowed up to kMaxSize.
    if ((lOff < 0 && base + lOff < 0) ||
        (lOff > 0 && lOff > static_cast<LONGLONG>(kMaxSize) - base)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    m_nPosition = static_cast<ULONGLONG>(base + lOff);
    return static_cast<LONGLONG>(m_nPosition);
}

BOOL CMemFile::SetLength(ULONGLONG dwNewLen) {
    if (dwNewLen > kMaxSize)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    try {
        m_data.resize(dwNewLen);
    } catch (const std::bad_alloc&) {
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    // Shrinking pulls the position back to the new end; growing leaves it alone and fills the new
    // bytes with zeros.
    if (m_nPosition > dwNewLen)
        m_nPosition = dwNewLen;
    return TRUE;
}

BOOL CMemFile::Close() {
    m_data.clear();
    // clear alone keeps the capacity; this asks the vector to give the memory back as well.
    m_data.shrink_to_fit();
    m_nPosition = 0;
    return TRUE;
}

// ---------------------------------------------------------------- CReplaceFile

CReplaceFile::~CReplaceFile() {
    // Without an earlier Close the new contents are discarded and the target stays as it was.
    Abort();
}

// Creates the temporary and leaves the target untouched. Inherited writes then go to the temporary
// through m_hFile, while m_strFileName holds the final name for Close. Read-only access is
// refused, since the temporary starts empty.
BOOL CReplaceFile::Open(LPCSTR lpszFileName, UINT nOpenFlags, DWORD* pError, unsigned createMode) {
    auto fail = [&](DWORD code) {
        SetLastError(code);
        if (pError != nullptr)
            *pError = code;
        return FALSE;
    };
    if (m_hFile != hFileNull)
        return fail(ERROR_INVALID_PARAMETER);
    if (!ValidPath(lpszFileName))
        return fail(ERROR_PATH_NOT_FOUND);
    if ((nOpenFlags & 3) == modeRead || (nOpenFlags & 3) == 3)
        return fail(ERROR_INVALID_PARAMETER);
    std::string target = lpszFileName;
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
        // rename would replace the link itself. Resolving it first puts the temporary beside the
        // real file and keeps the link.
        if (S_ISLNK(st.st_mode)) {
            char* real = realpath(target.c_str(), nullptr);
            if (real != nullptr) {
                target = real;
                free(real);
            }
        }
        // A target that does not exist is fine and becomes a new file; an existing one must be a
        // regular file.
        if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(ERROR_ACCESS_DENIED);
    }
    std::string temp;
    const int fd = CreateTempBeside(target, &temp);
    if (fd < 0)
        return fail(ErrorFromErrno(errno));
    m_hFile = fd;
    m_strFileName = target;
    m_strTempName = temp;
    m_createMode = createMode;
    return TRUE;
}

// The order matters: permissions and data are settled on the temporary, the share rules are
// checked, and only then does the rename switch the name. Up to the rename a failure removes the
// temporary and keeps the old file.
BOOL CReplaceFile::Close() {
    if (m_hFile == hFileNull)
        return FailWith(ERROR_INVALID_HANDLE);
    auto failKeepingOld = [&](DWORD code) {
        Abort();
        return FailWith(code);
    };
    // The new file keeps the old one's permissions; a new file gets the
    // creation mode.
    struct stat old;
    const bool exists = stat(m_strFileName.c_str(), &old) == 0;
    // The mask keeps the permission bits and drops the file type: 0100644 becomes 0644. It has to
    // be set explicitly because mkostemp creates files with mode 0600.
    const mode_t mode = exists ? (old.st_mode & 07777) : (m_createMode & 07777);
    // Synced before the rename; otherwise a crash could leave the final name pointing at
    // incomplete contents.
    if (fchmod(m_hFile, mode) != 0 || fsync(m_hFile) != 0)
        return failKeepingOld(ErrorFromErrno(errno));
    if (exists) {
        // The probe is an open of its own, so it sees the marks of other opens of the target,
        // including those in this process. One that denies writing also blocks the replacement.
        const int probe = open(m_strFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (probe >= 0) {
            const bool denied = IsAccessDenied(probe, kShareWrite);
            close(probe);
            if (denied)
                return failKeepingOld(ERROR_SHARING_VIOLATION);
        }
    }
    const int rc = close(m_hFile);
    // Cleared before any further failure so that Abort removes the temporary without closing the
    // descriptor twice.
    m_hFile = hFileNull;
    if (rc != 0 && errno != EINTR)
        return failKeepingOld(ErrorFromErrno(errno));
    if (rename(m_strTempName.c_str(), m_strFileName.c_str()) != 0)
        return failKeepingOld(ErrorFromErrno(errno));
    // The temporary now carries the final name. Forgetting the old one keeps a later Abort, also
    // the one in the destructor, from trying to unlink it.
    m_strTempName.clear();
    const std::string folder = FolderOf(m_strFileName);
    m_strFileName.clear();
    if (!SyncFolder(folder)) {
        // The new contents are in place; only their durability is in doubt.
        Fail(errno);
        return FALSE;
    }
    return TRUE;
}

void CReplaceFile::Abort() {
    if (m_hFile != hFileNull)
        close(m_hFile);
    m_hFile = hFileNull;
    // An empty name means there is no temporary to remove, which makes repeated calls harmless.
    if (!m_strTempName.empty())
        unlink(m_strTempName.c_str());
    m_strTempName.clear();
    m_strFileName.clear();
}

// ---------------------------------------------------------------- paths

namespace {

// Copies src's bytes into a new temporary beside dst and syncs it.
// Returns the temporary's name, or empty with errno set.
std::string CopyToTempBeside(const char* src, const std::string& dst) {
    const int in = open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return std::string();
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        // Set by hand because fstat may have succeeded, in which case errno would not describe the
        // refusal.
        errno = EACCES;
        return std::string();
    }
    std::string temp;
    const int out = CreateTempBeside(dst, &temp);
    if (out < 0) {
        const int err = errno;
        close(in);
        errno = err;
        return std::string();
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // The copy takes over the source's permission bits. The chain stops at the first failure, so
    // errno still belongs to it when it is saved below.
    ok = ok && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
    const int err = errno;
    close(in);
    close(out);
    if (!ok) {
        // A partial copy is removed here, so callers have a file to clean up only when they get a
        // name back.
        unlink(temp.c_str());
        errno = err;
        return std::string();
    }
    return temp;
}

// Puts temp in place under dst without replacing an existing dst.
bool LinkNoReplace(const std::string& temp, const char* dst) {
    // link fails if dst exists, which makes the check and the creation one step. For a moment both
    // names refer to the same file; then the temporary one goes.
    if (link(temp.c_str(), dst) == 0) {
        unlink(temp.c_str());
        return true;
    }
    if (errno == EEXIST) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return false;
    }
    // No hard links here (some file systems): the atomic no-replace rename.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst, RENAME_NOREPLACE) == 0)
        return true;
    // The temporary is gone after a failure too, so callers only have to look at errno, which
    // unlink might otherwise overwrite.
    const int err = errno;
    unlink(temp.c_str());
    errno = err;
    return false;
}

} // namespace

// Tries the atomic rename first, then a link or plain rename where the file system lacks that, and
// finally a copy when the two names are on different devices. An existing new name gives
// ERROR_ALREADY_EXISTS.
BOOL MoveFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
    if (!ValidPath(lpExistingFileName) || !ValidPath(lpNewFileName))
        return FailWith(ERROR_PATH_NOT_FOUND);
    if (renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE) == 0)
        return TRUE;
    int err = errno;
    if (err == EEXIST)
        return FailWith(ERROR_ALREADY_EXISTS);
    struct stat st;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // The file system cannot rename without replacing: a hard link fails
        // on an existing name, then the old name goes.
        if (lstat(lpExistingFileName, &st) != 0)
            return FailErrno(errno);
        // Folders cannot be hard linked, so they skip this step and go on to the plain rename.
        if (!S_ISDIR(st.st_mode)) {
            if (link(lpExistingFileName, lpNewFileName) == 0) {
                unlink(lpExistingFileName);
                return TRUE;
            }
            if (errno == EEXIST)
                return FailWith(ERROR_ALREADY_EXISTS);
        }
        // The plain rename would replace an existing file, hence the look at the new name first.
        if (lstat(lpNewFileName, &st) == 0)
            return FailWith(ERROR_ALREADY_EXISTS);
        if (rename(lpExistingFileName, lpNewFileName) == 0)
            return TRUE;
        // Updated so that EXDEV from this rename still reaches the copy below.
        err = errno;
    }
    if (err == EXDEV) {
        if (lstat(lpExistingFileName, &st) != 0)
            return FailErrno(errno);
        // Only the contents of regular files can be copied; links, folders and devices are not
        // moved across devices.
        if (!S_ISREG(st.st_mode))
            return FailWith(ERROR_NOT_SAME_DEVICE);
        const std::string temp = CopyToTempBeside(lpExistingFileName, lpNewFileName);
        if (temp.empty())
            return FailErrno(errno);
        if (!LinkNoReplace(temp, lpNewFileName))
            return errno == EEXIST ? FailWith(ERROR_ALREADY_EXISTS) : FailErrno(errno);
        SyncFolder(FolderOf(lpNewFileName));
        // The source goes last, once the complete copy has its final name.
        if (unlink(lpExistingFileName) != 0)
            return FailErrno(errno); // the copy stays: nothing is lost
        return TRUE;
    }
    Fail(err);
    return FALSE;
}

BOOL DeleteFile(LPCSTR lpFileName) {
    if (!ValidPath(lpFileName))
        return FailWith(ERROR_PATH_NOT_FOUND);
    if (unlink(lpFileName) == 0)
        return TRUE;
    Fail(errno == EISDIR ? EACCES : errno);
    return FALSE;
}

BOOL CopyFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    if (!ValidPath(lpExistingFileName) || !ValidPath(lpNewFileName))
        return FailWith(ERROR_PATH_NOT_FOUND);
    struct stat st;
    // Spares copying a file that would be refused anyway. The name may still appear during the
    // copy, so LinkNoReplace makes the binding decision.
    if (bFailIfExists && lstat(lpNewFileName, &st) == 0)
        return FailWith(ERROR_FILE_EXISTS);
    const std::string temp = CopyToTempBeside(lpExistingFileName, lpNewFileName);
    if (temp.empty())
        return FailErrno(errno);
    if (bFailIfExists) {
        if (!LinkNoReplace(temp, lpNewFileName))
            return errno == EEXIST ? FailWith(ERROR_FILE_EXISTS) : FailErrno(errno);
    } else if (rename(temp.c_str(), lpNewFileName) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return FailErrno(err);
    }
    SyncFolder(FolderOf(lpNewFileName));
    return TRUE;
}

// Creates an empty file to reserve the name and leaves it there for the caller to use and delete.
// Returns 1 on success and 0 on failure, not a unique number.
UINT GetTempFileName(LPCSTR lpPathName, LPCSTR lpPrefixString, std::string* tempFileName) {
    // A slash in the prefix is refused because it would place the file in another folder.
    if (!ValidPath(lpPathName) || tempFileName == nullptr ||
        (lpPrefixString != nullptr && strchr(lpPrefixString, '/') != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string tmpl = lpPathName;
    if (tmpl.back() != '/')
        tmpl += '/';
    tmpl += lpPrefixString != nullptr ? lpPrefixString : "";
    tmpl += "XXXXXX.tmp";
    // The 4 is the length of ".tmp", which must follow the six X characters. "/tmp" with prefix
    // "ab" gives the template "/tmp/abXXXXXX.tmp".
    const int fd = mkostemps(tmpl.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        Fail(errno == EINVAL ? ENOENT : errno);
        return 0;
    }
    close(fd);
    *tempFileName = tmpl;
    return 1;
}

// A fixed table of English texts: it depends only on the code passed in and leaves the last error
// alone.
std::string FormatSystemMessage(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS:
        return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION:
        return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND:
        return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
        return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_INVALID_HANDLE:
        return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Not enough memory is available to complete this operation.";
    case ERROR_BAD_FORMAT:
        return "An attempt was made to load a program with an incorrect format.";
    case ERROR_INVALID_DATA:
        return "The data is invalid.";
    case ERROR_NOT_SAME_DEVICE:
        return "The system cannot move the file to a different disk drive.";
    case ERROR_NO_MORE_FILES:
        return "There are no more files.";
    case ERROR_WRITE_FAULT:
        return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT:
        return "The system cannot read from the specified device.";
    case ERROR_SHARING_VIOLATION:
        return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
        return "The process cannot access the file because another process has locked a "
               "portion of the file.";
    case ERROR_HANDLE_EOF:
        return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED:
        return "The request is not supported.";
    case ERROR_FILE_EXISTS:
        return "The file exists.";
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case ERROR_DISK_FULL:
        return "There is not enough space on the disk.";
    case ERROR_CALL_NOT_IMPLEMENTED:
        return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER:
        return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
        return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND:
        return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND:
        return "The specified procedure could not be found.";
    case ERROR_DIR_NOT_EMPTY:
        return "The directory is not empty.";
    case ERROR_BAD_PATHNAME:
        return "The specified path is invalid.";
    case ERROR_ALREADY_EXISTS:
        return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT:
        return "The file is not a valid application.";
    case ERROR_FILENAME_EXCED_RANGE:
        return "The filename or extension is too long.";
    case ERROR_MORE_DATA:
        return "More data is available.";
    case WAIT_TIMEOUT:
        return "The wait operation timed out.";
    case ERROR_NO_MORE_ITEMS:
        return "No more data is available.";
    case ERROR_DIRECTORY:
        return "The directory name is invalid.";
    case ERROR_BADDB:
        return "The configuration registry database is corrupt.";
    case ERROR_BADKEY:
        return "The configuration registry key is invalid.";
    case ERROR_KEY_DELETED:
        return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_FILE_CORRUPT:
        return "The file or directory is corrupted and unreadable.";
    case ERROR_TIMEOUT:
        return "This operation returned because the timeout period expired.";
    case ERROR_RESOURCE_DATA_NOT_FOUND:
        return "The specified image file did not contain a resource section.";
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
        return "The specified resource type cannot be found in the image file.";
    case ERROR_RESOURCE_NAME_NOT_FOUND:
        return "The specified resource name cannot be found in the image file.";
    default: {
        // Room enough: the text with a ten-digit number takes 26 bytes including the terminator.
        char buf[48];
        snprintf(buf, sizeof buf, "Unknown error %u.", static_cast<unsigned>(code));
        return buf;
    }
    }
}

} // namespace plat

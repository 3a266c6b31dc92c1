#pragma once
// Files: a CFile with Windows share modes, an in-memory CMemFile, a
// CReplaceFile that replaces a file only once its new contents are complete
// on disk, and the path operations (move without replacing, delete, copy,
// unique temporary files). Failures leave a Windows error code in the
// thread's last-error slot; nothing throws.
//
// Share modes hold across processes and between two opens in one process:
// each open marks what it reads, writes and denies with shared locks on
// distinct bytes far beyond any real data (open-file-description locks, so
// they belong to the open, not to the process, and vanish with it). A
// conflicting open fails with ERROR_SHARING_VIOLATION.
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

class HV_EXPORT CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000, // as shareExclusive
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080, // descriptors are never inherited anyway
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };
    static constexpr int hFileNull = -1;

    CFile() = default;
    // Takes an open descriptor; Close and the destructor close it.
    explicit CFile(int hFile) : m_hFile(hFile) {}
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Only regular files open. A new file gets createMode (private by
    // default). modeCreate without modeNoTruncate empties the file, but only
    // once the share check has passed. pError receives the error code too.
    virtual BOOL Open(LPCSTR lpszFileName, UINT nOpenFlags, DWORD* pError = nullptr,
                      unsigned createMode = 0600);
    // Bytes read, fewer only at the end of the file. On failure 0, with the
    // code in the last-error slot; after a successful read the slot is 0.
    virtual UINT Read(void* lpBuf, UINT nCount);
    // TRUE when every byte was written (a full disk gives ERROR_DISK_FULL).
    virtual BOOL Write(const void* lpBuf, UINT nCount);
    // The new position, or -1 on failure.
    virtual LONGLONG Seek(LONGLONG lOff, UINT nFrom);
    void SeekToBegin() { Seek(0, begin); }
    LONGLONG SeekToEnd() { return Seek(0, end); }
    virtual ULONGLONG GetPosition() const;
    virtual ULONGLONG GetLength() const;
    virtual BOOL SetLength(ULONGLONG dwNewLen);
    // Data and size reach the disk.
    virtual BOOL Flush();
    virtual BOOL Close();
    // Closes, ignoring errors.
    virtual void Abort();
    virtual bool IsOpen() const { return m_hFile != hFileNull; }

    const std::string& GetFilePath() const { return m_strFileName; }
    std::string GetFileName() const;

    // As MoveFile and DeleteFile below.
    static BOOL Rename(LPCSTR lpszOldName, LPCSTR lpszNewName);
    static BOOL Remove(LPCSTR lpszFileName);

    // The descriptor, hFileNull when closed. Setting it to hFileNull forgets
    // the descriptor without closing it.
    int m_hFile = hFileNull;

protected:
    std::string m_strFileName;
};

// A growable file in memory; always open.
class HV_EXPORT CMemFile : public CFile {
public:
    // The growth step is accepted for the callers' sake; growth is geometric.
    explicit CMemFile(UINT nGrowBytes = 1024);
    // Starts with a copy of the bytes, positioned at 0.
    CMemFile(const BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
    ~CMemFile() override;

    void Attach(const BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
    // Hands the contents over and leaves the file empty.
    std::vector<BYTE> Detach();
    const BYTE* GetBuffer() const { return m_data.data(); }

    BOOL Open(LPCSTR, UINT, DWORD* pError = nullptr, unsigned = 0600) override;
    UINT Read(void* lpBuf, UINT nCount) override;
    BOOL Write(const void* lpBuf, UINT nCount) override;
    LONGLONG Seek(LONGLONG lOff, UINT nFrom) override;
    ULONGLONG GetPosition() const override { return m_nPosition; }
    ULONGLONG GetLength() const override { return m_data.size(); }
    BOOL SetLength(ULONGLONG dwNewLen) override;
    BOOL Flush() override { return TRUE; }
    BOOL Close() override;
    void Abort() override { Close(); }
    bool IsOpen() const override { return true; }

    // Larger contents are refused with ERROR_NOT_ENOUGH_MEMORY.
    static constexpr ULONGLONG kMaxSize = 0x7FFFFFFF;

private:
    std::vector<BYTE> m_data;
    ULONGLONG m_nPosition = 0;
};

// Writes a whole new version of a file beside it; Close syncs it and renames
// it over the old one (keeping the old file's permissions), so a failure or a
// crash at any point leaves either the old or the new file, never a mix.
// Abort, or destruction without Close, drops the new version. A target that
// is a symbolic link has the file it points to replaced.
class HV_EXPORT CReplaceFile : public CFile {
public:
    CReplaceFile() = default;
    ~CReplaceFile() override;
    // nOpenFlags must ask for writing; share flags and modeCreate do not
    // apply. createMode is used when the target does not exist yet.
    BOOL Open(LPCSTR lpszFileName, UINT nOpenFlags, DWORD* pError = nullptr,
              unsigned createMode = 0600) override;
    // Fails with ERROR_SHARING_VIOLATION while another open of the target
    // denies writing, and the old file stays.
    BOOL Close() override;
    void Abort() override;

private:
    std::string m_strTempName;
    unsigned m_createMode = 0600;
};

// Moves a file or folder; never replaces an existing target
// (ERROR_ALREADY_EXISTS). A file moves across file systems by copying.
HV_EXPORT BOOL MoveFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);
// Folders are refused with ERROR_ACCESS_DENIED.
HV_EXPORT BOOL DeleteFile(LPCSTR lpFileName);
// The copy is complete on disk before it appears under the new name.
HV_EXPORT BOOL CopyFile(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
// Creates a new empty private file "<folder>/<prefix>XXXXXX.tmp" with a
// unique name and returns non-zero with its path.
HV_EXPORT UINT GetTempFileName(LPCSTR lpPathName, LPCSTR lpPrefixString, std::string* tempFileName);

// The system's text for a Windows error code, without a line break.
HV_EXPORT std::string FormatSystemMessage(DWORD code);

} // namespace plat

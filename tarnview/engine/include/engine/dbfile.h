#pragma once
// Record-database files: the engine's and the workspace's storage. A file
// begins with a 256-byte header holding a caller-given magic text and three
// identifying numbers, followed either by blocks that the header's slot
// table points to (block files) or by a ring of fixed-size records (record
// files). All numbers in the files are little-endian.
//
// Files are opened deny-write, so while an object holds a file nobody else
// writes it; the object keeps the file's length and header in memory and
// reads and writes at explicit offsets. A file opened read-only is never
// written to. Counters and lengths read from a file are checked against the
// file before they are used.
//
// Failures give 0 and keep the operating-system error (a Windows error code)
// for GetLastError and GetErrorText; nothing throws.
#include <string>
#include <sys/uio.h>

#include "platform/files.h"
#include "platform/types.h"

// The identification every file of the system carries.
inline constexpr char kDbMagic[] = "HALVERN DATABASE";
inline constexpr plat::DWORD kDbMagicLength = 16;
inline constexpr plat::DWORD kDbInt1 = 1;
inline constexpr plat::DWORD kDbInt3 = 0x10000;
// File kinds (the second number).
inline constexpr plat::DWORD kDbKindEventLog = 2;         // event logs and event-view caches
inline constexpr plat::DWORD kDbKindWorkspaceOptions = 3; // ".top"
inline constexpr plat::DWORD kDbKindWorkspace = 5;        // ".tmw"

class CDbFile {
public:
    static constexpr plat::DWORD kHeaderSize = 256;

    CDbFile();
    virtual ~CDbFile();
    CDbFile(const CDbFile&) = delete;
    CDbFile& operator=(const CDbFile&) = delete;

    // Takes an open descriptor and checks its header; a descriptor opened
    // read-only gives a read-only object. On a mismatch the descriptor stays
    // the caller's (it is not closed) and the object is closed.
    virtual int Attach(int hFile, const void* magic, plat::DWORD magicLength, plat::DWORD int1,
                       plat::DWORD int2, plat::DWORD int3);
    // Opens the path for reading and writing, deny-write, creating it when
    // missing and never truncating it. An empty file gets a fresh header; a
    // non-empty one must carry this header, or it is left as it is and
    // refused (error 0). With readOnly the file is opened for reading only
    // (still deny-write), is never created or written, and an empty file
    // opens as an empty one. The object must be closed.
    virtual int Open(const char* path, const void* magic, plat::DWORD magicLength, plat::DWORD int1,
                     plat::DWORD int2, plat::DWORD int3, bool readOnly = false);
    virtual int Close();
    // Closes the object and deletes the file (refused for a read-only one).
    virtual int Remove();
    // Forgets the descriptor without closing it, then closes the object.
    virtual int Discard();
    virtual plat::DWORD GetLastError() const;
    // The system's text for the kept error, "No error" for none.
    virtual std::string GetErrorText() const;
    virtual plat::ULONGLONG GetLength() const;
    // Empties the file down to a fresh header.
    virtual int Reset();
    // Moves the file to a new path that must not exist yet and keeps it open
    // there. On failure the file stays where it was and the object is closed.
    virtual int SaveAs(const char* newPath);
    virtual int WriteHeader();
    virtual bool CheckHeader();
    virtual void SetDefaults();

    bool IsOpen() const { return m_File.m_hFile != plat::CFile::hFileNull; }
    bool IsReadOnly() const { return m_bReadOnly; }
    const std::string& GetFilePath() const { return m_strPath; }

protected:
    // Longest magic text the class's header layout leaves room for.
    virtual plat::DWORD GetMaxMagicLength() const { return kHeaderSize - 12; }
    bool KeepIdentity(const void* magic, plat::DWORD magicLength, plat::DWORD int1,
                      plat::DWORD int2, plat::DWORD int3);
    // The header of a fresh file: magic, the three numbers, zeros.
    void BuildHeader(plat::BYTE* header) const;

    int Fail(plat::DWORD code) {
        m_dwError = code;
        return 0;
    }
    // Closes the object and leaves code as its error.
    int CloseWithError(plat::DWORD code);
    // I/O at explicit offsets; false with the error kept. A read that meets
    // the end of the file fails with ERROR_HANDLE_EOF.
    bool ReadAt(void* buffer, size_t size, plat::ULONGLONG offset);
    bool WriteAt(const void* data, size_t size, plat::ULONGLONG offset);
    bool WriteAtV(iovec* iov, int count, plat::ULONGLONG offset);
    bool Truncate(plat::ULONGLONG length);
    // Takes the length from the file again after a failed write.
    void RefreshLength();

    plat::CFile m_File;
    std::string m_strMagic; // the magic bytes
    plat::DWORD m_dwInt1 = 0;
    plat::DWORD m_dwInt2 = 0;
    plat::DWORD m_dwInt3 = 0;
    plat::DWORD m_dwHeaderSize = kHeaderSize;
    plat::DWORD m_dwError = 0;

    std::string m_strPath; // empty for an attached descriptor
    bool m_bReadOnly = false;
    plat::ULONGLONG m_llLength = 0;        // the file's length
    plat::ULONGLONG m_llPosition = 0;      // where the descriptor is left when handed out
    plat::BYTE m_Header[kHeaderSize] = {}; // the header as it is in the file
};

// A file of blocks: the header's bytes 32 to 255 are 56 slots, each the file
// offset of a block (a u32 length and that many bytes) or 0. A caller names
// a slot by its byte offset (32, 36, ... 252). Writing a block again appends
// a new copy and points the slot at it.
class CDbBlockFile : public CDbFile {
public:
    static constexpr plat::DWORD kFirstSlot = 32;
    static constexpr plat::DWORD kLastSlot = 252;

    // Empties every slot and cuts the file back to its header.
    int Reset() override;
    int WriteBlock(plat::DWORD slot, const void* bytes, plat::DWORD length);
    // 1 with the block's length; 0 with size 0 for an empty slot, a damaged
    // block (ERROR_FILE_CORRUPT) or a file error.
    int GetBlockSize(plat::DWORD slot, plat::DWORD& size);
    // 1 when the whole block was read into the buffer.
    int ReadBlock(plat::DWORD slot, void* buffer, plat::DWORD size);

protected:
    plat::DWORD GetMaxMagicLength() const override { return 16; }

private:
    int LocateBlock(plat::DWORD slot, plat::ULONGLONG& offset, plat::DWORD& size);
};

// The workspace document's file; a block file in every respect.
class CDbWorkspaceFile : public CDbBlockFile {};

// A ring of fixed-size records after the header. The header keeps the
// physical slot of the newest record (i32 at magic length + 16; -1 when
// none) and of the oldest (u32 at magic length + 32). Records are appended
// while they fit below the maximum size; then each new record replaces the
// oldest. Logical index 0 is the oldest record.
class CDbRecordFile : public CDbFile {
public:
    CDbRecordFile() = default;

    int Reset() override;
    int WriteHeader() override;
    bool CheckHeader() override;
    void SetDefaults() override;
    virtual int AttachRecords(int hFile, const void* magic, plat::DWORD magicLength,
                              plat::DWORD int1, plat::DWORD int2, plat::DWORD int3,
                              plat::DWORD recordSize);
    // Opens as Open does; the maximum size then is at least the file's length.
    virtual int OpenRecords(const char* path, const void* magic, plat::DWORD magicLength,
                            plat::DWORD int1, plat::DWORD int2, plat::DWORD int3,
                            plat::DWORD recordSize, bool readOnly = false);

    plat::ULONGLONG GetMaxSize() const { return m_llMaxSize; }
    // Sets the maximum to KB x 1024 and rewrites the file oldest record
    // first, keeping the newest records that fit. The new file is built
    // beside the old one and replaces it only when it is complete and on
    // disk; on any failure the old file stays as it was, open, and the call
    // fails. A maximum without room for one record is refused.
    int SetMaxSize(plat::DWORD kb);
    int AppendRecord(const void* record);
    // Appends count records that lie one after the other in memory, as
    // AppendRecord would one by one, with one write per run of adjacent
    // slots and one for the header.
    int AppendRecords(const void* records, plat::DWORD count);
    int GetRecordCount(plat::DWORD* count) const;
    int ReadRecord(plat::DWORD index, void* buffer);
    // Reads count records in logical order from index on into one buffer,
    // with one read per run of adjacent slots; 0 unless all of them exist
    // and were read.
    int ReadRecords(plat::DWORD index, plat::DWORD count, void* buffer);

    plat::DWORD GetRecordSize() const { return m_dwRecordSize; }

protected:
    plat::DWORD GetMaxMagicLength() const override { return kHeaderSize - 36; }

private:
    plat::ULONGLONG RecordCount() const;
    plat::ULONGLONG SlotCount(plat::ULONGLONG maxSize) const;
    // Writes both counters into the header.
    bool WriteCounters();

    plat::DWORD m_dwRecordSize = 0;
    plat::ULONGLONG m_llMaxSize = 1024;
    plat::LONG m_lLastWritten = -1;
    plat::DWORD m_dwOldest = 0;
    plat::DWORD m_dwLastWrittenOffset = 0;
    plat::DWORD m_dwOldestOffset = 0;
};

// Splits a path into its folder (with a trailing '/' when not empty), its
// title and its extension (with the dot).
void SplitFilePath(const std::string& path, std::string& folder, std::string& title,
                   std::string& extension);

#pragma once
// CArchive: writes and reads the bytes of the MFC archive format over a
// CFile (a disk file or a CMemFile): little-endian numbers, and texts in the
// CString form, a length prefix (one byte below 255; else 0xFF and a WORD
// below 0xFFFE; else 0xFF, 0xFFFF and a DWORD) followed by the characters
// without terminator. A wide text is marked by 0xFF 0xFFFE before its length
// prefix, and its length counts UTF-16 units. Narrow texts are UTF-8.
//
// No exceptions: the first failure is kept (GetError) and every later
// operation fails at once, reading zeros and empty texts. A reader never
// reads past the end of its file and never allocates more than the bytes
// left, whatever length a damaged prefix claims.
#include <string>

#include "platform/export.h"
#include "platform/files.h"
#include "platform/types.h"

namespace plat {

class HV_EXPORT CArchive {
public:
    enum Mode : UINT { store = 0, load = 1 };
    enum Error {
        none = 0,
        endOfFile, // nothing at all was left where a value began
        truncated, // a value began but its bytes ran out
        fileError, // the file failed; its code is in the last-error slot
        tooLong,   // a text longer than a DWORD can count
        wrongMode, // a read while storing or a write while loading
        closed,    // an operation after Close or Abort
    };

    CArchive(CFile* pFile, UINT nMode, int nBufSize = 4096);
    // Flushes what was stored; call Close to learn whether that worked.
    ~CArchive();
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return m_nMode == load; }
    BOOL IsStoring() const { return m_nMode == store; }
    CFile* GetFile() const { return m_pFile; }

    // Storing: writes the buffered bytes to the file. Loading: gives the
    // unread buffered bytes back to the file (its position follows the
    // archive's).
    BOOL Flush();
    // Flush, then detach from the file. FALSE when anything failed.
    BOOL Close();
    // Detach without writing.
    void Abort();

    Error GetError() const { return m_error; }
    bool IsOk() const { return m_error == none; }
    // The file position of the next byte read or written.
    ULONGLONG GetPosition() const;
    // Loading: true when no byte is left to read.
    bool IsEndOfArchive();

    // Raw bytes. Read gives the count read, fewer only at the end (which is
    // not an error); Write is all or nothing.
    UINT Read(void* lpBuf, UINT nMax);
    BOOL Write(const void* lpBuf, UINT nMax);

    CArchive& operator<<(BYTE v);
    CArchive& operator<<(char v) { return *this << static_cast<BYTE>(v); }
    CArchive& operator<<(WORD v);
    CArchive& operator<<(int16_t v) { return *this << static_cast<WORD>(v); }
    CArchive& operator<<(DWORD v);
    CArchive& operator<<(LONG v) { return *this << static_cast<DWORD>(v); }
    CArchive& operator<<(float v);
    CArchive& operator<<(double v);
    CArchive& operator<<(const std::string& s);
    CArchive& operator<<(const char* s) { return *this << std::string(s != nullptr ? s : ""); }
    CArchive& operator<<(const std::u16string& s);

    CArchive& operator>>(BYTE& v);
    CArchive& operator>>(char& v);
    CArchive& operator>>(WORD& v);
    CArchive& operator>>(int16_t& v);
    CArchive& operator>>(DWORD& v);
    CArchive& operator>>(LONG& v);
    CArchive& operator>>(float& v);
    CArchive& operator>>(double& v);
    // Either form of text; a wide one is converted to UTF-8.
    CArchive& operator>>(std::string& s);
    // Either form of text; a narrow one is converted from UTF-8.
    CArchive& operator>>(std::u16string& s);

    // 64-bit values by name only: the 32-bit files of the system have none
    // by accident, and size_t must never slip into a file as 8 bytes.
    BOOL WriteInt64(LONGLONG v);
    BOOL ReadInt64(LONGLONG& v);
    CArchive& operator<<(long) = delete;
    CArchive& operator<<(unsigned long) = delete;
    CArchive& operator<<(long long) = delete;
    CArchive& operator<<(unsigned long long) = delete;
    CArchive& operator<<(bool) = delete;
    CArchive& operator>>(long&) = delete;
    CArchive& operator>>(unsigned long&) = delete;
    CArchive& operator>>(bool&) = delete;

private:
    bool CanRead();
    bool CanWrite();
    void SetError(Error e);
    bool FlushBuffer();
    // Fills dst with exactly n bytes or fails (endOfFile when none was left).
    bool ReadExact(void* dst, size_t n);
    bool WriteBytes(const void* src, size_t n);
    ULONGLONG BytesLeft();
    bool ReadLength(ULONGLONG* len, bool* wide);
    bool WriteLength(ULONGLONG len);

    CFile* m_pFile;
    UINT m_nMode;
    Error m_error = none;
    std::string m_buf; // storing: bytes not yet written; loading: bytes read ahead
    size_t m_cur = 0;  // loading: next unread byte in m_buf
    size_t m_bufSize;
    ULONGLONG m_bufFilePos = 0; // file position of m_buf[0]
};

} // namespace plat

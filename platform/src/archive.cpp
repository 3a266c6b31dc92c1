/*
 * Moves numbers and length-prefixed text between memory and a CFile through one buffer, in
 * little-endian byte order whatever the host. The mode chosen at construction fixes the direction:
 * storing operators pass CanWrite and end in WriteBytes, loading ones pass CanRead and end in
 * ReadExact. m_bufFilePos is the file offset of the buffer's first byte, and m_cur is how much of
 * a load buffer has been consumed. An error recorded in m_error makes later transfers do nothing,
 * so a caller can chain operators and check once at the end. A store must be flushed or closed
 * before its last bytes reach the file.
 */
#include "platform/archive.h"

#include <algorithm>
#include <cstring>

#include "platform/base.h"

namespace plat {

namespace {

// Lowest byte first: the WORD 0x1234 becomes 34 12.
template <typename T> void PutLe(unsigned char* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
}

template <typename T> T GetLe(const unsigned char* p) {
    // Collected in 64 bits because a byte promoted to int could not be shifted by 32 or more.
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

} // namespace

// Any mode other than load counts as store, and a buffer size below 16, negative ones included,
// becomes 16. The file is borrowed: the archive never closes it, and it must outlive the archive
// unless Close or Abort comes first.
CArchive::CArchive(CFile* pFile, UINT nMode, int nBufSize)
    : m_pFile(pFile), m_nMode(nMode == load ? load : store),
      m_bufSize(nBufSize < 16 ? 16 : static_cast<size_t>(nBufSize)) {
    if (m_pFile == nullptr || !m_pFile->IsOpen()) {
        m_pFile = nullptr;
        m_error = fileError;
        SetLastError(ERROR_INVALID_HANDLE);
        return;
    }
    // The archive may start in the middle of a file, so its positions are file offsets and not
    // counts from its own start.
    m_bufFilePos = m_pFile->GetPosition();
    // A store fills its buffer at once rather than growing it step by step.
    if (m_nMode == store)
        m_buf.reserve(std::min<size_t>(m_bufSize, 1 << 20));
}

// The result of Close is lost here, so a caller that must know whether the last bytes were written
// calls Close itself. After Close or Abort the pointer is null and nothing happens twice.
CArchive::~CArchive() {
    if (m_pFile != nullptr)
        Close();
}

// The first error stays, so the cause is not hidden by what follows from it.
void CArchive::SetError(Error e) {
    if (m_error == none)
        m_error = e;
}

bool CArchive::CanRead() {
    if (m_error != none)
        return false;
    if (m_nMode != load) {
        // Using the wrong direction is recorded like any other error, so it also stops later calls
        // in the right direction.
        SetError(wrongMode);
        return false;
    }
    return true;
}

bool CArchive::CanWrite() {
    if (m_error != none)
        return false;
    if (m_nMode != store) {
        SetError(wrongMode);
        return false;
    }
    return true;
}

bool CArchive::FlushBuffer() {
    if (m_buf.empty())
        return true;
    // On failure the buffer and m_bufFilePos stay as they were. On success the offset grows by
    // what the buffer loses, so GetPosition gives the same answer before and after.
    if (!m_pFile->Write(m_buf.data(), static_cast<UINT>(m_buf.size()))) {
        SetError(fileError);
        return false;
    }
    m_bufFilePos += m_buf.size();
    m_buf.clear();
    return true;
}

BOOL CArchive::Flush() {
    if (m_pFile == nullptr)
        return FALSE;
    if (m_nMode == store) {
        if (m_error != none)
            return FALSE;
        return FlushBuffer() ? TRUE : FALSE;
    }
    // Reading ahead has moved the file past what the caller consumed. Stepping back lets others go
    // on from the archive's position: with 4096 bytes buffered and 10 consumed, the file moves
    // back by 4086 and m_bufFilePos grows by 10.
    const size_t unread = m_buf.size() - m_cur;
    if (unread > 0)
        m_pFile->Seek(-static_cast<LONGLONG>(unread), CFile::current);
    m_bufFilePos += m_cur;
    m_buf.clear();
    m_cur = 0;
    return m_error == none ? TRUE : FALSE;
}

BOOL CArchive::Close() {
    if (m_pFile == nullptr) {
        SetError(closed);
        return FALSE;
    }
    const BOOL ok = Flush();
    m_pFile = nullptr;
    return ok && m_error == none ? TRUE : FALSE;
}

// Unlike Close, this drops buffered bytes without writing them and leaves the file position where
// it is.
void CArchive::Abort() {
    m_pFile = nullptr;
    m_buf.clear();
    m_cur = 0;
    SetError(closed);
}

ULONGLONG CArchive::GetPosition() const {
    return m_bufFilePos + (m_nMode == store ? m_buf.size() : m_cur);
}

// Needs an attached file. With 400 bytes buffered from offset 0, 150 of them consumed, and a file
// of 1000, the answer is 250 + 600 = 850. The comparison keeps the unsigned subtraction from
// wrapping when the file is shorter than what was already read.
ULONGLONG CArchive::BytesLeft() {
    const ULONGLONG buffered = m_buf.size() - m_cur;
    const ULONGLONG fileEnd = m_pFile->GetLength();
    const ULONGLONG readTo = m_bufFilePos + m_buf.size();
    return buffered + (fileEnd > readTo ? fileEnd - readTo : 0);
}

bool CArchive::IsEndOfArchive() {
    if (m_pFile == nullptr || m_nMode != load)
        return true;
    if (m_cur < m_buf.size())
        return false;
    return BytesLeft() == 0;
}

// Delivers all n bytes or records an error; the caller has checked CanRead. On failure dst may
// already hold some of the bytes, and those count as consumed.
bool CArchive::ReadExact(void* dst, size_t n) {
    if (n <= m_buf.size() - m_cur) { // the common case: all of it read ahead
        memcpy(dst, m_buf.data() + m_cur, n);
        m_cur += n;
        return true;
    }
    unsigned char* out = static_cast<unsigned char*>(dst);
    size_t got = 0;
    while (got < n) {
        if (m_cur == m_buf.size()) {
            // Refill; large reads go straight into the destination.
            m_bufFilePos += m_buf.size();
            m_buf.clear();
            m_cur = 0;
            const size_t want = n - got;
            // The buffer is empty here, so m_bufFilePos follows the file directly. The cap keeps
            // the size within a UINT, and the loop fetches the rest.
            if (want >= m_bufSize) {
                const UINT r = m_pFile->Read(
                    out + got, static_cast<UINT>(want > 0x40000000 ? 0x40000000 : want));
                // A count of 0 is ambiguous: with a last error set it is a failure, otherwise the
                // end of the file.
                if (r == 0 && GetLastError() != ERROR_SUCCESS) {
                    SetError(fileError);
                    return false;
                }
                if (r == 0)
                    break;
                got += r;
                m_bufFilePos += r;
                continue;
            }
            // Sized in full to give Read room, then cut to what arrived, so that filler bytes are
            // never taken for data.
            m_buf.resize(m_bufSize);
            const UINT r = m_pFile->Read(m_buf.data(), static_cast<UINT>(m_bufSize));
            if (r == 0 && GetLastError() != ERROR_SUCCESS) {
                m_buf.clear();
                SetError(fileError);
                return false;
            }
            m_buf.resize(r);
            if (r == 0)
                break;
        }
        const size_t take = std::min(n - got, m_buf.size() - m_cur);
        memcpy(out + got, m_buf.data() + m_cur, take);
        m_cur += take;
        got += take;
    }
    if (got < n) {
        // With 4 bytes wanted, none left gives endOfFile and 2 left gives truncated, so a reader
        // can tell a clean end from a broken record.
        SetError(got == 0 ? endOfFile : truncated);
        return false;
    }
    return true;
}

bool CArchive::WriteBytes(const void* src, size_t n) {
    // Buffered bytes go out first to keep the order. With a buffer of 4096 holding 4000, a write
    // of 200 flushes the 4000 and is then buffered itself; a write of 4096 or more goes straight
    // to the file. If a large write fails, earlier pieces of it may already be in the file.
    if (m_buf.size() + n > m_bufSize) {
        if (!FlushBuffer())
            return false;
        if (n >= m_bufSize) {
            const char* p = static_cast<const char*>(src);
            while (n > 0) {
                const UINT chunk = static_cast<UINT>(n > 0x40000000 ? 0x40000000 : n);
                if (!m_pFile->Write(p, chunk)) {
                    SetError(fileError);
                    return false;
                }
                m_bufFilePos += chunk;
                p += chunk;
                n -= chunk;
            }
            return true;
        }
    }
    m_buf.append(static_cast<const char*>(src), n);
    return true;
}

// Asking for more than is left is no error here, unlike in the operators: 100 asked with 30 left
// returns 30, and at the end it returns 0. A null buffer sets only the thread's last error, so the
// archive stays usable.
UINT CArchive::Read(void* lpBuf, UINT nMax) {
    if (!CanRead() || nMax == 0)
        return 0;
    if (lpBuf == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Bytes already read ahead answer without asking the file its length.
    const ULONGLONG buffered = m_buf.size() - m_cur;
    // Only a value of at least nMax is needed, so the buffered count will do.
    const ULONGLONG left = nMax <= buffered ? buffered : BytesLeft();
    const UINT n = left < nMax ? static_cast<UINT>(left) : nMax;
    if (n == 0 || !ReadExact(lpBuf, n))
        return 0;
    return n;
}

BOOL CArchive::Write(const void* lpBuf, UINT nMax) {
    if (!CanWrite())
        return FALSE;
    if (nMax == 0)
        return TRUE;
    if (lpBuf == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WriteBytes(lpBuf, nMax) ? TRUE : FALSE;
}

CArchive& CArchive::operator<<(BYTE v) {
    if (CanWrite())
        WriteBytes(&v, 1);
    return *this;
}

CArchive& CArchive::operator<<(WORD v) {
    if (CanWrite()) {
        unsigned char b[2];
        PutLe(b, v);
        WriteBytes(b, 2);
    }
    return *this;
}

CArchive& CArchive::operator<<(DWORD v) {
    if (CanWrite()) {
        unsigned char b[4];
        PutLe(b, v);
        WriteBytes(b, 4);
    }
    return *this;
}

CArchive& CArchive::operator<<(float v) {
    uint32_t bits;
    // The bit pattern is stored, not a converted number, so the value comes back exactly.
    memcpy(&bits, &v, 4);
    return *this << static_cast<DWORD>(bits);
}

CArchive& CArchive::operator<<(double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    WriteInt64(static_cast<LONGLONG>(bits));
    return *this;
}

BOOL CArchive::WriteInt64(LONGLONG v) {
    if (!CanWrite())
        return FALSE;
    unsigned char b[8];
    PutLe(b, static_cast<uint64_t>(v));
    return WriteBytes(b, 8) ? TRUE : FALSE;
}

// Lengths below 255 take one byte, those up to 65533 an FF and a WORD, larger ones FF FF FF and a
// DWORD. So 5 is 05, 300 is FF 2C 01 and 65534 is FF FF FF FE FF 00 00. The WORD form stops short
// of 0xFFFE because that value marks wide text.
bool CArchive::WriteLength(ULONGLONG len) {
    if (len > 0xFFFFFFFFull) {
        SetError(tooLong);
        return false;
    }
    if (len < 0xFF) {
        *this << static_cast<BYTE>(len);
    } else if (len < 0xFFFE) {
        *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(len);
    } else {
        *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(len);
    }
    return m_error == none;
}

CArchive& CArchive::operator<<(const std::string& s) {
    if (CanWrite() && WriteLength(s.size()))
        WriteBytes(s.data(), s.size());
    return *this;
}

CArchive& CArchive::operator<<(const std::u16string& s) {
    if (!CanWrite())
        return *this;
    // Checked before the marker goes out, so a refused text leaves no bytes behind.
    if (s.size() > 0xFFFFFFFFull) {
        SetError(tooLong);
        return *this;
    }
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFE);
    // The length counts 16-bit units, not bytes: "Hi" is stored as FF FE FF 02 48 00 69 00.
    if (!WriteLength(s.size()))
        return *this;
    std::string bytes(s.size() * 2, '\0');
    for (size_t i = 0; i < s.size(); ++i)
        PutLe(reinterpret_cast<unsigned char*>(&bytes[i * 2]), static_cast<uint16_t>(s[i]));
    WriteBytes(bytes.data(), bytes.size());
    return *this;
}

CArchive& CArchive::operator>>(BYTE& v) {
    // The numeric operators give 0 when nothing could be read, which looks like a stored 0; only
    // the archive's error tells them apart.
    v = 0;
    if (CanRead() && !ReadExact(&v, 1))
        v = 0;
    return *this;
}

CArchive& CArchive::operator>>(char& v) {
    BYTE b;
    *this >> b;
    v = static_cast<char>(b);
    return *this;
}

CArchive& CArchive::operator>>(WORD& v) {
    unsigned char b[2];
    v = 0;
    if (CanRead() && ReadExact(b, 2))
        v = GetLe<WORD>(b);
    return *this;
}

CArchive& CArchive::operator>>(int16_t& v) {
    WORD w;
    *this >> w;
    v = static_cast<int16_t>(w);
    return *this;
}

CArchive& CArchive::operator>>(DWORD& v) {
    unsigned char b[4];
    v = 0;
    if (CanRead() && ReadExact(b, 4))
        v = GetLe<DWORD>(b);
    return *this;
}

CArchive& CArchive::operator>>(LONG& v) {
    DWORD d;
    *this >> d;
    v = static_cast<LONG>(d);
    return *this;
}

CArchive& CArchive::operator>>(float& v) {
    DWORD bits;
    *this >> bits;
    memcpy(&v, &bits, 4);
    return *this;
}

CArchive& CArchive::operator>>(double& v) {
    LONGLONG bits = 0;
    ReadInt64(bits);
    memcpy(&v, &bits, 8);
    return *this;
}

BOOL CArchive::ReadInt64(LONGLONG& v) {
    unsigned char b[8];
    v = 0;
    if (!CanRead() || !ReadExact(b, 8))
        return FALSE;
    v = static_cast<LONGLONG>(GetLe<uint64_t>(b));
    return TRUE;
}

// The length prefix; a wide marker sets *wide and is followed by the
// length of the wide text in the same form.
bool CArchive::ReadLength(ULONGLONG* len, bool* wide) {
    *wide = false;
    // Runs at most twice: FF FE FF 02 sets *wide in the first round and yields the length 2 in the
    // second.
    for (;;) {
        BYTE b;
        if (!CanRead() || !ReadExact(&b, 1))
            return false;
        if (b < 0xFF) {
            *len = b;
            return true;
        }
        unsigned char w[2];
        if (!ReadExact(w, 2)) {
            // Assigned directly because SetError would keep the endOfFile that ReadExact has just
            // recorded.
            if (m_error == endOfFile)
                m_error = truncated; // the text began: this is no clean end
            return false;
        }
        const WORD word = GetLe<WORD>(w);
        if (word == 0xFFFE) {
            if (*wide) { // a second marker: no text has that form
                SetError(truncated);
                return false;
            }
            *wide = true;
            continue;
        }
        if (word < 0xFFFF) {
            *len = word;
            return true;
        }
        unsigned char d[4];
        if (!ReadExact(d, 4)) {
            if (m_error == endOfFile)
                m_error = truncated;
            return false;
        }
        *len = GetLe<DWORD>(d);
        return true;
    }
}

namespace {

// Reads the text after its prefix into narrow or wide form.
bool ReadTextBody(CArchive& ar, ULONGLONG units, bool wide, std::string* narrow,
                  std::u16string* wideOut) {
    // Exactly one of narrow and wideOut is given. Doubling cannot overflow, as a prefix holds at
    // most 32 bits. Read may return fewer bytes without an error, hence the comparison of counts
    // below.
    const ULONGLONG bytes = wide ? units * 2 : units;
    std::string raw(static_cast<size_t>(bytes), '\0');
    if (bytes > 0 && ar.Read(raw.data(), static_cast<UINT>(bytes)) != bytes)
        return false;
    if (wide) {
        std::u16string w(static_cast<size_t>(units), u'\0');
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = static_cast<char16_t>(
                GetLe<uint16_t>(reinterpret_cast<const unsigned char*>(&raw[i * 2])));
        if (narrow != nullptr)
            *narrow = Utf16ToUtf8(w);
        else
            *wideOut = std::move(w);
    } else if (narrow != nullptr) {
        *narrow = std::move(raw);
    } else {
        *wideOut = Utf8ToUtf16(raw);
    }
    return true;
}

} // namespace

// Accepts both stored forms: narrow bytes are taken unchanged, wide text is converted to UTF-8.
// The text is empty on failure.
CArchive& CArchive::operator>>(std::string& s) {
    s.clear();
    ULONGLONG len;
    bool wide;
    if (!ReadLength(&len, &wide))
        return *this;
    // Checked against what is left before anything is allocated.
    const ULONGLONG need = wide ? len * 2 : len;
    // A damaged prefix claiming 4,000,000,000 bytes with 20 left ends here as truncated. The
    // buffer is compared first to spare asking the file for its length.
    if (need > m_buf.size() - m_cur && need > BytesLeft()) {
        SetError(truncated);
        return *this;
    }
    if (!wide) {
        s.resize(static_cast<size_t>(len));
        if (len > 0 && !ReadExact(s.data(), s.size()))
            s.clear();
        return *this;
    }
    if (!ReadTextBody(*this, len, wide, &s, nullptr))
        s.clear();
    return *this;
}

// Accepts both forms as well, decoding narrow bytes as UTF-8, so text stored from either string
// type can be loaded into the other.
CArchive& CArchive::operator>>(std::u16string& s) {
    s.clear();
    ULONGLONG len;
    bool wide;
    if (!ReadLength(&len, &wide))
        return *this;
    const ULONGLONG need = wide ? len * 2 : len;
    if (need > m_buf.size() - m_cur && need > BytesLeft()) {
        SetError(truncated);
        return *this;
    }
    if (!ReadTextBody(*this, len, wide, nullptr, &s))
        s.clear();
    return *this;
}

} // namespace plat

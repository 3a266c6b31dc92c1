// CMemStream and CWMemStream: one growable buffer with one cursor.
#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.h"

using namespace plat;

CMemStreamBuffer::~CMemStreamBuffer() {
    free(m_pBuffer);
}

int CMemStreamBuffer::Write(const void* bytes, DWORD length) {
    if (length == 0)
        return 1;
    if (bytes == nullptr)
        return 0;
    // Added in 64 bits, so a sum past the DWORD range does not wrap to a small one.
    uint64_t end = uint64_t{m_dwPosition} + length;
    if (end > m_dwSize) {
        // An empty stream given 10 bytes grows to 1024, one given 3000 to 3000. With the cursor at
        // or below m_dwSize, grown cannot be less than end.
        uint64_t grown = uint64_t{m_dwSize} + std::max<DWORD>(length, 1024);
        if (grown > UINT32_MAX)
            return 0;
        void* p = realloc(m_pBuffer, grown);
        if (p == nullptr)
            return 0;
        m_pBuffer = static_cast<BYTE*>(p);
        // The slack past the data reads as zeros, never as old heap bytes.
        memset(m_pBuffer + end, 0, grown - end);
        m_dwSize = static_cast<DWORD>(grown);
    }
    memcpy(m_pBuffer + m_dwPosition, bytes, length);
    m_dwPosition = static_cast<DWORD>(end);
    return 1;
}

int CMemStreamBuffer::Read(void* destination, DWORD length) {
    // The limit is the buffer size, not the last byte written, so the zeroed slack can be read
    // too. A request that does not fit whole copies nothing.
    if (length > m_dwSize - m_dwPosition)
        return 0;
    if (length == 0)
        return 1;
    if (destination == nullptr)
        return 0;
    memcpy(destination, m_pBuffer + m_dwPosition, length);
    m_dwPosition += length;
    return 1;
}

int CMemStreamBuffer::ResetDataPtr() {
    m_dwPosition = 0;
    return 1;
}

int CMemStreamBuffer::SetBufferSize(DWORD newSize) {
    // Never shrinks: a smaller size reports success and changes nothing.
    if (newSize < m_dwSize)
        return 1;
    // Reached only when m_dwSize is zero too, so realloc is never asked for zero bytes.
    if (newSize == 0)
        return m_pBuffer != nullptr ? 1 : 0;
    void* p = realloc(m_pBuffer, newSize);
    if (p == nullptr)
        return 0; // the old buffer and its size stay
    m_pBuffer = static_cast<BYTE*>(p);
    memset(m_pBuffer + m_dwSize, 0, newSize - m_dwSize);
    m_dwSize = newSize;
    return 1;
}

int CMemStreamBuffer::SetDataSize(DWORD n) {
    // Only the cursor moves, and it must land inside the buffer: n equal to m_dwSize is refused.
    if (n >= m_dwSize)
        return 0;
    m_dwPosition = n;
    return 1;
}

namespace {

void PutWord(CMemStreamBuffer& s, DWORD value) {
    // Low byte first on any machine: 0x01020304 is stored as 04 03 02 01.
    BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                 static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    s.Write(b, 4);
}

void GetWord(CMemStreamBuffer& s, DWORD& value) {
    BYTE b[4];
    // With fewer than four bytes left, value keeps what it held and the cursor stays.
    if (s.Read(b, 4))
        value = DWORD{b[0]} | DWORD{b[1]} << 8 | DWORD{b[2]} << 16 | DWORD{b[3]} << 24;
}

} // namespace

CMemStream& CMemStream::operator<<(DWORD value) {
    PutWord(*this, value);
    return *this;
}
CMemStream& CMemStream::operator>>(DWORD& value) {
    GetWord(*this, value);
    return *this;
}
CMemStream& CMemStream::operator<<(const char* text) {
    if (text)
        Write(text, static_cast<DWORD>(strlen(text)));
    return *this;
}

CWMemStream& CWMemStream::operator<<(DWORD value) {
    PutWord(*this, value);
    return *this;
}
CWMemStream& CWMemStream::operator>>(DWORD& value) {
    GetWord(*this, value);
    return *this;
}
CWMemStream& CWMemStream::operator<<(const char16_t* text) {
    static_assert(std::endian::native == std::endian::little, "UTF-16LE is written as stored");
    if (text) {
        size_t n = 0;
        while (text[n])
            ++n;
        // Keeps n * 2 within a DWORD; longer text is left out whole, not cut.
        if (n <= UINT32_MAX / 2)
            Write(text, static_cast<DWORD>(n * 2));
    }
    return *this;
}

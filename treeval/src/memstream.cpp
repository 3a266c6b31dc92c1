// CMemStream and CWMemStream: one growable buffer with one cursor.
#include <algorithm>
#include <bit>
#include <cstring>

#include "internal.h"

using namespace plat;
using treeval_detail::Access;

namespace {

template <class S> int StreamWrite(S& s, const void* bytes, DWORD length) {
    BYTE*& buffer = Access::Buffer(s);
    DWORD& size = Access::Size(s);
    DWORD& position = Access::Position(s);
    if (length == 0)
        return 1;
    if (bytes == nullptr)
        return 0;
    uint64_t end = uint64_t{position} + length;
    if (end > size) {
        uint64_t grown = uint64_t{size} + std::max<DWORD>(length, 1024);
        if (grown > UINT32_MAX)
            return 0;
        void* p = realloc(buffer, grown);
        if (p == nullptr)
            return 0;
        buffer = static_cast<BYTE*>(p);
        // The slack past the data reads as zeros, never as old heap bytes.
        memset(buffer + end, 0, grown - end);
        size = static_cast<DWORD>(grown);
    }
    memcpy(buffer + position, bytes, length);
    position = static_cast<DWORD>(end);
    return 1;
}

template <class S> int StreamRead(S& s, void* destination, DWORD length) {
    DWORD size = Access::Size(s);
    DWORD& position = Access::Position(s);
    if (length > size - position)
        return 0;
    if (length == 0)
        return 1;
    if (destination == nullptr)
        return 0;
    memcpy(destination, Access::Buffer(s) + position, length);
    position += length;
    return 1;
}

template <class S> int StreamSetBufferSize(S& s, DWORD newSize) {
    BYTE*& buffer = Access::Buffer(s);
    DWORD& size = Access::Size(s);
    if (newSize < size)
        return 1;
    if (newSize == 0)
        return buffer != nullptr ? 1 : 0;
    void* p = realloc(buffer, newSize);
    if (p == nullptr)
        return 0; // the old buffer and its size stay
    buffer = static_cast<BYTE*>(p);
    memset(buffer + size, 0, newSize - size);
    size = newSize;
    return 1;
}

template <class S> int StreamSetDataSize(S& s, DWORD n) {
    if (n >= Access::Size(s))
        return 0;
    Access::Position(s) = n;
    return 1;
}

template <class S> void PutWord(S& s, DWORD value) {
    BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                 static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    StreamWrite(s, b, 4);
}

template <class S> void GetWord(S& s, DWORD& value) {
    BYTE b[4];
    if (StreamRead(s, b, 4))
        value = DWORD{b[0]} | DWORD{b[1]} << 8 | DWORD{b[2]} << 16 | DWORD{b[3]} << 24;
}

} // namespace

CMemStream::~CMemStream() {
    free(m_pBuffer);
}
int CMemStream::Write(const void* bytes, DWORD length) {
    return StreamWrite(*this, bytes, length);
}
int CMemStream::Read(void* destination, DWORD length) {
    return StreamRead(*this, destination, length);
}
int CMemStream::ResetDataPtr() {
    m_dwPosition = 0;
    return 1;
}
int CMemStream::SetBufferSize(DWORD size) {
    return StreamSetBufferSize(*this, size);
}
int CMemStream::SetDataSize(DWORD size) {
    return StreamSetDataSize(*this, size);
}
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
        StreamWrite(*this, text, static_cast<DWORD>(strlen(text)));
    return *this;
}

CWMemStream::~CWMemStream() {
    free(m_pBuffer);
}
int CWMemStream::Write(const void* bytes, DWORD length) {
    return StreamWrite(*this, bytes, length);
}
int CWMemStream::Read(void* destination, DWORD length) {
    return StreamRead(*this, destination, length);
}
int CWMemStream::ResetDataPtr() {
    m_dwPosition = 0;
    return 1;
}
int CWMemStream::SetBufferSize(DWORD size) {
    return StreamSetBufferSize(*this, size);
}
int CWMemStream::SetDataSize(DWORD size) {
    return StreamSetDataSize(*this, size);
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
        if (n <= UINT32_MAX / 2)
            StreamWrite(*this, text, static_cast<DWORD>(n * 2));
    }
    return *this;
}

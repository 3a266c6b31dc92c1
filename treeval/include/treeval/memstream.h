#pragma once
// Growable byte streams that the property-tree encoding writes and reads.
// The two classes share their buffer; the node and value operators pick the
// narrow (UTF-8) or the wide (UTF-16LE) encoding by the stream's type.
#include "platform/export.h"
#include "platform/types.h"

namespace treeval_detail {
struct Access;
}

// What the two streams share: the buffer, its size and the cursor.
class HV_EXPORT CMemStreamBuffer {
public:
    CMemStreamBuffer(const CMemStreamBuffer&) = delete;
    CMemStreamBuffer& operator=(const CMemStreamBuffer&) = delete;

    // Grows by the larger of length and 1024 bytes when the data would not fit.
    int Write(const void* bytes, plat::DWORD length);
    // Reads length bytes at the cursor; 0 (nothing read) past the buffer's size.
    int Read(void* destination, plat::DWORD length);
    int ResetDataPtr();
    plat::BYTE* GetBufferPtr() const { return m_pBuffer; }
    plat::DWORD GetBufferSize() const { return m_dwSize; }
    plat::DWORD GetDataSize() const { return m_dwPosition; }
    int SetBufferSize(plat::DWORD size);
    int SetDataSize(plat::DWORD size);

protected:
    CMemStreamBuffer() = default;
    ~CMemStreamBuffer();

private:
    friend struct treeval_detail::Access;
    plat::BYTE* m_pBuffer = nullptr;
    plat::DWORD m_dwSize = 0;
    plat::DWORD m_dwPosition = 0;
};

class HV_EXPORT CMemStream : public CMemStreamBuffer {
public:
    CMemStream() = default;

    // A 4-byte little-endian word.
    CMemStream& operator<<(plat::DWORD value);
    CMemStream& operator>>(plat::DWORD& value);
    // The text's bytes without terminator.
    CMemStream& operator<<(const char* text);
};

class HV_EXPORT CWMemStream : public CMemStreamBuffer {
public:
    CWMemStream() = default;

    CWMemStream& operator<<(plat::DWORD value);
    CWMemStream& operator>>(plat::DWORD& value);
    // The text's UTF-16 code units (little-endian) without terminator.
    CWMemStream& operator<<(const char16_t* text);
};

#pragma once
// One typed value of a property node: ten syntaxes, from a plain integer to
// an SNMP object identifier. Every setter and getter names the syntax it
// expects and refuses any other.
//
// Integer overloads use fixed widths: int for syntaxes 1 and 5, DWORD for 3,
// LONGLONG for 2 and ULONGLONG for 4. On Linux `unsigned long` is 64 bits
// wide and binds to the ULONGLONG (syntax 4) overloads; pass a DWORD for 3.
// "ANSI" texts are UTF-8; UTF-16 texts are char16_t.
#include <cstddef>

#include "platform/base.h"
#include "platform/export.h"
#include "platform/types.h"

class CMemStream;
class CWMemStream;
class CProperty;
namespace treeval_detail {
struct Access;
}

// An object identifier as callers hold it: the count of sub-identifiers and
// the array of them. Who frees the array is said at each function.
struct propOid {
    plat::DWORD len;
    plat::DWORD* ptr;
};

// The syntax codes of a value.
enum : int {
    PROP_SYNTAX_NULL = 0,
    PROP_SYNTAX_INT = 1,
    PROP_SYNTAX_INT64 = 2,
    PROP_SYNTAX_UINT32 = 3,
    PROP_SYNTAX_UINT64 = 4,
    PROP_SYNTAX_BOOLEAN = 5,
    PROP_SYNTAX_BINARY = 6,
    PROP_SYNTAX_OCTETS = 7,
    PROP_SYNTAX_IPADDR = 8,
    PROP_SYNTAX_OID = 9,
};

// The most sub-identifiers a value holds.
inline constexpr plat::DWORD PROP_MAX_OID_LEN = 1024;

class HV_EXPORT CValue {
public:
    CValue();
    ~CValue();
    CValue(const CValue&) = delete;
    CValue& operator=(const CValue&) = delete;

    // Values live in the library's per-thread pools; a failed allocation
    // gives NULL.
    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, const char* file, int line) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, const char* file, int line) noexcept;

    // Liveness answers from the pool's block header of the value or of the
    // node that holds it (else from the process-wide set of live values); it
    // never reads the memory behind the pointer.
    static int CheckSignature(const CValue* value);
    static int Lock(const CValue* value);
    static int UnLock(const CValue* value);
    static int CheckSignatureLock(const CValue* value);
    static int CreateHeap();
    static int DestroyHeap();

    int Empty();
    plat::BYTE GetSyntax() const { return m_bSyntax; }
    int SetCtlType(plat::BYTE type);
    plat::BYTE GetCtlType() const { return m_bCtlType; }

    // Setters: syntax first; a refused call leaves the value untouched.
    int Set(int syntax, int value);
    int Set(int syntax, plat::DWORD value);
    int Set(int syntax, plat::LONGLONG value);
    int Set(int syntax, plat::ULONGLONG value);
    int Set(int syntax, long long value) { return Set(syntax, static_cast<plat::LONGLONG>(value)); }
    int Set(int syntax, unsigned long long value) {
        return Set(syntax, static_cast<plat::ULONGLONG>(value));
    }
    int Set(int syntax, const char* text);
    int Set(int syntax, const char16_t* text);
    int Set(int syntax, const void* data, plat::DWORD length, int copy);
    int Set(int syntax, propOid oid, int copy);
    int Set(int syntax, plat::BYTE b1, plat::BYTE b2, plat::BYTE b3, plat::BYTE b4);
    // A deep copy of source (taken under the value section).
    int Set(const CValue* source);

    // Getters: 0 with the outputs untouched unless the syntax matches.
    int Get(int syntax, int& value) const;
    int Get(int syntax, plat::DWORD& value) const;
    int Get(int syntax, plat::LONGLONG& value) const;
    int Get(int syntax, plat::ULONGLONG& value) const;
    int Get(int syntax, long long& value) const;
    int Get(int syntax, unsigned long long& value) const;
    int Get(int syntax, char*& text) const;
    int Get(int syntax, char16_t*& text) const;
    int Get(int syntax, plat::BYTE*& data, plat::DWORD& length, int copy) const;
    int Get(int syntax, propOid& oid, int copy) const;

    // Text forms. Formats: NULL (same as "%x"), "%x", "%X", "%d", "%I64i".
    // Appends at cursor (in characters) of a growable heap buffer.
    int GetAsString(char*& buffer, plat::DWORD& cursor, const char* format) const;
    int GetAsString(char16_t*& buffer, plat::DWORD& cursor, const char16_t* format) const;
    int GetAsString(CMemStream& stream, const char* format) const;
    // A new heap text in the default format and its length in bytes.
    int GetAsString(char*& text, size_t& length, const char* format) const;
    int SetAsString(int syntax, const char16_t* text);
    int SetAsString(int syntax, const char* text);
    int Serialize(char*& buffer, plat::DWORD& cursor) const;
    int Serialize(char16_t*& buffer, plat::DWORD& cursor) const;

    // Object identifiers.
    static CValue* IncrementOid(CValue* value);
    static CValue* ExpandOid(const CValue* value);
    static CValue* DuplicateOid(const CValue* value);
    static int StrToOidW(const char16_t* text, propOid* oid);
    static int StrToOid(const char* text, propOid* oid);
    static int OidToStrW(const propOid* oid, plat::DWORD size, char16_t* buffer);
    static int OidToStr(const propOid* oid, plat::DWORD size, char* buffer);

    // Byte encoding of the value record (the object on the left is written
    // with >> and read with <<). Both give 1, or 0 on a failed write or bad
    // data.
    int operator>>(CMemStream& stream) const;
    int operator>>(CWMemStream& stream) const;
    int operator<<(CMemStream& stream);
    int operator<<(CWMemStream& stream);

    static plat::CRITICAL_SECTION m_CommonCriticalSection;

    // The two data words; pointer-carrying syntaxes keep a pointer here.
    union Data {
        struct {
            plat::DWORD a; // word A
            plat::DWORD b; // word B
        } w;
        struct {
            plat::BYTE* data;
            plat::DWORD length; // 0xFFFFFFFF: borrowed bytes of unknown length
        } bin;
        struct {
            char16_t* text;
            plat::DWORD bytes; // 2 * (length + 1)
        } oct;
        struct {
            plat::DWORD count;
            plat::DWORD* ids;
        } oid;
        plat::BYTE ip[4];
    };

protected:
    // Append to a growable heap buffer (NULL: created with 1024 bytes; grows
    // by whole steps of 1024 bytes). Texts keep their terminator in the
    // buffer and leave the cursor on it; bytes are copied as they are.
    static int Write(char*& buffer, plat::DWORD& cursor, const char* text);
    static int Write(char16_t*& buffer, plat::DWORD& cursor, const char16_t* text);
    static int Write(char*& buffer, plat::DWORD& cursor, const void* bytes, plat::DWORD length);
    static int Write(char16_t*& buffer, plat::DWORD& cursor, const void* bytes, plat::DWORD length);

private:
    friend struct treeval_detail::Access;
    friend class CProperty;

    static void* AllocateDescriptorLocal(size_t size);
    static void FreeDescriptorLocal(void* buffer, size_t size);
    // A value made inside its node: the node answers for its liveness.
    struct InNode {};
    explicit CValue(InNode) noexcept
        : m_bSignature(0x13), m_bCtlType(0), m_bSyntax(0), m_bInNode(1) {
        __builtin_memset(&m_u, 0, sizeof m_u); // every member reads as empty
    }
    int SetWords(plat::BYTE syntax, plat::ULONGLONG value);
    void EmptyForWords();
    int SetOctets(char16_t* text, size_t bytes);
    // The n bytes of UTF-8 at text as the value's text; ascii: all of them
    // are below 0x80 (the caller has looked).
    int SetUtf8(const char* text, size_t n, bool ascii);

    plat::BYTE m_bSignature;
    plat::BYTE m_bCtlType;
    plat::BYTE m_bSyntax;
    plat::BYTE m_bInNode;
    Data m_u;
};

#pragma once
// The property node: an ordered tree of named, typed, flagged nodes, each
// guarded by the critical section its lock pointer names. The data model of
// every option set, message, event record and notification.
#include <atomic>
#include <cstddef>

#include "platform/base.h"
#include "platform/export.h"
#include "platform/types.h"
#include "treeval/memstream.h"
#include "treeval/value.h"

// The library's memory statistics; the caller sets dwSize to 44.
struct SPropertyMemInfo {
    plat::DWORD dwSize;
    plat::DWORD dwPropertyCount;  // live nodes
    plat::DWORD dwPropertyBytes;  // bytes of live node objects
    plat::DWORD dwNameBytes;      // bytes of name buffers held by nodes
    plat::DWORD dwValueCount;     // live values
    plat::DWORD dwValueBytes;     // bytes of live value objects
    plat::DWORD dwValueDataBytes; // bytes of text, binary and identifier data held by values
    plat::DWORD dwReserved[3];
    plat::DWORD dwDescriptorCount; // always 0
};
static_assert(sizeof(SPropertyMemInfo) == 44);

// Results of CProperty::Decode.
inline constexpr int PROP_DECODE_BAD = 0;
inline constexpr int PROP_DECODE_MORE = 1;
inline constexpr int PROP_DECODE_DONE = 10;
// The magic words of the two encoded forms.
inline constexpr plat::DWORD PROP_MAGIC_NARROW = 0x12344321;
inline constexpr plat::DWORD PROP_MAGIC_WIDE = 0x12344322;
// Decoded trees deeper than this are refused as bad data (the root is depth 0).
inline constexpr plat::DWORD PROP_MAX_DECODE_DEPTH = 256;
// AddProperty's result when nothing was appended.
inline constexpr plat::DWORD PROP_NO_INDEX = 0xFFFFFFFF;

class HV_EXPORT CProperty {
public:
    CProperty();
    explicit CProperty(plat::CRITICAL_SECTION* lock);
    ~CProperty();
    CProperty(const CProperty&) = delete;
    CProperty& operator=(const CProperty&) = delete;

    // Nodes live in the library's per-thread pools (any thread may delete
    // one); a failed allocation gives NULL.
    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, const char* file, int line) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, const char* file, int line) noexcept;

    plat::LONG AddRef();
    plat::LONG Release();

    // Liveness answers from the pool's block header of the node (or, for a
    // node not made by new, from the process-wide set of live nodes); it
    // never reads the node itself. Holders of a pointer of uncertain
    // life should rather keep a reference (AddRef).
    static int CheckSignature(const CProperty* node);
    static int Lock(const CProperty* node);
    static int UnLock(const CProperty* node);
    static int CheckSignatureLock(const CProperty* node);

    plat::CRITICAL_SECTION* GetCriticalSection() const;
    static plat::CRITICAL_SECTION* GetCommonCriticalSection();
    int SetCriticalSection(plat::CRITICAL_SECTION* lock, bool recursive);
    int IsMultithreadProtected() const;

    int SetId(plat::DWORD id);
    plat::DWORD GetId() const;
    int SetFlags(plat::DWORD flags);
    int SetFlags(plat::DWORD set, plat::DWORD clear);
    plat::DWORD GetFlags() const;
    plat::DWORD GetFlags(plat::DWORD mask) const;
    int SetReadOnly(plat::DWORD level);
    int SetHidden(plat::DWORD level);
    plat::DWORD GetReadOnly() const;
    plat::DWORD GetHidden() const;
    int SetAutoDelete(int on);
    int IsAutoDelete() const;
    int Expand(int on);
    int IsExpanded() const;
    int IsExpandable() const;
    // Two pointer-sized words for the user; which is 1 or 2.
    int SetPropertyLong(int which, plat::DWORD_PTR value);
    int GetPropertyLong(int which, plat::DWORD_PTR& value) const;
    static int IsUnicode();

    int SetName(const char16_t* name);
    int SetName(const char* name);
    int GetName(char16_t*& name) const;
    int GetName(char*& name) const;

    int SetValue(int syntax, int value);
    int SetValue(int syntax, plat::DWORD value);
    int SetValue(int syntax, plat::LONGLONG value);
    int SetValue(int syntax, plat::ULONGLONG value);
    int SetValue(int syntax, long long value) {
        return SetValue(syntax, static_cast<plat::LONGLONG>(value));
    }
    int SetValue(int syntax, unsigned long long value) {
        return SetValue(syntax, static_cast<plat::ULONGLONG>(value));
    }
    int SetValue(int syntax, const char* text);
    int SetValue(int syntax, const char16_t* text);
    int SetValue(int syntax, const void* data, plat::DWORD length, int copy);
    int SetValue(int syntax, propOid oid, int copy);
    int SetValue(int syntax, plat::BYTE b1, plat::BYTE b2, plat::BYTE b3, plat::BYTE b4);
    int SetValue(const CValue* source);
    int GetValue(CValue*& value) const;
    int GetValue(int syntax, int& value) const;
    int GetValue(int syntax, plat::DWORD& value) const;
    int GetValue(int syntax, plat::LONGLONG& value) const;
    int GetValue(int syntax, plat::ULONGLONG& value) const;
    int GetValue(int syntax, long long& value) const;
    int GetValue(int syntax, unsigned long long& value) const;
    int GetValue(int syntax, propOid& oid, int copy) const;
    int GetValue(int syntax, plat::BYTE*& data, plat::DWORD& length, int copy) const;
    int GetValue(int syntax, char*& text) const;
    int GetValue(int syntax, char16_t*& text) const;
    int SetValueAsString(int syntax, const char* text);
    int SetValueAsString(int syntax, const char16_t* text);
    int GetValueAsString(char*& text, const char* format = nullptr) const;
    int GetValueAsString(char16_t*& text, const char16_t* format = nullptr) const;
    int GetValueSyntax() const;
    int IsValueSet() const;
    int ClearValue();
    int CopyValue(const CProperty* source, int recursive);

    plat::DWORD AddProperty(CProperty*& child, int create);
    plat::DWORD AddProperty(CProperty*& child, plat::DWORD flags, plat::DWORD id);
    int DeleteProperty(plat::DWORD index);
    int DeleteAllPropertiesAboveIndex(plat::DWORD index);
    CProperty* ReplaceProperty(CProperty* child, plat::DWORD index);
    int ClearPropertyArray();
    CProperty* GetProperty(plat::DWORD index) const;
    CProperty* GetProperty(const plat::DWORD* path, plat::DWORD depth) const;
    plat::DWORD GetPropertyArraySize() const;
    CProperty* Find(const char16_t* name) const;
    CProperty* Find(const char* name) const;
    plat::DWORD GetVisibleCount() const;
    CProperty* GetVisible(plat::DWORD index, plat::DWORD& level) const;
    CProperty* Duplicate() const;

    // Frees a buffer that the library handed out and sets the pointer to NULL.
    static int FreeDescriptor(void*& buffer);
    template <class T> static int FreeDescriptor(T*& buffer) {
        void* p = const_cast<void*>(static_cast<const void*>(buffer));
        int r = FreeDescriptor(p);
        buffer = nullptr;
        return r;
    }
    static int GetMemoryInfo(SPropertyMemInfo* info);
    static int CreateHeap();
    static int DestroyHeap();
    static int DebugCreate() { return 0; }
    static int DebugDestroy() { return 0; }
    static int DebugInsertAllocatedProperty(CProperty*) { return 0; }
    static int DebugRemoveAllocatedProperty(CProperty*) { return 0; }
    static int DebugPrintAllocatedProperties() { return 0; }

    // Byte encoding: the node on the left is written into the stream with >>
    // and read from it with <<. Both give 1, or 0 on a failed write or bad data.
    int operator>>(CMemStream& stream) const;
    int operator>>(CWMemStream& stream) const;
    int operator<<(CMemStream& stream);
    int operator<<(CWMemStream& stream);
    // wide 1: UTF-16LE texts (magic 0x12344322); otherwise UTF-8 (0x12344321).
    static int Encode(const CProperty* root, plat::BYTE*& buffer, plat::DWORD& length, int wide);
    // PROP_DECODE_DONE, PROP_DECODE_MORE (keep the bytes, call again with
    // more) or PROP_DECODE_BAD; rest is the count of bytes after the message.
    static int Decode(CProperty* root, const void* buffer, plat::DWORD length, plat::DWORD& rest,
                      int unused = 0);

    static plat::CRITICAL_SECTION m_CommonCriticalSection;

protected:
    void CommonConstructor(plat::CRITICAL_SECTION* lock);
    int EmptyName();
    int EmptyValue();
    plat::DWORD GetVisibleCountLocal() const;
    CProperty* GetVisibleLocal(plat::DWORD& index, plat::DWORD& level, plat::DWORD depth) const;
    static void* AllocateDescriptorLocal(size_t size);
    static void FreeDescriptorLocal(void* buffer, size_t size);

private:
    friend struct treeval_detail::Access;

    // What the destructor does; held names a section the caller holds.
    void Teardown(const plat::CRITICAL_SECTION* held);

    // A pool node made by the reader of an encoded tree: guarded by lock,
    // part of the tree whose word tree leads to, with an empty value. Its
    // node and value are counted by the caller.
    struct Fresh {};
    CProperty(Fresh, plat::CRITICAL_SECTION* lock, plat::DWORD_PTR tree) noexcept;

    // m_bState: flags written under the node's section (and read under a
    // parent's). What never changes while the node lives is kept apart:
    // whether it is a pool block (whose header answers the liveness checks)
    // is its signature; whether m_value holds a live value is that value's
    // own signature byte, written only under the node's section.
    enum : plat::BYTE { kAutoDelete = 1, kExpanded = 2 };
    enum : plat::BYTE { kNodeSignature = 0x64, kPooledSignature = 0x65 };
    // Names this short live inside the node (terminator included).
    static constexpr plat::DWORD kInlineName = 14;

    std::atomic<plat::CRITICAL_SECTION*> m_pLock;
    char16_t* m_pName; // m_szName, or a buffer of its own for a longer name
    CProperty** m_ppChildren;
    plat::DWORD_PTR m_dwLong[2];
    std::atomic<plat::LONG> m_lRefCount;
    plat::DWORD m_dwNameLength; // code units, terminator not counted
    plat::DWORD m_dwFlags;
    plat::DWORD m_dwId;
    plat::DWORD m_dwChildCount;
    plat::DWORD m_dwChildCapacity;
    plat::BYTE m_bState;
    plat::BYTE m_bReadOnly;
    plat::BYTE m_bHidden;
    plat::BYTE m_bSignature;
    char16_t m_szName[kInlineName];
    // The node's value, made in place: a node and its value are one block.
    alignas(CValue) unsigned char m_value[sizeof(CValue)];
    // The tree's change mark. At a tree's root (low bit set) the count of
    // changes, shifted left by two, with bit 1 set while the mark has been
    // read since it last moved (changes before any read need not count); in
    // any other node the address of the root's word. A node in two trees at once points at a mark
    // that every tree's mark includes.
    std::atomic<plat::DWORD_PTR> m_tree;

public:
    // A mark that moves on every change to any node of the tree whose root
    // is root: ids, flags, names, values, state, children added, removed,
    // replaced or moved, anywhere below. Equal marks, read at two times,
    // mean the tree did not change in between. 0 when root is null or the
    // root of no tree of its own (it is itself a child of a tree): such a
    // tree cannot be told unchanged.
    static plat::ULONGLONG GetChangeMark(const CProperty* root);
};

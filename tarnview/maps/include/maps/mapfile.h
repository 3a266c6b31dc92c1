#pragma once
// The records of a map file, which are also the bytes of copied map
// objects: an object record (root id, child count, the children's property
// records) and the property record (id, flags, name, syntax, value, the
// children's records, recursively).
#include <functional>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/base.h"
#include "platform/types.h"

class CProperty;

// The smallest property record: id, flags, has-name, syntax, child count.
inline constexpr plat::DWORD kMinPropertyRecord = 20;

int WritePropertyRecord(plat::CArchive& ar, const CProperty* node);
// The whole tree is encoded at once and its record written in one piece.
int WriteObjectRecord(plat::CArchive& ar, const CProperty* root);
// The same bytes, written node by node.
int WriteObjectRecordByNodes(plat::CArchive& ar, const CProperty* root);
// The record of root made in memory: the first size bytes of the text
// returned (the calling thread's, valid until its next call), or null when
// the encoding cannot hold the tree (write it node by node).
const std::string* MakeObjectRecord(const CProperty* root, size_t& size);

enum class RecordRead {
    ok,
    endOfData, // the bytes ran out inside the record
    badData,   // a syntax, a count or a nesting the format cannot hold
};
// Reads one property record into node (whose children are added with
// create, sharing its lock). Child counts are bounded by the bytes left
// before end (the archive file's length; 0 asks the file) and nesting by
// the tree decoder's depth limit.
RecordRead ReadPropertyRecord(plat::CArchive& ar, CProperty* node, plat::DWORD depth = 0,
                              plat::ULONGLONG end = 0);
// Reads the count property records of an object into root's children, as
// ReadPropertyRecord would read each at depth 1, but builds the tree at once.
RecordRead ReadObjectRecordChildren(plat::CArchive& ar, CProperty* root, plat::DWORD count,
                                    plat::ULONGLONG end = 0);

// What an object record said, node by node below its root in record order:
// enough to tell, without asking the tree, whether the tree read is the very
// tree an object of its type would build from it.
struct RecordShapeNode {
    plat::DWORD depth; // 1 for the root's children
    plat::DWORD id;
    plat::DWORD flags;
    plat::DWORD hasName;
    plat::DWORD syntax;           // as stored
    plat::DWORD count;            // children
    plat::DWORD value;            // of the 32-bit syntaxes
    plat::DWORD name, nameLength; // into bytes
    plat::DWORD text, textLength; // a text value, into bytes (texts for
                                  // addresses and identifiers)
    plat::DWORD value0, value1;   // the node's value in the tree encoding
    size_t start;                 // the node in the tree encoding
};
struct RecordShape {
    std::vector<RecordShapeNode> nodes;
    std::string bytes; // the tree encoding
    std::string texts;
    // Asked once the record is read: true builds only the fixed children,
    // the rest staying in the shape only (see StoredValue).
    std::function<bool(const RecordShape&)> fixedOnly;
    bool partial = false; // the tree holds the fixed children only
};
// The value the tree encoding gives the shape's node at, as a decode would
// leave it in a node; false when it would have none. into is scratch.
bool StoredValue(const RecordShape& shape, size_t at, CProperty& into);
// The same, also giving the record's shape.
RecordRead ReadObjectRecordChildren(plat::CArchive& ar, CProperty* root, plat::DWORD count,
                                    plat::ULONGLONG end, RecordShape* shape);
// Object records read one after another from what is left of an archive,
// taken from it in large pieces (a load reads the archive to its end or
// past the records' end) and read from memory, with the checks and results
// of ReadObjectRecordChildren.
class RecordInput {
public:
    // end: the archive file's length, as ArchiveBytesLeft takes it.
    RecordInput(plat::CArchive& ar, plat::ULONGLONG end);
    ~RecordInput();
    RecordInput(const RecordInput&) = delete;
    RecordInput& operator=(const RecordInput&) = delete;
    // The next object record into a new tree with that lock: 1 a tree, 0 the
    // data ended at the record's start, 2 a record without children, 3 the
    // end mark of a paste, -1 the data ended at the child count, -2 the data
    // ended inside the record, -3 bad data.
    int ReadObject(CProperty*& tree, plat::CRITICAL_SECTION* lock, RecordShape* shape);
    // The file position of the next record.
    plat::ULONGLONG Position() const;
    // The id of the last record read.
    plat::DWORD LastId() const { return m_lastId; }

private:
    struct Window;
    bool Refill();

    plat::CArchive& m_ar;
    plat::ULONGLONG m_end;
    Window* m_window;
    bool m_ownWindow = false;        // not the thread's kept one
    const plat::BYTE* m_p = nullptr; // next unread byte of the window
    const plat::BYTE* m_e = nullptr; // the window's end
    plat::ULONGLONG m_beyond = 0;    // bytes still in the file after m_e
    plat::ULONGLONG m_position = 0;  // of m_p
    bool m_fileFailed = false;
    plat::DWORD m_lastId = 0;
};
// Whether a load may take a record's tree as the object's own tree where it
// is the very tree the object would build (on by default; tests compare
// both ways), and how many trees were taken so.
void SetTreeAdoption(bool on);
bool TreeAdoption();
plat::DWORD AdoptedTreeCount();
// The bytes the archive has left to read before end (0: the file's length).
plat::ULONGLONG ArchiveBytesLeft(plat::CArchive& ar, plat::ULONGLONG end = 0);

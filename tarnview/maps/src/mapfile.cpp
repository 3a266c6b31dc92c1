// Property and object records.
#include "maps/mapfile.h"

#include <string>

#include "platform/files.h"
#include "treeval/property.h"

using plat::CArchive;
using plat::DWORD;

// Stores a property tree as nested records and reads it back. A node is its id, flags, optional
// name, syntax, value and child count, followed by its children in the same form, so
// WritePropertyRecord and ReadPropertyRecord must keep the same field order.
// WriteObjectRecordByNodes starts an object with just the root's id and child count. The reader
// tells data that ran out from data that is wrong, and checks each child count against the bytes
// left, up to end or, when that is 0, up to the file's length.
plat::ULONGLONG ArchiveBytesLeft(CArchive& ar, plat::ULONGLONG end) {
    const plat::CFile* file = ar.GetFile();
    if (file == nullptr)
        return 0;
    const plat::ULONGLONG length = end != 0 ? end : file->GetLength(), at = ar.GetPosition();
    return length > at ? length - at : 0;
}

// Writes the node first and then each child by calling itself. It gives up at the first failure
// with 0; what was written by then stays in the archive.
int WritePropertyRecord(CArchive& ar, const CProperty* node) {
    if (node == nullptr)
        return 0;
    ar << node->GetId() << node->GetFlags();
    // GetName hands out a text that has to go back through FreeDescriptor. The word in front of
    // the name is 1 or 0, and the reader takes no other value.
    char* name = nullptr;
    if (node->GetName(name) && name != nullptr) {
        ar << DWORD{1} << std::string(name);
        CProperty::FreeDescriptor(name);
    } else {
        ar << DWORD{0};
    }
    const int syntax = node->GetValueSyntax();
    ar << static_cast<DWORD>(syntax);
    switch (syntax) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_BOOLEAN: {
        // The variable starts at 0, so a node that yields no value still puts a word into the
        // record and the fields behind it keep their places.
        int v = 0;
        node->GetValue(syntax, v);
        ar << static_cast<DWORD>(v);
        break;
    }
    case PROP_SYNTAX_UINT32: {
        DWORD v = 0;
        node->GetValue(syntax, v);
        ar << v;
        break;
    }
    case PROP_SYNTAX_INT64:
    case PROP_SYNTAX_UINT64: {
        // The format keeps the low 32 bits only.
        plat::ULONGLONG v = 0;
        if (syntax == PROP_SYNTAX_INT64) {
            plat::LONGLONG s = 0;
            node->GetValue(syntax, s);
            v = static_cast<plat::ULONGLONG>(s);
        } else {
            node->GetValue(syntax, v);
        }
        // The upper half is dropped without notice: 0x100000002 is stored as 2.
        ar << static_cast<DWORD>(v & 0xFFFFFFFF);
        break;
    }
    case PROP_SYNTAX_OCTETS: {
        char* text = nullptr;
        node->GetValue(syntax, text);
        ar << std::string(text != nullptr ? text : "");
        CProperty::FreeDescriptor(text);
        break;
    }
    // These go out in their text form. A value without one becomes an empty string, which the
    // reader takes as nothing to set.
    case PROP_SYNTAX_IPADDR:
    case PROP_SYNTAX_OID: {
        char* text = nullptr;
        std::string s;
        if (node->GetValueAsString(text) && text != nullptr)
            s = text;
        CProperty::FreeDescriptor(text);
        ar << s;
        break;
    }
    default: // null and binary: nothing
        break;
    }
    const DWORD n = node->GetPropertyArraySize();
    ar << n;
    for (DWORD i = 0; i < n && ar.IsOk(); ++i)
        if (!WritePropertyRecord(ar, node->GetProperty(i)))
            return 0;
    return ar.IsOk() ? 1 : 0;
}

// The root's own flags, name and value are not part of an object record. SerializeRecord comes
// here when MakeObjectRecord gives no ready record.
int WriteObjectRecordByNodes(CArchive& ar, const CProperty* root) {
    if (root == nullptr)
        return 0;
    const DWORD n = root->GetPropertyArraySize();
    ar << root->GetId() << n;
    for (DWORD i = 0; i < n && ar.IsOk(); ++i)
        if (!WritePropertyRecord(ar, root->GetProperty(i)))
            return 0;
    return ar.IsOk() ? 1 : 0;
}

namespace {
RecordRead Failed(CArchive& ar) {
    return ar.IsOk() ? RecordRead::badData : RecordRead::endOfData;
}
// These two errors mean that the data ended early; the reader reports other archive errors as bad
// data.
bool RanOut(CArchive& ar) {
    return ar.GetError() == CArchive::endOfFile || ar.GetError() == CArchive::truncated;
}
} // namespace

// Fills the node the caller made. After any result but ok, the node keeps the fields and children
// read so far, and it is up to the caller to discard it.
RecordRead ReadPropertyRecord(CArchive& ar, CProperty* node, DWORD depth, plat::ULONGLONG end) {
    // The depth comes from the file, and each level is one more call; without a limit, deep
    // nesting would use up the stack.
    if (depth >= PROP_MAX_DECODE_DEPTH)
        return RecordRead::badData;
    if (end == 0 && ar.GetFile() != nullptr)
        end = ar.GetFile()->GetLength(); // asked once per record, not per node
    DWORD id = 0, flags = 0, hasName = 0, syntax = 0;
    ar >> id >> flags >> hasName;
    if (!ar.IsOk())
        return RanOut(ar) ? RecordRead::endOfData : RecordRead::badData;
    node->SetId(id);
    node->SetFlags(flags);
    if (hasName == 1) {
        std::string name;
        ar >> name;
        if (!ar.IsOk())
            return RanOut(ar) ? RecordRead::endOfData : RecordRead::badData;
        node->SetName(name.c_str());
    } else if (hasName != 0) {
        return RecordRead::badData;
    }
    ar >> syntax;
    if (!ar.IsOk())
        return RanOut(ar) ? RecordRead::endOfData : RecordRead::badData;
    // The value reads are not tested one by one. An archive fault in any of them is caught by the
    // test after the child count, before children are made.
    switch (syntax) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_BOOLEAN: {
        DWORD v = 0;
        ar >> v;
        node->SetValue(static_cast<int>(syntax), static_cast<int>(v));
        break;
    }
    case PROP_SYNTAX_UINT32: {
        DWORD v = 0;
        ar >> v;
        node->SetValue(PROP_SYNTAX_UINT32, v);
        break;
    }
    case PROP_SYNTAX_INT64: {
        DWORD v = 0;
        ar >> v;
        // Going through LONG brings the sign back from the 32 stored bits: 0xFFFFFFFB becomes -5.
        // The unsigned case below widens without it, and the same bits give 4294967291.
        node->SetValue(PROP_SYNTAX_INT64, static_cast<plat::LONGLONG>(static_cast<plat::LONG>(v)));
        break;
    }
    case PROP_SYNTAX_UINT64: {
        DWORD v = 0;
        ar >> v;
        node->SetValue(PROP_SYNTAX_UINT64, static_cast<plat::ULONGLONG>(v));
        break;
    }
    case PROP_SYNTAX_OCTETS: {
        std::string text;
        ar >> text;
        node->SetValue(PROP_SYNTAX_OCTETS, text.c_str());
        break;
    }
    case PROP_SYNTAX_IPADDR:
    case PROP_SYNTAX_OID: {
        std::string text;
        ar >> text;
        if (!text.empty())
            node->SetValueAsString(static_cast<int>(syntax), text.c_str());
        break;
    }
    case PROP_SYNTAX_NULL:
    case PROP_SYNTAX_BINARY:
        break;
    // The length of an unknown value cannot be known, so there is no way to find the next field.
    default:
        return RecordRead::badData;
    }
    DWORD count = 0;
    ar >> count;
    if (!ar.IsOk())
        return RanOut(ar) ? RecordRead::endOfData : RecordRead::badData;
    // A count the bytes left cannot hold ends the record as the data would.
    if (count > ArchiveBytesLeft(ar, end) / kMinPropertyRecord)
        return RecordRead::endOfData;
    // With 1 as second argument AddProperty makes the child inside the node, so a record that
    // fails later leaves nothing here to free.
    for (DWORD i = 0; i < count; ++i) {
        CProperty* child = nullptr;
        if (node->AddProperty(child, 1) == PROP_NO_INDEX || child == nullptr)
            return RecordRead::badData;
        const RecordRead r = ReadPropertyRecord(ar, child, depth + 1, end);
        if (r != RecordRead::ok)
            return r;
    }
    return ar.IsOk() ? RecordRead::ok : Failed(ar);
}

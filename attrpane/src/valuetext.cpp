// The texts the view shows for values.
#include <cinttypes>
#include <cstdio>

#include "attrpane/panecore.h"
#include "treeval/treeval.h"

namespace {

// Shown bytes of a binary value; longer values end in "...".
constexpr plat::DWORD kMaxBinaryShown = 256;

// Holds a node's lock for the life of the object, so that the syntax and the
// data read under it belong together.
class NodeLock {
public:
    explicit NodeLock(const CProperty* node) : m_node(node), m_held(CProperty::Lock(node) != 0) {}
    ~NodeLock() {
        if (m_held)
            CProperty::UnLock(m_node);
    }
    bool Held() const { return m_held; }

private:
    const CProperty* m_node;
    bool m_held;
};

void HexBytes(const plat::BYTE* data, plat::DWORD length, std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    plat::DWORD shown = length < kMaxBinaryShown ? length : kMaxBinaryShown;
    text.reserve(size_t{shown} * 3 + 4);
    for (plat::DWORD i = 0; i < shown; ++i) {
        if (i)
            text += ' ';
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 15];
    }
    if (shown < length)
        text += " ...";
}

} // namespace

int AttrGetValueText(const CProperty* node, std::string& text) {
    text.clear();
    if (node == nullptr)
        return 0;
    NodeLock lock(node);
    if (!lock.Held())
        return 0;
    CValue* value = nullptr;
    if (!node->GetValue(value) || value == nullptr)
        return 0;
    // The common syntaxes are formatted here, as treeval's "%d" text form
    // writes them, without its growable buffer.
    char num[32];
    switch (value->GetSyntax()) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_BOOLEAN: {
        int v = 0;
        value->Get(value->GetSyntax(), v);
        if (value->GetSyntax() == PROP_SYNTAX_BOOLEAN)
            text = v == 1 ? "True" : "False";
        else
            text.assign(num, static_cast<size_t>(snprintf(num, sizeof num, "%d", v)));
        return 1;
    }
    case PROP_SYNTAX_UINT32: {
        // "%d": values of 2^31 and more read negative, as the text form has them.
        plat::DWORD v = 0;
        value->Get(PROP_SYNTAX_UINT32, v);
        text.assign(num,
                    static_cast<size_t>(snprintf(num, sizeof num, "%d", static_cast<int32_t>(v))));
        return 1;
    }
    case PROP_SYNTAX_INT64: {
        // The "%d" form would show only the low 32 bits.
        plat::LONGLONG v = 0;
        value->Get(PROP_SYNTAX_INT64, v);
        text.assign(num, static_cast<size_t>(snprintf(num, sizeof num, "%" PRId64, v)));
        return 1;
    }
    case PROP_SYNTAX_UINT64: {
        plat::ULONGLONG v = 0;
        value->Get(PROP_SYNTAX_UINT64, v);
        text.assign(num, static_cast<size_t>(snprintf(num, sizeof num, "%" PRIu64, v)));
        return 1;
    }
    case PROP_SYNTAX_OID: {
        propOid oid{0, nullptr};
        if (!value->Get(PROP_SYNTAX_OID, oid, 0))
            return 1;
        for (plat::DWORD i = 0; i < oid.len; ++i) {
            if (i)
                text += '.';
            text.append(num,
                        static_cast<size_t>(snprintf(num, sizeof num, "%" PRIu32, oid.ptr[i])));
        }
        return 1;
    }
    case PROP_SYNTAX_OCTETS: {
        char* t = nullptr;
        if (value->Get(PROP_SYNTAX_OCTETS, t)) {
            text = t;
            CProperty::FreeDescriptor(t);
            return 1;
        }
        break; // no text: the text form says what
    }
    case PROP_SYNTAX_BINARY: {
        // Its text form holds raw bytes; show them as hexadecimal instead.
        plat::BYTE* data = nullptr;
        plat::DWORD length = 0;
        if (value->Get(PROP_SYNTAX_BINARY, data, length, 0) && data != nullptr &&
            length != 0xFFFFFFFF)
            HexBytes(data, length, text);
        return 1;
    }
    default:
        break;
    }
    char* buffer = nullptr;
    plat::DWORD cursor = 0;
    if (value->GetAsString(buffer, cursor, "%d") && buffer != nullptr)
        text.assign(buffer, cursor);
    CProperty::FreeDescriptor(buffer);
    return 1;
}

bool AttrIsEditableValue(const CProperty* node) {
    if (node == nullptr || !node->IsValueSet())
        return false;
    int syntax = node->GetValueSyntax();
    return syntax != PROP_SYNTAX_NULL && syntax != PROP_SYNTAX_BINARY && syntax <= PROP_SYNTAX_OID;
}

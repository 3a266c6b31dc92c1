#include "treeval/prefetch.h"

#include "internal.h"

using treeval_detail::Access;

namespace {

// The children hinted at most: enough for the small trees that pass
// between threads (events, notifications).
constexpr plat::DWORD kMostChildren = 8;

[[gnu::always_inline]] inline void Lines(const void* p, size_t size) {
    const char* c = static_cast<const char*>(p);
    __builtin_prefetch(c);
    __builtin_prefetch(c + size - 1);
}

// A node's block, fetched for writing: the trees hinted are destroyed
// after they are read.
inline void NodeBlock(const CProperty* n) {
    treeval_detail::PrefetchForWriting(reinterpret_cast<const char*>(n) -
                                           treeval_detail::kHeaderBytes,
                                       sizeof(CProperty) + treeval_detail::kHeaderBytes);
}

// Inline: as a function of its own, holding only loads and hints, the
// compiler takes it for one without effect and drops its calls.
[[gnu::always_inline]] inline void ValueData(const CProperty* n) {
    // A short name lives in the node itself.
    const auto* name = reinterpret_cast<const char*>(Access::Name(n));
    const auto* self = reinterpret_cast<const char*>(n);
    if (name && (name < self || name >= self + sizeof(CProperty)))
        __builtin_prefetch(name);
    const CValue* v = Access::Value(n);
    if (v == nullptr)
        return;
    const CValue::Data& d = Access::Data(v);
    switch (v->GetSyntax()) {
    case PROP_SYNTAX_OCTETS:
        if (d.oct.text)
            Lines(d.oct.text, d.oct.bytes < 128 ? d.oct.bytes : 128);
        break;
    case PROP_SYNTAX_BINARY:
        if (d.bin.data)
            __builtin_prefetch(d.bin.data);
        break;
    case PROP_SYNTAX_OID:
        if (d.oid.ids)
            __builtin_prefetch(d.oid.ids);
        break;
    default:
        break;
    }
}

} // namespace

void TreevalPrefetch(const CProperty* node, int level) {
    if (node == nullptr)
        return;
    // A pool node's block starts with its header word, read by the checks.
    if (level == 0) {
        NodeBlock(node);
        return;
    }
    CProperty* const* children = Access::Children(node);
    const plat::DWORD count = Access::ChildCount(node);
    if (level == 3)
        ValueData(node);
    if (children == nullptr || count == 0)
        return;
    const plat::DWORD n = count < kMostChildren ? count : kMostChildren;
    if (level == 1) {
        Lines(children, n * sizeof(CProperty*));
        return;
    }
    for (plat::DWORD i = 0; i < n; ++i) {
        if (const CProperty* c = children[i]) {
            if (level == 2)
                NodeBlock(c);
            else
                ValueData(c);
        }
    }
}

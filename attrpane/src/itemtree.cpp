// The view's item tree: linked siblings under each parent, rows built on
// demand.
#include "attrpane/itemtree.h"

// Keeps the items as doubly linked siblings under one hidden top node, so top-level items have a
// parent like the rest; in the calls below a null parent stands for that node. Changes of shape
// end in Dirty, and GetRows flattens the open branches into a list when it is next asked, storing
// each listed item's index for GetRow. Selection and first visible item are plain handles into the
// same nodes, so Delete, Clear and Expand move or drop them when their item goes or is folded
// away.
struct SAttrItem {
    SAttrItem* parent = nullptr;
    SAttrItem* first = nullptr;
    SAttrItem* last = nullptr;
    SAttrItem* next = nullptr;
    SAttrItem* prev = nullptr;
    std::unique_ptr<SPropItemData> data;
    int image = 0;
    int row = -1; // valid while the rows are current
    bool expanded = false;
};

// The row list starts empty and not dirty, which is already right for a tree without items.
CAttrItemTree::CAttrItemTree()
    : m_pTop(new SAttrItem), m_nCount(0), m_hSelected(nullptr), m_hFirstVisible(nullptr),
      m_nGeneration(0), m_bRowsDirty(false) {
    m_pTop->expanded = true;
}

// Clear still reads the top node's links, so that node is deleted last.
CAttrItemTree::~CAttrItemTree() {
    Clear();
    delete m_pTop;
}

// Invalidates the rows without rebuilding them, so a run of inserts costs one walk at the next
// GetRows.
void CAttrItemTree::Dirty() {
    m_bRowsDirty = true;
    ++m_nGeneration;
}

// Takes over the record and returns the new item. A null `after` puts it first under the parent;
// the parent is not opened by this.
HATTRITEM CAttrItemTree::Insert(HATTRITEM parent, HATTRITEM after,
                                std::unique_ptr<SPropItemData> data, int image) {
    SAttrItem* p = parent ? parent : m_pTop;
    auto* item = new SAttrItem;
    item->parent = p;
    item->data = std::move(data);
    item->image = image;
    if (after == nullptr) {
        item->next = p->first;
        if (p->first)
            p->first->prev = item;
        else
            p->last = item;
        p->first = item;
    } else {
        // An `after` from another branch counts as the parent's last child, so the item is
        // appended; with no children at all it becomes the only one.
        SAttrItem* a = after->parent == p ? after : p->last;
        item->prev = a;
        if (a) {
            // The old successor is read before a->next is overwritten. Putting C after A in A, B
            // gives A, C, B, with B's back link on C.
            item->next = a->next;
            if (a->next)
                a->next->prev = item;
            else
                p->last = item;
            a->next = item;
        } else {
            p->first = p->last = item;
        }
    }
    ++m_nCount;
    // The first item becomes the top row; later inserts leave the scroll position on the item it
    // names.
    if (m_hFirstVisible == nullptr)
        m_hFirstVisible = item;
    Dirty();
    return item;
}

// Mends the neighbours and the parent's ends but leaves the item's own links as they were.
void CAttrItemTree::Unlink(HATTRITEM item) {
    SAttrItem* p = item->parent;
    if (item->prev)
        item->prev->next = item->next;
    else
        p->first = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else
        p->last = item->prev;
}

void CAttrItemTree::Free(HATTRITEM item) {
    // Iterative over siblings, recursive over depth (which the property
    // trees themselves bound).
    SAttrItem* c = item->first;
    while (c) {
        // The successor is fetched first because Free deletes the child that holds the link.
        SAttrItem* n = c->next;
        Free(c);
        c = n;
    }
    --m_nCount;
    delete item;
}

// Finds the row directly above: the deepest last item of the previous sibling's open branch, else
// the parent, or null at the very top. With A open over A1 and A2, the row above its sibling B is
// A2; with A closed it is A.
HATTRITEM CAttrItemTree::RowAbove(HATTRITEM item) const {
    if (item->prev) {
        SAttrItem* r = item->prev;
        while (r->expanded && r->last)
            r = r->last;
        return r;
    }
    return item->parent == m_pTop ? nullptr : item->parent;
}

void CAttrItemTree::Delete(HATTRITEM item) {
    if (item == nullptr || item == m_pTop)
        return;
    // Selection and top row are moved while the item's links still exist. The selection goes to
    // the next sibling, then the previous, then the parent, and becomes null when a lone top-level
    // item goes.
    if (m_hSelected && IsWithin(m_hSelected, item)) {
        SAttrItem* s = item->next ? item->next : item->prev;
        if (s == nullptr && item->parent != m_pTop)
            s = item->parent;
        m_hSelected = s;
    }
    if (m_hFirstVisible && IsWithin(m_hFirstVisible, item)) {
        SAttrItem* f = RowAbove(item);
        m_hFirstVisible = f ? f : item->next;
    }
    SAttrItem* parent = item->parent;
    Unlink(item);
    Free(item);
    // A branch without children is not open.
    if (parent != m_pTop && parent->first == nullptr)
        parent->expanded = false;
    if (m_nCount == 0)
        m_hFirstVisible = nullptr;
    Dirty();
}

// Free counts every item down, so the count is back at zero without being reset here.
void CAttrItemTree::Clear() {
    SAttrItem* c = m_pTop->first;
    while (c) {
        SAttrItem* n = c->next;
        Free(c);
        c = n;
    }
    m_pTop->first = m_pTop->last = nullptr;
    m_hSelected = nullptr;
    m_hFirstVisible = nullptr;
    Dirty();
}

// A top-level item reports null, which keeps the hidden node out of callers' hands.
HATTRITEM CAttrItemTree::GetParent(HATTRITEM item) const {
    return item && item->parent != m_pTop ? item->parent : nullptr;
}

HATTRITEM CAttrItemTree::GetChild(HATTRITEM item) const {
    return (item ? item : m_pTop)->first;
}

HATTRITEM CAttrItemTree::GetLastChild(HATTRITEM item) const {
    return (item ? item : m_pTop)->last;
}

HATTRITEM CAttrItemTree::GetNextSibling(HATTRITEM item) const {
    return item ? item->next : nullptr;
}

HATTRITEM CAttrItemTree::GetPrevSibling(HATTRITEM item) const {
    return item ? item->prev : nullptr;
}

bool CAttrItemTree::HasChildren(HATTRITEM item) const {
    return (item ? item : m_pTop)->first != nullptr;
}

// Top-level items have depth 0, their children 1; null gives -1.
int CAttrItemTree::GetDepth(HATTRITEM item) const {
    int depth = -1;
    for (; item && item != m_pTop; item = item->parent)
        ++depth;
    return depth;
}

// An item counts as within itself, which Delete relies on to catch the deleted item too.
bool CAttrItemTree::IsWithin(HATTRITEM item, HATTRITEM parent) const {
    for (; item; item = item->parent)
        if (item == parent)
            return true;
    return false;
}

SPropItemData* CAttrItemTree::GetData(HATTRITEM item) const {
    return item ? item->data.get() : nullptr;
}

// The old record is freed, so pointers from an earlier GetData end here. Rows stay valid, as they
// do not depend on records.
void CAttrItemTree::SetData(HATTRITEM item, std::unique_ptr<SPropItemData> data) {
    if (item)
        item->data = std::move(data);
}

int CAttrItemTree::GetImage(HATTRITEM item) const {
    return item ? item->image : 0;
}

void CAttrItemTree::SetImage(HATTRITEM item, int image) {
    if (item)
        item->image = image;
}

// Returns true only when the state changed. A code other than expand or toggle collapses, and an
// item without children cannot be opened.
bool CAttrItemTree::Expand(HATTRITEM item, int code) {
    if (item == nullptr)
        return false;
    bool want = code == ATTR_EXPAND || (code == ATTR_TOGGLE && !item->expanded);
    if (want && item->first == nullptr)
        return false;
    if (want == item->expanded)
        return false;
    item->expanded = want;
    // A top row inside the branch being closed would have no row any more, so the branch itself
    // takes its place.
    if (!want && m_hFirstVisible && m_hFirstVisible != item && IsWithin(m_hFirstVisible, item))
        m_hFirstVisible = item;
    Dirty();
    return true;
}

bool CAttrItemTree::IsExpanded(HATTRITEM item) const {
    return item && item->expanded;
}

bool CAttrItemTree::Select(HATTRITEM item) {
    if (item == m_hSelected)
        return false;
    m_hSelected = item;
    return true;
}

// The returned list is the cache itself: a later call refills it after a change, so references to
// its elements should not be held across one.
const std::vector<HATTRITEM>& CAttrItemTree::GetRows() const {
    if (!m_bRowsDirty)
        return m_rows;
    m_rows.clear();
    m_rows.reserve(m_nCount);
    // Pre-order walk over expanded branches without recursion.
    SAttrItem* i = m_pTop->first;
    while (i) {
        i->row = static_cast<int>(m_rows.size());
        m_rows.push_back(i);
        if (i->expanded && i->first) {
            i = i->first;
            continue;
        }
        // After a last child, climbs to the nearest ancestor with a next sibling. A open over A1,
        // A2, followed by B, gives rows 0 to 3 in that order; reaching the top node ends the walk.
        while (i && i->next == nullptr) {
            i = i->parent;
            if (i == m_pTop)
                i = nullptr;
        }
        if (i)
            i = i->next;
    }
    m_bRowsDirty = false;
    return m_rows;
}

int CAttrItemTree::GetRow(HATTRITEM item) const {
    if (item == nullptr)
        return -1;
    // An item under a closed ancestor is not in the list and its stored index may be old, so it
    // gets -1 before that index is read.
    for (SAttrItem* p = item->parent; p && p != m_pTop; p = p->parent)
        if (!p->expanded)
            return -1;
    GetRows();
    return item->row;
}

#pragma once
// The items of the property view: a tree of rows, each carrying the record
// of one property node (its name text, its value text and the node), with
// the expanded state of every branch, the selected item and the item at the
// top of the window. It holds no window; the view's tree control draws it.
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/types.h"

class CProperty;

// The record each item carries: texts are UTF-8; the node is not owned.
struct SPropItemData {
    std::string strName;
    std::string strValue;
    CProperty* pNode = nullptr;
};

struct SAttrItem;
using HATTRITEM = SAttrItem*;

// Item expansion codes, as a tree control takes them.
enum : int { ATTR_COLLAPSE = 1, ATTR_EXPAND = 2, ATTR_TOGGLE = 3 };

class HV_EXPORT CAttrItemTree {
public:
    CAttrItemTree();
    ~CAttrItemTree();
    CAttrItemTree(const CAttrItemTree&) = delete;
    CAttrItemTree& operator=(const CAttrItemTree&) = delete;

    // Inserts a new item under parent (NULL: the top level) after the item
    // after (NULL: first). An after item that is not a child of parent puts
    // the new item last. The item takes the record (which may be NULL).
    HATTRITEM Insert(HATTRITEM parent, HATTRITEM after, std::unique_ptr<SPropItemData> data,
                     int image);
    // Deletes the item with its subtree. A selection inside it moves to the
    // next sibling, else the previous sibling, else the parent; the top item
    // moves to the row above the deleted one.
    void Delete(HATTRITEM item);
    void Clear();

    HATTRITEM GetParent(HATTRITEM item) const;
    HATTRITEM GetChild(HATTRITEM item) const; // NULL: the first top-level item
    HATTRITEM GetLastChild(HATTRITEM item) const;
    HATTRITEM GetNextSibling(HATTRITEM item) const;
    HATTRITEM GetPrevSibling(HATTRITEM item) const;
    bool HasChildren(HATTRITEM item) const;
    int GetDepth(HATTRITEM item) const; // top level 0
    size_t GetCount() const { return m_nCount; }
    // True when item is parent or lies below it.
    bool IsWithin(HATTRITEM item, HATTRITEM parent) const;

    SPropItemData* GetData(HATTRITEM item) const;
    void SetData(HATTRITEM item, std::unique_ptr<SPropItemData> data);
    int GetImage(HATTRITEM item) const;
    void SetImage(HATTRITEM item, int image);

    // Expands, collapses or toggles; an item without children does not
    // expand. Returns true when the state changed.
    bool Expand(HATTRITEM item, int code);
    bool IsExpanded(HATTRITEM item) const;

    HATTRITEM GetSelection() const { return m_hSelected; }
    // Returns true when the selection changed.
    bool Select(HATTRITEM item);

    // The rows of all items whose ancestors are all expanded, in display
    // order (rebuilt after a change, when next asked for).
    const std::vector<HATTRITEM>& GetRows() const;
    // The row of an item, or -1 when it is not visible.
    int GetRow(HATTRITEM item) const;
    HATTRITEM GetFirstVisible() const { return m_hFirstVisible; }
    void SetFirstVisible(HATTRITEM item) { m_hFirstVisible = item; }
    // Counts changes to the rows, so a window knows when to recount them.
    unsigned GetRowsGeneration() const { return m_nGeneration; }

private:
    void Unlink(HATTRITEM item);
    void Free(HATTRITEM item);
    HATTRITEM RowAbove(HATTRITEM item) const;
    void Dirty();

    SAttrItem* m_pTop; // the invisible root of the top level
    size_t m_nCount;
    HATTRITEM m_hSelected;
    HATTRITEM m_hFirstVisible;
    unsigned m_nGeneration;
    mutable std::vector<HATTRITEM> m_rows;
    mutable bool m_bRowsDirty;
};

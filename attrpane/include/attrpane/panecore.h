#pragma once
// What the property view does, apart from its windows: the division of its
// space between tree, columns and edit form, the rules that turn a property
// tree into items and keep them in line with it, the edit form's state, and
// the hand-over of an edited value to the owner. CAttrPane puts windows
// round it; everything here runs without a display.
#include <string>

#include "attrpane/itemtree.h"
#include "platform/export.h"
#include "platform/types.h"

class CProperty;
class CValue;

// Colours of the edit form's value text (0xRRGGBB).
inline constexpr plat::DWORD ATTR_COLOUR_LOADED = 0x0000FF; // blue: as loaded
inline constexpr plat::DWORD ATTR_COLOUR_EDITED = 0x000000; // black: typed

// The form's label while it shows no node.
inline constexpr const char* ATTR_FORM_NAME_LABEL = "Name:";

// Tree styles the view honours (the rest of the style word is kept as given).
inline constexpr plat::DWORD ATTR_TVS_HASBUTTONS = 0x0001;
inline constexpr plat::DWORD ATTR_TVS_HASLINES = 0x0002;
inline constexpr plat::DWORD ATTR_TVS_LINESATROOT = 0x0004;
inline constexpr plat::DWORD ATTR_DEFAULT_TREE_STYLE = 0x50000005;

// The value text the view shows for a node: the "%d" text form, except that
// 64-bit numbers show in full and binary values as hexadecimal bytes.
// Returns 0 (and an empty text) when the node has no value.
HV_EXPORT int AttrGetValueText(const CProperty* node, std::string& text);
// True when the value box may edit the node's value: a node with a value
// whose syntax has a text form to parse (not null, not binary).
HV_EXPORT bool AttrIsEditableValue(const CProperty* node);

// The space of the view and the two splitters. The widths are public, as
// the owners read and write them to keep a layout.
class HV_EXPORT CAttrPaneLayout {
public:
    // The narrowest name column, value column (dragging) and form.
    static constexpr int kMinName = 5;
    static constexpr int kMinValueDrag = 2;
    static constexpr int kMinValue = 5;
    static constexpr int kMinForm = 5;
    static constexpr int kHotZone = 3;   // either side of the column split
    static constexpr int kFormStrip = 4; // the form's left edge, x 0 to 3

    int m_nNameWidth = 0;
    int m_nValueWidth = 0;
    int m_nClientWidth = 0;
    int m_nTreeWidth = 0;
    plat::BOOL m_bRecalcLayout = 1;
    plat::BOOL m_bShowEditForm = 1;

    // Divides a client area of the given size; false when it is empty.
    bool CalcLayout(int clientWidth, int clientHeight);

    // The column splitter, in tree coordinates.
    bool InColumnHotZone(int x) const;
    // Starts a drag at mouse x: false outside the hot zone.
    bool BeginColumnDrag(int x);
    // Moves the drag line for mouse x; false (nothing changes) when the name
    // column would get narrower than 5 pixels or the value column than 2.
    bool MoveColumnDrag(int x);
    // Ends the drag: the name width takes the line's position, their sum stays.
    void EndColumnDrag();
    // Ends the drag without a change (the mouse was taken away).
    void CancelColumnDrag() { m_bColumnDrag = false; }
    bool IsColumnDragging() const { return m_bColumnDrag; }
    int GetColumnDragLine() const { return m_nColumnLine; }

    // The tree-form splitter, in form coordinates.
    static bool InFormStrip(int x) { return x >= 0 && x < kFormStrip; }
    bool BeginFormDrag(int x);
    // Moves the line by x minus the start; false (nothing changes) when the
    // tree or the form would get narrower than 5 pixels.
    bool MoveFormDrag(int x);
    // Ends the drag: the tree width grows by the distance moved. The caller
    // lays out again.
    void EndFormDrag();
    void CancelFormDrag() {
        m_bFormDrag = false;
        m_nFormOffset = 0;
    }
    bool IsFormDragging() const { return m_bFormDrag; }
    // The line's offset from the form's left edge.
    int GetFormDragOffset() const { return m_nFormOffset; }

private:
    bool m_bColumnDrag = false;
    int m_nColumnDistance = 0;
    int m_nColumnLine = 0;
    bool m_bFormDrag = false;
    int m_nFormStart = 0;
    int m_nFormOffset = 0;
};

// The edit form's state: what its label and value box show, the node they
// belong to, and whether the user has typed since the last load.
class HV_EXPORT CPropEditState {
public:
    std::string m_strLabel = ATTR_FORM_NAME_LABEL;
    std::string m_strValue;
    CProperty* m_pNode = nullptr;
    plat::BOOL m_bReadOnly = 0; // the view's switch
    plat::BOOL m_bModified = 0;
    plat::BOOL m_bBoxReadOnly = 1;
    plat::BOOL m_bApplyEnabled = 0;
    plat::DWORD m_dwColour = ATTR_COLOUR_LOADED;

    // Shows a node: label "name:", its value text in blue, Apply disabled.
    void Load(const std::string& name, const std::string& value, CProperty* node);
    // The same from a refresh: nothing while an edit is pending.
    bool LoadIfUnmodified(const std::string& name, const std::string& value, CProperty* node);
    // Shows nothing and holds no node.
    void Clear();
    // The user changed the box's text.
    void OnTextChanged(const std::string& text);
};

// The view's logic: items, root, callback, layout and form state.
class HV_EXPORT CAttrPaneCore : public CAttrPaneLayout {
public:
    // The owner's decision on an edit: (view id, user value, node, new value);
    // the value lives only during the call. The result is ignored.
    using PFNATTRCHANGE = int (*)(plat::WORD viewId, plat::DWORD user, CProperty* node,
                                  CValue* value);

    CAttrPaneCore();
    virtual ~CAttrPaneCore();
    CAttrPaneCore(const CAttrPaneCore&) = delete;
    CAttrPaneCore& operator=(const CAttrPaneCore&) = delete;

    plat::DWORD m_dwTreeStyle = ATTR_DEFAULT_TREE_STYLE;
    plat::BOOL m_bSelectionFrame = 1;
    plat::BOOL m_bClientEdge = 1;
    plat::BOOL m_bFocus = 0;

    // Shows root's children (root is not owned); the same root again only
    // updates. Returns 1.
    int Set(CProperty* root, plat::WORD viewId, plat::DWORD user);
    // Brings the items in line with the tree, keeping selection, scrolling
    // and open branches; 0 when no root is set.
    int Update();
    void SetCallbackOnChange(PFNATTRCHANGE callback) { m_pfnOnChange = callback; }
    // The form applies text as node's new value.
    void OnChange(CProperty* node, const std::string& text);
    void SetReadOnly(plat::BOOL readOnly) { m_Form.m_bReadOnly = readOnly ? 1 : 0; }
    plat::BOOL GetShowEditForm() const { return m_bShowEditForm; }
    CProperty* GetProperty() const { return m_pRoot; }
    plat::WORD GetViewId() const { return m_wViewId; }
    plat::DWORD GetUserValue() const { return m_dwUser; }

    HATTRITEM InsertItem(HATTRITEM parent, HATTRITEM after, const std::string& name,
                         const std::string& value, CProperty* node, int image);
    int UpdateItemData(HATTRITEM item, const std::string& name, const std::string& value,
                       CProperty* node, int image);
    int GetItemData(HATTRITEM item, std::string& name, std::string& value, CProperty*& node) const;
    int DeleteItem(HATTRITEM item);
    int DeleteAllItems();

    // The tree selected item (its record goes into the form); 1 when it had one.
    int OnItemSelected(HATTRITEM item);
    // The item was expanded or collapsed: the node's expanded bit follows.
    int OnItemExpanded(HATTRITEM item);

    // What the tree control does on a click or a key: select an item (the
    // form loads it), expand or collapse one (the node's bit follows).
    void SelectItem(HATTRITEM item);
    void ExpandItem(HATTRITEM item, int code);

    CAttrItemTree& GetItems() { return m_Items; }
    const CAttrItemTree& GetItems() const { return m_Items; }
    CPropEditState& GetForm() { return m_Form; }
    HATTRITEM GetSelectedItem() const { return m_hSelectedItem; }

protected:
    // Adds node (and its subtree) under parent after the item after; returns
    // the last item it put on parent's level, or after when none.
    HATTRITEM AddProperty(HATTRITEM parent, HATTRITEM after, CProperty* node);
    // Refreshes item from node, then the item's level below from node's
    // children. Returns 1.
    int UpdateProperty(HATTRITEM item, CProperty* node);
    int DeleteAllItemsLocal(HATTRITEM item, bool deleteItem);

    // Window hooks; the headless core does nothing.
    virtual void OnItemRepaint(HATTRITEM) {}
    virtual void OnItemsChanged() {}
    // The form state changed; fromSelection: a load for a new selection.
    virtual void OnFormChanged(bool /*fromSelection*/) {}

private:
    void UpdateLevel(HATTRITEM parent, CProperty* node);
    void RefreshItem(HATTRITEM item, CProperty* node, const std::string& nodeName);
    // After items went away: follow the tree's selection into the form.
    void SyncSelection();

    CAttrItemTree m_Items;
    CPropEditState m_Form;
    PFNATTRCHANGE m_pfnOnChange = nullptr;
    CProperty* m_pRoot = nullptr;
    plat::DWORD m_dwUser = 0;
    plat::WORD m_wViewId = 0;
    HATTRITEM m_hSelectedItem = nullptr;
};

#pragma once
// The property view: the children of one property node as a tree of rows in
// two columns, names on the left and value texts on the right, split by a
// draggable line, with an edit form beside it in which the selected node's
// value is edited and applied. The view stores nothing itself: an applied
// text goes, parsed into a value, to the owner's callback, which decides
// whether to store it and then calls Update.
//
// Create it in two steps when the tree style or the drawing switches are to
// change first (default constructor, set m_dwTreeStyle, m_bSelectionFrame,
// m_bClientEdge, then Create). The shown root is not owned: the owner keeps
// it alive while it is shown and calls Set with another root (or destroys
// the view) before freeing it, and calls Update after changing the tree.
// GUI thread only.
#include <wx/panel.h>
#include <wx/window.h>

#include "attrpane/itemtree.h"
#include "attrpane/panecore.h"
#include "platform/export.h"
#include "platform/types.h"

class CPropertyTreeCtrl;
class CPropEditForm;

// Child ids of the view's windows and of the form's controls.
inline constexpr int ATTR_ID_TREE = 257;
inline constexpr int ATTR_ID_FORM = 258;
inline constexpr int ATTR_ID_NAME_LABEL = 1198;
inline constexpr int ATTR_ID_VALUE_BOX = 1199;
inline constexpr int ATTR_ID_APPLY = 1;

class HV_EXPORT CAttrPane : public wxPanel, public CAttrPaneCore {
public:
    CAttrPane();
    CAttrPane(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize);
    ~CAttrPane() override;

    bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize);

    // The view's Update (the window's own is wxWindow::Update).
    using CAttrPaneCore::Update;

    // Shows or hides the edit form; the space is divided afresh.
    void SetShowEditForm(plat::BOOL show);
    // Lays out the tree and the form over the client area.
    void UpdateSize();
    // Moves the tree's selection as the key (WXK_UP, WXK_DOWN, ...) would,
    // once the current event is done. Returns 1.
    int OnKeyDownForTree(int key, long keyData = 0);

    // The row of a visible item in tree coordinates (textOnly: from the
    // item's text left edge); false when the item is not visible.
    bool GetItemRect(HATTRITEM item, wxRect& rect, bool textOnly) const;
    // The item at a point in tree coordinates, or NULL.
    HATTRITEM HitTestItem(const wxPoint& point) const;
    // Scrolls so that item's row is in view, expanding its parents.
    void EnsureVisible(HATTRITEM item);
    wxWindow* GetTreeWindow() const;
    wxWindow* GetEditFormWindow() const;

protected:
    void OnItemRepaint(HATTRITEM item) override;
    void OnItemsChanged() override;
    void OnFormChanged(bool fromSelection) override;

private:
    friend class CPropertyTreeCtrl;
    friend class CPropEditForm;

    void OnSize(wxSizeEvent& event);
    void OnFocus(wxFocusEvent& event);
    // The drag line of either splitter, in view coordinates.
    void ShowDragLine(int x, int top, int height);
    void HideDragLine();

    CPropertyTreeCtrl* m_pTreeCtrl;
    CPropEditForm* m_pEditForm;
    wxWindow* m_pDragLine;
};

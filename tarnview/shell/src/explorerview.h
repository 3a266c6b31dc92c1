#pragma once
// The System tab's tree of engine parts, and the splitter that adopts
// existing windows as its panes.
#include <wx/splitter.h>
#include <wx/treectrl.h>

#include "shellmodel.h"

class CExplorerView : public wxTreeCtrl {
public:
    explicit CExplorerView(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~CExplorerView() override;

    int ResetTree(bool local);
    int FillTree();
    // The selected node's id, or -1.
    int GetSelectedNode() const;
    int SetEngineIcon(int state);
    int SetEventManagerIcon(int state);
    int SetMessengerIcon(int messenger, int state);
    // The context menu of the selected node at pos (wxDefaultPosition: the
    // keyboard's, at the node's text or the view's top-left corner).
    void ShowContextMenu(const wxPoint& pos);
    // Builds the popup of a node (null for a node without one).
    static wxMenu* BuildNodeMenu(int id);
    bool HasFocusFlag() const { return m_bHasFocus; }
    // Offered by the frame while the view has the focus: true when handled.
    bool RouteCommand(wxCommandEvent& event);
    const shell::ExplorerModel& Model() const { return m_model; }

private:
    void Rebuild();
    void AddNodes(const wxTreeItemId& parent, const shell::ExplorerNode& node);
    wxTreeItemId FindItem(const wxTreeItemId& from, int id) const;
    int SetIcon(int id, int image, int found);
    shell::ExplorerModel m_model;
    bool m_bHasFocus = false;
    wxImageList* m_pImages = nullptr;
};

class CExtSplitterWnd : public wxSplitterWindow {
public:
    explicit CExtSplitterWnd(wxWindow* parent, wxWindowID id = wxID_ANY);
    // Adopts an existing window as pane (row, col) of a 1x2 or 2x1 splitter.
    int AttachPane(wxWindow* wnd, int row, int col);
    // Panes other than the first may be deleted; the first stays.
    void DeleteView(int row, int col);

private:
    wxWindow* m_panes[2] = {nullptr, nullptr};
    bool m_bVertical = true;
};

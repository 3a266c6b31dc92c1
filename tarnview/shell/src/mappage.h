#pragma once
// The "Map" page of the options: size, grid, static objects colour and lock
// settings of the map windows. Its values live in the page object and are
// filled and applied by the options manager.
#include <functional>
#include <string>

#include "dialogs.h"
#include "maps/viewrules.h"

class wxChoice;

class CMapPage : public CPropertyPage, public maps::MapPageValues {
public:
    enum ControlId {
        IDC_MAP_WIDTH = 1018,
        IDC_MAP_HEIGHT = 1019,
        IDC_GRID_VISIBLE = 1020,
        IDC_SNAP_TO_GRID = 1021,
        IDC_GRID_WIDTH = 1022,
        IDC_GRID_HEIGHT = 1023,
        IDC_COLOUR = 1024,
        IDC_DEFAULTS = 1035,
        IDC_LOCK_POSITION = 1107,
    };

    // The options manager's apply; 0 when nothing changed.
    std::function<int()> m_apply;
    // Whether the workspace is read-only (the controls are then disabled).
    std::function<bool()> m_readOnly;
    // Bits per pixel of the display; the colour choices follow it.
    std::function<int()> m_displayDepth;
    // Tells the operator of a value out of range (tests answer it).
    std::function<void(const std::string&)> m_onInvalid;

    wxString GetTitle() const override { return "Map"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override { m_pPanel = nullptr; }
    bool TransferFromPanel() override;
    bool OnApply() override;
    // The values into the controls, without validation.
    void UpdateControls();
    // The colour list again when it no longer fits the display.
    void RefreshColourChoices();
    wxWindow* GetPanel() const { return m_pPanel; }

private:
    int DisplayDepth() const;
    void FillColourChoices(wxChoice* choice);
    void ApplyEnables();
    void SetDefaults();

    wxWindow* m_pPanel = nullptr;
};

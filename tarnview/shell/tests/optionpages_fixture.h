#pragma once
// The main frame and the operator's hand on option pages: typing, checking,
// pressing, reading back, and screenshots.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <string>

#include "dialogs.h"
#include "shellframe_fixture.h"

namespace shelltest {

class OptionPagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frame = StartMainFrame(); }
    static void TearDownTestSuite() { StopMainFrame(frame); }
    static void Save(wxWindow* w, const std::string& name) {
        for (int i = 0; i < 20; ++i)
            wxTheApp->Yield(true);
        w->Raise();
        ASSERT_TRUE(hvtest::GtkScreenshot(w).SaveFile(hvtest::ScreenshotDir() + "/" + name,
                                                      wxBITMAP_TYPE_PNG));
    }
    // Builds and shows a property sheet of the pages, in order, as the
    // operator opens it; the first page's panel.
    template <class First, class... Rest>
    static wxWindow* ShowSheet(CPropertiesDlg& sheet, First* first, Rest*... rest) {
        sheet.AddPage(first);
        (sheet.AddPage(rest), ...);
        sheet.Build();
        sheet.Show();
        return first->GetPanel();
    }
    // Types into an edit as the operator does (the change marks the page).
    static void Type(wxWindow* panel, int id, const std::string& text) {
        auto* t = wxDynamicCast(panel->FindWindow(id), wxTextCtrl);
        ASSERT_NE(t, nullptr) << id;
        t->SetValue(wxString::FromUTF8(text));
    }
    static void Check(wxWindow* panel, int id, bool on) {
        auto* c = wxDynamicCast(panel->FindWindow(id), wxCheckBox);
        ASSERT_NE(c, nullptr) << id;
        c->SetValue(on);
        wxCommandEvent e(wxEVT_CHECKBOX, id);
        e.SetEventObject(c);
        e.SetInt(on ? 1 : 0);
        c->GetEventHandler()->ProcessEvent(e);
    }
    static void Click(wxWindow* panel, int id) {
        auto* c = wxDynamicCast(panel->FindWindow(id), wxCheckBox);
        ASSERT_NE(c, nullptr) << id;
        Check(panel, id, !c->GetValue());
    }
    static void Press(wxWindow* panel, int id) {
        wxWindow* b = panel->FindWindow(id);
        ASSERT_NE(b, nullptr) << id;
        wxCommandEvent e(wxEVT_BUTTON, id);
        e.SetEventObject(b);
        b->GetEventHandler()->ProcessEvent(e);
    }
    static std::string Text(wxWindow* panel, int id) {
        auto* t = wxDynamicCast(panel->FindWindow(id), wxTextCtrl);
        return t != nullptr ? t->GetValue().utf8_string() : "?";
    }
    static inline CMainFrame* frame = nullptr;
};

} // namespace shelltest

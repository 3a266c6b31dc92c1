// The edit form in a pane narrower than its layout (under Xvfb): the label,
// the value box and Apply stay inside the form, Apply whole at the box's
// right end; given room again they take the layout's widths back.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "attrpane/attrpane.h"
#include "pane_fixture.h"
#include "testing/wxtest.h"

using hvtest::WaitFor;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("attrpane_gui_form_test", true));

TEST(EditForm, ItsControlsFitAFormNarrowerThanItsLayout) {
    NodePtr root = MakeRoot();
    AddText(root.get(), "Name", "Submap0");
    auto* frame = new wxFrame(nullptr, wxID_ANY, "form", wxPoint(0, 0), wxSize(900, 300));
    auto* pane = new CAttrPane(frame, wxID_ANY);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(pane, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    pane->Set(root.get(), 1, 0);
    ASSERT_TRUE(WaitFor([&] { return frame->IsShownOnScreen() && pane->m_nTreeWidth > 100; }));
    wxWindow* form = pane->GetEditFormWindow();
    auto* label = dynamic_cast<wxStaticText*>(form->FindWindow(ATTR_ID_NAME_LABEL));
    auto* box = dynamic_cast<wxTextCtrl*>(form->FindWindow(ATTR_ID_VALUE_BOX));
    auto* apply = dynamic_cast<wxButton*>(form->FindWindow(ATTR_ID_APPLY));
    ASSERT_TRUE(label && box && apply);
    // With room: the layout's widths (140 dialog units), Apply at the box's end.
    const int full = form->ConvertDialogToPixels(wxSize(140, 0)).x;
    const int margin = form->ConvertDialogToPixels(wxPoint(7, 0)).x;
    EXPECT_EQ(box->GetRect().width, full);
    EXPECT_EQ(label->GetRect().width, full);
    EXPECT_EQ(apply->GetRect().GetRight(), box->GetRect().GetRight());

    // Narrower than the layout: everything inside the form.
    frame->SetSize(2 * (full + margin), 300);
    ASSERT_TRUE(WaitFor([&] { return form->GetSize().x < full + 2 * margin; }));
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    const int width = form->GetClientSize().x;
    EXPECT_EQ(box->GetRect().x, margin);
    EXPECT_EQ(box->GetRect().GetRight() + 1, width - margin);
    EXPECT_EQ(label->GetRect().GetRight(), box->GetRect().GetRight());
    EXPECT_EQ(apply->GetRect().GetRight(), box->GetRect().GetRight());
    EXPECT_GE(apply->GetRect().x, 0);
    // What GTK drew: the box's own right end lies inside the form.
    EXPECT_LE(box->GetScreenRect().GetRight(), form->GetScreenRect().GetRight());
    ASSERT_TRUE(hvtest::GtkScreenshot(frame).SaveFile(
        hvtest::ScreenshotDir() + "/attrpane_form_narrow.png", wxBITMAP_TYPE_PNG));

    // Room again: the layout's widths again.
    frame->SetSize(900, 300);
    ASSERT_TRUE(WaitFor([&] { return box->GetRect().width == full; }));
    EXPECT_EQ(apply->GetRect().GetRight(), box->GetRect().GetRight());
    frame->Destroy();
    wxTheApp->Yield(true);
}

} // namespace

// The Memory Info dialog: its seven lines from treeval's counters, and the
// main frame's command 33139 running it over the live counts.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/stattext.h>
#include <wx/testing.h>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "app.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "ids.h"
#include "mainframe.h"
#include "meminfo.h"

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_meminfo_test"));

// Takes a fresh snapshot at each call. The counts move whenever a node is made or deleted, so two
// snapshots agree only if no node came or went between them.
SPropertyMemInfo LiveInfo() {
    SPropertyMemInfo info{};
    info.dwSize = sizeof info;
    CProperty::GetMemoryInfo(&info);
    return info;
}

// Each field gets its own number because three of the captions read the same; only the number
// tells which field landed on which line.
TEST(MemoryInfo, LinesFollowTheControlsAndShowCountsUnsigned) {
    SPropertyMemInfo info{};
    info.dwSize = sizeof info;
    info.dwPropertyCount = 1;
    info.dwPropertyBytes = 2;
    info.dwNameBytes = 3;
    info.dwValueCount = 4;
    info.dwValueBytes = 5;
    info.dwValueDataBytes = 3000000000u; // above INT_MAX: never shown negative
    info.dwReserved[0] = 77;             // not shown
    info.dwDescriptorCount = 0;          // shown even when 0
    const std::array<std::string, 7> expected = {
        "Number of CProperty classes: 1",
        "Alloceted memory by CProperty classes: 2",
        "Alloceted memory by CProperty classes: 3",
        "Number of CValue classes: 4",
        "Alloceted memory by CValue classes: 5",
        "Alloceted memory by CProperty classes: 3000000000",
        "Number of descriptors: 0",
    };
    EXPECT_EQ(MemoryInfoLines(info), expected);
}

TEST(MemoryInfo, DialogShowsItsLinesInTheStatics1149To1155) {
    CMemoryInfoDlg dlg(nullptr);
    for (const std::string& s : dlg.m_lines)
        EXPECT_TRUE(s.empty());
    // The lines must be in place before Build: the labels are checked right after it, before the
    // dialog is ever shown.
    dlg.m_lines = MemoryInfoLines(LiveInfo());
    dlg.Build();
    // Line i sits in the control IDC_FIRST_LINE + i, so with 1149 as the first id, i = 6 reaches
    // 1155.
    for (int i = 0; i < 7; ++i) {
        auto* text =
            wxDynamicCast(dlg.FindWindow(CMemoryInfoDlg::IDC_FIRST_LINE + i), wxStaticText);
        ASSERT_NE(text, nullptr) << i;
        EXPECT_EQ(text->GetLabel().utf8_string(), dlg.m_lines[i]);
    }
    EXPECT_EQ(dlg.GetTitle(), "Memory Info");
    dlg.Show();
    hvtest::WaitFor([&] { return dlg.IsShownOnScreen(); });
    // Being on screen does not mean being painted; these rounds of event handling let the drawing
    // finish before the screenshot.
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    EXPECT_TRUE(hvtest::GtkScreenshot(&dlg).SaveFile(
        hvtest::ScreenshotDir() + "/tarnview_memory_info.png", wxBITMAP_TYPE_PNG));
}

// Takes the lines of the Memory Info dialog that the command runs.
class ExpectMemoryInfo : public wxExpectModalBase<wxDialog, ExpectMemoryInfo> {
public:
    // Borrows the array: it must outlive the modal run, as OnInvoked writes through the pointer.
    explicit ExpectMemoryInfo(std::array<std::string, 7>* seen) : m_seen(seen) {}

protected:
    // Called in place of the modal loop while the dialog exists. The method is const, so the lines
    // leave through m_seen, copied because the dialog may be gone once the command returns.
    int OnInvoked(wxDialog* dlg) const override {
        auto* info = dynamic_cast<CMemoryInfoDlg*>(dlg);
        if (info == nullptr)
            return wxID_NONE;
        *m_seen = info->m_lines;
        return wxID_OK;
    }

private:
    std::array<std::string, 7>* m_seen;
};

TEST(MemoryInfo, FrameCommandShowsTheLiveCounts) {
    // Drops settings left by an earlier run, so the frame does not start from a stored state.
    if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
        std::filesystem::remove_all(std::string(cfg) + "/tarnview");
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    Application().SetupFolders(std::string(bin ? bin : ".") + "/tarnview");
    auto* frame = new CMainFrame;
    SetMainFrame(frame);
    ASSERT_TRUE(frame->OnCreate());
    EXPECT_TRUE(frame->QueryCommand(ID_MEMORY_INFO).first);

    // Three more nodes than before show in the node count.
    const plat::DWORD before = LiveInfo().dwPropertyCount;
    std::vector<CProperty*> nodes;
    for (int i = 0; i < 3; ++i)
        nodes.push_back(new CProperty);
    std::array<std::string, 7> seen;
    wxTEST_DIALOG(EXPECT_TRUE(frame->RunCommand(ID_MEMORY_INFO)), ExpectMemoryInfo(&seen));
    // Taken while the three nodes still live. The exact match with the dialog's lines holds only
    // if this snapshot comes before the deletes below.
    const SPropertyMemInfo now = LiveInfo();
    EXPECT_GE(now.dwPropertyCount, before + 3);
    EXPECT_EQ(seen, MemoryInfoLines(now));
    for (CProperty* p : nodes)
        delete p;

    frame->Close(true);
    frame->DestroyModuleManager(0);
    // Cleared before the events run: wxWidgets puts off deleting a closed frame until then, and
    // the global pointer must not outlast it.
    SetMainFrame(nullptr);
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
}

} // namespace

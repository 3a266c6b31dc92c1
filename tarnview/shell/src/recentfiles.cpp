// The recent-file list: four entries kept in the settings store, shown in
// the File menu's "Recent &Files" popup, and opened from there.
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <filesystem>

#include "app.h"
#include "engine/registry.h"
#include "ids.h"
#include "mainframe.h"
#include "recentfiles.h"

void CMainApp::LoadRecentFileList() {
    m_recentFiles = shell::LoadRecentFiles(RegistrySettings);
}

void CMainApp::SaveRecentFileList() {
    // The workspace code may have put a path in twice; the store gets it
    // once, and is not written when it holds the list already.
    const std::vector<std::string> list = shell::RecentFilesFromValues(m_recentFiles);
    if (shell::LoadRecentFiles(RegistrySettings) != list)
        shell::SaveRecentFiles(RegistrySettings, list);
}

void CMainApp::AddToRecentFileList(const std::string& path) {
    shell::AddRecentFile(m_recentFiles, path);
    // Stored at once, so that a program that dies keeps the list.
    SaveRecentFileList();
    if (MainFrame() != nullptr)
        SyncRecentFileMenu(MainFrame()->GetMenuBar(), m_recentFiles);
}

bool CMainApp::OnOpenRecentFile(int index) {
    // The menu shows the list without repeats: its entries count the same way.
    m_recentFiles = shell::RecentFilesFromValues(m_recentFiles);
    if (index < 0 || index >= static_cast<int>(m_recentFiles.size()))
        return false;
    const std::string path = m_recentFiles[index];
    std::error_code ec;
    bool opened = false;
    if (!std::filesystem::exists(path, ec)) {
        // Told before anything else happens: the open workspace stays open.
        const std::string text = shell::RecentFileMissingText(path);
        if (MainFrame() != nullptr && MainFrame()->m_onErrorBox)
            MainFrame()->m_onErrorBox(text);
        else
            wxMessageBox(wxString::FromUTF8(text), "Tarnview Dezo", wxOK | wxICON_WARNING);
    } else {
        opened = OpenDocumentFile(path);
    }
    if (!opened) {
        // A file that cannot be opened leaves the list (the opener has said why).
        m_recentFiles.erase(std::remove(m_recentFiles.begin(), m_recentFiles.end(), path),
                            m_recentFiles.end());
        SaveRecentFileList();
    }
    if (MainFrame() != nullptr) {
        SyncRecentFileMenu(MainFrame()->GetMenuBar(), m_recentFiles);
        MainFrame()->OnUpdateFrameTitle(true);
    }
    return opened;
}

namespace {

// The File menu's "Recent &Files" popup.
wxMenu* FindRecentMenu(wxMenuBar* bar) {
    if (bar == nullptr || bar->GetMenuCount() == 0)
        return nullptr;
    wxMenu* file = bar->GetMenu(0);
    for (wxMenuItem* item : file->GetMenuItems())
        if (item->IsSubMenu() && item->GetItemLabel() == "Recent &Files")
            return item->GetSubMenu();
    return nullptr;
}

} // namespace

void SyncRecentFileMenu(wxMenuBar* bar, const std::vector<std::string>& list) {
    wxMenu* menu = FindRecentMenu(bar);
    if (menu == nullptr)
        return;
    const std::vector<std::string> shown = shell::RecentFilesFromValues(list);
    while (menu->GetMenuItemCount() > 0)
        menu->Destroy(menu->FindItemByPosition(0));
    if (shown.empty()) {
        // The greyed placeholder of an empty list.
        menu->Append(WxId(ID_FILE_MRU_FILE1), "Recent File");
        menu->Enable(WxId(ID_FILE_MRU_FILE1), false);
        return;
    }
    for (size_t i = 0; i < shown.size(); ++i)
        menu->Append(WxId(ID_FILE_MRU_FILE1 + static_cast<int>(i)),
                     wxString::FromUTF8(shell::RecentFileMenuText(static_cast<int>(i), shown[i])));
}

/*
 * Carries the window state of a map between the document and a saved record, and checks the place
 * for a new workspace. CollectMapWindows copies each submap's view fields into a record and
 * ApplyMapWindows puts them back by submap key; WindowsToOpen then turns the stored window order
 * into keys to open. CLoadProgress thins progress reports while a file loads.
 */
#include "maps/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "maps/mapdoc.h"

// Returns a percentage only when it is at least 2 above the last one reported, otherwise -1: after
// 10, 11 gives -1 and 12 is reported.
int CLoadProgress::Step(plat::ULONGLONG position) {
    if (m_total == 0)
        return -1;
    if (position > m_total)
        position = m_total;
    const int percent = static_cast<int>(position * 100 / m_total);
    if (percent - m_last <= 1)
        return -1;
    m_last = percent;
    return percent;
}

// Reverses the stored order and replaces 0 with the root's key: 0, 5, 7 with root key 1 gives 7,
// 5, 1.
std::vector<plat::WORD> WindowsToOpen(const std::vector<plat::WORD>& storedOrder,
                                      plat::WORD rootKey) {
    std::vector<plat::WORD> keys;
    for (auto it = storedOrder.rbegin(); it != storedOrder.rend(); ++it)
        keys.push_back(*it == 0 ? rootKey : *it);
    return keys;
}

CMapWindowsRecord CollectMapWindows(const CMapDoc& doc,
                                    const std::vector<plat::WORD>& openWindows) {
    CMapWindowsRecord record;
    // Keys are at most 16 bits; walking them all gives key order without
    // reaching into the document's table.
    for (unsigned key = 0; key <= 0xFFFF && record.states.size() < doc.GetSubmapCount(); ++key) {
        CSubmap* submap = nullptr;
        if (!doc.LookupSubmap(static_cast<plat::WORD>(key), submap) || submap == nullptr)
            continue;
        CMapWindowState s;
        s.key = static_cast<plat::WORD>(key);
        s.paneShown = submap->m_bPaneShown;
        s.splitterWidth = submap->m_nSplitterWidth;
        s.selectedId = submap->m_dwPaneObject;
        s.placement = submap->m_WindowPlacement;
        s.paneLayout1 = submap->m_nPaneColumn[0];
        s.paneLayout2 = submap->m_nPaneColumn[1];
        s.editFormShown = static_cast<plat::DWORD>(submap->m_bEditForm);
        record.states.push_back(s);
    }
    record.order = openWindows;
    return record;
}

// A state whose submap no longer exists is skipped and not counted. The window order is not used
// here.
int ApplyMapWindows(CMapDoc& doc, const CMapWindowsRecord& record) {
    int applied = 0;
    for (const CMapWindowState& s : record.states) {
        CSubmap* submap = nullptr;
        if (!doc.LookupSubmap(s.key, submap) || submap == nullptr)
            continue;
        submap->m_bPaneShown = s.paneShown;
        submap->m_nSplitterWidth = s.splitterWidth;
        submap->m_dwPaneObject = s.selectedId;
        submap->m_WindowPlacement = s.placement;
        submap->m_nPaneColumn[0] = s.paneLayout1;
        submap->m_nPaneColumn[1] = s.paneLayout2;
        submap->m_bEditForm = static_cast<int>(s.editFormShown);
        ++applied;
    }
    return applied;
}

NewWorkspaceResult CheckNewWorkspace(const std::string& location, const std::string& name) {
    NewWorkspaceResult r;
    // A name with a separator, or one naming a folder, would put the files
    // somewhere other than the chosen location.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        r.result = NewWorkspaceCheck::BadName;
        r.message = "The name specified is not valid name for a workspace.";
        return r;
    }
    if (location.empty()) {
        r.result = NewWorkspaceCheck::BadLocation;
        r.message = "The location specified is not valid.";
        return r;
    }
    r.path = BuildFilePath(location, name, ".tmw");
    // O_NONBLOCK keeps the probe from hanging on a pipe of that name.
    const int existing = open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (existing >= 0) {
        close(existing);
        r.result = NewWorkspaceCheck::Exists;
        r.message = "A workspace with specified name already exists at the specified location. ";
        return r;
    }
    // Creating the file proves that the folder can be written to. O_EXCL makes sure the file is
    // new, so the unlink below removes only what was made here.
    const int fd = open(r.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The error is saved at once, before later calls can change errno.
        const int error = errno;
        r.result = NewWorkspaceCheck::CannotCreate;
        r.message = "Error creating a workspace with specified name at the specified location. " +
                    std::string(strerror(error));
        return r;
    }
    close(fd);
    unlink(r.path.c_str());
    return r;
}

/*
 * Carries option pages into the options store and back. The Apply methods write only the values
 * that differ and, if there were some, pass the section on through FollowUp, either to the remote
 * engine or to the local hook. The Update methods fill a page from the store.
 */
#include "link/optionsapply.h"

#include "engine/optionsmng.h"

namespace {

// Stores the value when the store's differs (or cannot be read).
template <class T, class Get, class Set> bool StoreIfChanged(const T& want, Get get, Set set) {
    // A value the getter cannot deliver counts as changed, so it is written even when it equals
    // the default held here.
    T have{};
    if (get(have) && have == want)
        return false;
    set(want);
    return true;
}

} // namespace

COptionsPagesApply::COptionsPagesApply(COptionsMng& store, Hooks hooks)
    : m_Store(store), m_Hooks(std::move(hooks)) {}

// Each hook may be unset. A remote workspace gets the section sent, and a local one applies only
// the event manager's section, so the security section has no local follow-up.
int COptionsPagesApply::FollowUp(unsigned section) {
    if (m_Hooks.isRemote && m_Hooks.isRemote()) {
        if (m_Hooks.sendOptions)
            m_Hooks.sendOptions(static_cast<int>(section));
    } else if (m_Hooks.applyLocal && section == COptionsMng::SectionEventManager) {
        m_Hooks.applyLocal(section);
    }
    return 1;
}

int COptionsPagesApply::ApplyEventMngPage(EventMngPageValues& p) {
    COptionsMng& s = m_Store;
    const bool remote = m_Hooks.isRemote && m_Hooks.isRemote();
    bool changed = false;
    // The |= evaluates its right side even when changed is already true, so a later field is still
    // stored; a short-circuit || would skip it.
    changed |= StoreIfChanged(
        p.fileName, [&](std::string& v) { return s.GetEventLogFileName(v); },
        [&](const std::string& v) { s.SetEventLogFileName(v); });
    std::string folder;
    if (!s.GetEventLogLocation(folder) || folder != p.folder) {
        // Only a local folder gets the closing slash, and the page's own value changes with it:
        // /var/log becomes /var/log/. A remote folder is stored as typed.
        if (!remote && !p.folder.empty() && p.folder.back() != '/')
            p.folder += '/';
        s.SetEventLogLocation(p.folder);
        changed = true;
    }
    changed |= StoreIfChanged(
        p.fileSize, [&](int& v) { return s.GetEventLogFileSize(v); },
        [&](int v) { s.SetEventLogFileSize(v); });
    changed |= StoreIfChanged(
        p.saveToFile, [&](int& v) { return s.GetSaveEventsToFile(v); },
        [&](int v) { s.SetSaveEventsToFile(v); });
    changed |= StoreIfChanged(
        p.sources, [&](int& v) { return s.GetEventSources(v); },
        [&](int v) { s.SetEventSources(v); });
    // Without a change there is no follow-up, and the page's modified mark stays as it was.
    if (!changed)
        return 0;
    FollowUp(COptionsMng::SectionEventManager);
    p.modified = false;
    return 1;
}

int COptionsPagesApply::ApplyEngineGeneralPage(EngineGeneralPageValues& p) {
    COptionsMng& s = m_Store;
    bool changed = false;
    changed |= StoreIfChanged(
        p.workspaceName, [&](std::string& v) { return s.GetEngineWorkspaceName(v); },
        [&](const std::string& v) { s.SetEngineWorkspaceName(v); });
    // A path on the engine's host: stored as typed.
    changed |= StoreIfChanged(
        p.folder, [&](std::string& v) { return s.GetEngineWorkspaceLocation(v); },
        [&](const std::string& v) { s.SetEngineWorkspaceLocation(v); });
    changed |= StoreIfChanged(
        p.saveOnClose, [&](int& v) { return s.GetEngineSaveOnClose(v); },
        [&](int v) { s.SetEngineSaveOnClose(v); });
    changed |= StoreIfChanged(
        p.userAuthorization, [&](int& v) { return s.GetUserAuthorization(v); },
        [&](int v) { s.SetUserAuthorization(v); });
    changed |= StoreIfChanged(
        p.encryptConnection, [&](int& v) { return s.GetEncryptConnection(v); },
        [&](int v) { s.SetEncryptConnection(v); });
    if (!changed)
        return 0;
    // Called once after all fields are stored, so the section goes out with the complete set of
    // new values.
    FollowUp(COptionsMng::SectionSecurity);
    p.modified = false;
    return 1;
}

// Refreshes the values only; the modified mark is not touched.
void COptionsPagesApply::UpdateEventMngPage(EventMngPageValues& p) const {
    m_Store.GetEventLogFileName(p.fileName);
    m_Store.GetEventLogLocation(p.folder);
    m_Store.GetEventLogFileSize(p.fileSize);
    m_Store.GetSaveEventsToFile(p.saveToFile);
    m_Store.GetEventSources(p.sources);
}

void COptionsPagesApply::UpdateEngineGeneralPage(EngineGeneralPageValues& p) const {
    m_Store.GetEngineWorkspaceName(p.workspaceName);
    m_Store.GetEngineWorkspaceLocation(p.folder);
    m_Store.GetEngineSaveOnClose(p.saveOnClose);
    m_Store.GetUserAuthorization(p.userAuthorization);
    m_Store.GetEncryptConnection(p.encryptConnection);
}

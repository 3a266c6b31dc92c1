#pragma once
// Applying the Event Manager and engine General option pages, apart from
// their windows: each value of the page that differs from the option store
// is stored, then the section takes effect locally or goes to the remote
// engine.
#include <functional>
#include <string>

class COptionsMng;

// What the Event Manager page edits (section 1).
struct EventMngPageValues {
    std::string fileName;
    std::string folder;
    int fileSize = 0; // KiB
    int saveToFile = 0;
    int sources = 0; // 0 all objects and events, 1 custom
    bool modified = false;
};

// What the engine General page edits (section 2, the engine's own settings).
struct EngineGeneralPageValues {
    std::string workspaceName;
    std::string folder;
    int saveOnClose = 0;
    int userAuthorization = 0;
    int encryptConnection = 0;
    bool modified = false;
};

class COptionsPagesApply {
public:
    struct Hooks {
        std::function<bool()> isRemote;           // IsRemoteWorkspace
        std::function<int(int)> sendOptions;      // CRemoteOptions::SendOptions
        std::function<void(unsigned)> applyLocal; // ApplyLocalSection
    };
    COptionsPagesApply(COptionsMng& store, Hooks hooks);

    // Each returns 0 when no value differed (the page stays modified);
    // otherwise the follow-up (remote: SendOptions of the section; local:
    // section 1 is applied, section 2 has none), the page is marked
    // unmodified, and 1. A folder that changed and is not empty gets a
    // trailing '/' only for a local Event Manager: a remote engine's folders
    // follow its host's conventions and go as typed. The page then shows
    // what was stored.
    int ApplyEventMngPage(EventMngPageValues& page);
    int ApplyEngineGeneralPage(EngineGeneralPageValues& page);

    // The store's values into the page (its Update operations).
    void UpdateEventMngPage(EventMngPageValues& page) const;
    void UpdateEngineGeneralPage(EngineGeneralPageValues& page) const;

private:
    int FollowUp(unsigned section);

    COptionsMng& m_Store;
    Hooks m_Hooks;
};

#pragma once
// The options manager: the engine's and the workspace's options as one
// property tree of four sections, "Map", "EventManager", "Security" (the
// engine's general settings) and "General", with typed access, the defaults
// of each section and a compact archive image per section. The images are
// kept in the registry settings (section "Options", one binary value per
// section, named by the section) and in the workspace options file.
//
// Sections are the root's children with ids 0 to 3; options are a section's
// children, found by position. The manager has one lock, which also guards
// every node of its tree: every accessor and ReplaceSection take it, so the
// remote engine link may replace a section on its own thread while the GUI
// reads options. A caller that keeps a node from GetSection or GetOption
// across calls holds Lock() meanwhile.
#include <string>
#include <vector>

#include "engine/servicehandler.h"
#include "platform/archive.h"
#include "platform/base.h"
#include "platform/types.h"

class CProperty;

class COptionsMng : public CServiceHandler {
public:
    enum Section : plat::DWORD {
        SectionMap = 0,
        SectionEventManager = 1,
        SectionSecurity = 2,
        SectionGeneral = 3,
        SectionCount = 4,
    };
    // The section names, in id order; used only as registry value names.
    static const char* const kSectionNames[SectionCount];
    static constexpr const char* kRegistrySection = "Options";

    // Builds the tree and applies the defaults of every section.
    COptionsMng();
    // Hands the four sections back to the tree and deletes it.
    ~COptionsMng() override;

    // The folder in which the default locations are formed; its owner sets
    // it and then applies the defaults again. A trailing '/' is added.
    void SetBaseFolder(const std::string& folder);
    const std::string& GetBaseFolder() const { return m_strBaseFolder; }

    void SetDefaultMapOptions();
    void SetDefaultEventManagerOptions();
    void SetDefaultSecurityOptions();
    void SetDefaultGeneralOptions();

    void Lock() const { plat::EnterCriticalSection(&m_cs); }
    void Unlock() const { plat::LeaveCriticalSection(&m_cs); }
    // Null for an index outside 0..3; GetOption null for a missing option.
    CProperty* GetSection(plat::DWORD index) const;
    CProperty* GetOption(plat::DWORD section, plat::DWORD position) const;

    // Each section whose value exists is loaded from it; a section whose
    // value is missing or cannot be read stays as it is. Returns the number
    // of sections loaded.
    int LoadFromRegistry();
    // Writes every section's image; 1 when all four were written.
    int SaveToRegistry();

    // Loads or stores one section's image (each image holds that section
    // alone). 1 when the archive took or gave every field; a load that runs
    // out keeps the fields read so far (see the section functions).
    int SerializeSection(plat::DWORD index, plat::CArchive& ar);
    int SerializeMapOptions(plat::CArchive& ar);
    int SerializeEventManagerOptions(plat::CArchive& ar);
    int SerializeSecurityOptions(plat::CArchive& ar);
    int SerializeGeneralOptions(plat::CArchive& ar);
    // The same through bytes: the image of a section, and loading one.
    std::vector<plat::BYTE> StoreSectionImage(plat::DWORD index);
    int LoadSectionImage(plat::DWORD index, const plat::BYTE* data, plat::DWORD size);

    // The subtree's id names the section it replaces (given back in
    // *outId). 0 when no section has that id; otherwise the subtree takes the
    // section's place (under the manager's lock, auto-delete off) and the old
    // section is deleted. The manager owns the subtree from then on; on 0
    // the caller keeps it.
    int ReplaceSection(CProperty* section, plat::DWORD* outId);

    // The error answer to a message: its first child is replaced by the text
    // of string 4010 ("Unknown error.") appended at the end, and the message
    // goes back through the router. Returns 1.
    int SendErrorReply(plat::DWORD connectionId, CEngineSession* session, CProperty* message);
    // Sets the node's value to the text of a string resource of the program.
    static int SetResourceString(CProperty* property, plat::UINT id);

    // Map. Getters answer 1 and leave an output untouched whose option has
    // no value; setters answer 1. Flag arguments use their lowest bit.
    int GetMapSize(int& width, int& height) const;
    int SetMapSize(int width, int height);
    int GetGridSpacing(int& horizontal, int& vertical) const;
    int SetGridSpacing(int horizontal, int vertical);
    int GetGridFlags(int& visible, int& snap) const;
    int SetGridFlags(int visible, int snap);
    int GetLockObjectPosition(int& lock) const;
    int SetLockObjectPosition(int lock);
    int GetStaticObjectColor(int& index) const;
    int SetStaticObjectColor(int index);

    // EventManager. Flag arguments: 1 sets the flag, any other value clears
    // it. Event sources: 0 all objects and events, 1 custom.
    int GetEventLogFileName(std::string& name) const;
    int SetEventLogFileName(const std::string& name);
    int GetEventLogLocation(std::string& folder) const;
    int SetEventLogLocation(const std::string& folder);
    int GetEventLogFileSize(int& kb) const;
    int SetEventLogFileSize(int kb);
    int GetSaveEventsToFile(int& save) const;
    int SetSaveEventsToFile(int save);
    int GetEventSources(int& choice) const;
    int SetEventSources(int choice);
    int GetEventManagerError(plat::DWORD& code) const;
    int SetEventManagerError(plat::DWORD code);
    int GetEventManagerStatus(std::string& text) const;
    int SetEventManagerStatus(const std::string& text);

    // Security (the engine's general settings); flags as for EventManager.
    int GetEngineWorkspaceName(std::string& name) const;
    int SetEngineWorkspaceName(const std::string& name);
    int GetEngineWorkspaceLocation(std::string& folder) const;
    int SetEngineWorkspaceLocation(const std::string& folder);
    int GetEngineSaveOnClose(int& save) const;
    int SetEngineSaveOnClose(int save);
    int GetUserAuthorization(int& on) const;
    int SetUserAuthorization(int on);
    int GetEncryptConnection(int& on) const;
    int SetEncryptConnection(int on);
    int GetEngineWorkspaceError(plat::DWORD& code) const;
    int SetEngineWorkspaceError(plat::DWORD code);
    int GetEngineWorkspaceStatus(std::string& text) const;
    int SetEngineWorkspaceStatus(const std::string& text);

    // General. Getters answer 0 and leave the output untouched when the
    // option has no value. Flag arguments use their lowest bit.
    int GetSaveWorkspaceOnClose(int& save) const;
    int SetSaveWorkspaceOnClose(int save);
    int GetShowWelcomeScreen(int& show) const;
    int SetShowWelcomeScreen(int show);
    // 1 only when both the flags and the delay have values; the flag is
    // given whenever the flags have a value.
    int GetDelayObjectActivation(int& delay, plat::DWORD& ms) const;
    int SetDelayObjectActivation(int delay, plat::DWORD ms);
    int GetReadOnlyWorkspace(int& readOnly) const;
    int SetReadOnlyWorkspace(int readOnly);
    int GetShowConnectDialog(int& show) const;
    int SetShowConnectDialog(int show);

private:
    bool ReadInt(plat::DWORD section, plat::DWORD position, int& value) const;
    bool ReadUInt(plat::DWORD section, plat::DWORD position, plat::DWORD& value) const;
    bool ReadText(plat::DWORD section, plat::DWORD position, std::string& text) const;
    int WriteInt(plat::DWORD section, plat::DWORD position, int value);
    int WriteUInt(plat::DWORD section, plat::DWORD position, plat::DWORD value);
    int WriteText(plat::DWORD section, plat::DWORD position, const std::string& text);
    // Reads the flags (none counts as 0), sets or clears the bits, writes
    // them back as an int.
    int WriteBits(plat::DWORD section, plat::DWORD position, int mask, bool on);
    bool ReadBit(plat::DWORD section, plat::DWORD position, int bit, int& flag) const;

    std::string m_strBaseFolder;
    CProperty* m_pOptions = nullptr;
    mutable plat::CRITICAL_SECTION m_cs;
};

// The program's options manager (created by the main frame).
extern COptionsMng* OptionsManager;

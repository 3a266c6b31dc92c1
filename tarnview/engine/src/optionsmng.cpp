/*
 * Keeps the engine's options in a CProperty tree: a root, one node per section below it and one
 * node per option below each section. The typed getters and setters meet in ReadInt, ReadUInt,
 * ReadText and their Write partners, which find a node by section and position under m_cs. On/off
 * options share one flags integer per section through ReadBit and WriteBits. The Serialize methods
 * turn a section into a byte image and back, and the registry methods move those images through
 * RegistrySettings. Locked methods call other locked methods, so m_cs has to be re-entrant.
 */
#include "engine/optionsmng.h"

#include "engine/registry.h"
#include "engine/resources.h"
#include "engine/router.h"
#include "platform/files.h"
#include "platform/module.h"
#include "treeval/property.h"

using plat::BYTE;
using plat::CArchive;
using plat::CriticalSectionLock;
using plat::DWORD;

COptionsMng* OptionsManager = nullptr;

// Indexed by section number. The same strings are the registry value names of the saved images, so
// after a rename the images already saved are no longer found.
const char* const COptionsMng::kSectionNames[SectionCount] = {"Map", "EventManager", "Security",
                                                              "General"};

namespace {

// Option positions and syntaxes, in id order.
enum MapOption : DWORD { MapWidth, MapHeight, MapGridX, MapGridY, MapFlags, MapColour };
enum EventOption : DWORD { EvName, EvLocation, EvSize, EvFlags, EvError, EvStatus };
enum SecurityOption : DWORD { SecName, SecLocation, SecFlags, SecError, SecStatus };
enum GeneralOption : DWORD { GenFlags, GenDelay };

// Has to match the enums above: the constructor creates this many option nodes per section, and an
// option beyond the count would have no node to read or write.
constexpr int kOptionCounts[COptionsMng::SectionCount] = {6, 6, 5, 2};

// Map flags.
constexpr int kGridVisible = 1, kSnapToGrid = 2, kLockPosition = 4;
// EventManager flags.
constexpr int kSaveEvents = 1, kSourcesAll = 2, kSourcesCustom = 4;
// Security flags.
constexpr int kEngineSaveOnClose = 1, kUserAuthorization = 2, kEncryptConnection = 4;
// General flags.
constexpr int kSaveOnClose = 1, kShowWelcome = 2, kDelayActivation = 4, kReadOnly = 8,
              kShowConnect = 16;

constexpr DWORD kDefaultDelayMs = 20;

// The archive's reads, each giving false once the image has run out.
bool Read(CArchive& ar, DWORD& v) {
    ar >> v;
    return ar.IsOk();
}

// Goes through a DWORD because images hold integers unsigned. The cast brings negatives back: -1
// is stored as 0xFFFFFFFF and read as -1. On failure v keeps its old value.
bool Read(CArchive& ar, int& v) {
    DWORD d = 0;
    if (!Read(ar, d))
        return false;
    v = static_cast<int>(d);
    return true;
}

bool Read(CArchive& ar, std::string& s) {
    ar >> s;
    return ar.IsOk();
}

// Brings a flag to exactly 0 or 1 for the image, which matters on loading because some setters
// accept only the value 1 as on.
DWORD Flag(int f) {
    return f != 0 ? 1u : 0u;
}

} // namespace

// Builds the sections and options in id order, since they are later looked up by position, and
// then runs the four default methods, which need the nodes to be there.
COptionsMng::COptionsMng() {
    plat::InitializeCriticalSection(&m_cs);
    m_pOptions = new CProperty(&m_cs);
    if (m_pOptions == nullptr)
        return;
    for (DWORD s = 0; s < SectionCount; ++s) {
        CProperty* section = nullptr;
        if (m_pOptions->AddProperty(section, 2, s) == PROP_NO_INDEX)
            continue;
        // Sections stay off auto-delete while the tree lives. ReplaceSection deletes an outgoing
        // section itself, and the destructor turns the setting on before it deletes the root.
        section->SetAutoDelete(0);
        for (int o = 0; o < kOptionCounts[s]; ++o) {
            CProperty* option = nullptr;
            section->AddProperty(option, 2, static_cast<DWORD>(o));
        }
    }
    // Gives the Map flags a stored integer from the start. The other flags options get theirs from
    // the first WriteBits, which counts a missing value as 0.
    if (CProperty* flags = GetOption(SectionMap, MapFlags))
        flags->SetValue(PROP_SYNTAX_INT, 0);
    SetDefaultMapOptions();
    SetDefaultEventManagerOptions();
    SetDefaultSecurityOptions();
    SetDefaultGeneralOptions();
}

// The inner block ends the lock's life before the critical section is deleted; without it the lock
// would be released on an object that is already gone.
COptionsMng::~COptionsMng() {
    {
        CriticalSectionLock lock(&m_cs);
        if (m_pOptions != nullptr) {
            // Hands the sections back to the root, so that deleting the root takes them along.
            for (DWORD s = 0; s < m_pOptions->GetPropertyArraySize(); ++s) {
                if (CProperty* section = m_pOptions->GetProperty(s))
                    section->SetAutoDelete(1);
            }
            delete m_pOptions;
            m_pOptions = nullptr;
        }
    }
    plat::DeleteCriticalSection(&m_cs);
}

// The trailing slash is needed because the default methods append "Log/" and "Map/" directly:
// "/data" becomes "/data/" and then "/data/Log/". An empty folder stays empty and gives a plain
// "Log/". Locations already in the tree do not change until a default method or a setter runs
// again.
void COptionsMng::SetBaseFolder(const std::string& folder) {
    CriticalSectionLock lock(&m_cs);
    m_strBaseFolder = folder;
    if (!m_strBaseFolder.empty() && m_strBaseFolder.back() != '/')
        m_strBaseFolder += '/';
}

// Holds the lock over all the setters, so another thread taking the lock sees either the old set
// or the full defaults. The other default methods do the same.
void COptionsMng::SetDefaultMapOptions() {
    CriticalSectionLock lock(&m_cs);
    SetMapSize(800, 600);
    SetGridSpacing(30, 30);
    SetGridFlags(0, 0);
    SetLockObjectPosition(0);
    SetStaticObjectColor(2);
}

void COptionsMng::SetDefaultEventManagerOptions() {
    CriticalSectionLock lock(&m_cs);
    SetEventLogFileName("");
    SetEventLogLocation(m_strBaseFolder + "Log/");
    SetEventLogFileSize(64);
    SetSaveEventsToFile(0);
    // Choice 0 means all sources, so this sets kSourcesAll; with saving off, the known flags of
    // this section come to 2.
    SetEventSources(0);
    SetEventManagerError(0);
    SetEventManagerStatus("");
}

void COptionsMng::SetDefaultSecurityOptions() {
    CriticalSectionLock lock(&m_cs);
    SetEngineWorkspaceName("TvEngine.tmw");
    SetEngineWorkspaceLocation(m_strBaseFolder + "Map/");
    // The three switches together give flags 1 | 2 | 4 = 7.
    SetEngineSaveOnClose(1);
    SetUserAuthorization(1);
    SetEncryptConnection(1);
    SetEngineWorkspaceError(0);
    SetEngineWorkspaceStatus("");
}

void COptionsMng::SetDefaultGeneralOptions() {
    CriticalSectionLock lock(&m_cs);
    SetSaveWorkspaceOnClose(1);
    SetShowWelcomeScreen(1);
    // Sets both the switch and its delay in milliseconds. With the other defaults of this section
    // the flags come to 1 + 2 + 4 + 16 = 23, read-only being off.
    SetDelayObjectActivation(1, kDefaultDelayMs);
    SetReadOnlyWorkspace(0);
    SetShowConnectDialog(1);
}

// The lock ends on return while the pointer lives on, and ReplaceSection may delete that section.
// A caller that goes on using the node must hold m_cs itself, as GetOption and the Read and Write
// methods do.
CProperty* COptionsMng::GetSection(DWORD index) const {
    CriticalSectionLock lock(&m_cs);
    if (m_pOptions == nullptr || index >= SectionCount)
        return nullptr;
    return m_pOptions->GetProperty(index);
}

CProperty* COptionsMng::GetOption(DWORD section, DWORD position) const {
    CriticalSectionLock lock(&m_cs);
    CProperty* s = GetSection(section);
    return s != nullptr ? s->GetProperty(position) : nullptr;
}

// --- typed option access (all under the manager's lock) ---

bool COptionsMng::ReadInt(DWORD section, DWORD position, int& value) const {
    CriticalSectionLock lock(&m_cs);
    const CProperty* o = GetOption(section, position);
    return o != nullptr && o->GetValue(PROP_SYNTAX_INT, value) != 0;
}

// Serves the two error codes and the activation delay, which are stored as PROP_SYNTAX_UINT32.
// WriteUInt uses the same syntax, and the two must stay in step.
bool COptionsMng::ReadUInt(DWORD section, DWORD position, DWORD& value) const {
    CriticalSectionLock lock(&m_cs);
    const CProperty* o = GetOption(section, position);
    return o != nullptr && o->GetValue(PROP_SYNTAX_UINT32, value) != 0;
}

// On failure text keeps its old content, so callers can pass in a default.
bool COptionsMng::ReadText(DWORD section, DWORD position, std::string& text) const {
    CriticalSectionLock lock(&m_cs);
    const CProperty* o = GetOption(section, position);
    char* s = nullptr;
    if (o == nullptr || !o->GetValue(PROP_SYNTAX_OCTETS, s) || s == nullptr)
        return false;
    text = s;
    // GetValue hands out a buffer that the caller has to give back, so it is freed once the text
    // has been copied.
    CProperty::FreeDescriptor(s);
    return true;
}

int COptionsMng::WriteInt(DWORD section, DWORD position, int value) {
    CriticalSectionLock lock(&m_cs);
    CProperty* o = GetOption(section, position);
    if (o == nullptr)
        return 0;
    return o->SetValue(PROP_SYNTAX_INT, value);
}

int COptionsMng::WriteUInt(DWORD section, DWORD position, DWORD value) {
    CriticalSectionLock lock(&m_cs);
    CProperty* o = GetOption(section, position);
    if (o == nullptr)
        return 0;
    return o->SetValue(PROP_SYNTAX_UINT32, value);
}

// Only the pointer from c_str() is passed on, so the stored text ends at the first zero character.
int COptionsMng::WriteText(DWORD section, DWORD position, const std::string& text) {
    CriticalSectionLock lock(&m_cs);
    CProperty* o = GetOption(section, position);
    if (o == nullptr)
        return 0;
    return o->SetValue(PROP_SYNTAX_OCTETS, text.c_str());
}

// Changes the masked bits and keeps the others. The lock covers both the read and the write;
// otherwise two threads changing different flags of one section could lose one change. With flags
// 5, mask 2 on gives 7 and mask 4 off gives 1.
int COptionsMng::WriteBits(DWORD section, DWORD position, int mask, bool on) {
    CriticalSectionLock lock(&m_cs);
    int flags = 0;
    // An option without a value counts as no flags set, so the first write starts from 0.
    if (!ReadInt(section, position, flags))
        flags = 0;
    flags = on ? (flags | mask) : (flags & ~mask);
    return WriteInt(section, position, flags);
}

// Gives 0 or 1 and not the raw bit: flags 5 with bit 4 gives 1, not 4. If the flags cannot be
// read, flag is left alone. It takes no lock because its single ReadInt does.
bool COptionsMng::ReadBit(DWORD section, DWORD position, int bit, int& flag) const {
    int flags = 0;
    if (!ReadInt(section, position, flags))
        return false;
    flag = (flags & bit) != 0 ? 1 : 0;
    return true;
}

// --- Map ---

int COptionsMng::GetMapSize(int& width, int& height) const {
    CriticalSectionLock lock(&m_cs);
    ReadInt(SectionMap, MapWidth, width);
    ReadInt(SectionMap, MapHeight, height);
    return 1;
}

int COptionsMng::SetMapSize(int width, int height) {
    CriticalSectionLock lock(&m_cs);
    WriteInt(SectionMap, MapWidth, width);
    WriteInt(SectionMap, MapHeight, height);
    return 1;
}

int COptionsMng::GetGridSpacing(int& horizontal, int& vertical) const {
    CriticalSectionLock lock(&m_cs);
    ReadInt(SectionMap, MapGridX, horizontal);
    ReadInt(SectionMap, MapGridY, vertical);
    return 1;
}

int COptionsMng::SetGridSpacing(int horizontal, int vertical) {
    CriticalSectionLock lock(&m_cs);
    WriteInt(SectionMap, MapGridX, horizontal);
    WriteInt(SectionMap, MapGridY, vertical);
    return 1;
}

int COptionsMng::GetGridFlags(int& visible, int& snap) const {
    CriticalSectionLock lock(&m_cs);
    ReadBit(SectionMap, MapFlags, kGridVisible, visible);
    ReadBit(SectionMap, MapFlags, kSnapToGrid, snap);
    return 1;
}

// Only the lowest bit of each argument counts, so 1 and 3 switch on while 0 and 2 switch off. Both
// flags change under one lock.
int COptionsMng::SetGridFlags(int visible, int snap) {
    CriticalSectionLock lock(&m_cs);
    WriteBits(SectionMap, MapFlags, kGridVisible, (visible & 1) != 0);
    WriteBits(SectionMap, MapFlags, kSnapToGrid, (snap & 1) != 0);
    return 1;
}

int COptionsMng::GetLockObjectPosition(int& lock) const {
    ReadBit(SectionMap, MapFlags, kLockPosition, lock);
    return 1;
}

int COptionsMng::SetLockObjectPosition(int lock) {
    WriteBits(SectionMap, MapFlags, kLockPosition, (lock & 1) != 0);
    return 1;
}

int COptionsMng::GetStaticObjectColor(int& index) const {
    ReadInt(SectionMap, MapColour, index);
    return 1;
}

int COptionsMng::SetStaticObjectColor(int index) {
    WriteInt(SectionMap, MapColour, index);
    return 1;
}

// --- EventManager ---

int COptionsMng::GetEventLogFileName(std::string& name) const {
    ReadText(SectionEventManager, EvName, name);
    return 1;
}

int COptionsMng::SetEventLogFileName(const std::string& name) {
    WriteText(SectionEventManager, EvName, name);
    return 1;
}

int COptionsMng::GetEventLogLocation(std::string& folder) const {
    ReadText(SectionEventManager, EvLocation, folder);
    return 1;
}

int COptionsMng::SetEventLogLocation(const std::string& folder) {
    WriteText(SectionEventManager, EvLocation, folder);
    return 1;
}

int COptionsMng::GetEventLogFileSize(int& kb) const {
    ReadInt(SectionEventManager, EvSize, kb);
    return 1;
}

int COptionsMng::SetEventLogFileSize(int kb) {
    WriteInt(SectionEventManager, EvSize, kb);
    return 1;
}

int COptionsMng::GetSaveEventsToFile(int& save) const {
    ReadBit(SectionEventManager, EvFlags, kSaveEvents, save);
    return 1;
}

// Here only exactly 1 switches on, and 3 switches off, unlike the Map and General setters, which
// test the lowest bit. The Security switches follow this same rule.
int COptionsMng::SetSaveEventsToFile(int save) {
    WriteBits(SectionEventManager, EvFlags, kSaveEvents, save == 1);
    return 1;
}

// Turns two flag bits into one choice: 0 for all sources, 1 for custom. If both bits are set, all
// wins; if neither is set, choice keeps the caller's value.
int COptionsMng::GetEventSources(int& choice) const {
    int flags = 0;
    if (ReadInt(SectionEventManager, EvFlags, flags)) {
        if ((flags & kSourcesAll) != 0)
            choice = 0;
        else if ((flags & kSourcesCustom) != 0)
            choice = 1;
    }
    return 1;
}

// Clears both bits before setting one, so the two never stay on together. From flags 3, choice 1
// goes through 1 to 5 and leaves the save bit alone. A choice other than 0 or 1 leaves both bits
// off. The outer lock hides the step in between from other threads.
int COptionsMng::SetEventSources(int choice) {
    CriticalSectionLock lock(&m_cs);
    WriteBits(SectionEventManager, EvFlags, kSourcesAll | kSourcesCustom, false);
    if (choice == 0)
        WriteBits(SectionEventManager, EvFlags, kSourcesAll, true);
    else if (choice == 1)
        WriteBits(SectionEventManager, EvFlags, kSourcesCustom, true);
    return 1;
}

int COptionsMng::GetEventManagerError(DWORD& code) const {
    ReadUInt(SectionEventManager, EvError, code);
    return 1;
}

// Error code and status text live in the tree only; the image methods pass over them, so they are
// not saved with the section.
int COptionsMng::SetEventManagerError(DWORD code) {
    WriteUInt(SectionEventManager, EvError, code);
    return 1;
}

int COptionsMng::GetEventManagerStatus(std::string& text) const {
    ReadText(SectionEventManager, EvStatus, text);
    return 1;
}

int COptionsMng::SetEventManagerStatus(const std::string& text) {
    WriteText(SectionEventManager, EvStatus, text);
    return 1;
}

// --- Security ---

int COptionsMng::GetEngineWorkspaceName(std::string& name) const {
    ReadText(SectionSecurity, SecName, name);
    return 1;
}

int COptionsMng::SetEngineWorkspaceName(const std::string& name) {
    WriteText(SectionSecurity, SecName, name);
    return 1;
}

int COptionsMng::GetEngineWorkspaceLocation(std::string& folder) const {
    ReadText(SectionSecurity, SecLocation, folder);
    return 1;
}

int COptionsMng::SetEngineWorkspaceLocation(const std::string& folder) {
    WriteText(SectionSecurity, SecLocation, folder);
    return 1;
}

int COptionsMng::GetEngineSaveOnClose(int& save) const {
    ReadBit(SectionSecurity, SecFlags, kEngineSaveOnClose, save);
    return 1;
}

int COptionsMng::SetEngineSaveOnClose(int save) {
    WriteBits(SectionSecurity, SecFlags, kEngineSaveOnClose, save == 1);
    return 1;
}

int COptionsMng::GetUserAuthorization(int& on) const {
    ReadBit(SectionSecurity, SecFlags, kUserAuthorization, on);
    return 1;
}

int COptionsMng::SetUserAuthorization(int on) {
    WriteBits(SectionSecurity, SecFlags, kUserAuthorization, on == 1);
    return 1;
}

int COptionsMng::GetEncryptConnection(int& on) const {
    ReadBit(SectionSecurity, SecFlags, kEncryptConnection, on);
    return 1;
}

int COptionsMng::SetEncryptConnection(int on) {
    WriteBits(SectionSecurity, SecFlags, kEncryptConnection, on == 1);
    return 1;
}

int COptionsMng::GetEngineWorkspaceError(DWORD& code) const {
    ReadUInt(SectionSecurity, SecError, code);
    return 1;
}

int COptionsMng::SetEngineWorkspaceError(DWORD code) {
    WriteUInt(SectionSecurity, SecError, code);
    return 1;
}

int COptionsMng::GetEngineWorkspaceStatus(std::string& text) const {
    ReadText(SectionSecurity, SecStatus, text);
    return 1;
}

int COptionsMng::SetEngineWorkspaceStatus(const std::string& text) {
    WriteText(SectionSecurity, SecStatus, text);
    return 1;
}

// --- General ---

int COptionsMng::GetSaveWorkspaceOnClose(int& save) const {
    return ReadBit(SectionGeneral, GenFlags, kSaveOnClose, save) ? 1 : 0;
}

int COptionsMng::SetSaveWorkspaceOnClose(int save) {
    WriteBits(SectionGeneral, GenFlags, kSaveOnClose, (save & 1) != 0);
    return 1;
}

int COptionsMng::GetShowWelcomeScreen(int& show) const {
    return ReadBit(SectionGeneral, GenFlags, kShowWelcome, show) ? 1 : 0;
}

int COptionsMng::SetShowWelcomeScreen(int show) {
    WriteBits(SectionGeneral, GenFlags, kShowWelcome, (show & 1) != 0);
    return 1;
}

// Both reads are made before the result is formed, so one argument may be filled even when 0 comes
// back.
int COptionsMng::GetDelayObjectActivation(int& delay, DWORD& ms) const {
    CriticalSectionLock lock(&m_cs);
    const bool haveFlag = ReadBit(SectionGeneral, GenFlags, kDelayActivation, delay);
    const bool haveDelay = ReadUInt(SectionGeneral, GenDelay, ms);
    return haveFlag && haveDelay ? 1 : 0;
}

int COptionsMng::SetDelayObjectActivation(int delay, DWORD ms) {
    CriticalSectionLock lock(&m_cs);
    WriteBits(SectionGeneral, GenFlags, kDelayActivation, (delay & 1) != 0);
    WriteUInt(SectionGeneral, GenDelay, ms);
    return 1;
}

int COptionsMng::GetReadOnlyWorkspace(int& readOnly) const {
    return ReadBit(SectionGeneral, GenFlags, kReadOnly, readOnly) ? 1 : 0;
}

int COptionsMng::SetReadOnlyWorkspace(int readOnly) {
    WriteBits(SectionGeneral, GenFlags, kReadOnly, (readOnly & 1) != 0);
    return 1;
}

int COptionsMng::GetShowConnectDialog(int& show) const {
    return ReadBit(SectionGeneral, GenFlags, kShowConnect, show) ? 1 : 0;
}

int COptionsMng::SetShowConnectDialog(int show) {
    WriteBits(SectionGeneral, GenFlags, kShowConnect, (show & 1) != 0);
    return 1;
}

// --- images ---
//
// Storing writes every field through its getter (an option without a value
// gives 0). Loading applies each field through its setter as soon as it is
// read, so an image that ends early or is damaged leaves the fields it had
// applied and the others as they were. The mirrored error codes and status
// texts never go into an image.

int COptionsMng::SerializeMapOptions(CArchive& ar) {
    CriticalSectionLock lock(&m_cs);
    int width = 0, height = 0, gridX = 0, gridY = 0, visible = 0, snap = 0, colour = 0, locked = 0;
    if (ar.IsStoring()) {
        GetMapSize(width, height);
        GetGridSpacing(gridX, gridY);
        GetGridFlags(visible, snap);
        GetStaticObjectColor(colour);
        GetLockObjectPosition(locked);
        ar << static_cast<DWORD>(width) << static_cast<DWORD>(height) << static_cast<DWORD>(gridX)
           << static_cast<DWORD>(gridY) << Flag(visible) << Flag(snap) << static_cast<DWORD>(colour)
           << Flag(locked);
        return ar.IsOk() ? 1 : 0;
    }
    // Each field goes in alone, so that one image that ends early never
    // gives a value to its neighbour.
    if (!Read(ar, width))
        return 0;
    // Written on its own because SetMapSize would need the height too, which has not been read
    // yet.
    WriteInt(SectionMap, MapWidth, width);
    if (!Read(ar, height))
        return 0;
    WriteInt(SectionMap, MapHeight, height);
    if (!Read(ar, gridX))
        return 0;
    WriteInt(SectionMap, MapGridX, gridX);
    if (!Read(ar, gridY))
        return 0;
    WriteInt(SectionMap, MapGridY, gridY);
    if (!Read(ar, visible))
        return 0;
    WriteBits(SectionMap, MapFlags, kGridVisible, (visible & 1) != 0);
    if (!Read(ar, snap))
        return 0;
    WriteBits(SectionMap, MapFlags, kSnapToGrid, (snap & 1) != 0);
    if (!Read(ar, colour))
        return 0;
    SetStaticObjectColor(colour);
    if (!Read(ar, locked))
        return 0;
    SetLockObjectPosition(locked);
    return 1;
}

int COptionsMng::SerializeEventManagerOptions(CArchive& ar) {
    CriticalSectionLock lock(&m_cs);
    std::string name, location;
    int size = 0, save = 0, sources = 0;
    if (ar.IsStoring()) {
        GetEventLogFileName(name);
        GetEventLogLocation(location);
        GetEventLogFileSize(size);
        GetSaveEventsToFile(save);
        // sources starts at 0, so if neither source bit is set the image gets choice 0.
        GetEventSources(sources);
        ar << name << location << static_cast<DWORD>(size) << Flag(save)
           << static_cast<DWORD>(sources);
        return ar.IsOk() ? 1 : 0;
    }
    if (!Read(ar, name))
        return 0;
    SetEventLogFileName(name);
    if (!Read(ar, location))
        return 0;
    SetEventLogLocation(location);
    if (!Read(ar, size))
        return 0;
    SetEventLogFileSize(size);
    if (!Read(ar, save))
        return 0;
    SetSaveEventsToFile(save);
    if (!Read(ar, sources))
        return 0;
    // Goes through the setter so that the choice becomes two exclusive bits again; the image holds
    // the choice, not the flags.
    SetEventSources(sources);
    return 1;
}

// The image holds the switches as separate values and not as the packed flags integer, so its
// layout does not depend on the bit values.
int COptionsMng::SerializeSecurityOptions(CArchive& ar) {
    CriticalSectionLock lock(&m_cs);
    std::string name, location;
    int save = 0, authorization = 0, encrypt = 0;
    if (ar.IsStoring()) {
        GetEngineWorkspaceName(name);
        GetEngineWorkspaceLocation(location);
        GetEngineSaveOnClose(save);
        GetUserAuthorization(authorization);
        GetEncryptConnection(encrypt);
        ar << name << location << Flag(save) << Flag(authorization) << Flag(encrypt);
        return ar.IsOk() ? 1 : 0;
    }
    if (!Read(ar, name))
        return 0;
    SetEngineWorkspaceName(name);
    if (!Read(ar, location))
        return 0;
    SetEngineWorkspaceLocation(location);
    if (!Read(ar, save))
        return 0;
    SetEngineSaveOnClose(save);
    if (!Read(ar, authorization))
        return 0;
    SetUserAuthorization(authorization);
    if (!Read(ar, encrypt))
        return 0;
    SetEncryptConnection(encrypt);
    return 1;
}

int COptionsMng::SerializeGeneralOptions(CArchive& ar) {
    CriticalSectionLock lock(&m_cs);
    int save = 0, welcome = 0, delay = 0, readOnly = 0, connect = 0;
    DWORD ms = 0;
    if (ar.IsStoring()) {
        // The order of these getters does not matter; the image order is set by the output line
        // below, where the delay stands third with its milliseconds after it.
        GetDelayObjectActivation(delay, ms);
        GetSaveWorkspaceOnClose(save);
        GetShowWelcomeScreen(welcome);
        GetReadOnlyWorkspace(readOnly);
        GetShowConnectDialog(connect);
        ar << Flag(save) << Flag(welcome) << Flag(delay) << ms << Flag(readOnly) << Flag(connect);
        return ar.IsOk() ? 1 : 0;
    }
    if (!Read(ar, save))
        return 0;
    SetSaveWorkspaceOnClose(save);
    if (!Read(ar, welcome))
        return 0;
    SetShowWelcomeScreen(welcome);
    if (!Read(ar, delay))
        return 0;
    // The switch goes in without the milliseconds, which come next in the image. Using
    // SetDelayObjectActivation here would overwrite the stored delay before the new one is known
    // to be there.
    WriteBits(SectionGeneral, GenFlags, kDelayActivation, (delay & 1) != 0);
    if (!Read(ar, ms))
        return 0;
    WriteUInt(SectionGeneral, GenDelay, ms);
    if (!Read(ar, readOnly))
        return 0;
    SetReadOnlyWorkspace(readOnly);
    if (!Read(ar, connect))
        return 0;
    SetShowConnectDialog(connect);
    return 1;
}

// An unknown index gives 0 without touching the archive, which StoreSectionImage then turns into
// an empty image.
int COptionsMng::SerializeSection(DWORD index, CArchive& ar) {
    switch (index) {
    case SectionMap:
        return SerializeMapOptions(ar);
    case SectionEventManager:
        return SerializeEventManagerOptions(ar);
    case SectionSecurity:
        return SerializeSecurityOptions(ar);
    case SectionGeneral:
        return SerializeGeneralOptions(ar);
    default:
        return 0;
    }
}

// An empty vector means failure, and SaveToRegistry relies on that.
std::vector<BYTE> COptionsMng::StoreSectionImage(DWORD index) {
    plat::CMemFile file;
    CArchive ar(&file, CArchive::store);
    const int ok = SerializeSection(index, ar);
    // Close comes first in the test so that it runs even after a failed store, and before Detach
    // because an archive may still hold buffered bytes that the file lacks.
    if (!ar.Close() || !ok)
        return {};
    return file.Detach();
}

// Returns 0 if the image ran out before its last field; the fields read until then stay applied.
// Bytes after the last field are not looked at.
int COptionsMng::LoadSectionImage(DWORD index, const BYTE* data, DWORD size) {
    plat::CMemFile file(data, size);
    CArchive ar(&file, CArchive::load);
    const int ok = SerializeSection(index, ar);
    ar.Close();
    return ok;
}

// --- registry ---

int COptionsMng::LoadFromRegistry() {
    int loaded = 0;
    for (DWORD s = 0; s < SectionCount; ++s) {
        std::vector<BYTE> image;
        if (!RegistrySettings.ReadBinary(kRegistrySection, kSectionNames[s], &image))
            continue;
        LoadSectionImage(s, image.data(), static_cast<DWORD>(image.size()));
        ++loaded;
    }
    return loaded;
}

// One failing section does not stop the others; the result is 1 only if all of them were written.
int COptionsMng::SaveToRegistry() {
    int ok = 1;
    for (DWORD s = 0; s < SectionCount; ++s) {
        const std::vector<BYTE> image = StoreSectionImage(s);
        if (image.empty() ||
            !RegistrySettings.WriteBinary(kRegistrySection, kSectionNames[s], image.data(),
                                          static_cast<DWORD>(image.size())))
            ok = 0;
    }
    return ok;
}

// --- sections from a remote engine, replies ---

int COptionsMng::ReplaceSection(CProperty* section, DWORD* outId) {
    if (section == nullptr)
        return 0;
    const DWORD id = section->GetId();
    if (outId != nullptr)
        *outId = id;
    CriticalSectionLock lock(&m_cs);
    if (m_pOptions == nullptr || id >= SectionCount || m_pOptions->GetProperty(id) == nullptr)
        return 0;
    // Every node of the tree answers to the manager's lock.
    section->SetCriticalSection(&m_cs, true);
    section->SetAutoDelete(0);
    // The new section takes the old one's place before the old one is deleted, all under the lock,
    // so readers that hold the lock never meet a deleted node. Pointers into the old section are
    // invalid afterwards.
    CProperty* old = m_pOptions->ReplaceProperty(section, id);
    delete old;
    return 1;
}

// Reuses the incoming message as the reply: property 0 is removed and an error text added. If the
// text cannot be added, the message is sent without it. The result does not tell whether Send
// succeeded.
int COptionsMng::SendErrorReply(DWORD connectionId, CEngineSession* session, CProperty* message) {
    if (message == nullptr)
        return 0;
    message->DeleteProperty(0);
    CProperty* text = nullptr;
    if (message->AddProperty(text, 1) != PROP_NO_INDEX)
        SetResourceString(text, IDS_UNKNOWN_ERROR);
    MessageRouter.Send(connectionId, session, message);
    return 1;
}

// Returns what SetValue returns, or 0 without a property to fill.
int COptionsMng::SetResourceString(CProperty* property, plat::UINT id) {
    if (property == nullptr)
        return 0;
    std::string text;
    LoadEngineString(id, &text);
    return property->SetValue(PROP_SYNTAX_OCTETS, text.c_str());
}

#pragma once
// The module manager: the table of modules the engine knows, two built-in
// modules (512 "Standard Interactive Module", 513 "Standard Static Module")
// and any number of plug-ins loaded from ".brx" files, each described by a
// property tree (its module description). It resolves component ids to
// descriptions, keeps the usage counts, owns the module threads, remembers
// the installed plug-ins in the registry settings (section "Module") and
// writes and reads the module list that every map file carries.
//
// Module ids are 16-bit: a plug-in has a module number n and the id
// 1024 + n. Numbers run from 0 to kModuleNumberCount - 1, so that every id
// fits 16 bits and an id can never be taken for a number. Lookups that take
// a plug-in id also take the bare number (a value whose low 16 bits are
// below 1024); inside the engine ids are passed wherever the id is known.
// A component id is (module id << 16) | item index.
//
// Module description (a CProperty tree): root id = the module id, property
// long 1 = the CModule record that owns it; children 0 name (text),
// 1 company (text), 2 usage count (int), 3 version (uint32, (major << 16) |
// minor), 4 + k item k with children 0 name, 1 small bitmap, 2 large bitmap.
// A bitmap child first holds its resource id (int); the manager replaces it
// by the packed bitmap (binary) once the bitmap is found and measured.
//
// Every table, map and description is guarded by EngineLock, which every
// plug-in gets in its start-up record. Calls that wait for a module thread
// (start-up, clean-up, destroying a thread) are made without holding it; a
// caller must not hold EngineLock while it loads or removes a plug-in.
#include <atomic>
#include <map>
#include <set>
#include <string>

#include "engine/moduleids.h"
#include "engine/servicehandler.h"
#include "framework/brx.h"
#include "platform/archive.h"
#include "platform/base.h"
#include "platform/module.h"
#include "platform/types.h"

class CProperty;
class CMessageRouter;
class CModuleThread;

inline constexpr plat::WORD kFirstPlugInModuleId = 1024;
// Plug-in numbers 0 .. kModuleNumberCount - 1 (ids 1024 .. 65535).
inline constexpr plat::DWORD kModuleNumberCount = 0x10000 - kFirstPlugInModuleId;
inline constexpr plat::DWORD kMaxModuleThreads = 32;
inline constexpr const char* kModuleWindowClass = "HALVERN Tarnview Module Manager Class";
inline constexpr const char* kModuleRegistrySection = "Module";
// How long a load waits for a new module thread and its window.
inline constexpr plat::DWORD kModuleThreadReadyMs = 10000;

// Description children.
inline constexpr plat::DWORD MODULE_NAME = 0;
inline constexpr plat::DWORD MODULE_COMPANY = 1;
inline constexpr plat::DWORD MODULE_USAGE = 2;
inline constexpr plat::DWORD MODULE_VERSION = 3;
inline constexpr plat::DWORD MODULE_FIRST_ITEM = 4;
inline constexpr plat::DWORD ITEM_NAME = 0;
inline constexpr plat::DWORD ITEM_SMALL_BITMAP = 1;
inline constexpr plat::DWORD ITEM_LARGE_BITMAP = 2;

// The manager's error codes; the text of code c is string 4000 + c.
enum ModuleError : int {
    MODULE_ERROR_NONE = 0,
    MODULE_ERROR_TOO_MANY = 1,
    MODULE_ERROR_INSTALLED = 2,
    MODULE_ERROR_NO_MODULE = 3,
    MODULE_ERROR_LOADING = 4,
    MODULE_ERROR_THREADS = 5,
    MODULE_ERROR_INDEX = 6,
    MODULE_ERROR_UNKNOWN = 10,
};

// The engine lock: initialised by the module manager's constructor and
// deleted by its destructor.
extern plat::CRITICAL_SECTION EngineLock;

// One module: the plug-in's library and entry points (none for a built-in
// module, whose handle is the module that holds its bitmaps, nor for a
// description that came from a remote engine), its description, its file
// and the module thread that serves it.
class CModule {
public:
    // The entry points, in the order they are bound.
    enum EntryPoint {
        EntryStartup,
        EntryCleanup,
        EntryGetLastError,
        EntryCreateObject,
        EntryFreeObject,
        EntrySetObjectProperty,
        EntryGetObjectProperty,
        EntryGetNotificationQueue,
        EntryActivateObject,
        EntryPointCount,
    };

    CModule() = default;
    // Deletes the description it still holds (under EngineLock).
    ~CModule();
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;

    // A new description root (guarded by EngineLock, auto-delete off) with
    // the name, company "HALVERN", usage count 1 and version 0x10000; the
    // record's description from then on. Null when memory runs out.
    CProperty* CreateDescription(const char* name);
    // Appends item k (child 4 + k, id k) with its name and bitmap ids.
    CProperty* AddItem(const char* name, int smallBitmap, int largeBitmap);
    CProperty* GetItem(plat::DWORD k) const;

    PFN_BrxStartup Startup() const { return Entry<PFN_BrxStartup>(EntryStartup); }
    PFN_BrxCleanup Cleanup() const { return Entry<PFN_BrxCleanup>(EntryCleanup); }
    PFN_BrxGetLastError GetLastErrorEntry() const {
        return Entry<PFN_BrxGetLastError>(EntryGetLastError);
    }
    PFN_BrxCreateObject CreateObject() const {
        return Entry<PFN_BrxCreateObject>(EntryCreateObject);
    }
    PFN_BrxFreeObject FreeObject() const { return Entry<PFN_BrxFreeObject>(EntryFreeObject); }
    PFN_BrxSetObjectProperty SetObjectProperty() const {
        return Entry<PFN_BrxSetObjectProperty>(EntrySetObjectProperty);
    }
    PFN_BrxGetObjectProperty GetObjectProperty() const {
        return Entry<PFN_BrxGetObjectProperty>(EntryGetObjectProperty);
    }
    PFN_BrxGetNotificationQueue GetNotificationQueue() const {
        return Entry<PFN_BrxGetNotificationQueue>(EntryGetNotificationQueue);
    }
    PFN_BrxActivateObject ActivateObject() const {
        return Entry<PFN_BrxActivateObject>(EntryActivateObject);
    }

    plat::HMODULE m_hLibrary = nullptr;
    plat::FARPROC m_pEntryPoints[EntryPointCount] = {};
    CProperty* m_pDescription = nullptr;
    std::string m_strPath;
    plat::WORD m_wThreadIndex = 0; // 0: the shared default thread

private:
    template <class F> F Entry(int i) const { return reinterpret_cast<F>(m_pEntryPoints[i]); }
};

// Readers of a description; each takes null and then gives the empty or
// zero value. Callers hold EngineLock while the description is in a table.
plat::DWORD GetModuleId(const CProperty* description);
std::string GetModuleName(const CProperty* description);
std::string GetModuleCompany(const CProperty* description);
plat::DWORD GetModuleVersion(const CProperty* description);
int GetModuleUsageCount(const CProperty* description);
int SetModuleUsageCount(CProperty* description, int count);
CProperty* GetModuleItem(const CProperty* description, plat::DWORD k);
std::string GetItemName(const CProperty* item);
CProperty* GetItemSmallBitmap(const CProperty* item);
CProperty* GetItemLargeBitmap(const CProperty* item);
// The record that owns a description (its property long 1), or null.
CModule* GetModuleRecord(const CProperty* description);

// Replaces a bitmap child's resource id by the packed bitmap of that id from
// the record's module: 1, or 0 leaving the id when there is no such bitmap
// or it is not a sound packed bitmap within its resource.
int LoadItemBitmap(CProperty* bitmap, const CModule* record);
// LoadItemBitmap for both bitmaps of every item, then ties the description
// to the record (property long 1). 1, or 0 without a description.
int ResolveModuleBitmaps(CModule* record);

class CModuleMng : public CServiceHandler {
public:
    // Initialises EngineLock and registers the module threads' window class.
    CModuleMng();
    // Shuts down what is left, unregisters the class, deletes EngineLock.
    ~CModuleMng() override;

    static bool IsPlugInModule(plat::DWORD id) { return (id & 0xFFFF) >= kFirstPlugInModuleId; }
    static plat::DWORD ModuleIdOfNumber(plat::WORD number) {
        return kFirstPlugInModuleId + static_cast<plat::DWORD>(number);
    }
    // The number of a plug-in id or of a bare number (see the top).
    static plat::WORD ModuleNumberOf(plat::DWORD idOrNumber);

    // Keeps the router and creates module thread 0 (the shared thread).
    virtual int Initialize(CMessageRouter* router);
    // FreeBuiltInModules, RemoveAllModules, ClearSavedModuleIds,
    // DestroyModuleThread(0).
    virtual void Shutdown();
    // Adds the record's description to the plug-in table. assignId 1: the
    // description gets the id of the next free number; 0: it keeps its own
    // id (a remote engine's), which must be a plug-in id whose number is
    // free. *outNumber is the number. 1, or 0 with the reason as last error.
    virtual int RegisterModule(CModule* record, plat::WORD* outNumber, int assignId);
    // RegisterModule for a bare description in a new record; when refused,
    // the record goes and the description stays the caller's.
    virtual int RegisterDescription(CProperty* description, plat::WORD* outNumber, int assignId);
    // 1 when the module may be added: error 1 when the table is full, 2 for
    // a plug-in with the same name, company and version, 6 (assignId 0) for
    // an id outside the plug-in ids, 2 for one whose number is taken.
    virtual int CanRegisterModule(const CModule* record, int assignId);
    virtual void RemoveAllModules();
    // 1 when a plug-in was removed (unloaded when it has a library).
    virtual int RemoveModule(plat::DWORD moduleId);
    virtual void FreeBuiltInModules();
    // Builds 512 and 513 with the bitmaps of the given module. 1.
    virtual int AddBuiltInModules(plat::HMODULE resources);
    // A new module thread with a hidden window of the class: 1 with its
    // index, or 0 with error 5 (32 threads exist, or it cannot start).
    virtual int CreateModuleThread(plat::WORD* outIndex, const char* windowClass);
    // Ends and deletes the thread. 1 when there was one.
    virtual int DestroyModuleThread(plat::WORD index);
    // A module's usage count went from 0 to 1 or from 1 to 0. 1 here.
    virtual int OnModuleUsageChanged(plat::DWORD moduleId);

    // Loads, starts and registers a plug-in file: 1 with its number, or 0
    // with the reason (4 load failure or refused registration, 2 the same
    // file again, 5 no thread). A failed load leaves nothing behind.
    int LoadModule(const char* path, plat::WORD* outNumber, int ownThread);
    // Cleans the plug-in up on its thread and frees its library. 0.
    int UnloadModule(CModule* record);
    // The next free number; 0 with error 1 when every number is in use.
    int GetFreeModuleId(plat::WORD* outNumber);
    // Section "Module": "WorkingDir", and for each loaded plug-in in table
    // order the values "0", "1", ... (path) and "Thread0", ... (thread).
    int SaveToRegistry();
    // Loads every plug-in listed; one that fails is skipped. Returns the
    // number loaded.
    int LoadFromRegistry();

    CProperty* GetPlugInDescription(plat::DWORD idOrNumber);
    // By position in the plug-in table; null past the end.
    CProperty* GetModuleDescription(plat::DWORD position);
    CProperty* GetBuiltInDescription(plat::DWORD id);
    CProperty* GetDescription(plat::DWORD id);
    CProperty* GetItemDescription(plat::DWORD id, plat::DWORD item);
    // The item's name, or the fixed name of a missing module or item.
    std::string GetItemTypeName(plat::DWORD id, plat::DWORD item);
    // The first plug-in with that name and company (exact) and version.
    int FindModule(const std::string& name, const std::string& company, plat::DWORD version,
                   plat::DWORD* outId);
    plat::DWORD GetPlugInCount();

    // Usage counts; 1 when the new count was stored.
    int AddRefModule(plat::DWORD id);
    int ReleaseModule(plat::DWORD id);

    // Null for an index of 32 or more or one not in use.
    CModuleThread* GetModuleThread(plat::DWORD index);
    // The thread that serves the module (by its record's thread index).
    CModuleThread* GetThreadOfModule(plat::DWORD id);
    // Every module thread runs its activation queue (1).
    int RunActivationQueues();
    // Every module thread drops its queued activations, under EngineLock (1).
    int ClearActivationQueues();
    // The same as ClearActivationQueues.
    int StopActivations();
    // The pause between activations of every module thread.
    int SetActivationDelay(plat::DWORD ms);
    // Every module thread dispatches all its window messages per pass.
    void EnableThreadMessages();

    void SetLastError(int code) { m_nLastError.store(code); }
    // Nonzero when the code is not 0; clear 1 resets it.
    int GetLastError(int* code, int clear);
    // The code's text (string 4000 + code), "Unknown error." for a code
    // without one; the same result as GetLastError.
    int GetLastErrorText(std::string* text, int clear);

    // The module list of a map file. Storing writes the plug-ins; loading
    // maps each listed id to the installed plug-in of the same name,
    // company and version. 1, or 0 when the archive failed.
    int Serialize(plat::CArchive& ar);
    // The installed id for an id read from a map file: 1 when known.
    int MapSavedModuleId(plat::DWORD savedId, plat::DWORD* outId);
    void ClearSavedModuleIds();

    // The error answer to a message: its first child is replaced by the text
    // of string 4010 appended at the end, and it goes back through the
    // router. Returns 1.
    int SendErrorReply(plat::DWORD connectionId, CEngineSession* session, CProperty* message);
    static int SetResourceString(CProperty* node, plat::UINT id);

    const std::string& GetWorkingFolder() const { return m_strWorkingDir; }
    void SetWorkingFolder(const std::string& folder) { m_strWorkingDir = folder; }
    CMessageRouter* GetRouter() const { return m_pRouter; }

private:
    // Under EngineLock: a number registered or held by a load in progress.
    bool IsNumberTaken(plat::WORD number) const {
        return m_numbers.count(number) != 0 || m_reservedNumbers.count(number) != 0;
    }
    // A load holds its number from the start-up record to its registration,
    // so that the plug-in's notifications and its entry name the same number
    // whatever registers meanwhile. 0 with error 1 when none is free.
    int ReserveModuleNumber(plat::WORD* outNumber);
    void ReleaseModuleNumber(plat::WORD number);
    void AdvanceNextNumber();
    void AdvanceNextThread();
    // Under EngineLock: the position of a description in the plug-in table.
    bool IsInPlugInTable(const CProperty* description) const;
    // Adds delta to a module's usage count; a count that leaves or reaches
    // zero is announced.
    int ChangeUsage(plat::DWORD id, int delta);
    // Calls each(thread) for every module thread under EngineLock.
    template <class F> void ForEachThread(F each);

    std::map<plat::WORD, plat::DWORD> m_savedIds;
    std::string m_strWorkingDir;
    CProperty* m_pPlugIns = nullptr;
    CProperty* m_pBuiltIns = nullptr;
    std::map<plat::WORD, plat::DWORD> m_numbers;    // number -> table position
    std::set<plat::WORD> m_reservedNumbers;         // numbers of loads in progress
    std::map<plat::WORD, CModuleThread*> m_threads; // thread index -> thread
    plat::WORD m_wNextNumber = 0;
    plat::WORD m_wNextThread = 0;
    std::atomic<int> m_nLastError{MODULE_ERROR_NONE};
    bool m_bClassRegistered = false;
    CMessageRouter* m_pRouter = nullptr;
};

// The program's module manager (created by the main frame).
extern CModuleMng* ModuleManager;

#pragma once
// The module object (CProxyModule), one per plug-in while it is started, and
// its notification queue. Each plug-in derives its module, registers its
// object types in RegisterObjectTypes and supplies the factory
// BrxCreateModule.
#include <deque>
#include <vector>

#include "framework/brx.h"
#include "framework/timer.h"
#include "platform/base.h"

class CProxyObjectType;

// A first-in first-out list of notification trees with a lock of its own.
class CNotificationQueue {
public:
    CNotificationQueue();
    ~CNotificationQueue(); // deletes what is still queued
    CNotificationQueue(const CNotificationQueue&) = delete;
    CNotificationQueue& operator=(const CNotificationQueue&) = delete;

    bool Append(CProperty* tree);
    size_t Count() const;
    // The oldest tree, taken out; null when empty.
    CProperty* TakeOldest();
    // Puts a tree back in front (it was taken out but could not be handed on).
    bool PutBack(CProperty* tree);
    // Takes this very tree out again; false when it is no longer queued.
    bool Remove(CProperty* tree);
    // Deletes every queued tree.
    void Clear();

private:
    mutable plat::CRITICAL_SECTION m_cs;
    std::deque<CProperty*> m_trees;
};

// Message and severity string ids for the five status levels (32, 64, 128,
// 256, 512) and the message for levels below 32 (0: none).
struct BrxStatusTextIds {
    plat::UINT message[5];
    plat::UINT messageBelowOk;
    plat::UINT severity[5];
};

class CProxyModule {
public:
    static constexpr plat::DWORD kGuard = 0x17637fea;

    CProxyModule();
    virtual ~CProxyModule();
    CProxyModule(const CProxyModule&) = delete;
    CProxyModule& operator=(const CProxyModule&) = delete;

    // The module description tree's child at that position, or null.
    virtual CProperty* GetModuleItem(plat::DWORD index);
    // Sets name, vendor, usage count and version (SetModuleInfo) and adds
    // the plug-in's object types (AddObjectType). The base does nothing.
    virtual bool RegisterObjectTypes(const BrxStartupRecord* record);
    // First step of clean-up.
    virtual void OnCleanup() {}
    // Called before each object type is destroyed.
    virtual void OnDestroyType(CProxyObjectType*) {}
    // Asked before every object creation; false refuses it with *code.
    virtual bool CanCreateObject(CProxyObjectType*, int* /*code*/) { return true; }

    // For RegisterObjectTypes: children 0 to 3 of the description tree
    // (strings from the plug-in's string table, usage count 0, version
    // (major << 16) | minor). False when a string is missing or a child
    // cannot be added.
    bool SetModuleInfo(plat::UINT nameId, plat::UINT vendorId, plat::DWORD version);
    // Takes the type over; it becomes type GetTypeCount() - 1.
    bool AddObjectType(CProxyObjectType* type);

    // Builds a notification tree (event id, cookie, time, text or none),
    // queues it and posts the host's notification message. 1 on success; 0
    // when the tree cannot be built or the post fails (the tree is then
    // dropped). Without a host window nothing is queued and the result is 1.
    int PostNotification(BrxObjectCookie cookie, plat::DWORD eventId, plat::DWORD time,
                         const char* text);

    bool IsValid() const { return m_dwGuard == kGuard; }
    CTimerList* GetTimerList() { return m_pTimerList; }
    CProperty* GetDescription() { return m_pDescription; }
    CNotificationQueue& GetNotificationQueue() { return m_queue; }
    plat::DWORD GetTypeCount() const { return static_cast<plat::DWORD>(m_types.size()); }
    CProxyObjectType* GetType(plat::DWORD index) const;
    plat::DWORD GetVersion() const { return m_dwVersion; }
    plat::HWND GetNotifyWindow() const { return m_hNotifyWindow; }
    plat::CRITICAL_SECTION* GetEngineLock() const { return m_pEngineLock; }
    // The plug-in's string ids of the status texts of its devices.
    const BrxStatusTextIds& GetStatusTextIds() const { return m_statusIds; }
    void SetStatusTextIds(const BrxStatusTextIds& ids) { m_statusIds = ids; }

    // BrxStartup's and BrxCleanup's work (plug-in lock held); codes of
    // BrxError. *keepStarted tells whether the module stays started after a
    // failure (only a type failed).
    int Startup(const BrxStartupRecord* record, bool* keepStarted);
    void Cleanup();

protected:
    volatile plat::DWORD m_dwGuard;
    std::vector<CProxyObjectType*> m_types;
    plat::DWORD m_dwVersion = 0;
    plat::UINT m_nameId = 0;
    plat::UINT m_vendorId = 0;
    CNotificationQueue m_queue;
    CProperty* m_pDescription = nullptr;
    CTimerList* m_pTimerList = nullptr;
    plat::CRITICAL_SECTION* m_pEngineLock = nullptr;
    plat::HWND m_hNotifyWindow = nullptr;
    plat::UINT m_uNotifyMessage = 0;
    plat::WPARAM m_notifyWParam = 0;
    BrxStatusTextIds m_statusIds;
};

// Each plug-in defines this factory of its module.
CProxyModule* BrxCreateModule();

// The started module, or null.
CProxyModule* BrxGetModule();
// The plug-in lock: serialises the entry points and every callback that
// touches an object (timer callbacks, socket and session windows).
plat::CRITICAL_SECTION* BrxGetPluginLock();
// The plug-in's own module handle, for its strings and bitmaps.
plat::HINSTANCE BrxGetInstance();

// Loads string id of the plug-in's string table; false when it is missing.
bool BrxLoadString(plat::UINT id, char* buffer, size_t size);

// The status texts of plug-ins whose devices use the ids of the echo
// plug-ins (messages 13 to 17, severities 35 to 39).
extern const BrxStatusTextIds kBrxEchoStatusTextIds;

#pragma once
// Object types (CProxyObjectType) and the proxy object base (CProxyObject)
// from which every plug-in object derives: one proxy object per map object
// that stands for a device or a discovery job.
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/brx.h"
#include "framework/module.h"

class CProxyObject;

// An item handler: (context, item, value, code). Item and value null with
// *code preset to -1 means "the object is being activated: start".
// Non-zero means handled.
using BrxItemHandler = int (*)(void* context, CProperty* item, CValue* value, int* code);

class CProxyObjectType {
public:
    static constexpr plat::DWORD kGuard = 0x4f47eca4;

    CProxyObjectType(plat::UINT nameId, plat::UINT smallBitmapId, plat::UINT largeBitmapId,
                     plat::UINT descriptionId);
    virtual ~CProxyObjectType();
    CProxyObjectType(const CProxyObjectType&) = delete;
    CProxyObjectType& operator=(const CProxyObjectType&) = delete;

    // The type's factory: a new object of the plug-in's class.
    virtual CProxyObject* CreateInstance() { return nullptr; }
    // Frees every live object of the type (OnObjectFreed first for each).
    virtual void DestroyAllObjects();
    // Stores the index and fills the type's subtree: name, small and large
    // bitmap ids. A type whose objects share a transport opens it here too.
    virtual bool Describe(int typeIndex);
    virtual int GetTypeIndex() const { return m_iIndex; }
    virtual void OnObjectCreated(CProxyObject*) {}
    virtual void OnObjectFreed(CProxyObject*) {}

    // Adds the type's subtree to the description tree and describes the
    // type: 0, or 102 (no child could be added) or 103 (Describe failed).
    int AttachToModule(int index, CProperty* description);
    // For BrxCreateObject: the new object, or null with *code 102, 6 or 103.
    CProxyObject* CreateObject(int* code);
    // Takes the object out of the live list.
    void RemoveObject(CProxyObject* object);
    // DestroyAllObjects, then the type itself.
    static void Destroy(CProxyObjectType* type);

    bool SetName(plat::UINT stringId);
    bool SetSmallBitmap(plat::UINT id);
    bool SetLargeBitmap(plat::UINT id);

    bool IsValid() const { return m_dwGuard == kGuard; }
    CProperty* GetSubtree() const { return m_pSubtree; }
    const std::vector<CProxyObject*>& GetObjects() const { return m_objects; }
    plat::UINT GetDescriptionId() const { return m_descriptionId; }

protected:
    volatile plat::DWORD m_dwGuard;
    int m_iIndex = -1;
    CProperty* m_pDescription = nullptr;
    CProperty* m_pSubtree = nullptr;
    plat::UINT m_nameId;
    plat::UINT m_smallBitmapId;
    plat::UINT m_largeBitmapId;
    plat::UINT m_descriptionId;
    std::vector<CProxyObject*> m_objects; // in creation order
};

class CProxyObject {
public:
    static constexpr plat::DWORD kGuard = 0x7fabc412;
    // The poll timer's records carry this marker.
    static constexpr plat::DWORD kPollTimerMarker = 0x12333297;

    CProxyObject();
    virtual ~CProxyObject();
    CProxyObject(const CProxyObject&) = delete;
    CProxyObject& operator=(const CProxyObject&) = delete;

    // Only when initialised and level >= 32: SetStatus with the loaded
    // string (empty when missing), only on change.
    virtual int SetStatusById(int level, plat::UINT stringId, int emit);
    // Restarts the poll timer with this interval (0: no timer).
    virtual void SetPollInterval(plat::DWORD milliseconds);
    // Last step of CreateProperties.
    virtual bool OnPropertiesBuilt() { return true; }
    // Between Describe and CreateProperties.
    virtual void OnInit() {}
    // Adds the object's items and groups to the root; false fails Init.
    virtual bool CreateProperties() { return OnPropertiesBuilt(); }
    // Runs at each expiry of the poll timer.
    virtual void Poll() {}
    // First step of Init: names the root, sets the first status.
    virtual int Describe() { return 0; }
    // First step of freeing, after the poll timer is stopped.
    virtual int TearDown() { return 0; }
    // Item setters of the object: 1 = handled.
    virtual int SetItemByKey(plat::DWORD /*key*/, CProperty*, CValue*) { return 0; }
    virtual int SetItemValue(CProperty*, CValue*) { return 0; }
    // After a direct child of the root took a new value.
    virtual int OnChildChanged(plat::DWORD /*index*/, int /*flag*/) { return 0; }
    // The object starts working.
    virtual void OnActivate(BrxObjectCookie) {}
    // Posts a status event (cookie, event word, time or now, text).
    virtual int SendStatusEvent(const char* text, plat::DWORD time);
    // The string ids of the status texts; the module's unless overridden.
    virtual const BrxStatusTextIds& GetStatusTextIds() const;

    // Lifecycle, for the type and the entry points.
    bool Init(CProxyObjectType* type);
    // For BrxSetObjectProperty: 1, or 0 with *code set (5 or a handler's).
    int SetProperty(CProperty* item, CValue* value, int* code);
    CProperty* GetRootProperty() const { return m_pRoot; }
    int Activate(BrxObjectCookie cookie);

    // Status and events.
    int SetStatus(int level, int emit, const char* text, plat::DWORD time, int onlyOnChange);
    int GetStatus() const { return m_iStatus; }
    int NotifyPropertiesChanged();
    bool SetStatusText(const char* text);
    const char* GetStatusText() const { return m_statusText.c_str(); }
    // The root's child at index, or null.
    CProperty* GetItem(plat::DWORD index) const;

    // One handler per item; registering again replaces it.
    bool RegisterItemHandler(CProperty* item, BrxItemHandler function, void* context);
    // Items made from descriptor rows carry a key (also kept as the item's
    // property long 2); only keyed items of this object can be changed
    // through BrxSetObjectProperty.
    bool RegisterItemKey(CProperty* item, plat::DWORD key);
    bool GetItemKey(const CProperty* item, plat::DWORD* key) const;

    // Level to text: the band rule and the string ids of GetStatusTextIds.
    plat::UINT MessageIdForLevel(int level) const;
    plat::UINT SeverityIdForLevel(int level) const;
    // The loaded text, copied into buffer up to length bytes (terminated);
    // false without a string id for the level.
    bool StatusText(int level, char* buffer, size_t length, bool severity) const;

    // True when the pointer is a live proxy object of this plug-in; the
    // pointer itself is never read (else *code = 2).
    static bool IsProxyObject(const void* pointer, int* code);
    // For BrxFreeObject and for the objects of a type being destroyed.
    static int FreeProxyObject(CProxyObject* object, int* code);

    bool IsInitialised() const { return m_bInitialised; }
    bool IsActive() const { return m_bActive; }
    BrxObjectCookie GetCookie() const { return m_cookie; }
    plat::DWORD GetPollInterval() const { return m_dwPollInterval; }
    plat::DWORD GetEventWord() const { return m_dwEventWord; }
    CProxyObjectType* GetType() const { return m_pType; }

    // The delay after a poll: I - I/10 + (r mod (2 * (I/10))) above 5000
    // ms, I from 1 to 5000 ms, with r a pseudo-random number 0 to 32767.
    static plat::DWORD NextPollDelay(plat::DWORD interval, int random);

private:
    struct PollTimerRecord {
        plat::DWORD marker;
        CProxyObject* object;
    };
    struct HandlerRecord {
        CProperty* item;
        BrxItemHandler function;
        void* context;
    };
    static void PollTimerProc(void* userData);
    void StopPollTimer();

    volatile plat::DWORD m_dwGuard;
    CProxyObjectType* m_pType = nullptr;
    bool m_bInitialised = false;
    bool m_bActive = false;
    plat::DWORD m_dwEventWord = 0;
    BrxObjectCookie m_cookie = 0;
    plat::DWORD m_dwPollInterval = 0;
    PollTimerRecord* m_pPollRecord = nullptr; // the record now scheduled, if any
    int m_iStatus = 0;
    std::string m_statusText;
    CProperty* m_pRoot = nullptr;
    std::vector<HandlerRecord> m_handlers; // in registration order
    std::unordered_map<const CProperty*, size_t> m_handlerIndex;
    std::unordered_map<const CProperty*, plat::DWORD> m_keys;
};

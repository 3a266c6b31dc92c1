#pragma once
// Property items made from constant descriptor rows, the group mechanism,
// and the two groups every polled device carries: "Poll settings" and
// "Poll statistics".
#include <string>
#include <vector>

#include "framework/object.h"

// One item of a descriptor table.
struct BrxItemRow {
    plat::DWORD key;    // kept in the item as its property long 2
    plat::DWORD nameId; // the item's name: this string of the plug-in
    plat::DWORD unused1;
    plat::DWORD unused2;
    plat::BYTE flags;    // display flags: 1 read-only, 2 editable
    plat::BYTE hidden;   // hidden level
    plat::BYTE readOnly; // read-only level
    plat::DWORD syntax;  // CValue syntax 1 to 9; anything else: no value
    plat::DWORD number;  // first value of syntaxes 1 to 5
    plat::DWORD unused3;
    plat::LONG length; // bytes of data (6, 9); -1 with syntax 7: data is a string id
    const void* data;  // bytes (6, 9), text or string id (7), 4 address bytes (8)
};

// The data of a syntax-7 row whose text is a string of the plug-in.
inline const void* BrxTextId(plat::UINT id) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(id));
}

inline constexpr const char* kBrxMissingName = "Can not load name from resources";

// Fills item from row index of its table: name, id 0x10000 + index, levels,
// flags, key (property long 2) and first value. A missing string never
// fails: it gives kBrxMissingName. False when the item cannot be written.
bool CreatePropertyItem(CProperty* item, const BrxItemRow& row, plat::DWORD index);
// Adds a new child to parent, fills it from the row and registers its key
// (and, with a handler, the handler) with owner. The new item, or null.
CProperty* CreateGroupItem(CProxyObject* owner, BrxItemHandler handler, void* group,
                           CProperty* parent, const BrxItemRow& row, plat::DWORD index);

// A run of items under one node of an object's tree, built from a table,
// with one handler for the host's changes and a summary as the node's value.
class CPropertyGroup {
public:
    CPropertyGroup(const BrxItemRow* rows, plat::DWORD count);
    virtual ~CPropertyGroup() = default;
    CPropertyGroup(const CPropertyGroup&) = delete;
    CPropertyGroup& operator=(const CPropertyGroup&) = delete;

    // Builds the items under node and registers the handler for each. A null
    // node attaches nothing and succeeds; an owner that is not a live proxy
    // object, or a node that is not alive, fails.
    virtual bool Attach(CProxyObject* owner, CProperty* node);
    virtual void UpdateSummary() {}

    CProxyObject* GetOwner() const { return m_pOwner; }
    CProperty* GetNode() const { return m_pNode; }
    // The item of row index, or null.
    CProperty* GetItem(plat::DWORD index) const;
    plat::DWORD GetCount() const { return m_dwCount; }

    // The handler registered for every item (context: the group).
    static int Handler(void* context, CProperty* item, CValue* value, int* code);

protected:
    // The start step at activation.
    virtual int OnStart() { return 1; }
    // A change by the host of the item with this key: 1 handled; 0 refused,
    // with *code 5 for a key the group does not know.
    virtual int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) = 0;

    // Text of the node's value (the summary).
    bool SetNodeText(const char* text);

    CProxyObject* m_pOwner = nullptr;
    CProperty* m_pNode = nullptr;
    const BrxItemRow* m_pRows;
    plat::DWORD m_dwCount;
    std::vector<CProperty*> m_items;
};

// Reading and writing item values.
bool BrxGetItemText(const CProperty* item, std::string* text);
bool BrxSetItemText(CProperty* item, const char* text);
bool BrxGetItemUInt(const CProperty* item, plat::DWORD* value);
bool BrxGetItemBool(const CProperty* item, bool* value);
// The value's text, unsigned or boolean; false for another syntax or none.
bool BrxGetValueText(const CValue* value, std::string* text);
bool BrxGetValueUInt(const CValue* value, plat::DWORD* value32);
bool BrxGetValueBool(const CValue* value, bool* flag);

// "Poll settings": polling enabled, interval (s), retries.
class CPollSettings : public CPropertyGroup {
public:
    static constexpr plat::DWORD kKeyBase = 0x800000C8;
    static constexpr plat::DWORD kKeyLast = 0x8000012B;
    enum : plat::DWORD { kEnabled = 0, kInterval = 1, kRetries = 2 };
    static const BrxItemRow kRows[3];

    CPollSettings();

    bool Attach(CProxyObject* owner, CProperty* node) override;
    // "[%s, %d, %d]": "True" or "False", the interval and the retries.
    void UpdateSummary() override;

    // The protocol interface that a polled device overrides.
    virtual void StatusChange(int /*level*/, int /*emit*/) {}
    virtual void PollNow() {}
    virtual void SetAddress(const char* /*text*/) {}
    virtual void OnEnabledChanged() {}
    virtual void OnIntervalChanged() {}
    virtual void OnRetriesChanged() {}

    virtual void SetEnabled(bool enabled);
    virtual int SetEnabledItem(CProperty* item, CValue* value);
    virtual int SetIntervalItem(CProperty* item, CValue* value);
    virtual int SetRetriesItem(CProperty* item, CValue* value);
    // The items' values; GetEnabled 0, the others 0xFFFFFFFF when unreadable.
    virtual bool GetEnabled() const;
    virtual plat::DWORD GetInterval() const;
    virtual plat::DWORD GetRetries() const;

    bool IsEnabled() const { return m_bEnabled; }
    plat::DWORD GetRetryCount() const { return m_dwRetryCount; }
    long long GetRetriesLeft() const { return m_llRetriesLeft; }
    void SetRetriesLeft(long long n) { m_llRetriesLeft = n; }

    // Seconds to the poll timer's milliseconds (at most 0xFFFFFFFF).
    static plat::DWORD IntervalToMs(plat::DWORD seconds);

protected:
    int OnStart() override;
    int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) override;
    void ReadSettings();

    bool m_bEnabled = false;
    plat::DWORD m_dwRetryCount = 0;
    long long m_llRetriesLeft = 0;
};

// "Poll statistics": queries, responses, responsibility and delays.
class CPollStatistics : public CPropertyGroup {
public:
    enum : plat::DWORD {
        kReset = 0,
        kLastContacted = 1,
        kQueriesSent = 2,
        kResponses = 3,
        kResponsibility = 4,
        kSinceLastResponse = 5,
        kLastDelay = 6,
        kAverageDelay = 7,
    };
    static const BrxItemRow kRows[8];

    CPollStatistics();

    bool Attach(CProxyObject* owner, CProperty* node) override;
    // "[%s, %s]": the responsibility and average delay texts.
    void UpdateSummary() override;

    void Reset();
    // After each query that went out.
    void QuerySent();
    // For each valid answer.
    void ResponseReceived();

    plat::DWORD GetQueriesSent() const { return m_dwQueriesSent; }
    plat::DWORD GetResponses() const { return m_dwResponses; }
    plat::DWORD GetLastDelay() const { return m_dwLastDelay; }
    double GetAverageDelay() const { return m_dAverageDelay; }

protected:
    int OnStart() override;
    int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) override;
    void ShowResponsibility();
    void ShowSinceLastResponse();
    void SetItemUInt(plat::DWORD index, plat::DWORD value);
    void SetItemString(plat::DWORD index, const char* text);

    plat::LONGLONG m_llFrequency = 0;
    plat::LONGLONG m_llSendCounter = 0;
    plat::LONGLONG m_llReceiveCounter = 0;
    plat::ULONGLONG m_ullSendTick = 0;
    plat::ULONGLONG m_ullReceiveTick = 0;
    bool m_bSendSeen = false; // a query went out since the last reset
    plat::DWORD m_dwLastDelay = 0;
    double m_dAverageDelay = 0;
    plat::DWORD m_dwSentAtLastResponse = 0;
    plat::DWORD m_dwQueriesSent = 0;
    plat::DWORD m_dwResponses = 0;
};

// Local date and time as "MM/DD/YY HH:MM:SS".
std::string BrxFormatLocalTime(time_t t);

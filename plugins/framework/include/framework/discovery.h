#pragma once
// Discovery: an object that walks an IPv4 address range, sends one query to
// each address at a paced rate, and turns every answer into a result entry
// that the host's discovery wizard reads. The protocol plug-ins add the
// query transport (CDiscoveryEngine::SendNextQuery) and what an answer
// carries; everything else lives here.
#include <array>
#include <map>
#include <string>
#include <unordered_set>

#include "framework/items.h"
#include "framework/strings.h"

// An IPv4 address as a number whose most significant byte is the first
// octet, so that arithmetic and order follow the dotted form.
using BrxIpv4 = plat::DWORD;

// What a protocol found at an address. Values it does not give stay null.
struct BrxDiscoveredDevice {
    const char* address = nullptr;
    const char* name = nullptr;
    const char* description = nullptr;
    const char* location = nullptr;
    const char* contact = nullptr;
    const char* upTime = nullptr;
    const char* services = nullptr;
    const char* community = nullptr;
    const char* port = nullptr;
};

// What the engine tells its owner (the discovery object).
class IDiscoveryEvents {
public:
    virtual ~IDiscoveryEvents() = default;
    virtual void Started() = 0;
    virtual void QuerySent(const char* /*address*/) {}
    // *added = 1 when a new result entry was made.
    virtual void DeviceFound(const BrxDiscoveredDevice& device, int* added) = 0;
    virtual void Canceled() = 0;
    virtual void Finished() = 0;
};

// "Discovery settings": pacing, time-out, retries and the pending limit.
class CDiscoverySettings : public CPropertyGroup {
public:
    enum : plat::DWORD {
        kInterval = 0,
        kPerSet = 1,
        kPerSecond = 2,
        kTimeout = 3,
        kRetries = 4,
        kMaxPending = 5,
    };
    static const BrxItemRow kRows[6];

    CDiscoverySettings();

    // "[%d device queries per second]".
    void UpdateSummary() override;
    // 1000 / interval x per set (whole-number division), 0 for interval 0.
    static plat::DWORD QueriesPerSecond(plat::DWORD interval, plat::DWORD perSet);

    // The value of a key's item; false when it cannot be read.
    bool Get(plat::DWORD key, plat::DWORD* value) const;

    // The owner's hooks, called after a changed value was stored.
    virtual void OnIntervalChanged() {}
    virtual void OnPerSetChanged() {}
    virtual void OnTimeoutChanged() {}
    virtual void OnRetriesChanged() {}
    virtual void OnMaxPendingChanged() {}

protected:
    int OnStart() override;
    int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) override;
    void ShowQueriesPerSecond();
};

// "Discovery progress": what a running discovery has done, all read-only.
class CDiscoveryProgress : public CPropertyGroup {
public:
    enum : plat::DWORD {
        kStartTime = 0,
        kElapsed = 1,
        kRemaining = 2,
        kPercent = 3,
        kAllQueries = 4,
        kQueriesSent = 5,
        kDiscovered = 6,
        kPending = 7,
        kFirstPending = 8,
        kCurrent = 9,
    };
    static const BrxItemRow kRows[10];

    CDiscoveryProgress();

    bool Attach(CProxyObject* owner, CProperty* node) override;
    // "[%s]" with the "Period finished" text.
    void UpdateSummary() override;

    void Clear();
    // The run starts now (the group's OnStart is its activation step).
    void OnRunStart();
    void OnFinished();
    void Refresh(bool withStart);

    void SetRangeSize(plat::DWORD size);
    void AddQuerySent();
    void AddDiscovered();
    void SetPending(plat::DWORD pending);
    void SetFirstPending(BrxIpv4 address);
    void SetCurrent(BrxIpv4 address);

    plat::DWORD GetRangeSize() const { return m_dwRangeSize; }
    plat::DWORD GetQueriesSent() const { return m_dwQueriesSent; }
    plat::DWORD GetDiscovered() const { return m_dwDiscovered; }
    plat::DWORD GetPending() const { return m_dwPending; }

    // "%d day %02.02dh:...", "%d days ..." or "%02.02dh:%02.02dm:%02.02ds".
    static std::string FormatDuration(long long seconds);
    // A dotted address; "Idle." for 0.
    static std::string AddressOrIdle(BrxIpv4 address);

protected:
    int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) override;
    void ShowText(plat::DWORD index, const char* text);
    void ShowUInt(plat::DWORD index, plat::DWORD value);

    time_t m_start = 0;
    time_t m_now = 0;
    plat::DWORD m_dwRangeSize = 0;
    plat::DWORD m_dwQueriesSent = 0;
    plat::DWORD m_dwDiscovered = 0;
    plat::DWORD m_dwPending = 0;
    BrxIpv4 m_firstPending = 0;
    BrxIpv4 m_current = 0;
};

// The address-range engine: range, pacing and the end-of-range wait. A
// protocol derives it and sends in SendNextQuery.
class CDiscoveryEngine {
public:
    enum class Send { kSent, kFailed, kExhausted };

    CDiscoveryEngine() = default;
    virtual ~CDiscoveryEngine() = default;
    CDiscoveryEngine(const CDiscoveryEngine&) = delete;
    CDiscoveryEngine& operator=(const CDiscoveryEngine&) = delete;

    virtual bool Open(IDiscoveryEvents* owner, plat::DWORD perSet, CDiscoveryProgress* progress,
                      CDiscoverySettings* settings);
    virtual void Close();
    // Refused while running or without both texts.
    bool SetRange(const char* start, const char* stop);
    bool GetRange(BrxIpv4* start, BrxIpv4* stop) const;
    void GetRangeText(std::string* start, std::string* stop) const;
    void SetScheduling(plat::DWORD interval, plat::DWORD perSet, plat::DWORD timeout,
                       plat::DWORD retries);
    void SetMaxPending(plat::DWORD n) { m_dwMaxPending = n; }
    void ClearRange();
    BrxIpv4 GetCurrent() const { return m_current; }
    std::string GetCurrentText() const { return AddressText(m_current); }
    bool IsRunning() const { return m_bRunning; }
    bool IsFinished() const { return m_bFinished; }
    void AddPending();
    void RemovePending();
    virtual bool Start();
    // Stops a running engine (the owner hears Canceled); false when idle.
    virtual bool Stop();
    void QueryDone(bool added);
    void QueryFailed() { RemovePending(); }
    void SetFirstPending(BrxIpv4 address);
    // One query set; the object's poll timer runs it every set interval.
    void Tick();

    // Whether the transport opened, and why not.
    virtual bool IsTransportOpen() const { return true; }
    virtual std::string GetTransportError() const { return std::string(); }

    plat::DWORD GetPending() const { return m_dwPending; }
    plat::DWORD GetCountdown() const { return m_dwCountdown; }
    plat::DWORD GetTimeout() const { return m_dwTimeout; }
    plat::DWORD GetRetries() const { return m_dwRetries; }
    plat::DWORD GetPerSet() const { return m_dwPerSet; }
    IDiscoveryEvents* GetOwner() const { return m_pOwner; }
    void SetNotify(bool on) { m_bNotify = on; }
    bool IsNotifying() const { return m_bNotify; }

    // Address arithmetic.
    static bool Less(BrxIpv4 a, BrxIpv4 b) { return a < b; }
    static bool LessOrEqual(BrxIpv4 a, BrxIpv4 b) { return a <= b; }
    static bool Increment(BrxIpv4* address);
    // b - a when a < b; else false and 0.
    static bool RangeSize(BrxIpv4 a, BrxIpv4 b, plat::DWORD* size);
    static int AddressClass(plat::BYTE firstOctet);
    static BrxIpv4 ClassNetwork(BrxIpv4 address);
    static BrxIpv4 ClassLastHost(BrxIpv4 address);
    // Dotted text as inet_addr reads it; 255.255.255.255 counts as not read.
    static bool ParseAddress(const char* text, BrxIpv4* address);
    static std::string AddressText(BrxIpv4 address);

protected:
    // The protocol's query to the next address: Advance first, then send.
    virtual Send SendNextQuery() { return Advance() ? Send::kSent : Send::kExhausted; }
    // Moves current to the next address; false (and finished) past the stop.
    bool Advance();

    IDiscoveryEvents* m_pOwner = nullptr;
    bool m_bNotify = true;
    CDiscoveryProgress* m_pProgress = nullptr;
    CDiscoverySettings* m_pSettings = nullptr;
    std::string m_startText;
    std::string m_stopText;
    bool m_bHaveRange = false;
    BrxIpv4 m_start = 0;
    BrxIpv4 m_current = 0;
    BrxIpv4 m_stop = 0;
    bool m_bRunning = false;
    bool m_bFinished = false;
    plat::DWORD m_dwPerSet = 4;
    plat::DWORD m_dwMaxPending = 0;
    plat::DWORD m_dwInterval = 125;
    plat::DWORD m_dwTimeout = 10000;
    plat::DWORD m_dwRetries = 2;
    plat::DWORD m_dwPending = 0;
    BrxIpv4 m_firstPending = 0;
    plat::DWORD m_dwCountdown = 0;
};

// An engine whose queries wait in a table ordered by query id, each with a
// time-out on the timer manager. A query is sent once; each retry only
// extends the wait. The protocol transmits (Transmit) and reports answers
// (Answer).
class CTimedQueryEngine : public CDiscoveryEngine {
public:
    static constexpr plat::DWORD kQueryGuard = 0x5d1c0e7b;

    struct Query {
        plat::DWORD guard;
        plat::DWORD id;
        plat::DWORD reference; // random: what the answer must echo
        BrxIpv4 address;
        long long retriesLeft;
        long long timeout;
        CTimedQueryEngine* engine;
        bool waiting; // its time-out entry is listed or firing
    };

    CTimedQueryEngine();
    ~CTimedQueryEngine() override;

    // The base Stop, then every query is released, running or not. Query
    // ids go on growing, so that a late answer never meets a new query.
    bool Stop() override;
    void CancelQueries();

    // An answer for query id that echoes reference, from address from
    // (plug-in lock held): one result and the query done. False when no
    // such query waits or the answer came from another address.
    bool Answer(plat::DWORD id, plat::DWORD reference, BrxIpv4 from);

    const Query* FindQuery(plat::DWORD id) const;
    size_t GetQueryCount() const { return m_queries.size(); }
    plat::DWORD GetReference() const { return m_dwReference; }
    plat::DWORD GetLastQueryId() const { return m_dwNextId; }

    // The wait for one time-out: T - T/10 + (r mod (2 x (T/10))) above 5000
    // ms, T from 1 to 5000.
    static plat::DWORD TimeoutDelay(long long timeout, int random);

protected:
    Send SendNextQuery() override;
    // Sends the query; true when it went out.
    virtual bool Transmit(const Query& query) = 0;

private:
    static void TimeoutProc(void* userData);
    bool Schedule(Query* query);
    void RemoveQuery(plat::DWORD id);
    void Release(Query* query);
    void ShowFirstPending();

    std::map<plat::DWORD, Query*> m_queries;
    plat::DWORD m_dwNextId = 0;
    plat::DWORD m_dwReference;
};

// The item rows of a discovery object's root and where its groups sit.
struct BrxDiscoveryLayout {
    const char* rootName;
    const BrxItemRow* rows; // keys 0 to 5 as below; the groups by position
    plat::DWORD rowCount;
    plat::DWORD settingsPosition;
    plat::DWORD progressPosition;
    plat::DWORD resultsPosition;
    plat::UINT startNameId; // the push button's names
    plat::UINT stopNameId;
    BrxStatusTextIds statusIds;
    const char* protocol; // names the protocol in messages ("ICMP")
};

// The root rows of the ICMP discovery (string ids of the icmp plug-in).
extern const BrxItemRow kBrxDiscoveryRows[9];
extern const BrxDiscoveryLayout kBrxIcmpDiscoveryLayout;

// The item names of the two groups (5121 to 5126, 5377 to 5386).
inline constexpr std::array<plat::RESOURCE_STRING, 16> kBrxDiscoveryGroupStrings = {{
    {5121, "Query set interval [ms]"},
    {5122, "Queries per set"},
    {5123, "Queries per second"},
    {5124, "Query timeout [ms]"},
    {5125, "Query retries"},
    {5126, "Maximum concurent queries"},
    {5377, "Start time"},
    {5378, "Time elapsed since startup"},
    {5379, "Estimated remaining time"},
    {5380, "Period finished"},
    {5381, "All device queries"},
    {5382, "Device queries since startup"},
    {5383, "Devices discovered"},
    {5384, "Number of pending device queries"},
    {5385, "First pending address in range"},
    {5386, "Current pending address"},
}};

// The item names and status texts of the ICMP discovery (ids 18, 40 to 58)
// and the groups' names.
inline constexpr auto kBrxDiscoveryStrings =
    BrxJoinStrings(std::array<plat::RESOURCE_STRING, 20>{{
                       {18, "Device status below OK."},
                       {40, "Start address"},
                       {41, "Stop address"},
                       {42, "Start"},
                       {43, "Automatic start"},
                       {44, "Local discovery"},
                       {45, "Discovery settings"},
                       {46, "Discovery progress"},
                       {47, "Discovery results"},
                       {48, "Discovery finished."},
                       {49, "Discovery idle."},
                       {50, "Discovery running..."},
                       {51, "Discovery warning."},
                       {52, "Critical condition orccured while discovering the network"},
                       {53, "Finished"},
                       {54, "Idle"},
                       {55, "Running..."},
                       {56, "Warning"},
                       {57, "Critical"},
                       {58, "Stop"},
                   }},
                   kBrxDiscoveryGroupStrings);

// A discovery object: the items, commands, status, events and result
// entries around an engine that the protocol makes.
class CDiscoveryObject : public CProxyObject, public IDiscoveryEvents {
public:
    enum : plat::DWORD {
        kStartAddress = 0,
        kStopAddress = 1,
        kStartButton = 2,
        kAutoStart = 3,
        kLocal = 4,
        kStatus = 5,
    };

    CDiscoveryObject(const BrxDiscoveryLayout& layout, CDiscoveryEngine* engine);
    ~CDiscoveryObject() override;

    // CProxyObject
    int Describe() override;
    bool CreateProperties() override;
    int TearDown() override;
    int SetItemByKey(plat::DWORD key, CProperty* item, CValue* value) override;
    void OnActivate(BrxObjectCookie cookie) override;
    void Poll() override;
    const BrxStatusTextIds& GetStatusTextIds() const override { return m_layout.statusIds; }

    void Start();
    void Stop(bool clearProgress);
    void ApplyScheduling();
    bool CheckRange();
    void ApplyLocalDiscovery();
    void SetStatusLevel(int level);
    void StatusChange(int level, int emit);
    void UpdateSummary();
    void AddResult(const char* address, const char* name);
    // With a community (SNMP), the entry also lists the system values and
    // the wizard's "SNMP Properties".
    void AddResult(const BrxDiscoveredDevice& device, const char* name);
    void ClearResults();
    void UpdateResultsSummary();

    // IDiscoveryEvents
    void Started() override;
    void DeviceFound(const BrxDiscoveredDevice& device, int* added) override;
    void Canceled() override;
    void Finished() override;

    // The entry name for a found name: at most 127 bytes, cut at the first
    // character that is not printable (a cut after the first one gives
    // ":" and the address), lower case with a capital first letter.
    static std::string EntryName(const char* name, const char* address);
    // The first UP IPv4 address of an interface other than loopback; false
    // when there is none.
    static bool LocalAddress(BrxIpv4* address);

    CDiscoveryEngine* GetEngine() const { return m_pEngine; }
    CDiscoverySettings& GetSettings() { return m_settings; }
    CDiscoveryProgress& GetProgress() { return m_progress; }
    CProperty* GetResults() const { return m_pResults; }
    CProperty* GetKeyItem(plat::DWORD key) const { return key < 6 ? m_keyItems[key] : nullptr; }
    size_t GetResultCount() const { return m_addresses.size(); }
    bool IsIdle() const { return m_bIdle; }

protected:
    // Where Local discovery looks for this host's address (tests put a
    // fixed one in place).
    virtual bool FindLocalAddress(BrxIpv4* address) { return LocalAddress(address); }
    // A root item at a position the layout names for no group of its own
    // (a protocol's own group).
    virtual bool AttachOwnGroup(plat::DWORD /*position*/, CProperty* /*item*/) { return true; }

private:
    class CSettings : public CDiscoverySettings {
    public:
        explicit CSettings(CDiscoveryObject* o) : m_pObject(o) {}
        void OnIntervalChanged() override;
        void OnPerSetChanged() override;
        void OnTimeoutChanged() override { m_pObject->ApplyScheduling(); }
        void OnRetriesChanged() override { m_pObject->ApplyScheduling(); }
        void OnMaxPendingChanged() override;

    private:
        CDiscoveryObject* m_pObject;
    };

    void SetButton(bool running);
    std::string ItemText(plat::DWORD key) const;
    bool ItemBool(plat::DWORD key) const;
    void PostRangeEvent(const char* format);

    const BrxDiscoveryLayout& m_layout;
    CDiscoveryEngine* m_pEngine;
    CSettings m_settings;
    CDiscoveryProgress m_progress;
    CProperty* m_pResults = nullptr;
    std::array<CProperty*, 6> m_keyItems{};
    std::unordered_set<std::string> m_addresses; // beside the entries, for look-ups
    bool m_bIdle = true;
    bool m_bActivated = false;
    plat::DWORD m_dwInterval = 125;
    plat::DWORD m_dwProgressCountdown = 0;
};

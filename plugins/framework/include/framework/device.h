#pragma once
// The polled device: what the SNMP, ICMP ping and UDP echo devices share.
// It watches one IPv4 address: a query at every poll interval, unanswered
// queries counted down from the retries to "not responding" (512), and back
// to "normal" (32) at the next valid answer. The protocol adds the query
// (SendQuery), the reply check, and calls OnResponse for a valid reply.
#include <netinet/in.h>

#include "framework/items.h"

// The root items of a device type, and how its groups are recognised.
struct BrxDeviceLayout {
    const char* rootName;   // "UDP echo properties", "ICMP properties", ...
    const BrxItemRow* rows; // position 0 "Address" (key 0), 1 "Status" (key 1), ...
    plat::DWORD rowCount;
    plat::UINT pollSettingsNameId;   // the row whose name id this is gets "Poll settings"
    plat::UINT pollStatisticsNameId; // ... and "Poll statistics"
    plat::WORD port;                 // the protocol's port (host order)
};

// The root rows of the UDP echo and ICMP ping devices: "Address" (23,
// first "Not assigned" 33), "Status" (34, first "Device unknown." 15),
// "Poll settings" (32), "Poll statistics" (31).
extern const BrxItemRow kBrxEchoDeviceRows[4];

class CPolledDevice : public CProxyObject {
public:
    explicit CPolledDevice(const BrxDeviceLayout& layout);
    ~CPolledDevice() override;

    // CProxyObject
    bool CreateProperties() override;
    void Poll() override;
    int Describe() override;
    int SetItemByKey(plat::DWORD key, CProperty* item, CValue* value) override;
    void OnActivate(BrxObjectCookie cookie) override;

    // A reply that passed the protocol's checks.
    virtual void OnResponse();
    // The root's value: "[%s, %s]" with the address and the severity text.
    virtual void UpdateSummary();

    // The protocol interface (reached through the poll-settings group).
    virtual void StatusChange(int level, int emit);
    virtual int PollNow();
    virtual void SetAddress(const char* text);
    virtual void OnEnabledChanged();
    // Sends one query to the destination; true when it went out.
    virtual bool SendQuery() = 0;
    // A group of the plug-in's own for a root row that is neither poll
    // group (brevan's SNMP groups); true when attached.
    virtual bool AttachGroup(const BrxItemRow& /*row*/, CProperty* /*item*/) { return true; }

    // At activation, when the address changes, when polling is switched on
    // or off: new address, status 64, statistics reset, polling restarted.
    bool ApplyAddress();
    void SetStatusLevel(int level);
    int SetAddressItem(CProperty* item, CValue* value);
    // Active, and an address other than 0.0.0.0.
    bool CanSend() const;

    const sockaddr_in& GetDestination() const { return m_destination; }
    // From a per-plug-in counter that starts at 1 (the first device gets 2).
    plat::DWORD GetInstanceNumber() const { return m_dwInstance; }
    // An opaque random value that names the device on the wire; replies are
    // compared with it, never used to reach memory.
    plat::DWORD GetReference() const { return m_dwReference; }
    plat::DWORD GetSendCounter() const { return m_dwSendCounter; }
    // The send counter for a query being built; the counter moves on.
    plat::DWORD TakeSendCounter() { return m_dwSendCounter++; }

    CPollSettings& GetPollSettings() { return m_settings; }
    CPollStatistics& GetPollStatistics() { return m_statistics; }
    const BrxDeviceLayout& GetLayout() const { return m_layout; }

    // The live device of that type with this instance number and reference,
    // or null.
    static CPolledDevice* FindLive(const CProxyObjectType* type, plat::DWORD instance,
                                   plat::DWORD reference);

private:
    // The poll-settings group, serving as the device's protocol interface.
    class CDeviceSettings : public CPollSettings {
    public:
        explicit CDeviceSettings(CPolledDevice* device) : m_pDevice(device) {}
        void StatusChange(int level, int emit) override { m_pDevice->StatusChange(level, emit); }
        void PollNow() override { m_pDevice->PollNow(); }
        void SetAddress(const char* text) override { m_pDevice->SetAddress(text); }
        void OnEnabledChanged() override { m_pDevice->OnEnabledChanged(); }

    private:
        CPolledDevice* m_pDevice;
    };

    const BrxDeviceLayout& m_layout;
    CDeviceSettings m_settings;
    CPollStatistics m_statistics;
    sockaddr_in m_destination{};
    plat::DWORD m_dwInstance;
    plat::DWORD m_dwReference;
    plat::DWORD m_dwSendCounter = 0;
};

#pragma once
// brevan's two property groups: "SNMP poll results", the MIB-II system
// group as the last poll found it, and "SNMP settings", the community and
// remote port the user edits and the transport facts read back.
#include <string>

#include "corvel32/winsnmp.h"
#include "framework/items.h"

namespace brevan {

// The community a new device starts with: the "Community" value of
// Software\HALVERN\brevan, else "vorsta".
std::string DefaultCommunity();

class CSnmpSystemGroup : public CPropertyGroup {
public:
    enum : plat::DWORD {
        kName = 0,
        kDescription = 1,
        kLocation = 2,
        kContact = 3,
        kUpTime = 4,
        kServices = 5,
    };
    static const BrxItemRow kRows[6];

    CSnmpSystemGroup() : CPropertyGroup(kRows, 6) {}

    // "[%s, %s]": the texts of "System name" and "System contact".
    void UpdateSummary() override;
    // Sets item index from a value of its syntax (OCTET STRING for the four
    // texts, TimeTicks for the up time, INTEGER for the services); 0 for a
    // value of another syntax or an item that cannot be written.
    int SetFromValue(plat::DWORD index, const smiVALUE& value);
    // The item's text; false when it cannot be read.
    bool GetText(plat::DWORD index, std::string* text) const;
    // One blank for the texts, 0 for up time and services.
    void Reset();

protected:
    int OnStart() override;
    int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) override;
};

class CSnmpSettings : public CPropertyGroup {
public:
    enum : plat::DWORD {
        kCommunity = 0,
        kRemotePort = 1,
        kLocalPort = 2,
        kTransport = 3,
        kVersion = 4,
    };
    static const BrxItemRow kRows[5];

    CSnmpSettings() : CPropertyGroup(kRows, 5) {}

    bool Attach(CProxyObject* owner, CProperty* node) override;
    // "[%s, %d]": the community masked (one '*' per character) and the
    // remote port.
    void UpdateSummary() override;

    bool GetCommunity(std::string* text) const;
    bool GetRemotePort(plat::DWORD* port) const;
    bool GetLocalPort(plat::DWORD* port) const;
    bool SetRemotePortItem(plat::DWORD port);
    bool SetLocalPortItem(plat::DWORD port);
    // 1 "IP/UDP", 2 "IPX", else "Not available".
    bool SetTransportItem(plat::DWORD transport);
    // 1 "SNMPv1", 2 "SNMPv2c", else "Not available".
    bool SetVersionItem(plat::DWORD version);

    // A port the transport can use: at most 65535.
    static bool ValidRemotePort(plat::DWORD port) { return port <= 0xFFFF; }

    // The owner's: take the stored community or remote port into use.
    virtual void ApplyCommunity() {}
    virtual void ApplyRemotePort() {}

protected:
    int OnStart() override;
    int OnItemChanged(plat::DWORD key, CProperty* item, CValue* value, int* code) override;
    int CommunityChanged(CProperty* item, CValue* value);
    int RemotePortChanged(CProperty* item, CValue* value, int* code);
};

} // namespace brevan

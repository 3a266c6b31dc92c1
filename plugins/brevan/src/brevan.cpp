// brevan.brx: watches SNMP agents. Its object type "SNMP" is a polled device
// that sends one GETNEXT of six MIB-II system-group names per poll and shows
// the answer in "SNMP poll results". All devices share one corvel32 session
// that posts its notifications to a hidden window on the module thread.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <sys/random.h>
#include <vector>

#include "bitmaps.h"
#include "corvel32/winsnmp.h"
#include "format.h"
#include "framework/discovery.h"
#include "framework/echotype.h"
#include "framework/framework.h"
#include "groups.h"
#include "platform/export.h"
#include "platform/message.h"
#include "treeval/treeval.h"

using namespace plat;
using brevan::CSnmpSettings;
using brevan::CSnmpSystemGroup;

namespace {

constexpr UINT WM_SNMP_SESSION = WM_USER + 1234; // 2258
constexpr const char* kClassName = "HALVERN BRX brevan Class";
constexpr const char* kWindowText = "HALVERN BRX brevan Window";
constexpr UINT kNotAssignedId = 57;
// 500 is 5 s. With four retries an agent that stays silent is sent to five times, so it is given
// up after about 25 s.
constexpr smiUINT32 kTimeout = 500; // centiseconds
constexpr smiUINT32 kRetries = 4;
constexpr size_t kEntityText = 256;
constexpr smiINT kPduTrap = SNMP_PDU_TRAP;

// The six names every poll asks for, in order.
constexpr const char* kQueryNames[6] = {
    "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.4",
    "1.3.6.1.2.1.1.5", "1.3.6.1.2.1.1.6", "1.3.6.1.2.1.1.7",
};

// Rows, layouts, type constructors and status tables refer to these texts by number, so an id
// changed here must change there too. Ids 4901 to 4907 must stay consecutive, because OnTrap adds
// the last number of a trap's name, 1 to 7, to 4900.
constexpr std::array<RESOURCE_STRING, 55> kOwnStrings = {{
    {1, "SNMP Component\nSNMP Component"},
    {2, "SNMP"},
    {3, "SNMP Module"},
    {4, "HALVERN Corporation"},
    {17, "Device contacted."},
    {18, "Device not responding."},
    {19, "Device unknown."},
    {20, "Device warning."},
    {21, "Device information."},
    {22, "Device status below OK."},
    {24, "Normal"},
    {25, "Unknown"},
    {26, "Informational"},
    {27, "Warning"},
    {28, "Critical"},
    {53, "Address"},
    {54, "Status"},
    {55, "Poll settings"},
    {56, "Poll statistics"},
    {57, "Not assigned"},
    {58, "SNMP settings"},
    {59, "SNMP poll results"},
    {4609, "Community"},
    {4610, "Remote port"},
    {4611, "Local port"},
    {4612, "Transport protocol"},
    {4613, "Protocol version"},
    {4628, "vorsta"},
    {4629, "Not available"},
    {4638, "IP/UDP"},
    {4639, "IPX"},
    {4643, "SNMPv1"},
    {4644, "SNMPv2c"},
    {4865, "System name"},
    {4866, "System description"},
    {4867, "System location"},
    {4868, "System contact"},
    {4869, "System up time"},
    {4870, "System services"},
    {4884, "Unknown"},
    {4894, "Physical(1)"},
    {4895, "Data link(2)"},
    {4896, "Network(3)"},
    {4897, "Transport(4)"},
    {4898, "Session(5)"},
    {4899, "Presentation(6)"},
    {4900, "Application(7)"},
    {4901, "ColdStart trap received."},
    {4902, "WarmStart trap received."},
    {4903, "LinkDown trap received."},
    {4904, "LinkUp trap received."},
    {4905, "AuthFail trap received."},
    {4906, "EgpNeighborLoss trap received."},
    {4907, "EnterpriseSpecific trap received."},
    {4908, "Trap received. Not generic trap type."},
}};
// OnTrap starts out with 4910 and keeps it when the list names no trap; 4909 stands in when the
// text chosen for a trap cannot be loaded.
constexpr std::array<RESOURCE_STRING, 2> kTrapStrings = {{
    {4909, "Trap received. Generic handler failed to resolve trap"},
    {4910, "Trap received. Unknown trap type."},
}};
constexpr std::array<RESOURCE_STRING, 21> kDiscoveryStrings = {{
    {41, "SNMP Discovery"},
    {42, "SNMP Discovery Component\nSNMP Discovery"},
    {65, "Discovery finished."},
    {66, "Discovery idle."},
    {67, "Discovery running..."},
    {68, "Discovery warning."},
    {69, "Critical condition orccured while discovering the network"},
    {70, "Finished"},
    {71, "Idle"},
    {72, "Warning"},
    {73, "Critical"},
    {74, "Running..."},
    {75, "Discovery results"},
    {76, "Discovery settings"},
    {77, "Discovery progress"},
    {78, "Start address"},
    {79, "Stop address"},
    {81, "Automatic start"},
    {82, "Start"},
    {83, "Stop"},
    {84, "Local discovery"},
}};
constexpr auto kStrings = BrxJoinStrings(kOwnStrings, kTrapStrings, kBrxFrameworkStrings,
                                         kDiscoveryStrings, kBrxDiscoveryGroupStrings);

// Both lists run through the five levels in the same order: the fourth place, for example, pairs
// "Device warning." (20) with "Warning" (27).
const BrxStatusTextIds kStatusIds = {{17, 19, 21, 20, 18}, 22, {24, 25, 26, 27, 28}};

constexpr auto kSmallBitmap = brevan::DrawAgent<16, 16>();
constexpr auto kLargeBitmap = brevan::DrawAgent<32, 32>();
// The two object types name these ids in their constructors: 101 and 102 for devices, 106 and 105
// for discoveries. Both share the same two pictures. The count in HvResourceTable must follow the
// number of rows.
const RESOURCE_BITMAP kBitmaps[] = {
    {101, kSmallBitmap.data(), static_cast<DWORD>(kSmallBitmap.size())},
    {102, kLargeBitmap.data(), static_cast<DWORD>(kLargeBitmap.size())},
    {105, kLargeBitmap.data(), static_cast<DWORD>(kLargeBitmap.size())},
    {106, kSmallBitmap.data(), static_cast<DWORD>(kSmallBitmap.size())},
};

// Row 0 is the address, which ApplySnmpAddress reads with GetItem(0) and SetItemByKey accepts as
// key 0. AttachGroup picks out the rows named 58 and 59. The first row starts with text 57, "Not
// assigned", which ApplySnmpAddress takes to mean that there is no agent to poll.
const BrxItemRow kRootRows[6] = {
    {0, 53, 53, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(57)},
    {1, 54, 54, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(19)},
    {2, 58, 58, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
    {3, 59, 59, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
    {4, 55, 55, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
    {5, 56, 56, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
};
// The 6 is the number of rows above, and 55 and 56 are the names of the poll settings and poll
// statistics rows. 161 is the standard SNMP port.
const BrxDeviceLayout kLayout = {"SNMP properties", kRootRows, 6, 55, 56, 161};

class CSnmpDevice;

// A request in flight: who sent it, with which community.
struct PendingRequest {
    // Not owned. The device's destructor removes its entries, so none outlives it.
    CSnmpDevice* device;
    // A copy, so that an answer is still compared with the community its request carried after the
    // device has been given another.
    std::string community;
};

// The session all devices share (plug-in lock held for everything).
struct DeviceSession {
    // Set as the last step of OpenDeviceSession. The handles below may be non-zero while this is
    // false, when opening stopped half-way.
    bool open = false;
    HWND window = nullptr;
    // True only if this module registered the class itself, so that it does not unregister one it
    // merely found.
    bool classRegistered = false;
    HSNMP_SESSION session = 0;
    HSNMP_ENTITY local = 0;
    HSNMP_VBL query = 0;
    // Keyed by the request id sent in the PDU. An entry leaves on a matching answer, a give-up by
    // the library, a failed send, or the end of its device or of the session.
    std::map<uint32_t, PendingRequest> requests;
    // The devices a trap may be meant for, filled by Describe and emptied by TearDown.
    std::vector<CSnmpDevice*> devices;
};
DeviceSession g_session;

bool OpenDeviceSession();
void CloseDeviceSession();

// One message taken from a session, with the handles the library gave for it.
struct CSnmpMessage {
    HSNMP_ENTITY source = 0, destination = 0;
    HSNMP_CONTEXT context = 0;
    HSNMP_PDU pdu = 0;
    HSNMP_VBL list = 0;
    smiINT type = 0, status = 0, index = 0;
    smiINT32 requestId = 0;

    // False, with the library's error taken, when no whole message could be read.
    bool Receive(HSNMP_SESSION session) {
        // The PDU is looked into only if a message was received. When the second call fails, the
        // handles from the first are already set, so Free is due after a false result too.
        if (SnmpRecvMsg(session, &source, &destination, &context, &pdu) != SNMPAPI_SUCCESS ||
            SnmpGetPduData(pdu, &type, &requestId, &status, &index, &list) != SNMPAPI_SUCCESS) {
            SnmpGetLastError(0);
            return false;
        }
        return true;
    }

    // Takes any mix of set and unset handles. It does not zero them, so it must run just once for
    // each message.
    void Free() {
        if (source != 0)
            SnmpFreeEntity(source);
        if (destination != 0)
            SnmpFreeEntity(destination);
        if (context != 0)
            SnmpFreeContext(context);
        if (list != 0)
            SnmpFreeVbl(list);
        if (pdu != 0)
            SnmpFreePdu(pdu);
    }
};

void ReceiveDeviceMessage(WPARAM wParam, LPARAM lParam);

// An id that cannot be loaded gives an empty string, which OnTrap tests for.
std::string LoadedText(UINT id) {
    char text[1024];
    return BrxLoadString(id, text, sizeof text) ? text : "";
}

// The text of an entity, or empty.
std::string EntityText(HSNMP_ENTITY entity) {
    char text[kEntityText] = "";
    if (entity == 0 || SnmpEntityToStr(entity, sizeof text, text) != SNMPAPI_SUCCESS)
        return {};
    // Ends the text even if the library filled the whole buffer.
    text[sizeof text - 1] = '\0';
    return text;
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The settings group hands its changes to the device or discovery that owns it.
template <class Owner> class CSnmpSettingsOf : public CSnmpSettings {
public:
    // Called while the owner is still being constructed, so it stores the pointer and calls
    // nothing on it. The group is a member of its owner and does not outlive it.
    explicit CSnmpSettingsOf(Owner* owner) : m_pOwner(owner) {}
    void ApplyCommunity() override { m_pOwner->ApplyCommunity(); }
    void ApplyRemotePort() override { m_pOwner->ApplyRemotePort(); }

private:
    Owner* m_pOwner;
};

class CSnmpDevice : public CPolledDevice {
public:
    CSnmpDevice() : CPolledDevice(kLayout), m_snmpSettings(this) {}
    ~CSnmpDevice() override {
        TearDown(); // a trap must never find a device that is gone
        // Once these are gone, a late answer finds no entry in ReceiveDeviceMessage and is dropped
        // there.
        ForgetRequests();
        if (m_entity != 0)
            SnmpFreeEntity(m_entity);
        if (m_context != 0)
            SnmpFreeContext(m_context);
    }

    int Describe() override {
        CPolledDevice::Describe();
        SetStatusLevel(BRX_STATUS_UNKNOWN);
        int code = 0;
        // Only a device the framework recognises joins the list that traps are handed out from.
        if (CProxyObject::IsProxyObject(this, &code))
            g_session.devices.push_back(this);
        return 1;
    }
    // May run more than once, as the destructor calls it again: a device no longer in the list
    // changes nothing.
    int TearDown() override {
        auto& list = g_session.devices;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == this) {
                list.erase(it);
                break;
            }
        return 0;
    }
    // Rows other than the two SNMP groups are accepted without being attached to anything here.
    bool AttachGroup(const BrxItemRow& row, CProperty* item) override {
        if (row.nameId == 58)
            return m_snmpSettings.Attach(this, item);
        if (row.nameId == 59)
            return m_system.Attach(this, item);
        return true;
    }
    // Accepts key 0, the address, and refuses the rest with 0. Unchanged text still returns 1 but
    // skips ApplySnmpAddress, so writing the same address again does not wipe the statistics and
    // results.
    int SetItemByKey(DWORD key, CProperty* item, CValue* value) override {
        if (key != 0)
            return 0;
        std::string wanted, current;
        if (!BrxGetValueText(value, &wanted) || !BrxGetItemText(item, &current))
            return 0;
        if (wanted != current) {
            if (!BrxSetItemText(item, wanted.c_str()))
                return 0;
            ApplySnmpAddress();
        }
        UpdateSummary();
        return 1;
    }
    void OnActivate(BrxObjectCookie) override { ApplySnmpAddress(); }
    void OnEnabledChanged() override { ApplySnmpAddress(); }
    // Sends nothing: PollNow builds and sends this device's query.
    bool SendQuery() override { return false; }

    // One GETNEXT of the six names.
    int PollNow() override;
    // A new entity for the address text; the old one stays when none can
    // be made.
    void SetAddress(const char* text) override;

    void OnSnmpResponse(HSNMP_ENTITY destination, HSNMP_VBL list);
    void OnTrap(HSNMP_VBL list);

    void SetCommunity(const std::string& text);
    void SetRemotePort(DWORD port);
    void ReadTransportSettings();
    // Cuts the community to 1023 bytes and puts it into force. Scheduling afterwards polls an
    // active device at once, so the new community is tried without waiting for the next interval.
    void ApplyCommunity() {
        std::string text;
        if (m_snmpSettings.GetCommunity(&text)) {
            if (text.size() > 1023)
                text.resize(1023);
            SetCommunity(text);
        }
        ScheduleSnmpPolling();
    }
    void ApplyRemotePort() {
        DWORD port = 0;
        if (m_snmpSettings.GetRemotePort(&port))
            SetRemotePort(port);
        ScheduleSnmpPolling();
    }
    bool ApplySnmpAddress();
    void ScheduleSnmpPolling();

    HSNMP_ENTITY Entity() const { return m_entity; }
    const std::string& Community() const { return m_community; }

private:
    // Continues from the iterator that erase returns, since the erased one is no longer valid.
    void ForgetRequests() {
        for (auto it = g_session.requests.begin(); it != g_session.requests.end();)
            it = it->second.device == this ? g_session.requests.erase(it) : std::next(it);
    }

    CSnmpSettingsOf<CSnmpDevice> m_snmpSettings;
    CSnmpSystemGroup m_system;
    HSNMP_ENTITY m_entity = 0;
    HSNMP_CONTEXT m_context = 0;
    // Changes together with m_context, so that PollNow records the very community that goes out
    // with the request.
    std::string m_community; // what m_context holds
    // While false, PollNow sends nothing and ScheduleSnmpPolling sets the poll interval to 0.
    // ApplySnmpAddress is what switches it.
    bool m_bPollingActive = false;
};

// A fresh request id: random, non-zero, positive, and not in flight, so
// that an answer cannot be guessed into a device of ours.
uint32_t NewRequestId() {
    for (;;) {
        uint32_t v = 0;
        // Does not wait for the system's random source. If that is not ready, a counter seeded
        // with the time stands in; its step is odd, so it runs through all 32-bit values before
        // one repeats.
        if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
            static std::atomic<uint32_t> fallback{static_cast<uint32_t>(time(nullptr))};
            v = fallback.fetch_add(0x9E3779B1u);
        }
        // With the top bit clear the id stays the same through the cast to a signed request id in
        // PollNow and back again on receipt. Zero is left out because a give-up notification with
        // id 0 is ignored.
        v &= 0x7FFFFFFF;
        if (v != 0 && g_session.requests.count(v) == 0)
            return v;
    }
}

// Returns 1 when the library took the query and 0 otherwise. Nothing goes out without an open
// session, an entity for the address, active polling and an active object.
int CSnmpDevice::PollNow() {
    if (!g_session.open || !m_bPollingActive || m_entity == 0 || !IsActive())
        return 0;
    const uint32_t id = NewRequestId();
    // Entered before the send, so that the entry is there however soon an answer comes.
    g_session.requests[id] = PendingRequest{this, m_community};
    int sent = 0;
    // A request carries 0 as error status and index. The varbind list is the one built when the
    // session opened and is shared by all devices, so it is not freed here.
    HSNMP_PDU pdu = SnmpCreatePdu(g_session.session, SNMP_PDU_GETNEXT, static_cast<smiINT32>(id), 0,
                                  0, g_session.query);
    if (pdu != 0 && SnmpSendMsg(g_session.session, g_session.local, m_entity, m_context, pdu) ==
                        SNMPAPI_SUCCESS) {
        // Counted only once the library has accepted the message, so a failed send does not show
        // as a query.
        GetPollStatistics().QuerySent();
        NotifyPropertiesChanged();
        sent = 1;
    } else {
        SnmpGetLastError(0);
        // Nothing will answer or time out for it.
        g_session.requests.erase(id);
    }
    if (pdu != 0)
        SnmpFreePdu(pdu);
    return sent;
}

void CSnmpDevice::SetAddress(const char* text) {
    if (text == nullptr || !g_session.open)
        return;
    // Has the library itself do the resending and giving up, by the time-out and retry count of
    // each entity.
    SnmpSetRetransmitMode(SNMPAPI_ON);
    const HSNMP_ENTITY entity = SnmpStrToEntity(g_session.session, text);
    if (entity == 0) {
        SnmpGetLastError(0);
        return;
    }
    if (m_entity != 0)
        SnmpFreeEntity(m_entity);
    m_entity = entity;
    // These belong to the entity, not to the device, so a new entity needs its time-out, retries
    // and port set again.
    SnmpSetTimeout(m_entity, kTimeout);
    SnmpSetRetry(m_entity, kRetries);
    DWORD port = 0;
    if (m_snmpSettings.GetRemotePort(&port))
        SetRemotePort(port);
    // Shows the port and transport of the new entity in the settings group.
    ReadTransportSettings();
}

void CSnmpDevice::SetCommunity(const std::string& text) {
    if (!g_session.open)
        return;
    // Borrows the bytes of text for the call below and makes no copy.
    smiOCTETS octets{static_cast<smiUINT32>(text.size()),
                     reinterpret_cast<smiLPBYTE>(const_cast<char*>(text.data()))};
    const HSNMP_CONTEXT context = SnmpStrToContext(g_session.session, &octets);
    // The old context is released only when a new one exists. On failure the device goes on with
    // its former context and community, which still match each other.
    if (context != 0) {
        if (m_context != 0)
            SnmpFreeContext(m_context);
        m_context = context;
        m_community = text;
    } else {
        SnmpGetLastError(0);
    }
    ReadTransportSettings();
}

// A port that ValidRemotePort refuses is ignored and the entity keeps the one it has.
void CSnmpDevice::SetRemotePort(DWORD port) {
    if (m_entity != 0 && CSnmpSettings::ValidRemotePort(port))
        SnmpSetPort(m_entity, port);
}

// Fills the settings group from what the library reports, not from what was asked for, so the
// items show the values in force. An item whose value cannot be read is left as it was.
void CSnmpDevice::ReadTransportSettings() {
    smiUINT32 port = 0;
    if (m_entity != 0 && SnmpGetPort(m_entity, &port) == SNMPAPI_SUCCESS)
        m_snmpSettings.SetRemotePortItem(port);
    if (g_session.local != 0 && SnmpGetPort(g_session.local, &port) == SNMPAPI_SUCCESS)
        m_snmpSettings.SetLocalPortItem(port);
    uint16_t transport = 0;
    if (m_entity != 0 && SnmpGetTransport(m_entity, &transport) == SNMPAPI_SUCCESS)
        m_snmpSettings.SetTransportItem(transport);
    smiUINT32 mode = 0;
    if (SnmpGetTranslateMode(&mode) == SNMPAPI_SUCCESS)
        m_snmpSettings.SetVersionItem(mode);
}

// Puts address, community and port into force together and starts afresh. Fails only when the
// address item cannot be read.
bool CSnmpDevice::ApplySnmpAddress() {
    std::string text;
    if (!BrxGetItemText(GetItem(0), &text))
        return false;
    text.resize(Utf8CutLength(text, 127));
    // Polling is off while the parts change, so PollNow cannot send with a new address and an old
    // community. The flag comes back just before scheduling.
    m_bPollingActive = false;
    SetStatusLevel(BRX_STATUS_UNKNOWN);
    bool active = false;
    // With "Not assigned" active stays false, so scheduling sets the poll interval to 0. Any other
    // text polls if the poll settings are enabled.
    if (text != LoadedText(kNotAssignedId)) {
        SetAddress(text.c_str());
        active = GetPollSettings().IsEnabled();
    }
    std::string community;
    if (m_snmpSettings.GetCommunity(&community))
        SetCommunity(community);
    DWORD port = 0;
    if (m_snmpSettings.GetRemotePort(&port))
        SetRemotePort(port);
    // Counts and results gathered so far belong to the former settings.
    GetPollStatistics().Reset();
    m_system.Reset();
    m_snmpSettings.UpdateSummary();
    m_bPollingActive = active;
    ScheduleSnmpPolling();
    return true;
}

void CSnmpDevice::ScheduleSnmpPolling() {
    const DWORD interval = GetPollSettings().GetInterval();
    if (!m_bPollingActive) {
        SetPollInterval(0);
    } else if (interval > 0 && interval != 0xFFFFFFFF) {
        // The first query goes out at once instead of one interval later. An interval of
        // 0xFFFFFFFF is passed over just as 0 is.
        SetPollInterval(CPollSettings::IntervalToMs(interval));
        PollNow();
    }
    // Active with an interval of 0: the poll timer is left as it is.
}

// Calls fn(name, value) for each varbind of the list that can be read,
// freeing both afterwards; fn returns false to stop.
template <class Fn> void ForEachVarbind(HSNMP_VBL list, Fn fn) {
    const SNMPAPI_STATUS count = SnmpCountVbl(list);
    // Varbinds are numbered from 1. One that cannot be read is skipped, and the rest are still
    // visited.
    for (smiUINT32 i = 1; count != SNMPAPI_FAILURE && i <= count; ++i) {
        smiOID name{};
        smiVALUE value{};
        if (SnmpGetVb(list, i, &name, &value) != SNMPAPI_SUCCESS) {
            SnmpGetLastError(0);
            continue;
        }
        const bool more = fn(name, value);
        // Name and value end here, so fn must copy whatever it wants to keep.
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
        brevan::FreeSmiValue(value);
        if (!more)
            break;
    }
}

void CSnmpDevice::OnSnmpResponse(HSNMP_ENTITY destination, HSNMP_VBL list) {
    ForEachVarbind(list, [this](const smiOID& name, const smiVALUE& value) {
        // A negative index marks a name that is not one of the six results; such a varbind is
        // dropped without failing the answer.
        const int index = brevan::SystemResultIndex(name);
        if (index >= 0)
            m_system.SetFromValue(static_cast<DWORD>(index), value);
        return true;
    });
    // Once, after all values are in, so the summary is not built from a half-read answer.
    m_system.UpdateSummary();
    smiUINT32 port = 0;
    // The destination of an answer is our own end, so its port is the local port in use.
    if (SnmpGetPort(destination, &port) == SNMPAPI_SUCCESS)
        m_snmpSettings.SetLocalPortItem(port);
    CPolledDevice::OnResponse();
}

void CSnmpDevice::OnTrap(HSNMP_VBL list) {
    // The name snmpTrapOID without its closing instance number; the test below wants an eleventh
    // number of 0 after these ten.
    static const uint32_t kTrapOid[10] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1};
    // The branch of the standard traps; one further number tells which. 1.3.6.1.6.3.1.1.5.3 gives
    // 4900 + 3 = 4903, "LinkDown trap received."
    static const uint32_t kGeneric[9] = {1, 3, 6, 1, 6, 3, 1, 1, 5};
    std::string text = LoadedText(4910);
    ForEachVarbind(list, [&](const smiOID& name, const smiVALUE& value) {
        // The length is compared first, so that the compare of ten numbers and the look at the
        // eleventh stay inside the name.
        const bool isTrapOid = name.len == 11 && name.ptr != nullptr &&
                               memcmp(name.ptr, kTrapOid, sizeof kTrapOid) == 0 &&
                               name.ptr[10] == 0 && value.syntax == SNMP_SYNTAX_OID;
        if (!isTrapOid)
            return true;
        const smiOID& trap = value.value.oid;
        // Holds for traps outside the standard branch and for a last number outside 1 to 7.
        UINT id = 4908;
        if (trap.len == 10 && trap.ptr != nullptr &&
            memcmp(trap.ptr, kGeneric, sizeof kGeneric) == 0 && trap.ptr[9] >= 1 &&
            trap.ptr[9] <= 7)
            id = 4900 + trap.ptr[9];
        text = LoadedText(id);
        if (text.empty())
            text = LoadedText(4909);
        // The first trap name found decides, and the rest of the list is not read.
        return false;
    });
    // Any trap sets the warning status, also one whose list names no trap; the text alone differs.
    SetStatus(BRX_STATUS_WARNING, 1, text.c_str(), 0, 0);
}

// --- the shared session ---

LRESULT DeviceSessionWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_SNMP_SESSION: {
        // The shared session may be touched only under this lock, and ReceiveDeviceMessage relies
        // on its caller to hold it.
        CriticalSectionLock lock(BrxGetPluginLock());
        // An exception must not pass through the window procedure into the message loop. It costs
        // this one message, and the window goes on.
        try {
            ReceiveDeviceMessage(wParam, lParam);
        } catch (...) {
        }
        return 0;
    }
    case WM_CREATE:
    case WM_DESTROY:
        return 0;
    default:
        return DefWindowProc(hwnd, msg, wParam, lParam);
    }
}

bool CreateDeviceSessionWindow() {
    WNDCLASS wc{};
    wc.lpfnWndProc = &DeviceSessionWndProc;
    wc.hInstance = BrxGetInstance();
    wc.lpszClassName = kClassName;
    // A class that already exists is used as it is, and classRegistered then stays false. Any
    // other failure ends the opening.
    const ATOM atom = RegisterClass(&wc);
    if (atom != 0)
        g_session.classRegistered = true;
    else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    char title[128];
    snprintf(title, sizeof title, "%s:%08x:%08x", kWindowText, static_cast<unsigned>(atom),
             static_cast<unsigned>(time(nullptr)));
    g_session.window =
        CreateWindowEx(0, kClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                       CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, BrxGetInstance(), nullptr);
    return g_session.window != nullptr;
}

void DestroyDeviceSessionWindow() {
    // The window goes before its class, because a class with windows cannot be unregistered. The
    // reset fields make a second call do nothing.
    if (g_session.window != nullptr)
        DestroyWindow(g_session.window);
    g_session.window = nullptr;
    if (g_session.classRegistered)
        UnregisterClass(kClassName, BrxGetInstance());
    g_session.classRegistered = false;
}

// The six names with null values, as every query asks for them; false
// when a name cannot be added (*list then holds what was made, or 0).
bool MakeQueryList(HSNMP_SESSION session, HSNMP_VBL* list) {
    *list = SnmpCreateVbl(session, nullptr, nullptr);
    if (*list == 0)
        return false;
    for (const char* text : kQueryNames) {
        smiOID name{};
        smiVALUE null{};
        null.syntax = SNMP_SYNTAX_NULL;
        if (SnmpStrToOid(text, &name) == SNMPAPI_FAILURE)
            return false;
        // Position 0 appends, so the list keeps the order of kQueryNames.
        const SNMPAPI_STATUS set = SnmpSetVb(*list, 0, &name, &null);
        // Freed before the result is looked at, so a failed add does not keep the name's memory.
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
        if (set == SNMPAPI_FAILURE)
            return false;
    }
    return true;
}

// Opens window, library, session, local entity and query list in that order, each needed by a
// later one. False also means that the session was open already. After a failure, what was made
// stays in g_session for CloseDeviceSession to release.
bool OpenDeviceSession() {
    if (g_session.open)
        return false;
    if (!CreateDeviceSessionWindow())
        return false;
    g_session.requests.clear();
    // The library is started and never cleaned up, so its threads outlive
    // this module: keep its code loaded for the life of the process.
    Dl_info info{};
    // RTLD_NOLOAD loads nothing new: the call just marks the module already in memory as never to
    // be unloaded. The handle is not kept, since nothing is to close it.
    if (dladdr(reinterpret_cast<void*>(&SnmpStartup), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    smiUINT32 a, b, c, d, e;
    if (SnmpStartup(&a, &b, &c, &d, &e) != SNMPAPI_SUCCESS) {
        SnmpGetLastError(0);
        return false;
    }
    // The library posts WM_SNMP_SESSION to this window for each notification, which is why the
    // window is made first.
    g_session.session = SnmpOpen(g_session.window, WM_SNMP_SESSION);
    if (g_session.session == 0)
        return false;
    SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1);
    g_session.local = SnmpStrToEntity(g_session.session, "0.0.0.0");
    SnmpSetRetransmitMode(SNMPAPI_ON);
    SnmpSetTimeout(g_session.local, kTimeout);
    SnmpSetRetry(g_session.local, kRetries);
    // Traps reach the session once the library receives them; until then
    // this fails and devices only poll.
    if (SnmpRegister(g_session.session, 0, 0, 0, nullptr, SNMPAPI_ON) != SNMPAPI_SUCCESS)
        SnmpGetLastError(0);
    if (!MakeQueryList(g_session.session, &g_session.query))
        return false;
    // Last, so that sends, address changes and received messages are refused while anything is
    // still missing.
    g_session.open = true;
    return true;
}

// Tests each handle for itself, so it also clears up a session that opened only in part. The list
// and the entity go before the session they were made in. The window goes after it, so that the
// library is not left posting to a destroyed window.
void CloseDeviceSession() {
    if (g_session.query != 0)
        SnmpFreeVbl(g_session.query);
    if (g_session.local != 0)
        SnmpFreeEntity(g_session.local);
    if (g_session.session != 0)
        SnmpClose(g_session.session);
    g_session.query = 0;
    g_session.local = 0;
    g_session.session = 0;
    g_session.requests.clear();
    DestroyDeviceSessionWindow();
    g_session.open = false;
}

// Whether the received context carries the community the request went
// with.
bool SameCommunity(HSNMP_CONTEXT context, const std::string& sent) {
    smiOCTETS octets{};
    if (context == 0 || SnmpContextToStr(context, &octets) != SNMPAPI_SUCCESS)
        return false;
    // Lengths first, then exact bytes, so "public" does not match "Public" or "public1". An empty
    // community matches an empty one without its pointer being looked at.
    const bool same = octets.len == sent.size() &&
                      (sent.empty() || (octets.ptr != nullptr &&
                                        memcmp(octets.ptr, sent.data(), sent.size()) == 0));
    SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &octets);
    return same;
}

void ReceiveDeviceMessage(WPARAM wParam, LPARAM lParam) {
    if (!g_session.open)
        return;
    if (wParam != 0) {
        // Given up by the library; missing answers are counted by the polls.
        const auto id = static_cast<uint32_t>(lParam);
        // Dropping the entry keeps the map from growing with agents that never answer. An unknown
        // id changes nothing.
        if (id != 0)
            g_session.requests.erase(id);
        return;
    }
    // A wParam of 0 announces a message that has to be fetched from the session. Whichever branch
    // follows, its handles are freed at the end.
    CSnmpMessage m;
    if (!m.Receive(g_session.session)) {
        // nothing read: the library's error is already taken
    } else if (m.type == kPduTrap) {
        // Agents are compared by the text of their entities, since the handle made for a received
        // message is not the one the device holds. Several devices may watch the same address, and
        // each of them gets the trap.
        const std::string from = EntityText(m.source);
        // A trap may change what the list holds: walk a copy.
        const std::vector<CSnmpDevice*> devices = g_session.devices;
        for (CSnmpDevice* device : devices) {
            int code = 0;
            // The copy may hold a pointer to a device that an earlier handler removed, so each is
            // checked before use; the first one that fails ends the walk.
            if (!CProxyObject::IsProxyObject(device, &code))
                break;
            if (!from.empty() && SameTextNoCase(EntityText(device->Entity()), from))
                device->OnTrap(m.list);
        }
    } else {
        auto it = g_session.requests.find(static_cast<uint32_t>(m.requestId));
        // Only an answer that echoes a request of ours, with the community it
        // went with, counts; anything else leaves the request waiting.
        if (it != g_session.requests.end() && SameCommunity(m.context, it->second.community)) {
            CSnmpDevice* device = it->second.device;
            // The entry goes before the device is called, so the handler may poll again and change
            // the map. The device pointer is taken out first because the iterator ends here.
            g_session.requests.erase(it);
            int code = 0;
            if (CProxyObject::IsProxyObject(device, &code))
                device->OnSnmpResponse(m.destination, m.list);
        }
    }
    m.Free();
}

// --- discovery ---

// A discovery's own session calls back on corvel32's threads. The callback
// takes no lock: it queues the notification under the name of its engine
// and wakes the module thread, whose window handles the queue under the
// plug-in lock, for engines that still live.
constexpr UINT WM_SNMP_DISCOVERY = WM_USER + 1235;
constexpr const char* kDiscoveryClassName = "HALVERN BRX brevan Discovery Class";
constexpr DWORD kDiscoveryGuard = 0x17feb852;

// Names the engine by number, not by pointer, so a notice that is handled after its engine has
// gone finds no entry and is dropped.
struct DiscoveryNotice {
    uint32_t engine;
    WPARAM wParam;
    LPARAM lParam;
};

class CSnmpDiscoveryEngine;

// What the library's threads and the module thread share. The callback touches nothing else of the
// discoveries, which lets it do without the plug-in lock.
struct DiscoveryQueue {
    std::mutex lock; // the queue and the window handle
    std::deque<DiscoveryNotice> notices;
    HWND window = nullptr;
};
DiscoveryQueue g_discoveryQueue;
std::map<uint32_t, CSnmpDiscoveryEngine*> g_discoveryEngines; // plug-in lock
uint32_t g_nextEngineId = 0;                                  // plug-in lock

SNMPAPI_STATUS DiscoverySessionCallback(HSNMP_SESSION, HWND, UINT, WPARAM wParam, LPARAM lParam,
                                        void* data) {
    // The pointer is not an address: Open packed the engine's id into it.
    const auto engine = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    try {
        std::lock_guard<std::mutex> guard(g_discoveryQueue.lock);
        g_discoveryQueue.notices.push_back(DiscoveryNotice{engine, wParam, lParam});
        // Posting does not wait for the module thread, so the callback cannot block on a thread
        // that holds the plug-in lock. One wake-up may empty the queue for several notices, and
        // the later messages then find nothing to do.
        if (g_discoveryQueue.window != nullptr)
            PostMessage(g_discoveryQueue.window, WM_SNMP_DISCOVERY, 0, 0);
    } catch (...) {
    }
    return 1;
}

void HandleDiscoveryNotices();

LRESULT DiscoveryWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SNMP_DISCOVERY) {
        CriticalSectionLock lock(BrxGetPluginLock());
        try {
            HandleDiscoveryNotices();
        } catch (...) {
        }
        return 0;
    }
    if (msg == WM_CREATE || msg == WM_DESTROY)
        return 0;
    return DefWindowProc(hwnd, msg, wParam, lParam);
}

// The wake-up window, made on the thread that makes the first discovery
// (the module thread).
bool EnsureDiscoveryWindow() {
    {
        std::lock_guard<std::mutex> guard(g_discoveryQueue.lock);
        if (g_discoveryQueue.window != nullptr)
            return true;
    }
    WNDCLASS wc{};
    wc.lpfnWndProc = &DiscoveryWndProc;
    wc.hInstance = BrxGetInstance();
    wc.lpszClassName = kDiscoveryClassName;
    if (RegisterClass(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    HWND window = CreateWindowEx(0, kDiscoveryClassName, kDiscoveryClassName, WS_OVERLAPPEDWINDOW,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                 nullptr, nullptr, BrxGetInstance(), nullptr);
    if (window == nullptr)
        return false;
    // The callback reads the handle on other threads, so it is published under the queue's lock.
    std::lock_guard<std::mutex> guard(g_discoveryQueue.lock);
    g_discoveryQueue.window = window;
    return true;
}

void DestroyDiscoveryWindow() {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_discoveryQueue.lock);
        window = g_discoveryQueue.window;
        // Cleared under the lock before the window is destroyed, so that no callback posts to a
        // dead window. Notices still queued are dropped.
        g_discoveryQueue.window = nullptr;
        g_discoveryQueue.notices.clear();
    }
    if (window != nullptr)
        DestroyWindow(window);
    UnregisterClass(kDiscoveryClassName, BrxGetInstance());
}

// Queries one address after another through a session of its own. SendNextQuery enters each query
// in m_pending, and OnNotification settles it as answered or given up. An entry owns its entity,
// so each way out of the map, by answer, give-up, failed send or ForgetQueries, also frees that
// entity. Other threads never call in here; they leave notices that HandleDiscoveryNotices
// delivers.
class CSnmpDiscoveryEngine : public CDiscoveryEngine {
public:
    struct Pending {
        HSNMP_ENTITY entity;
        BrxIpv4 address;
        // Kept with the query, since the engine's port may be changed while the query is out, and
        // the answer is compared with the port asked.
        DWORD port;
    };

    CSnmpDiscoveryEngine() : m_id(++g_nextEngineId) { g_discoveryEngines[m_id] = this; }
    ~CSnmpDiscoveryEngine() override {
        // Taken off the map first, so that notices still queued for this engine no longer reach
        // it.
        g_discoveryEngines.erase(m_id);
        m_guard = 0;
        CloseSession();
    }

    // On failure m_failure holds the reason for GetTransportError, and whatever was made stays for
    // CloseSession to free. The window has to exist before the session, whose callback posts to
    // it.
    bool Open(IDiscoveryEvents* owner, DWORD perSet, CDiscoveryProgress* progress,
              CDiscoverySettings* settings) override {
        if (!CDiscoveryEngine::Open(owner, perSet, progress, settings))
            return false;
        if (!EnsureDiscoveryWindow()) {
            m_failure = "the discovery's window could not be made";
            return false;
        }
        smiUINT32 a, b, c, d, e;
        if (SnmpStartup(&a, &b, &c, &d, &e) != SNMPAPI_SUCCESS) {
            SnmpGetLastError(0);
            m_failure = "the SNMP library did not start";
            return false;
        }
        // Has no window: the callback is called instead, with this engine's id as its data.
        m_session = SnmpCreateSession(nullptr, 0, &DiscoverySessionCallback,
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(m_id)));
        if (m_session == 0) {
            m_failure = "the SNMP session could not be opened";
            return false;
        }
        SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1);
        SnmpSetRetransmitMode(SNMPAPI_ON);
        m_local = SnmpStrToEntity(m_session, "0.0.0.0");
        SnmpSetTimeout(m_local, kTimeout);
        SnmpSetRetry(m_local, kRetries);
        if (!MakeQueryList(m_session, &m_query)) {
            m_failure = "the query list could not be made";
            return false;
        }
        m_bOpen = true;
        return true;
    }

    void Close() override {
        CloseSession();
        CDiscoveryEngine::Close();
    }

    void CloseSession() {
        // First of all, so that sending and notifications are refused while the handles go.
        m_bOpen = false;
        // Single requests need no cancelling here, as the whole session is closed below.
        ForgetQueries(false);
        if (m_query != 0)
            SnmpFreeVbl(m_query);
        if (m_local != 0)
            SnmpFreeEntity(m_local);
        if (m_context != 0)
            SnmpFreeContext(m_context);
        if (m_session != 0)
            SnmpClose(m_session);
        // Zeroed because this runs again in the destructor after a Close, and must then free
        // nothing twice.
        m_query = 0;
        m_local = 0;
        m_context = 0;
        m_session = 0;
    }

    bool IsTransportOpen() const override { return m_bOpen; }
    std::string GetTransportError() const override { return m_failure; }

    // The base Stop, then every query is cancelled, running or not; the
    // next run numbers its requests from 2 again.
    bool Stop() override {
        const bool wasRunning = CDiscoveryEngine::Stop();
        CancelQueries();
        return wasRunning;
    }

    void CancelQueries() {
        // The cancelling comes before the counter goes back, or a late notice for an old request
        // could be taken for a new one with the same number.
        ForgetQueries(true);
        m_counter.store(1);
        m_dwPending = 0;
        if (m_pProgress != nullptr)
            m_pProgress->SetPending(0);
        ShowFirstPending();
    }

    void SetCommunity(const std::string& text) {
        // Remembered even without a session. With one, the old context stays in use when no new
        // one can be made.
        m_community = text;
        if (m_session == 0)
            return;
        smiOCTETS octets{static_cast<smiUINT32>(text.size()),
                         reinterpret_cast<smiLPBYTE>(const_cast<char*>(text.data()))};
        const HSNMP_CONTEXT context = SnmpStrToContext(m_session, &octets);
        if (context == 0) {
            SnmpGetLastError(0);
            return;
        }
        if (m_context != 0)
            SnmpFreeContext(m_context);
        m_context = context;
    }
    // Counts for queries sent from now on; those already out keep the port in their entry.
    void SetRemotePort(DWORD port) { m_dwRemotePort = port; }
    DWORD GetRemotePort() const { return m_dwRemotePort; }
    HSNMP_ENTITY GetLocal() const { return m_local; }
    size_t GetQueryCount() const { return m_pending.size(); }

    // A notification of the session (plug-in lock held).
    void OnNotification(WPARAM wParam, LPARAM lParam);

protected:
    Send SendNextQuery() override;

private:
    // Cancels in the library on request, but frees every entity in either case.
    void ForgetQueries(bool cancel) {
        for (auto& [id, query] : m_pending) {
            if (cancel && m_session != 0)
                SnmpCancelMsg(m_session, static_cast<smiINT32>(id));
            SnmpFreeEntity(query.entity);
        }
        m_pending.clear();
    }
    void ShowFirstPending() {
        // Ids rise with each send and the map is sorted by them, so the first entry is the oldest
        // query still out. 0 stands for none.
        SetFirstPending(m_pending.empty() ? 0 : m_pending.begin()->second.address);
    }
    void Answered(uint32_t id, HSNMP_ENTITY source, HSNMP_CONTEXT context, HSNMP_VBL list);

public:
    DWORD m_guard = kDiscoveryGuard;

private:
    uint32_t m_id;
    bool m_bOpen = false;
    std::string m_failure = "the SNMP session is not open";
    HSNMP_SESSION m_session = 0;
    HSNMP_ENTITY m_local = 0;
    HSNMP_VBL m_query = 0;
    std::string m_community;
    HSNMP_CONTEXT m_context = 0;
    DWORD m_dwRemotePort = 161;
    std::map<uint32_t, Pending> m_pending;
    std::atomic<uint32_t> m_counter{1};
};

// kExhausted ends the run, either because the session is not open or because no address is left.
// kFailed concerns this one address, which has already been passed by the time it is returned.
CDiscoveryEngine::Send CSnmpDiscoveryEngine::SendNextQuery() {
    if (!m_bOpen)
        return Send::kExhausted;
    if (!Advance())
        return Send::kExhausted;
    const std::string address = GetCurrentText();
    if (m_pOwner != nullptr && m_bNotify) {
        // The owner hears of the address before it is sent to, and an exception from it does not
        // stop the query.
        try {
            m_pOwner->QuerySent(address.c_str());
        } catch (...) {
        }
    }
    SnmpSetRetransmitMode(SNMPAPI_ON);
    const HSNMP_ENTITY entity = SnmpStrToEntity(m_session, address.c_str());
    if (entity == 0) {
        SnmpGetLastError(0);
        return Send::kFailed;
    }
    // From milliseconds to the hundredths of a second the library takes: 5000 becomes 500. The
    // division drops the rest, so 1999 becomes 199.
    SnmpSetTimeout(entity, m_dwTimeout / 10);
    SnmpSetRetry(entity, m_dwRetries);
    SnmpSetPort(entity, m_dwRemotePort);
    // Incremented before use, so with the counter at 1 the first query of a run has id 2.
    const uint32_t id = ++m_counter;
    m_pending[id] = Pending{entity, m_current, m_dwRemotePort};
    HSNMP_PDU pdu =
        SnmpCreatePdu(m_session, SNMP_PDU_GETNEXT, static_cast<smiINT32>(id), 0, 0, m_query);
    const bool sent =
        pdu != 0 && SnmpSendMsg(m_session, m_local, entity, m_context, pdu) == SNMPAPI_SUCCESS;
    if (pdu != 0)
        SnmpFreePdu(pdu);
    // Undoes the entry made above, since no answer or give-up will come to remove it.
    if (!sent) {
        SnmpGetLastError(0);
        m_pending.erase(id);
        SnmpFreeEntity(entity);
        ShowFirstPending();
        return Send::kFailed;
    }
    ShowFirstPending();
    return Send::kSent;
}

void CSnmpDiscoveryEngine::OnNotification(WPARAM wParam, LPARAM lParam) {
    if (m_guard != kDiscoveryGuard || !m_bOpen)
        return;
    if (wParam != 0) {
        // Given up by the library after its retries.
        const auto id = static_cast<uint32_t>(lParam);
        // Id 0 and ids no longer in the map, such as those of cancelled queries, are not counted
        // as failures.
        auto it = id != 0 ? m_pending.find(id) : m_pending.end();
        if (it != m_pending.end()) {
            SnmpFreeEntity(it->second.entity);
            m_pending.erase(it);
            QueryFailed();
            ShowFirstPending();
        }
        return;
    }
    CSnmpMessage m;
    // PDUs of other kinds are read, so that they leave the session, and then dropped. Free runs in
    // every case.
    if (m.Receive(m_session) && m.type == SNMP_PDU_RESPONSE)
        Answered(static_cast<uint32_t>(m.requestId), m.source, m.context, m.list);
    m.Free();
    ShowFirstPending();
}

void CSnmpDiscoveryEngine::Answered(uint32_t id, HSNMP_ENTITY source, HSNMP_CONTEXT context,
                                    HSNMP_VBL list) {
    auto it = m_pending.find(id);
    // Not waiting for this id: the query was settled or cancelled before.
    if (it == m_pending.end())
        return;
    // Only the queried address and port answer for a query. The library
    // has settled the request on any answer with its id, so no time-out
    // would follow: an answer from elsewhere ends the query with no entry.
    const std::string from = EntityText(source);
    smiUINT32 port = 161;
    // A source whose port cannot be read is taken to have used the standard port.
    if (SnmpGetPort(source, &port) != SNMPAPI_SUCCESS)
        port = 161;
    const bool fromPeer =
        !from.empty() && from == AddressText(it->second.address) && port == it->second.port;
    // The comparison with the entry is done by now, so the entity and the entry can go. Each path
    // below reports the query exactly once, as failed or as done.
    SnmpFreeEntity(it->second.entity);
    m_pending.erase(it);
    if (!fromPeer) {
        SnmpCancelMsg(m_session, static_cast<smiINT32>(id));
        QueryFailed();
        return;
    }

    std::string community;
    smiOCTETS octets{};
    if (context != 0 && SnmpContextToStr(context, &octets) == SNMPAPI_SUCCESS) {
        // An empty community is shown by its own text; any other is cut to at most 99 bytes.
        if (octets.len == 0 || octets.ptr == nullptr)
            community = LoadedText(4628);
        else
            community.assign(
                reinterpret_cast<const char*>(octets.ptr),
                Utf8CutLength(std::string(reinterpret_cast<const char*>(octets.ptr), octets.len),
                              99));
        SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &octets);
    }
    // Indexed by SystemResultIndex, whose order differs from that of the query: index 0 is handed
    // on as the name below, though the name is asked for fourth. A value missing from the answer
    // stays empty.
    std::string values[6];
    bool named = false;
    ForEachVarbind(list, [&](const smiOID& name, const smiVALUE& value) {
        const int index = brevan::SystemResultIndex(name);
        if (index >= 0) {
            char text[100] = "";
            brevan::FormatSmiValue(text, sizeof text, nullptr, value, brevan::kFormatValue);
            values[index] = text;
            named = named || index == 0;
        }
        return true;
    });
    const std::string portText = std::to_string(port);
    BrxDiscoveredDevice device;
    device.address = from.c_str();
    device.name = values[0].c_str();
    device.description = values[1].c_str();
    device.location = values[2].c_str();
    device.contact = values[3].c_str();
    device.upTime = values[4].c_str();
    device.services = values[5].c_str();
    device.community = community.c_str();
    device.port = portText.c_str();
    // Stays 0 when there is no owner to tell, when notifying is off, or when the owner throws
    // before setting it; the query then counts as done with nothing added.
    int added = 0;
    if (m_pOwner != nullptr && m_bNotify) {
        try {
            m_pOwner->DeviceFound(device, &added);
        } catch (...) {
        }
    }
    QueryDone(added != 0);
}

void HandleDiscoveryNotices() {
    std::deque<DiscoveryNotice> notices;
    {
        std::lock_guard<std::mutex> guard(g_discoveryQueue.lock);
        // Takes the whole queue at once and lets go of its lock, so the library's threads can go
        // on queueing while the notices are worked through.
        notices.swap(g_discoveryQueue.notices);
    }
    for (const DiscoveryNotice& n : notices) {
        // Looked up afresh for each notice, because handling one may end the engine that a later
        // one names.
        auto it = g_discoveryEngines.find(n.engine);
        if (it != g_discoveryEngines.end())
            it->second->OnNotification(n.wParam, n.lParam);
    }
}

// The first number is the row's position. AttachOwnGroup takes position 6, the SNMP settings, and
// kDiscoveryLayout names positions 7 to 9, so moving a row means changing both.
const BrxItemRow kDiscoveryRows[10] = {
    {0, 78, 78, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(57)},
    {1, 79, 79, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(57)},
    {2, 82, 82, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 0, 0, 0, nullptr},
    {3, 81, 81, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 0, 0, 0, nullptr},
    {4, 84, 84, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 0, 0, 0, nullptr},
    {5, 54, 54, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(19)},
    {6, 58, 58, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
    {7, 76, 76, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
    {8, 77, 77, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
    {9, 75, 75, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
};

// 10 is the number of rows, then come the positions of the settings, progress and results groups,
// and the texts for Start and Stop. In the status lists the short text 74, "Running...", stands
// third, out of number order, to pair with 67, "Discovery running...".
const BrxDiscoveryLayout kDiscoveryLayout = {
    "SNMP discovery properties",
    kDiscoveryRows,
    10,
    7,
    8,
    9,
    82,
    83,
    {{65, 66, 67, 68, 69}, 22, {70, 71, 74, 72, 73}},
    "SNMP",
};

class CSnmpDiscovery : public CDiscoveryObject {
public:
    // An engine that fails to open is reported on stderr, but the object is still made. Its
    // SendNextQuery then returns kExhausted at once.
    CSnmpDiscovery()
        : CDiscoveryObject(kDiscoveryLayout, new CSnmpDiscoveryEngine), m_snmpSettings(this) {
        // Until the settings apply, 10 queries per set.
        if (!GetEngine()->Open(this, 10, &GetProgress(), &GetSettings()))
            fprintf(stderr, "brevan: SNMP discovery: %s\n",
                    GetEngine()->GetTransportError().c_str());
    }

    int Describe() override {
        CDiscoveryObject::Describe();
        SetStatusLevel(BRX_STATUS_UNKNOWN);
        return 1;
    }

    CSnmpDiscoveryEngine* Engine() const { return static_cast<CSnmpDiscoveryEngine*>(GetEngine()); }

    // The engine keeps the community for its queries; the cut to 1023 bytes is the same as for
    // devices.
    void ApplyCommunity() {
        std::string text;
        if (m_snmpSettings.GetCommunity(&text)) {
            if (text.size() > 1023)
                text.resize(1023);
            Engine()->SetCommunity(text);
        }
        ReadTransportSettings();
    }
    void ApplyRemotePort() {
        DWORD port = 0;
        // A port that is not valid never reaches the engine. The read-back below then puts the
        // engine's own port into the item in place of the refused one.
        if (m_snmpSettings.GetRemotePort(&port) && CSnmpSettings::ValidRemotePort(port))
            Engine()->SetRemotePort(port);
        ReadTransportSettings();
    }
    void ReadTransportSettings() {
        m_snmpSettings.SetRemotePortItem(Engine()->GetRemotePort());
        // The local entity is 0 when the engine did not open. Local port and transport are then
        // left as they were.
        smiUINT32 port = 0;
        const HSNMP_ENTITY local = Engine()->GetLocal();
        if (local != 0 && SnmpGetPort(local, &port) == SNMPAPI_SUCCESS)
            m_snmpSettings.SetLocalPortItem(port);
        uint16_t transport = 0;
        if (local != 0 && SnmpGetTransport(local, &transport) == SNMPAPI_SUCCESS)
            m_snmpSettings.SetTransportItem(transport);
        smiUINT32 mode = 0;
        if (SnmpGetTranslateMode(&mode) == SNMPAPI_SUCCESS)
            m_snmpSettings.SetVersionItem(mode);
    }

protected:
    bool AttachOwnGroup(DWORD position, CProperty* item) override {
        if (position != 6)
            return true;
        if (!m_snmpSettings.Attach(this, item))
            return false;
        // Only after the group is attached, since both calls read their values from its items.
        ApplyCommunity();
        ApplyRemotePort();
        return true;
    }

private:
    CSnmpSettingsOf<CSnmpDiscovery> m_snmpSettings;
};

class CSnmpDiscoveryType : public CProxyObjectType {
public:
    CSnmpDiscoveryType() : CProxyObjectType(41, 106, 105, 42) {}
    ~CSnmpDiscoveryType() override {
        // Each discovery closes its session as it goes, and the window their callbacks post to
        // goes last.
        DestroyAllObjects();
        DestroyDiscoveryWindow();
    }
    CProxyObject* CreateInstance() override { return new (std::nothrow) CSnmpDiscovery; }
};

class CSnmpDeviceType : public CProxyObjectType {
public:
    CSnmpDeviceType() : CProxyObjectType(2, 101, 102, 1) {}
    ~CSnmpDeviceType() override {
        // The devices go first: they hold handles of the session.
        DestroyAllObjects();
        CloseDeviceSession();
    }
    CProxyObject* CreateInstance() override { return new (std::nothrow) CSnmpDevice; }
    // Opens the session all devices share, once the base has accepted the type.
    bool Describe(int typeIndex) override {
        if (!CProxyObjectType::Describe(typeIndex))
            return false;
        // A session that fails to open leaves the type usable; its devices
        // then fail every send.
        if (!OpenDeviceSession())
            fprintf(stderr, "brevan: the SNMP session could not be opened\n");
        return true;
    }
};

class CSnmpModule : public CProxyModule {
public:
    bool RegisterObjectTypes(const BrxStartupRecord*) override {
        SetStatusTextIds(kStatusIds);
        // Stops at the first step that fails, so the discovery type is added only after the device
        // type was. 3 and 4 are text ids from kOwnStrings.
        return SetModuleInfo(3, 4, 0x00010000) &&
               AddObjectType(new (std::nothrow) CSnmpDeviceType) &&
               AddObjectType(new (std::nothrow) CSnmpDiscoveryType);
    }
};

} // namespace

CProxyModule* BrxCreateModule() {
    // Gives a null pointer, not an exception, when there is no memory.
    return new (std::nothrow) CSnmpModule;
}

extern "C" HV_EXPORT const RESOURCE_TABLE HvResourceTable = {
    RESOURCE_TABLE_VERSION, kStrings.data(), static_cast<UINT>(kStrings.size()), kBitmaps, 4};

/*
 * Drives a device that is polled over IPv4: it builds the property tree from a row table, reads
 * the destination from the address item, sends queries on a timer and turns answers and silence
 * into a status. An edited address or a changed enable switch leads to ApplyAddress, which resets
 * status and statistics and restarts polling. From then on Poll uses up retries and sends through
 * PollNow, while OnResponse refills the retries and restores the normal status. SetStatusLevel and
 * UpdateSummary keep the status item and the root's summary text in step.
 */
#include "framework/device.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "framework/clock.h"
#include "treeval/treeval.h"

using namespace plat;

const BrxItemRow kBrxEchoDeviceRows[4] = {
    {0, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(33)},
    {1, 34, 34, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(15)},
    {2, 32, 32, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
    {3, 31, 31, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, " "},
};

namespace {

// Atomic, so devices built at the same time on different threads get different numbers. The
// constructor increments before it reads, so the first device gets 2.
std::atomic<DWORD> g_instanceCounter{1};

} // namespace

CPolledDevice::CPolledDevice(const BrxDeviceLayout& layout)
    : m_layout(layout), m_settings(this), m_dwInstance(++g_instanceCounter),
      m_dwReference(BrxRandomWord()) {
    m_destination.sin_family = AF_INET;
    m_destination.sin_port = htons(layout.port);
}

CPolledDevice::~CPolledDevice() = default;

int CPolledDevice::Describe() {
    if (CProperty* root = GetRootProperty())
        root->SetName(m_layout.rootName);
    m_dwSendCounter = 0;
    return 1;
}

bool CPolledDevice::CreateProperties() {
    CProperty* root = GetRootProperty();
    // A row is matched by its name id, not by its position. Rows that are neither poll settings
    // nor poll statistics go to AttachGroup, and the first failure ends the build with false.
    for (DWORD i = 0; i < m_layout.rowCount; ++i) {
        const BrxItemRow& row = m_layout.rows[i];
        CProperty* item = CreateGroupItem(this, nullptr, nullptr, root, row, i);
        if (item == nullptr)
            return false;
        bool ok;
        if (row.nameId == m_layout.pollSettingsNameId)
            ok = m_settings.Attach(this, item);
        else if (row.nameId == m_layout.pollStatisticsNameId)
            ok = m_statistics.Attach(this, item);
        else
            ok = AttachGroup(row, item);
        if (!ok)
            return false;
    }
    return OnPropertiesBuilt();
}

int CPolledDevice::SetItemByKey(DWORD key, CProperty* item, CValue* value) {
    return key == 0 ? SetAddressItem(item, value) : 0;
}

void CPolledDevice::OnActivate(BrxObjectCookie) {
    ApplyAddress();
}

// Starts over with the stored address: status unknown, statistics cleared, then the timer. A
// disabled device gets interval 0; an enabled one with an interval is queried at once instead of
// after the first period.
bool CPolledDevice::ApplyAddress() {
    std::string text;
    if (!BrxGetItemText(GetItem(0), &text))
        return false;
    text.resize(Utf8CutLength(text, 127));
    SetAddress(text.c_str());
    SetStatusLevel(BRX_STATUS_UNKNOWN);
    m_statistics.Reset();
    const DWORD interval = m_settings.GetInterval();
    if (!m_settings.IsEnabled()) {
        SetPollInterval(0);
    } else if (interval > 0) {
        SetPollInterval(CPollSettings::IntervalToMs(interval));
        PollNow();
    }
    // Enabled with an interval of 0: the poll timer is left as it is.
    return true;
}

void CPolledDevice::SetAddress(const char* text) {
    // inet_addr's reading: an invalid text gives 255.255.255.255.
    m_destination.sin_family = AF_INET;
    m_destination.sin_port = htons(m_layout.port);
    m_destination.sin_addr.s_addr = inet_addr(text != nullptr ? text : "");
}

void CPolledDevice::OnEnabledChanged() {
    ApplyAddress();
}

bool CPolledDevice::CanSend() const {
    return IsActive() && m_destination.sin_addr.s_addr != 0;
}

// Runs on the timer and spends one retry before each query. With 2 retries left after an answer,
// two silent polls leave 1 and 0, and the third turns the status critical. Queries still go out
// afterwards, so a later answer can bring the device back.
void CPolledDevice::Poll() {
    long long left = m_settings.GetRetriesLeft() - 1;
    if (left < 0) {
        SetStatusLevel(BRX_STATUS_CRITICAL);
        left = 0;
    }
    m_settings.SetRetriesLeft(left);
    PollNow();
}

int CPolledDevice::PollNow() {
    if (!CanSend() || !SendQuery())
        return 0;
    m_statistics.QuerySent();
    if (GetStatus() != BRX_STATUS_NORMAL)
        NotifyPropertiesChanged();
    return 1;
}

void CPolledDevice::OnResponse() {
    const int before = GetStatus();
    m_settings.SetRetriesLeft(m_settings.GetRetryCount());
    m_statistics.ResponseReceived();
    SetStatusLevel(BRX_STATUS_NORMAL);
    if (before == BRX_STATUS_NORMAL)
        NotifyPropertiesChanged();
}

void CPolledDevice::StatusChange(int level, int emit) {
    if (level < BRX_STATUS_NORMAL)
        return;
    SetStatusById(level, MessageIdForLevel(level), emit);
}

// The summary is rebuilt last because it reads GetStatus, which StatusChange may just have
// altered. A level without a text leaves everything as it was.
void CPolledDevice::SetStatusLevel(int level) {
    CProperty* status = GetItem(1);
    if (status == nullptr)
        return;
    char text[256];
    if (!StatusText(level, text, sizeof text, false))
        return;
    BrxSetItemText(status, text);
    if (level == GetStatus())
        NotifyPropertiesChanged();
    else
        StatusChange(level, 1);
    UpdateSummary();
}

void CPolledDevice::UpdateSummary() {
    std::string address;
    if (!BrxGetItemText(GetItem(0), &address))
        address = "Bad address";
    char severity[256] = "";
    if (!StatusText(GetStatus(), severity, sizeof severity, true))
        severity[0] = '\0';
    const std::string text = "[" + address + ", " + severity + "]";
    BrxSetItemText(GetRootProperty(), text.c_str());
}

// Returns 0 if the value is no text or can't be stored. Writing the same address again skips
// ApplyAddress, so status and statistics survive.
int CPolledDevice::SetAddressItem(CProperty* item, CValue* value) {
    std::string wanted;
    if (!BrxGetValueText(value, &wanted))
        return 0;
    std::string current;
    if (!BrxGetItemText(item, &current))
        return 0;
    if (wanted != current) {
        if (!BrxSetItemText(item, wanted.c_str()))
            return 0;
        ApplyAddress();
    }
    UpdateSummary();
    return 1;
}

// Finds a device by its two numbers instead of a kept pointer: if it has left the type's object
// list, the result is null, not a dangling pointer.
CPolledDevice* CPolledDevice::FindLive(const CProxyObjectType* type, DWORD instance,
                                       DWORD reference) {
    if (type == nullptr || !type->IsValid())
        return nullptr;
    for (CProxyObject* object : type->GetObjects()) {
        auto* device = dynamic_cast<CPolledDevice*>(object);
        if (device != nullptr && device->m_dwInstance == instance &&
            device->m_dwReference == reference)
            return device;
    }
    return nullptr;
}

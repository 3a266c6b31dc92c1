/*
 * Builds property items from row tables and runs two groups of them, poll settings and poll
 * statistics. Attach creates a group's items under a node and registers Handler for each, so it
 * has to come before anything that reads or shows values. Handler turns a call from the owner into
 * OnStart or, after looking up the item's key, into OnItemChanged. The settings group then stores
 * the value, updates its members and passes a new interval to the owner; the statistics group is
 * fed by QuerySent and ResponseReceived. Both show a short summary as the text of their node.
 */
#include "framework/items.h"

#include <cstdio>
#include <cstring>

#include "framework/clock.h"
#include "platform/time.h"
#include "treeval/treeval.h"

using namespace plat;

// --- items ---

bool CreatePropertyItem(CProperty* item, const BrxItemRow& row, DWORD index) {
    if (item == nullptr)
        return false;
    char text[1024];
    // A missing string gives a placeholder name, not a failure, so the item is still created.
    if (!BrxLoadString(row.nameId, text, sizeof text))
        snprintf(text, sizeof text, "%s", kBrxMissingName);
    bool ok = item->SetName(text) != 0;
    // The id comes from the row's position, not its key: index 2 gives 0x10002.
    item->SetId(0x10000 + (index & 0xFFFF));
    item->SetHidden(row.hidden);
    item->SetReadOnly(row.readOnly);
    item->SetFlags(row.flags);
    // ok stands on the right here and below so that the setter runs even after an earlier failure.
    // The result is true only if all of them worked.
    ok = item->SetPropertyLong(2, row.key) && ok;
    switch (row.syntax) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_BOOLEAN:
        ok = item->SetValue(static_cast<int>(row.syntax), static_cast<int>(row.number)) && ok;
        break;
    case PROP_SYNTAX_INT64:
        ok = item->SetValue(PROP_SYNTAX_INT64,
                            static_cast<LONGLONG>(static_cast<int>(row.number))) &&
             ok;
        break;
    case PROP_SYNTAX_UINT64:
        // Going through int and LONGLONG extends the sign: -1 in the row becomes
        // 0xFFFFFFFFFFFFFFFF, not 0x00000000FFFFFFFF.
        ok = item->SetValue(PROP_SYNTAX_UINT64, static_cast<ULONGLONG>(static_cast<LONGLONG>(
                                                    static_cast<int>(row.number)))) &&
             ok;
        break;
    case PROP_SYNTAX_UINT32:
        ok = item->SetValue(PROP_SYNTAX_UINT32, static_cast<DWORD>(row.number)) && ok;
        break;
    case PROP_SYNTAX_BINARY:
        // A row without data leaves the item without a value, which is not a failure. The other
        // types that use data do the same.
        if (row.data != nullptr && row.length > 0)
            ok = item->SetValue(PROP_SYNTAX_BINARY, row.data, static_cast<DWORD>(row.length), 1) &&
                 ok;
        break;
    case PROP_SYNTAX_OID:
        // length is in bytes and the oid wants a count of DWORDs, so 12 bytes give 3 parts. The
        // cast only fits the struct's non-const pointer.
        if (row.data != nullptr && row.length >= 4) {
            propOid oid{static_cast<DWORD>(row.length) / 4,
                        const_cast<DWORD*>(static_cast<const DWORD*>(row.data))};
            ok = item->SetValue(PROP_SYNTAX_OID, oid, 1) && ok;
        }
        break;
    case PROP_SYNTAX_OCTETS:
        // With length -1, data is not a pointer but a string resource number stored in one. With
        // any other length it points to text that ends in a zero byte, and length is not used.
        if (row.length == -1) {
            if (!BrxLoadString(static_cast<UINT>(reinterpret_cast<uintptr_t>(row.data)), text,
                               sizeof text))
                snprintf(text, sizeof text, "%s", kBrxMissingName);
            ok = item->SetValue(PROP_SYNTAX_OCTETS, text) && ok;
        } else if (row.data != nullptr) {
            ok = item->SetValue(PROP_SYNTAX_OCTETS, static_cast<const char*>(row.data)) && ok;
        }
        break;
    case PROP_SYNTAX_IPADDR:
        if (row.data != nullptr) {
            // Four bytes in the order they are written: 10, 0, 0, 1 for 10.0.0.1.
            const auto* b = static_cast<const BYTE*>(row.data);
            ok = item->SetValue(PROP_SYNTAX_IPADDR, b[0], b[1], b[2], b[3]) && ok;
        }
        break;
    default:
        break; // no value
    }
    return ok;
}

CProperty* CreateGroupItem(CProxyObject* owner, BrxItemHandler handler, void* group,
                           CProperty* parent, const BrxItemRow& row, DWORD index) {
    if (owner == nullptr || parent == nullptr)
        return nullptr;
    CProperty* item = nullptr;
    if (parent->AddProperty(item, 1) == PROP_NO_INDEX)
        return nullptr;
    // The steps run in this order and stop at the first failure. A null handler is allowed and
    // leaves the item with a key only.
    if (!CreatePropertyItem(item, row, index) || !owner->RegisterItemKey(item, row.key) ||
        (handler != nullptr && !owner->RegisterItemHandler(item, handler, group))) {
        // The new item was added at the end, so the last index is its own. This holds only while
        // nothing in between adds another child to the parent.
        parent->DeleteProperty(parent->GetPropertyArraySize() - 1);
        return nullptr;
    }
    return item;
}

// --- reading and writing values ---

bool BrxGetItemText(const CProperty* item, std::string* text) {
    char* s = nullptr;
    if (item == nullptr || !item->GetValue(PROP_SYNTAX_OCTETS, s) || s == nullptr)
        return false;
    *text = s;
    CProperty::FreeDescriptor(s);
    return true;
}

bool BrxSetItemText(CProperty* item, const char* text) {
    return item != nullptr && item->SetValue(PROP_SYNTAX_OCTETS, text != nullptr ? text : "") != 0;
}

bool BrxGetItemUInt(const CProperty* item, DWORD* value) {
    return item != nullptr && item->GetValue(PROP_SYNTAX_UINT32, *value) != 0;
}

// Any value other than 0 counts as true. The output is written only on success, so callers can set
// a default beforehand.
bool BrxGetItemBool(const CProperty* item, bool* value) {
    int v = 0;
    if (item == nullptr || !item->GetValue(PROP_SYNTAX_BOOLEAN, v))
        return false;
    *value = v != 0;
    return true;
}

// Counterpart of BrxGetItemText for a value that is passed in and not yet stored in an item.
bool BrxGetValueText(const CValue* value, std::string* text) {
    char* s = nullptr;
    if (value == nullptr || !value->Get(PROP_SYNTAX_OCTETS, s) || s == nullptr)
        return false;
    *text = s;
    CProperty::FreeDescriptor(s);
    return true;
}

bool BrxGetValueUInt(const CValue* value, DWORD* value32) {
    return value != nullptr && value->Get(PROP_SYNTAX_UINT32, *value32) != 0;
}

bool BrxGetValueBool(const CValue* value, bool* flag) {
    int v = 0;
    if (value == nullptr || !value->Get(PROP_SYNTAX_BOOLEAN, v))
        return false;
    *flag = v != 0;
    return true;
}

std::string BrxFormatLocalTime(time_t t) {
    return CTime(t).Format("%m/%d/%y %H:%M:%S");
}

// --- groups ---

CPropertyGroup::CPropertyGroup(const BrxItemRow* rows, DWORD count)
    : m_pRows(rows), m_dwCount(count) {}

bool CPropertyGroup::Attach(CProxyObject* owner, CProperty* node) {
    // No node means the group is not shown, and that is a success. In a group never attached
    // before, GetItem then gives null and the text and number setters do nothing.
    if (node == nullptr)
        return true;
    if (!CProxyObject::IsProxyObject(owner, nullptr) || !CProperty::CheckSignature(node))
        return false;
    m_pOwner = owner;
    m_pNode = node;
    m_items.clear();
    for (DWORD i = 0; i < m_dwCount; ++i) {
        // Row i becomes m_items[i], so the constants passed to GetItem must follow the order of
        // the rows. The owner is given this as the handler's context, so the group must stay at
        // its address while the owner can still call it.
        CProperty* item =
            CreateGroupItem(owner, &CPropertyGroup::Handler, this, node, m_pRows[i], i);
        if (item == nullptr)
            return false;
        m_items.push_back(item);
    }
    return true;
}

CProperty* CPropertyGroup::GetItem(DWORD index) const {
    return index < m_items.size() ? m_items[index] : nullptr;
}

bool CPropertyGroup::SetNodeText(const char* text) {
    return BrxSetItemText(m_pNode, text);
}

// Entry point for the owner's calls; context is the group given in Attach. Returns 1 for success
// and 0 for failure, and lets no exception out to the owner.
int CPropertyGroup::Handler(void* context, CProperty* item, CValue* value, int* code) {
    auto* group = static_cast<CPropertyGroup*>(context);
    int dummy = 0;
    if (code == nullptr)
        code = &dummy;
    try {
        // A start call is marked by a null item, a null value and -1 in *code. Without a code
        // pointer dummy holds 0, so such a call is never taken for a start.
        if (item == nullptr && value == nullptr && *code == -1)
            return group->OnStart();
        DWORD key = 0;
        if (group->m_pOwner == nullptr || !group->m_pOwner->GetItemKey(item, &key)) {
            *code = BRX_ERROR_BAD_ITEM;
            return 0;
        }
        return group->OnItemChanged(key, item, value, code);
    } catch (...) {
        *code = BRX_ERROR_INIT_FAILED;
        return 0;
    }
}

// --- poll settings ---

const BrxItemRow CPollSettings::kRows[3] = {
    {kKeyBase + kEnabled, 4353, 4353, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 1, 0, 0, nullptr},
    {kKeyBase + kInterval, 4354, 4354, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 60, 0, 0, nullptr},
    {kKeyBase + kRetries, 4355, 4355, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 2, 0, 0, nullptr},
};

// The count must match kRows. Each constant is used both as a row position and, added to kKeyBase,
// as a key, so rows cannot be reordered alone. The table starts polling enabled, with an interval
// of 60 seconds and 2 retries.
CPollSettings::CPollSettings() : CPropertyGroup(kRows, 3) {}

// Multiplies in 64 bits and caps the result: 4294967 seconds give 4294967000 ms, while 4294968
// would pass the 32-bit limit and give 0xFFFFFFFF.
DWORD CPollSettings::IntervalToMs(DWORD seconds) {
    const ULONGLONG ms = static_cast<ULONGLONG>(seconds) * 1000;
    return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(ms);
}

// Takes the members from the items and gives the retry counter its full count again.
void CPollSettings::ReadSettings() {
    m_bEnabled = GetEnabled();
    m_dwRetryCount = GetRetries();
    m_llRetriesLeft = m_dwRetryCount;
}

bool CPollSettings::Attach(CProxyObject* owner, CProperty* node) {
    if (!CPropertyGroup::Attach(owner, node))
        return false;
    ReadSettings();
    return true;
}

int CPollSettings::OnStart() {
    // Reads again, so values put into the items since Attach are taken over.
    ReadSettings();
    UpdateSummary();
    return 1;
}

int CPollSettings::OnItemChanged(DWORD key, CProperty* item, CValue* value, int* code) {
    // Checked before the subtraction below, which would wrap for a key under the base.
    if (key < kKeyBase || key > kKeyLast) {
        *code = BRX_ERROR_BAD_ITEM;
        return 0;
    }
    int result;
    switch (key - kKeyBase) {
    case kEnabled:
        result = SetEnabledItem(item, value);
        break;
    case kInterval:
        result = SetIntervalItem(item, value);
        break;
    case kRetries:
        result = SetRetriesItem(item, value);
        break;
    default:
        *code = BRX_ERROR_BAD_ITEM;
        return 0;
    }
    // Runs even if the setter refused the value; the summary is built from what the items hold.
    UpdateSummary();
    return result;
}

int CPollSettings::SetEnabledItem(CProperty* item, CValue* value) {
    bool enabled = false;
    if (!BrxGetValueBool(value, &enabled))
        return 0;
    bool stored = false;
    // Setting the value already stored succeeds without calling OnEnabledChanged. An item that
    // cannot be read counts as changed.
    if (BrxGetItemBool(item, &stored) && stored == enabled)
        return 1;
    // Item and member are both updated before the hook, so code in OnEnabledChanged sees the new
    // state either way.
    item->SetValue(PROP_SYNTAX_BOOLEAN, enabled ? 1 : 0);
    m_bEnabled = enabled;
    OnEnabledChanged();
    return 1;
}

// The same change made from code instead of through Handler: the item is looked up here, and
// without one nothing happens.
void CPollSettings::SetEnabled(bool enabled) {
    CProperty* item = GetItem(kEnabled);
    bool stored = false;
    if (item == nullptr || (BrxGetItemBool(item, &stored) && stored == enabled))
        return;
    item->SetValue(PROP_SYNTAX_BOOLEAN, enabled ? 1 : 0);
    m_bEnabled = enabled;
    OnEnabledChanged();
}

int CPollSettings::SetIntervalItem(CProperty* item, CValue* value) {
    DWORD interval = 0;
    if (!BrxGetValueUInt(value, &interval))
        return 0;
    DWORD stored = 0;
    if (BrxGetItemUInt(item, &stored) && stored == interval)
        return 1;
    item->SetValue(PROP_SYNTAX_UINT32, interval);
    // While polling is disabled the new interval is only kept in the item and the owner gets 0.
    // When enabled, 30 is passed on as 30000 ms.
    if (!m_bEnabled)
        m_pOwner->SetPollInterval(0);
    else if (interval > 0)
        m_pOwner->SetPollInterval(IntervalToMs(interval));
    // Enabled with 0: the running timer is left as it is.
    OnIntervalChanged();
    return 1;
}

int CPollSettings::SetRetriesItem(CProperty* item, CValue* value) {
    DWORD retries = 0;
    if (!BrxGetValueUInt(value, &retries))
        return 0;
    DWORD stored = 0;
    if (BrxGetItemUInt(item, &stored) && stored == retries)
        return 1;
    item->SetValue(PROP_SYNTAX_UINT32, retries);
    // 0 is shown but the count in use keeps its previous value.
    if (retries != 0) {
        // The count in use and what is left of it change together, so a new limit applies from its
        // full number.
        m_dwRetryCount = retries;
        m_llRetriesLeft = retries;
    }
    OnRetriesChanged();
    return 1;
}

bool CPollSettings::GetEnabled() const {
    bool enabled = false;
    return BrxGetItemBool(GetItem(kEnabled), &enabled) && enabled;
}

DWORD CPollSettings::GetInterval() const {
    DWORD v = 0;
    // An unreadable item gives 0xFFFFFFFF, which keeps it apart from a stored 0. GetRetries does
    // the same.
    return BrxGetItemUInt(GetItem(kInterval), &v) ? v : 0xFFFFFFFFu;
}

DWORD CPollSettings::GetRetries() const {
    DWORD v = 0;
    return BrxGetItemUInt(GetItem(kRetries), &v) ? v : 0xFFFFFFFFu;
}

// With the table's defaults the text is "[True, 60, 2]". The casts to int make an unreadable
// number show as -1.
void CPollSettings::UpdateSummary() {
    char text[96];
    snprintf(text, sizeof text, "[%s, %d, %d]", GetEnabled() ? "True" : "False",
             static_cast<int>(GetInterval()), static_cast<int>(GetRetries()));
    SetNodeText(text);
}

// --- poll statistics ---

const BrxItemRow CPollStatistics::kRows[8] = {
    {kReset, 4097, 4097, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, nullptr},
    {kLastContacted, 4098, 4098, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, nullptr},
    {kQueriesSent, 4099, 4099, 0, 1, 0, 0, PROP_SYNTAX_UINT32, 0, 0, 0, nullptr},
    {kResponses, 4100, 4100, 0, 1, 0, 0, PROP_SYNTAX_UINT32, 0, 0, 0, nullptr},
    {kResponsibility, 4104, 4104, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0.00 %"},
    {kSinceLastResponse, 4101, 4101, 0, 1, 0, 0, PROP_SYNTAX_UINT32, 0, 0, 0, nullptr},
    {kLastDelay, 4102, 4102, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0 ms"},
    {kAverageDelay, 4103, 4103, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0.00 ms"},
};

CPollStatistics::CPollStatistics() : CPropertyGroup(kRows, 8) {}

bool CPollStatistics::Attach(CProxyObject* owner, CProperty* node) {
    if (!CPropertyGroup::Attach(owner, node))
        return false;
    // Fills the items at once, so they show a reset time before OnStart runs.
    Reset();
    return true;
}

int CPollStatistics::OnStart() {
    Reset();
    UpdateSummary();
    return 1;
}

int CPollStatistics::OnItemChanged(DWORD key, CProperty*, CValue*, int* code) {
    // A write to kReset works as a button: the value written is ignored and Reset puts the time in
    // its place.
    if (key != kReset) {
        *code = BRX_ERROR_BAD_ITEM; // the others only show
        return 0;
    }
    Reset();
    UpdateSummary();
    return 1;
}

// Without an item nothing is shown, but the members keep counting.
void CPollStatistics::SetItemUInt(DWORD index, DWORD value) {
    if (CProperty* item = GetItem(index))
        item->SetValue(PROP_SYNTAX_UINT32, value);
}

void CPollStatistics::SetItemString(DWORD index, const char* text) {
    BrxSetItemText(GetItem(index), text);
}

void CPollStatistics::Reset() {
    CBrxClock* clock = BrxGetClock();
    const std::string reset = "Last reset at: " + BrxFormatLocalTime(clock->Time());
    SetItemString(kReset, reset.c_str());
    SetItemString(kLastContacted, "0");
    SetItemUInt(kQueriesSent, 0);
    SetItemUInt(kResponses, 0);
    SetItemString(kResponsibility, "0.00 %");
    SetItemUInt(kSinceLastResponse, 0);
    SetItemString(kLastDelay, "0 ms");
    SetItemString(kAverageDelay, "0.00 ms");
    m_llSendCounter = m_llReceiveCounter = 0;
    m_ullSendTick = m_ullReceiveTick = 0;
    // Forgets the last query, so a response to one sent before the reset counts with a delay of 0
    // and not one measured from a cleared counter.
    m_bSendSeen = false;
    m_dwLastDelay = 0;
    m_dAverageDelay = 0;
    m_dwSentAtLastResponse = 0;
    m_dwQueriesSent = 0;
    m_dwResponses = 0;
    m_llFrequency = clock->QueryPerformanceFrequency();
}

void CPollStatistics::ShowResponsibility() {
    char text[64];
    // Avoids a division by zero before the first query. 3 responses to 4 queries show "75.00 %";
    // late responses after a reset can take it above 100.
    if (m_dwQueriesSent > 0)
        snprintf(text, sizeof text, "%3.2f %%",
                 static_cast<double>(m_dwResponses) / m_dwQueriesSent * 100.0);
    else
        snprintf(text, sizeof text, "0 %%");
    SetItemString(kResponsibility, text);
}

void CPollStatistics::ShowSinceLastResponse() {
    // With 7 sent and 5 at the last response this shows 2. Unsigned subtraction keeps it right
    // when the counter wraps: 1 minus 0xFFFFFFFF is 2.
    SetItemUInt(kSinceLastResponse, m_dwQueriesSent - m_dwSentAtLastResponse);
}

void CPollStatistics::QuerySent() {
    CBrxClock* clock = BrxGetClock();
    ++m_dwQueriesSent;
    SetItemUInt(kQueriesSent, m_dwQueriesSent);
    ShowResponsibility();
    ShowSinceLastResponse();
    // Taken after the items are updated, so that work is not part of the delay.
    m_llSendCounter = clock->QueryPerformanceCounter();
    m_ullSendTick = clock->GetTickCount64();
    m_bSendSeen = true;
    UpdateSummary();
}

void CPollStatistics::ResponseReceived() {
    CBrxClock* clock = BrxGetClock();
    // Taken first for the same reason: the updates below must not lengthen the delay.
    m_llReceiveCounter = clock->QueryPerformanceCounter();
    m_ullReceiveTick = clock->GetTickCount64();
    SetItemString(kLastContacted, BrxFormatLocalTime(clock->Time()).c_str());
    ++m_dwResponses;
    SetItemUInt(kResponses, m_dwResponses);
    // Set before ShowSinceLastResponse, which therefore shows 0 after each response.
    m_dwSentAtLastResponse = m_dwQueriesSent;
    ShowResponsibility();
    ShowSinceLastResponse();
    // Without a query since the reset there is nothing to measure from.
    ULONGLONG delay = 0;
    if (m_bSendSeen) {
        // Counter steps per millisecond, in whole numbers: at 10000000 per second that is 10000,
        // and 250000 steps give 25 ms. A frequency under 1000 gives 0, which cannot be divided by,
        // so the tick counts are used. Both ways give 0 if the receive time is not later, where
        // the difference would turn into a huge unsigned number.
        const LONGLONG perMs = m_llFrequency / 1000;
        if (perMs > 0)
            delay = m_llReceiveCounter > m_llSendCounter
                        ? static_cast<ULONGLONG>((m_llReceiveCounter - m_llSendCounter) / perMs)
                        : 0;
        else
            delay = m_ullReceiveTick > m_ullSendTick ? m_ullReceiveTick - m_ullSendTick : 0;
    }
    m_dwLastDelay = delay > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(delay);
    char text[64];
    snprintf(text, sizeof text, "%d ms", static_cast<int>(m_dwLastDelay));
    SetItemString(kLastDelay, text);
    // Running average without keeping the single delays; m_dwResponses already includes this one.
    // An average of 10 over 2 responses and a new delay of 40 give (2 * 10 + 40) / 3 = 20. For the
    // first response the old average has weight 0.
    m_dAverageDelay = ((static_cast<double>(m_dwResponses) - 1) * m_dAverageDelay + m_dwLastDelay) /
                      m_dwResponses;
    snprintf(text, sizeof text, "%.2f ms", m_dAverageDelay);
    SetItemString(kAverageDelay, text);
    UpdateSummary();
}

// Built from the texts on show, so call it after those items are set. The result looks like
// "[75.00 %, 20.00 ms]", with a space for a text that cannot be read.
void CPollStatistics::UpdateSummary() {
    std::string responsibility, average;
    if (!BrxGetItemText(GetItem(kResponsibility), &responsibility))
        responsibility.assign(1, ' ');
    if (!BrxGetItemText(GetItem(kAverageDelay), &average))
        average.assign(1, ' ');
    const std::string text = "[" + responsibility + ", " + average + "]";
    SetNodeText(text.c_str());
}

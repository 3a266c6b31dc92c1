/*
 * Scans an IPv4 range for devices and shows settings, progress and results in a property tree.
 * CDiscoveryObject reads the range and settings from its items, hands them to an engine and calls
 * the engine's Tick from its poll timer. CTimedQueryEngine sends one query per address, keeps a
 * record for each open query and ends it by Answer or by time-out. The engine reports back through
 * the owner's Started, DeviceFound, Finished and Canceled, and writes its counters into
 * CDiscoveryProgress. A range must be set before the engine's Start, and the engine must be closed
 * before the groups it points to disappear.
 */
#include "framework/discovery.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <new>

#include "framework/clock.h"
#include "framework/module.h"
#include "platform/base.h"
#include "treeval/treeval.h"

using namespace plat;

namespace {

// UpdateSummary compares the start address item with this exact text to tell an unset range from a
// real one.
constexpr const char* kNotAssigned = "Not assigned";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Results longer than 1023 characters are cut off, since vsnprintf never writes past the buffer
// and always ends it with a zero.
std::string Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Keeps a null pointer away from %s and strtoul, where it would be undefined behaviour.
const char* OrNull(const char* s) {
    return s != nullptr ? s : "(null)";
}

} // namespace

// --- settings ---

const BrxItemRow CDiscoverySettings::kRows[6] = {
    {kInterval, 5121, 5121, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 125, 0, 0, nullptr},
    {kPerSet, 5122, 5122, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 4, 0, 0, nullptr},
    {kPerSecond, 5123, 5123, 0, 1, 0, 0, PROP_SYNTAX_UINT32, 32, 0, 0, nullptr},
    {kTimeout, 5124, 5124, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 10000, 0, 0, nullptr},
    {kRetries, 5125, 5125, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 2, 0, 0, nullptr},
    {kMaxPending, 5126, 5126, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 256, 0, 0, nullptr},
};

CDiscoverySettings::CDiscoverySettings() : CPropertyGroup(kRows, 6) {}

// The whole sets per second are found first, then multiplied: interval 125 and 4 per set give 8 *
// 4 = 32. The division drops fractions, so an interval of 300 counts as 3 sets and one above 1000
// gives 0. The product is taken in 64 bits and capped at the largest DWORD.
DWORD CDiscoverySettings::QueriesPerSecond(DWORD interval, DWORD perSet) {
    if (interval == 0)
        return 0;
    const ULONGLONG n = static_cast<ULONGLONG>(1000 / interval) * perSet;
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(n);
}

bool CDiscoverySettings::Get(DWORD key, DWORD* value) const {
    return BrxGetItemUInt(GetItem(key), value);
}

// The rate is derived from interval and set size, so this must run after either changes. If one of
// them can't be read, the old figure stays.
void CDiscoverySettings::ShowQueriesPerSecond() {
    DWORD interval = 0, perSet = 0;
    if (Get(kInterval, &interval) && Get(kPerSet, &perSet))
        if (CProperty* item = GetItem(kPerSecond))
            item->SetValue(PROP_SYNTAX_UINT32, QueriesPerSecond(interval, perSet));
}

void CDiscoverySettings::UpdateSummary() {
    DWORD perSecond = 0;
    Get(kPerSecond, &perSecond);
    SetNodeText(Format("[%d device queries per second]", static_cast<int>(perSecond)).c_str());
}

int CDiscoverySettings::OnStart() {
    ShowQueriesPerSecond();
    OnIntervalChanged();
    OnPerSetChanged();
    UpdateSummary();
    return 1;
}

// The rate is refused along with unknown keys because it is calculated, not entered. A refused
// edit returns 0 with an error code; an accepted one returns 1, even if the value was the same as
// before.
int CDiscoverySettings::OnItemChanged(DWORD key, CProperty* item, CValue* value, int* code) {
    if (key > kMaxPending || key == kPerSecond) {
        *code = BRX_ERROR_BAD_ITEM;
        UpdateSummary();
        return 0;
    }
    DWORD wanted = 0;
    if (!BrxGetValueUInt(value, &wanted)) {
        *code = BRX_ERROR_BAD_ITEM;
        return 0;
    }
    DWORD stored = 0;
    // An item whose stored value can't be read counts as changed, so the new value is written and
    // passed on.
    if (!BrxGetItemUInt(item, &stored) || stored != wanted) {
        // Store first, then call the hook: the hooks read the new value back from the item through
        // Get.
        item->SetValue(PROP_SYNTAX_UINT32, wanted);
        switch (key) {
        case kInterval:
            ShowQueriesPerSecond();
            OnIntervalChanged();
            break;
        case kPerSet:
            ShowQueriesPerSecond();
            OnPerSetChanged();
            break;
        case kTimeout:
            OnTimeoutChanged();
            break;
        case kRetries:
            OnRetriesChanged();
            break;
        // kMaxPending has no case of its own and ends up here.
        default:
            OnMaxPendingChanged();
            break;
        }
    }
    UpdateSummary();
    return 1;
}

// --- progress ---

const BrxItemRow CDiscoveryProgress::kRows[10] = {
    {kStartTime, 5377, 5377, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "Idle"},
    {kElapsed, 5378, 5378, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "Idle"},
    {kRemaining, 5379, 5379, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "Idle"},
    {kPercent, 5380, 5380, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0.00 %"},
    {kAllQueries, 5381, 5381, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0"},
    {kQueriesSent, 5382, 5382, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0"},
    {kDiscovered, 5383, 5383, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0"},
    {kPending, 5384, 5384, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "0"},
    {kFirstPending, 5385, 5385, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "Idle"},
    {kCurrent, 5386, 5386, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "Idle"},
};

CDiscoveryProgress::CDiscoveryProgress() : CPropertyGroup(kRows, 10) {}

// Clear writes into the items, so it has to wait until the base class has attached the group.
bool CDiscoveryProgress::Attach(CProxyObject* owner, CProperty* node) {
    if (!CPropertyGroup::Attach(owner, node))
        return false;
    Clear();
    return true;
}

// The progress items are for display, so any edit is refused with an error code.
int CDiscoveryProgress::OnItemChanged(DWORD, CProperty*, CValue*, int* code) {
    *code = BRX_ERROR_BAD_ITEM;
    return 0;
}

void CDiscoveryProgress::ShowText(DWORD index, const char* text) {
    BrxSetItemText(GetItem(index), text);
}

void CDiscoveryProgress::ShowUInt(DWORD index, DWORD value) {
    ShowText(index, Format("%u", value).c_str());
}

// Days appear from 86400 seconds on: 93784 gives "1 day 02h:03m:04s", while 7384 gives
// "02h:03m:04s". Negative input is shown as zero.
std::string CDiscoveryProgress::FormatDuration(long long seconds) {
    if (seconds < 0)
        seconds = 0;
    const int days = static_cast<int>(seconds / 86400);
    const int h = static_cast<int>(seconds / 3600 % 24);
    const int m = static_cast<int>(seconds / 60 % 60);
    const int s = static_cast<int>(seconds % 60);
    if (days == 1)
        return Format("%d day %02dh:%02dm:%02ds", days, h, m, s);
    if (days > 1)
        return Format("%d days %02dh:%02dm:%02ds", days, h, m, s);
    return Format("%02dh:%02dm:%02ds", h, m, s);
}

// Address 0 stands for "none" in the progress fields, so it is shown as idle and not as 0.0.0.0.
std::string CDiscoveryProgress::AddressOrIdle(BrxIpv4 address) {
    return address == 0 ? "Idle." : CDiscoveryEngine::AddressText(address);
}

// Resets the shown texts and the counters behind them together; with only the texts reset, the
// next Refresh would bring the old figures back.
void CDiscoveryProgress::Clear() {
    for (DWORD i : {kStartTime, kElapsed, kRemaining, kFirstPending, kCurrent})
        ShowText(i, "Idle");
    ShowText(kPercent, "0.00 %");
    for (DWORD i : {kAllQueries, kQueriesSent, kDiscovered, kPending})
        ShowText(i, "0");
    m_start = m_now = 0;
    m_dwRangeSize = m_dwQueriesSent = m_dwDiscovered = m_dwPending = 0;
    m_firstPending = m_current = 0;
}

// Takes the start time and prints all fields, so the range size and the first addresses must be
// set beforehand, as the engine's Start does.
void CDiscoveryProgress::OnRunStart() {
    m_start = BrxGetClock()->Time();
    Refresh(true);
}

// Clears just what describes open queries. Sent, discovered and percent keep their values, so the
// outcome of a run stays readable.
void CDiscoveryProgress::OnFinished() {
    m_dwPending = 0;
    m_firstPending = 0;
    m_current = 0;
    ShowUInt(kPending, 0);
    ShowText(kFirstPending, "Idle.");
    ShowText(kCurrent, "Idle.");
    UpdateSummary();
}

// With withStart the current time is taken from the start time, so a new run begins at exactly
// zero elapsed seconds without a second look at the clock.
void CDiscoveryProgress::Refresh(bool withStart) {
    if (withStart) {
        const std::string when = BrxFormatLocalTime(m_start);
        ShowText(kStartTime, when.empty() ? "Error" : when.c_str());
        m_now = m_start;
    } else {
        m_now = BrxGetClock()->Time();
    }
    long long elapsed = static_cast<long long>(m_now - m_start);
    if (elapsed < 0)
        elapsed = 0;
    // Done means sent and no longer pending. With 60 sent, 10 pending, a range of 200 and 5
    // seconds elapsed, 50 are done at 10 per second: 150 are left, which makes 15 seconds
    // remaining and 25.00 %. If pending is not below sent, done is 0 instead of wrapping around.
    const double done =
        m_dwQueriesSent > m_dwPending ? static_cast<double>(m_dwQueriesSent - m_dwPending) : 0.0;
    // The first second counts as a full one, so a refresh right after the start doesn't divide by
    // zero.
    const double rate = done / static_cast<double>(elapsed == 0 ? 1 : elapsed);
    const double left = m_dwRangeSize > done ? m_dwRangeSize - done : 0.0;
    const long long remaining = rate > 0 ? static_cast<long long>(left / rate) : 0;
    const double percent = m_dwRangeSize == 0 ? 0.0 : done / m_dwRangeSize * 100.0;
    ShowText(kElapsed, FormatDuration(elapsed).c_str());
    ShowText(kRemaining, FormatDuration(remaining).c_str());
    ShowText(kPercent, Format("%02.02f %%", percent).c_str());
    ShowUInt(kAllQueries, m_dwRangeSize);
    ShowUInt(kQueriesSent, m_dwQueriesSent);
    ShowUInt(kDiscovered, m_dwDiscovered);
    ShowUInt(kPending, m_dwPending);
    ShowText(kFirstPending, AddressOrIdle(m_firstPending).c_str());
    ShowText(kCurrent, AddressOrIdle(m_current).c_str());
    UpdateSummary();
}

void CDiscoveryProgress::UpdateSummary() {
    std::string percent;
    if (!BrxGetItemText(GetItem(kPercent), &percent))
        percent = "???";
    SetNodeText(("[" + percent + "]").c_str());
}

void CDiscoveryProgress::SetRangeSize(DWORD size) {
    m_dwRangeSize = size;
    ShowUInt(kAllQueries, size);
}

// Only counts; the new figure appears with the next Refresh. The other setters write their item
// straight away.
void CDiscoveryProgress::AddQuerySent() {
    ++m_dwQueriesSent;
}

void CDiscoveryProgress::AddDiscovered() {
    ++m_dwDiscovered;
    ShowUInt(kDiscovered, m_dwDiscovered);
}

void CDiscoveryProgress::SetPending(DWORD pending) {
    m_dwPending = pending;
    ShowUInt(kPending, pending);
}

void CDiscoveryProgress::SetFirstPending(BrxIpv4 address) {
    m_firstPending = address;
    ShowText(kFirstPending, AddressOrIdle(address).c_str());
}

void CDiscoveryProgress::SetCurrent(BrxIpv4 address) {
    m_current = address;
    ShowText(kCurrent, AddressOrIdle(address).c_str());
}

// --- engine: addresses ---

bool CDiscoveryEngine::Increment(BrxIpv4* address) {
    if (*address == 0xFFFFFFFFu)
        return false;
    ++*address;
    return true;
}

bool CDiscoveryEngine::RangeSize(BrxIpv4 a, BrxIpv4 b, DWORD* size) {
    *size = 0;
    if (!(a < b))
        return false;
    *size = b - a;
    return true;
}

// Classic address classes by first octet: 10 gives 1, 172 gives 2, 192 gives 3, and 224 or more
// gives 4, for which the callers have no network part.
int CDiscoveryEngine::AddressClass(BYTE first) {
    if (first < 128)
        return 1;
    if (first < 192)
        return 2;
    if (first < 224)
        return 3;
    return 4;
}

BrxIpv4 CDiscoveryEngine::ClassNetwork(BrxIpv4 a) {
    switch (AddressClass(static_cast<BYTE>(a >> 24))) {
    case 1:
        return a & 0xFF000000u;
    case 2:
        return a & 0xFFFF0000u;
    case 3:
        return a & 0xFFFFFF00u;
    default:
        return a;
    }
}

BrxIpv4 CDiscoveryEngine::ClassLastHost(BrxIpv4 a) {
    switch (AddressClass(static_cast<BYTE>(a >> 24))) {
    case 1:
        return (a & 0xFF000000u) | 0x00FFFFFEu;
    case 2:
        return (a & 0xFFFF0000u) | 0x0000FFFEu;
    case 3:
        return (a & 0xFFFFFF00u) | 0x000000FEu;
    default:
        return a;
    }
}

bool CDiscoveryEngine::ParseAddress(const char* text, BrxIpv4* address) {
    if (text == nullptr)
        return false;
    const in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE)
        return false;
    *address = ntohl(a);
    return true;
}

std::string CDiscoveryEngine::AddressText(BrxIpv4 a) {
    return Format("%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
}

// --- engine ---

bool CDiscoveryEngine::Open(IDiscoveryEvents* owner, DWORD perSet, CDiscoveryProgress* progress,
                            CDiscoverySettings* settings) {
    // The engine borrows these pointers. Close drops them without deleting anything, and the code
    // that uses them checks for null, so an engine may outlive its progress group once it is
    // closed.
    m_pOwner = owner;
    m_dwPerSet = perSet;
    m_pProgress = progress;
    m_pSettings = settings;
    return true;
}

void CDiscoveryEngine::Close() {
    m_pOwner = nullptr;
    m_pProgress = nullptr;
    m_pSettings = nullptr;
}

// Keeps the texts without checking them; Start does the parsing. A running engine refuses a new
// range, so it has to be stopped first.
bool CDiscoveryEngine::SetRange(const char* start, const char* stop) {
    if (m_bRunning || start == nullptr || stop == nullptr)
        return false;
    m_startText = start;
    m_stopText = stop;
    m_bHaveRange = true;
    return true;
}

// True says that a range has been set, but the numbers are those parsed by the last successful
// Start, not necessarily those of the texts.
bool CDiscoveryEngine::GetRange(BrxIpv4* start, BrxIpv4* stop) const {
    if (!m_bHaveRange)
        return false;
    *start = m_start;
    *stop = m_stop;
    return true;
}

void CDiscoveryEngine::GetRangeText(std::string* start, std::string* stop) const {
    *start = m_startText;
    *stop = m_stopText;
}

// Tick reads these values on each call, so a change takes hold during a run. Queries already sent
// keep the time-out and retries copied into their record.
void CDiscoveryEngine::SetScheduling(DWORD interval, DWORD perSet, DWORD timeout, DWORD retries) {
    m_dwInterval = interval;
    m_dwPerSet = perSet;
    m_dwTimeout = timeout;
    m_dwRetries = retries;
}

void CDiscoveryEngine::ClearRange() {
    m_startText.clear();
    m_stopText.clear();
    m_bHaveRange = false;
    m_start = m_current = m_stop = 0;
}

void CDiscoveryEngine::AddPending() {
    ++m_dwPending;
    if (m_pProgress != nullptr)
        m_pProgress->SetPending(m_dwPending);
}

void CDiscoveryEngine::RemovePending() {
    // Stops at zero, since an unsigned count would wrap to a huge number and block further sending
    // at the pending limit.
    if (m_dwPending > 0)
        --m_dwPending;
    if (m_pProgress != nullptr)
        m_pProgress->SetPending(m_dwPending);
}

void CDiscoveryEngine::SetFirstPending(BrxIpv4 address) {
    m_firstPending = address;
    if (m_pProgress != nullptr)
        m_pProgress->SetFirstPending(address);
}

// Both texts are parsed before any state changes, so a bad address returns false and leaves the
// engine as it was.
bool CDiscoveryEngine::Start() {
    if (!m_bHaveRange)
        return false;
    BrxIpv4 start = 0, stop = 0;
    if (!ParseAddress(m_startText.c_str(), &start) || !ParseAddress(m_stopText.c_str(), &stop))
        return false;
    m_bRunning = true;
    m_bFinished = false;
    m_start = m_current = start;
    m_stop = stop;
    m_dwPending = 0;
    m_dwCountdown = 0;
    if (m_pProgress != nullptr) {
        // Clear comes first because it would wipe the range size and addresses set next, and
        // OnRunStart comes last because it prints them.
        m_pProgress->Clear();
        DWORD size = 0;
        RangeSize(m_start, m_stop, &size);
        m_pProgress->SetRangeSize(size);
        m_pProgress->SetFirstPending(m_start);
        m_pProgress->SetCurrent(m_start);
        m_pProgress->OnRunStart();
    }
    if (m_pOwner != nullptr && m_bNotify)
        m_pOwner->Started();
    return true;
}

// Returns false and sends no Canceled if nothing was running, so stopping twice reports one
// cancellation.
bool CDiscoveryEngine::Stop() {
    if (!m_bRunning)
        return false;
    m_bRunning = false;
    if (m_pOwner != nullptr && m_bNotify)
        m_pOwner->Canceled();
    return true;
}

// An answer from a device that is already listed lowers the pending count but doesn't raise the
// number discovered.
void CDiscoveryEngine::QueryDone(bool added) {
    RemovePending();
    if (added && m_pProgress != nullptr)
        m_pProgress->AddDiscovered();
}

// Steps on first and then reports whether the new address is inside the range. From .1 to .3 it
// gives .2 and .3, and the third call marks the end; the stop address itself is included.
bool CDiscoveryEngine::Advance() {
    if (!(m_current < m_stop) || !Increment(&m_current)) {
        m_bFinished = true;
        return false;
    }
    if (m_current > m_stop) {
        m_bFinished = true;
        return false;
    }
    return true;
}

// Works in two phases. Until the range is used up, each call sends up to one set of queries; later
// calls count down the time that the last queries may still need, and then end the run.
void CDiscoveryEngine::Tick() {
    if (!m_bRunning)
        return;
    if (!m_bFinished) {
        for (DWORD i = 0; i < m_dwPerSet; ++i) {
            // A limit of 0 means no limit. When it is reached, the rest of the set waits for a
            // later tick, after answers or time-outs have made room.
            if (m_dwMaxPending != 0 && m_dwPending >= m_dwMaxPending)
                break;
            const Send result = SendNextQuery();
            if (result == Send::kExhausted) {
                m_bFinished = true;
                if (m_dwInterval == 0) {
                    m_dwCountdown = 300;
                } else {
                    // Converts the longest wait into ticks: 2 retries, a time-out of 10000 and an
                    // interval of 125 give 3 * 10000 / 125 = 240. The sum is done in 64 bits and
                    // capped, and interval 0 takes the fixed count above to avoid the division.
                    const ULONGLONG ticks =
                        (static_cast<ULONGLONG>(m_dwRetries) + 1) * m_dwTimeout / m_dwInterval;
                    m_dwCountdown = ticks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(ticks);
                }
                break;
            }
            // A query that could not go out counts as done: the set goes on
            // with the next address.
            if (result == Send::kSent)
                AddPending();
            if (m_pProgress != nullptr) {
                m_pProgress->AddQuerySent();
                m_pProgress->SetPending(m_dwPending);
                m_pProgress->SetCurrent(m_current);
            }
        }
        return;
    }
    if (m_dwCountdown > 0)
        --m_dwCountdown;
    // The wait can end before a jittered last time-out (retries 0): queries
    // still waiting keep the range open until they are answered or given up.
    if (m_dwCountdown == 0 && m_dwPending == 0) {
        // Must be cleared before Finished is called: the owner's handler calls Stop, which would
        // otherwise report the completed run as canceled too.
        m_bRunning = false;
        if (m_pProgress != nullptr)
            m_pProgress->OnFinished();
        if (m_pOwner != nullptr && m_bNotify)
            m_pOwner->Finished();
    }
}

// --- timed queries ---

CTimedQueryEngine::CTimedQueryEngine() : m_dwReference(BrxRandomWord()) {}

// Timer entries hold records that point back to this engine, so they have to be withdrawn before
// it is gone.
CTimedQueryEngine::~CTimedQueryEngine() {
    CancelQueries();
}

// Above 5000 the delay is spread by about a tenth either way, so that queries sent together don't
// all expire together. For 10000 the tenth is 1000, and a random value of 0 or more gives 9000 to
// 10999. Up to 5000 the time-out is used as it is; zero or less gives 0.
DWORD CTimedQueryEngine::TimeoutDelay(long long timeout, int random) {
    if (timeout <= 0)
        return 0;
    if (timeout > 5000) {
        const long long tenth = timeout / 10;
        const long long delay = timeout - tenth + static_cast<long long>(random) % (2 * tenth);
        return delay > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(delay);
    }
    return static_cast<DWORD>(timeout);
}

const CTimedQueryEngine::Query* CTimedQueryEngine::FindQuery(DWORD id) const {
    auto it = m_queries.find(id);
    return it != m_queries.end() ? it->second : nullptr;
}

// Passes 0 when no query is open, which the progress group shows as idle.
void CTimedQueryEngine::ShowFirstPending() {
    SetFirstPending(m_queries.empty() ? 0 : m_queries.begin()->second->address);
}

CDiscoveryEngine::Send CTimedQueryEngine::SendNextQuery() {
    // A closed transport is reported as the end of the range, so Tick stops sending and goes on to
    // wait for the queries still open.
    if (!IsTransportOpen())
        return Send::kExhausted;
    if (!Advance())
        return Send::kExhausted;
    // Announced after Advance, so the owner gets the new address, and before the query is sent, so
    // it also hears of queries that then fail.
    if (m_pOwner != nullptr && m_bNotify)
        m_pOwner->QuerySent(GetCurrentText().c_str());
    auto* query = new (std::nothrow) Query{};
    if (query == nullptr)
        return Send::kFailed;
    if (++m_dwNextId == 0) // 0 never names a query
        ++m_dwNextId;
    // The guard marks a live record. Release clears it, and that is how a time-out already under
    // way learns that its query has been given up.
    query->guard = kQueryGuard;
    query->id = m_dwNextId;
    // Answer demands this random number besides the id, so a stray reply that happens to carry a
    // valid id isn't taken for this query's answer.
    query->reference = BrxRandomWord();
    query->address = m_current;
    query->retriesLeft = m_dwRetries;
    query->timeout = m_dwTimeout;
    query->engine = this;
    // Inserting can throw for lack of memory; without the catch the record would leak and the
    // exception would reach the poll timer.
    try {
        m_queries.emplace(query->id, query);
    } catch (...) {
        delete query;
        return Send::kFailed;
    }
    ShowFirstPending();
    // A query that cannot go out, or cannot wait, is taken back at once.
    if (!Transmit(*query) || !Schedule(query)) {
        // The pending count needs no correction here, because Tick raises it only after kSent.
        RemoveQuery(query->id);
        return Send::kFailed;
    }
    return Send::kSent;
}

// The entry is owned by the query record itself: cancelling by owner finds
// exactly this query's wait.
bool CTimedQueryEngine::Schedule(Query* query) {
    CProxyModule* module = BrxGetModule();
    CTimerList* timers = module != nullptr ? module->GetTimerList() : nullptr;
    if (timers == nullptr)
        return false;
    // Each wait uses up one retry, the first included. With 2 retries the first wait leaves 1, its
    // time-out starts a second wait and leaves 0, and the next time-out gives up.
    --query->retriesLeft;
    const DWORD delay = TimeoutDelay(query->timeout, BrxGetClock()->Random());
    if (!timers->Schedule(&CTimedQueryEngine::TimeoutProc, query, query, 0, delay))
        return false;
    // Set only once the entry is in the timer list, so Release doesn't look for an entry that was
    // never made.
    query->waiting = true;
    return true;
}

// Called by the timer list with the record as its data. It takes the plugin lock before touching
// the record, then either waits again or gives the query up.
void CTimedQueryEngine::TimeoutProc(void* userData) {
    CriticalSectionLock lock(BrxGetPluginLock());
    auto* query = static_cast<Query*>(userData);
    if (query == nullptr)
        return;
    // Released while its entry was firing: the release left it to us.
    if (query->guard != kQueryGuard) {
        delete query;
        return;
    }
    // This entry has fired and is no longer listed. Were the flag left on, Release would find
    // nothing to cancel and leave the record to a callback that has already passed its guard
    // check, and it would never be freed.
    query->waiting = false;
    CTimedQueryEngine* engine = query->engine;
    if (query->retriesLeft < 1 || !engine->Schedule(query)) {
        engine->QueryFailed();
        // Frees the record, so nothing may use query after this call.
        engine->RemoveQuery(query->id);
    }
}

// Takes over a record that the caller has already removed from m_queries. It is deleted here
// unless its time-out is firing at this moment, in which case the callback deletes it; the two
// ways exclude each other, so it is freed once.
void CTimedQueryEngine::Release(Query* query) {
    CProxyModule* module = BrxGetModule();
    CTimerList* timers = module != nullptr ? module->GetTimerList() : nullptr;
    if (query->waiting && timers != nullptr) {
        void* listed = nullptr;
        timers->Cancel(CTimerList::kMatchOwner, query, 0, &listed);
        if (listed != query) {
            // Not listed: its entry is firing right now, and its callback,
            // seeing the cleared guard, frees it.
            query->guard = 0;
            return;
        }
    }
    query->guard = 0;
    delete query;
}

void CTimedQueryEngine::RemoveQuery(DWORD id) {
    auto it = m_queries.find(id);
    if (it == m_queries.end())
        return;
    Query* query = it->second;
    // Erased before the release, so the map never holds a pointer to a freed record, and
    // ShowFirstPending below sees just the queries that remain.
    m_queries.erase(it);
    Release(query);
    ShowFirstPending();
}

void CTimedQueryEngine::CancelQueries() {
    while (!m_queries.empty()) {
        Query* query = m_queries.begin()->second;
        m_queries.erase(m_queries.begin());
        Release(query);
    }
    m_dwPending = 0;
    if (m_pProgress != nullptr) {
        m_pProgress->SetPending(0);
        SetFirstPending(0);
    }
}

// Queries are dropped even if no run was active, since the base class's result only tells whether
// there was one to cancel.
bool CTimedQueryEngine::Stop() {
    const bool wasRunning = CDiscoveryEngine::Stop();
    CancelQueries();
    return wasRunning;
}

// An answer counts only if id, random reference and sender address all fit one open query.
// Anything else returns false and leaves the query waiting, so a late or repeated answer has no
// effect.
bool CTimedQueryEngine::Answer(DWORD id, DWORD reference, BrxIpv4 from) {
    auto it = m_queries.find(id);
    if (it == m_queries.end())
        return false;
    const Query* query = it->second;
    if (query->reference != reference || query->address != from)
        return false;
    // Must stay alive until DeviceFound returns, because the device structure just points into
    // this string. The address also serves as the name.
    const std::string address = AddressText(query->address);
    int added = 0;
    if (m_pOwner != nullptr && m_bNotify) {
        // An exception from the owner must not leave the query open: it is swallowed so that the
        // two calls below still settle the count and free the record.
        try {
            BrxDiscoveredDevice device;
            device.address = address.c_str();
            device.name = address.c_str();
            m_pOwner->DeviceFound(device, &added);
        } catch (...) {
        }
    }
    QueryDone(added != 0);
    RemoveQuery(id);
    return true;
}

// --- discovery object ---

const BrxItemRow kBrxDiscoveryRows[9] = {
    {0, 40, 40, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(33)},
    {1, 41, 41, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(33)},
    {2, 42, 42, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 0, 0, 0, nullptr},
    {3, 43, 43, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 0, 0, 0, nullptr},
    {4, 44, 44, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 0, 0, 0, nullptr},
    {5, 34, 34, 0, 1, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(15)},
    {6, 45, 45, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
    {7, 46, 46, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
    {8, 47, 47, 0, 1, 0, 0, 0, 0, 0, 0, nullptr},
};

// The values are positional and must follow the member order of BrxDiscoveryLayout. The row count
// has to fit kBrxDiscoveryRows, because CreateProperties walks that many rows.
const BrxDiscoveryLayout kBrxIcmpDiscoveryLayout = {
    "ICMP discovery properties",
    kBrxDiscoveryRows,
    9,
    6,
    7,
    8,
    42,
    58,
    {{48, 49, 50, 51, 52}, 18, {53, 54, 55, 56, 57}},
    "ICMP",
};

// Takes ownership of the engine, which may be null; the destructor deletes it.
CDiscoveryObject::CDiscoveryObject(const BrxDiscoveryLayout& layout, CDiscoveryEngine* engine)
    : m_layout(layout), m_pEngine(engine), m_settings(this) {}

CDiscoveryObject::~CDiscoveryObject() {
    // The tree is gone by now: the engine lets go of the groups first.
    if (m_pEngine != nullptr) {
        // Notification goes off first, so that stopping a running engine doesn't call Canceled on
        // an object that is being destroyed.
        m_pEngine->SetNotify(false);
        m_pEngine->Close();
        m_pEngine->Stop();
        delete m_pEngine;
    }
}

// The object keeps its own copy of the interval for the poll timer and the progress countdown. If
// the item can't be read, the old copy stays in use.
void CDiscoveryObject::CSettings::OnIntervalChanged() {
    DWORD interval = 0;
    if (Get(kInterval, &interval))
        m_pObject->m_dwInterval = interval;
    m_pObject->ApplyScheduling();
}

void CDiscoveryObject::CSettings::OnPerSetChanged() {
    m_pObject->ApplyScheduling();
}

void CDiscoveryObject::CSettings::OnMaxPendingChanged() {
    DWORD n = 0;
    if (Get(kMaxPending, &n) && m_pObject->m_pEngine != nullptr)
        m_pObject->m_pEngine->SetMaxPending(n);
}

int CDiscoveryObject::Describe() {
    if (CProperty* root = GetRootProperty())
        root->SetName(m_layout.rootName);
    return 1;
}

// Groups are recognised by row position, while single items are filed under their key for
// GetKeyItem. Other rows with syntax 0 are offered to AttachOwnGroup, and any failure ends the
// build.
bool CDiscoveryObject::CreateProperties() {
    CProperty* root = GetRootProperty();
    for (DWORD i = 0; i < m_layout.rowCount; ++i) {
        const BrxItemRow& row = m_layout.rows[i];
        CProperty* item = CreateGroupItem(this, nullptr, nullptr, root, row, i);
        if (item == nullptr)
            return false;
        if (row.key < m_keyItems.size())
            m_keyItems[row.key] = item;
        bool ok = true;
        if (i == m_layout.settingsPosition)
            ok = m_settings.Attach(this, item);
        else if (i == m_layout.progressPosition)
            ok = m_progress.Attach(this, item);
        else if (i == m_layout.resultsPosition) {
            m_pResults = item;
            item->Expand(1);
        } else if (row.syntax == 0)
            ok = AttachOwnGroup(i, item);
        if (!ok)
            return false;
    }
    // Results are added below this item, so a layout without it is rejected.
    if (m_pResults == nullptr)
        return false;
    // The summaries read items from all over the tree, so they wait until every row has been
    // created.
    UpdateResultsSummary();
    m_progress.UpdateSummary();
    m_settings.UpdateSummary();
    UpdateSummary();
    return OnPropertiesBuilt();
}

int CDiscoveryObject::TearDown() {
    if (m_pEngine != nullptr)
        m_pEngine->Stop();
    return 1;
}

std::string CDiscoveryObject::ItemText(DWORD key) const {
    std::string text;
    if (!BrxGetItemText(GetKeyItem(key), &text))
        return std::string();
    return text;
}

// An item that can't be read counts as off.
bool CDiscoveryObject::ItemBool(DWORD key) const {
    bool on = false;
    return BrxGetItemBool(GetKeyItem(key), &on) && on;
}

void CDiscoveryObject::SetButton(bool running) {
    CProperty* button = GetKeyItem(kStartButton);
    if (button == nullptr)
        return;
    char name[256];
    if (BrxLoadString(running ? m_layout.stopNameId : m_layout.startNameId, name, sizeof name))
        button->SetName(name);
    // The button works as a push button: its value goes back to 0, so the next press is again a
    // change and gets past the comparison in SetItemByKey.
    button->SetValue(PROP_SYNTAX_BOOLEAN, 0);
    m_bIdle = !running;
}

// Returns 0 for items that belong to others and 1 for its own, even if the value was unusable or
// unchanged.
int CDiscoveryObject::SetItemByKey(DWORD key, CProperty* item, CValue* value) {
    // Group items carry keys of their own; only the root's keyed items are ours.
    if (key > kLocal || item != GetKeyItem(key))
        return 0;
    switch (key) {
    case kStartAddress:
    case kStopAddress: {
        std::string wanted, stored;
        if (!BrxGetValueText(value, &wanted))
            return 1; // not a text: nothing changes
        BrxGetItemText(item, &stored);
        if (wanted != stored) {
            if (!BrxSetItemText(item, wanted.c_str()))
                return 1;
            // An address entered by hand switches local discovery off; otherwise the next Start
            // would overwrite it with the local network's range.
            if (CProperty* local = GetKeyItem(kLocal))
                local->SetValue(PROP_SYNTAX_BOOLEAN, 0);
            Stop(true);
        }
        break;
    }
    case kStartButton:
    case kAutoStart:
    case kLocal: {
        bool wanted = false;
        if (!BrxGetValueBool(value, &wanted))
            return 1;
        if (wanted != ItemBool(key)) {
            item->SetValue(PROP_SYNTAX_BOOLEAN, wanted ? 1 : 0);
            if (key == kStartButton) {
                // One button serves both purposes: m_bIdle decides whether the press starts or
                // stops.
                if (m_bIdle)
                    Start();
                else
                    Stop(true);
            } else if (key == kLocal) {
                ApplyLocalDiscovery();
            }
        }
        // A press that started nothing leaves the button ready for the next.
        if (key == kStartButton && m_bIdle)
            item->SetValue(PROP_SYNTAX_BOOLEAN, 0);
        break;
    }
    }
    UpdateSummary();
    return 1;
}

void CDiscoveryObject::OnActivate(BrxObjectCookie) {
    // The flag is set after the call on purpose: this first Start goes ahead only if automatic
    // start is on, whereas later ones, such as a button press, are not held back by it.
    Start();
    m_bActivated = true;
}

void CDiscoveryObject::Start() {
    std::string start;
    if (!BrxGetItemText(GetKeyItem(kStartAddress), &start))
        return;
    // May replace both address items, so it has to run before the range is checked and read below.
    ApplyLocalDiscovery();
    m_settings.OnIntervalChanged();
    m_settings.OnPerSetChanged();
    m_settings.OnMaxPendingChanged();
    SetStatusLevel(BRX_STATUS_UNKNOWN);
    m_settings.UpdateSummary();
    m_progress.UpdateSummary();
    UpdateResultsSummary();
    if (!m_bActivated && !ItemBool(kAutoStart))
        return;
    // Without its transport a discovery would only wait for the end of the
    // range and then report nothing found: refuse, and say why.
    if (m_pEngine == nullptr || !m_pEngine->IsTransportOpen()) {
        // StatusChange with emit 0 comes first, so that SetStatusLevel, finding the level already
        // taken, just writes the text and notifies. The event sent below gives the reason instead.
        StatusChange(BRX_STATUS_CRITICAL, 0);
        SetStatusLevel(BRX_STATUS_CRITICAL);
        const std::string why = m_pEngine != nullptr ? m_pEngine->GetTransportError() : "";
        const std::string text = Format("%s discovery cannot start: %s", m_layout.protocol,
                                        why.empty() ? "no transport" : why.c_str());
        SendStatusEvent(text.c_str(), 0);
        if (!m_bIdle)
            SetButton(false);
        return;
    }
    ApplyScheduling();
    // An old run has to end here: SetRange refuses a running engine, and the Canceled it triggers
    // sets the poll interval to 0, which must not happen after the timer is set below.
    if (m_pEngine->IsRunning())
        m_pEngine->Stop();
    if (!m_bIdle)
        SetButton(false);
    // A start refused up to this point keeps the previous results; they are cleared only once the
    // range has been accepted.
    if (!CheckRange())
        return;
    ClearResults();
    const std::string first = ItemText(kStartAddress);
    const std::string last = ItemText(kStopAddress);
    m_progress.OnFinished();
    if (!m_pEngine->SetRange(first.c_str(), last.c_str()))
        return;
    // The poll timer paces the sets; it cannot run without an interval.
    SetPollInterval(m_dwInterval != 0 ? m_dwInterval : CTimerList::kTickPeriod);
    if (!m_pEngine->Start())
        return;
    // The button changes to its stop text only when the engine is really running.
    SetButton(true);
}

// With clearProgress false the figures of the finished run remain visible, as Finished needs; a
// cancellation by the user clears them.
void CDiscoveryObject::Stop(bool clearProgress) {
    if (m_pEngine != nullptr)
        m_pEngine->Stop();
    m_progress.OnFinished();
    if (!m_bIdle)
        SetButton(false);
    if (clearProgress)
        m_progress.Clear();
    m_progress.UpdateSummary();
}

void CDiscoveryObject::Poll() {
    if (m_pEngine != nullptr)
        m_pEngine->Tick();
    if (m_dwProgressCountdown > 0)
        --m_dwProgressCountdown;
    if (m_dwProgressCountdown == 0) {
        // The progress display is refreshed about every 3 seconds, counted in polls: 3000 / 125 =
        // 24. An interval above 3000 would give 0 and is raised to 1, and interval 0 uses 1000
        // polls.
        m_dwProgressCountdown = m_dwInterval != 0 ? 3000 / m_dwInterval : 1000;
        if (m_dwProgressCountdown == 0)
            m_dwProgressCountdown = 1;
        m_progress.Refresh(false);
        NotifyPropertiesChanged();
    }
}

// Passes on all four values or none, so the engine never runs with a mix of new and old settings.
void CDiscoveryObject::ApplyScheduling() {
    DWORD interval = 0, perSet = 0, timeout = 0, retries = 0;
    if (m_pEngine == nullptr || !m_settings.Get(CDiscoverySettings::kInterval, &interval) ||
        !m_settings.Get(CDiscoverySettings::kPerSet, &perSet) ||
        !m_settings.Get(CDiscoverySettings::kTimeout, &timeout) ||
        !m_settings.Get(CDiscoverySettings::kRetries, &retries))
        return;
    m_pEngine->SetScheduling(interval, perSet, timeout, retries);
}

// Both texts must be valid addresses and the stop may not lie before the start; the same address
// twice is accepted.
bool CDiscoveryObject::CheckRange() {
    BrxIpv4 start = 0, stop = 0;
    return CDiscoveryEngine::ParseAddress(ItemText(kStartAddress).c_str(), &start) &&
           CDiscoveryEngine::ParseAddress(ItemText(kStopAddress).c_str(), &stop) && !(stop < start);
}

// Takes the first IPv4 address of an interface that is up and not loopback, in the order the
// system lists them. The output is left alone if there is none.
bool CDiscoveryObject::LocalAddress(BrxIpv4* address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, so the pointer is checked before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const BrxIpv4 a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((a >> 24) == 127 || a == 0)
            continue;
        *address = a;
        found = true;
    }
    freeifaddrs(list);
    return found;
}

void CDiscoveryObject::ApplyLocalDiscovery() {
    if (!ItemBool(kLocal))
        return;
    BrxIpv4 address = 0;
    if (!FindLocalAddress(&address))
        return;
    const BrxIpv4 start = CDiscoveryEngine::ClassNetwork(address);
    const BrxIpv4 stop = CDiscoveryEngine::ClassLastHost(address);
    // A run still working on the old range is ended before the addresses change.
    Stop(true);
    BrxSetItemText(GetKeyItem(kStartAddress), CDiscoveryEngine::AddressText(start).c_str());
    BrxSetItemText(GetKeyItem(kStopAddress), CDiscoveryEngine::AddressText(stop).c_str());
}

void CDiscoveryObject::SetStatusLevel(int level) {
    char text[1024];
    if (!StatusText(level, text, sizeof text, false))
        text[0] = '\0';
    BrxSetItemText(GetKeyItem(kStatus), text);
    if (level == GetStatus())
        NotifyPropertiesChanged();
    else
        StatusChange(level, 1);
    UpdateSummary();
}

void CDiscoveryObject::StatusChange(int level, int emit) {
    // An unchanged level is dropped, so repeated calls don't report the same status again.
    if (level == GetStatus())
        return;
    char text[1024];
    if (!StatusText(level, text, sizeof text, false))
        text[0] = '\0';
    SetStatus(level, emit, text, 0, 1);
}

void CDiscoveryObject::UpdateSummary() {
    const std::string start = ItemText(kStartAddress);
    std::string text;
    if (start == kNotAssigned) {
        text = "[Address range not assigned]";
    } else {
        std::string stop;
        if (!BrxGetItemText(GetKeyItem(kStopAddress), &stop))
            stop = "Bad address";
        char severity[256] = "";
        if (!StatusText(GetStatus(), severity, sizeof severity, true))
            severity[0] = '\0';
        text = "[" + start + " -> " + stop + ", " + severity + "]";
    }
    BrxSetItemText(GetRootProperty(), text.c_str());
}

// The format must take two strings and an int, in that order; the compiler can't check it because
// it isn't a literal here.
void CDiscoveryObject::PostRangeEvent(const char* format) {
    std::string start, stop;
    if (m_pEngine != nullptr)
        m_pEngine->GetRangeText(&start, &stop);
    const std::string text =
        Format(format, start.c_str(), stop.c_str(), static_cast<int>(m_addresses.size()));
    SendStatusEvent(text.c_str(), 0);
}

void CDiscoveryObject::Started() {
    StatusChange(BRX_STATUS_INFORMATIONAL, 0);
    SetStatusLevel(BRX_STATUS_INFORMATIONAL);
    std::string start, stop;
    m_pEngine->GetRangeText(&start, &stop);
    const std::string text =
        Format("Starting SNMP discovery on address range %s -> %s", start.c_str(), stop.c_str());
    SendStatusEvent(text.c_str(), 0);
    // Makes the next poll refresh the progress display instead of waiting out a countdown left
    // from an earlier run.
    m_dwProgressCountdown = 1;
}

void CDiscoveryObject::Finished() {
    StatusChange(BRX_STATUS_NORMAL, 0);
    // Brings elapsed time and percent up to date a last time, as Stop(false) below resets only the
    // pending fields.
    m_progress.Refresh(false);
    SetStatusLevel(BRX_STATUS_NORMAL);
    Stop(false);
    PostRangeEvent("Discovery finished [%s -> %s] %d devices discovered");
    SetPollInterval(0);
}

void CDiscoveryObject::Canceled() {
    StatusChange(BRX_STATUS_UNKNOWN, 0);
    SetStatusLevel(BRX_STATUS_UNKNOWN);
    PostRangeEvent("Discovery canceled [%s -> %s] %d devices discovered");
    // Stops the poll timer, since there is nothing left to pace.
    SetPollInterval(0);
}

std::string CDiscoveryObject::EntryName(const char* name, const char* address) {
    if (name == nullptr)
        name = "(null)";
    if (address == nullptr)
        address = "";
    std::string s(name);
    s.resize(Utf8CutLength(s, 127));
    if (s.empty())
        return s;
    if (s == " ") {
        s = address;
    } else {
        size_t cut = 0;
        // The cast matters: bytes of UTF-8 letters are negative where char is signed and would
        // pass for control characters.
        while (cut < s.size() && static_cast<unsigned char>(s[cut]) >= 0x20 &&
               static_cast<unsigned char>(s[cut]) != 0x7F)
            ++cut;
        if (cut == 0)
            s = address;
        else if (cut < s.size())
            s = s.substr(0, cut) + ":" + address;
    }
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// Called for each matching answer. An address already listed is ignored, with *added left at 0, so
// a device appears once per run.
void CDiscoveryObject::DeviceFound(const BrxDiscoveredDevice& device, int* added) {
    if (added != nullptr)
        *added = 0;
    const char* address = device.address != nullptr ? device.address : "";
    if (m_addresses.count(address) != 0)
        return;
    const std::string name =
        device.name != nullptr ? EntryName(device.name, address) : std::string();
    // Works on a copy because the caller's structure is const and its null address has to be
    // replaced.
    BrxDiscoveredDevice found = device;
    found.address = address;
    AddResult(found, name.c_str());
    if (added != nullptr)
        *added = 1;
    const std::string text =
        Format("Discovered %s (%s) Contact: %s, Location: %s, UpTime: %s, Description %s",
               name.c_str(), address, OrNull(device.contact), OrNull(device.location),
               OrNull(device.upTime), OrNull(device.description));
    SendStatusEvent(text.c_str(), 0);
}

namespace {

// A null parent gives null, so calls can be nested without a check after each: if one level fails,
// everything below it is skipped.
CProperty* AddChild(CProperty* parent, const char* name, const char* value, DWORD flags) {
    CProperty* child = nullptr;
    if (parent == nullptr || parent->AddProperty(child, 1) == PROP_NO_INDEX || child == nullptr)
        return nullptr;
    child->SetName(name);
    child->SetFlags(flags);
    if (value != nullptr)
        child->SetValue(PROP_SYNTAX_OCTETS, value);
    return child;
}

} // namespace

void CDiscoveryObject::AddResult(const char* address, const char* name) {
    BrxDiscoveredDevice device;
    device.address = address;
    AddResult(device, name);
}

// Adds one entry with readable fields and a "Wizard" branch that holds name, address and grouping.
// The SNMP parts appear only if the device came with a community.
void CDiscoveryObject::AddResult(const BrxDiscoveredDevice& device, const char* name) {
    const char* address = device.address != nullptr ? device.address : "";
    const bool snmp = device.community != nullptr;
    if (m_pResults == nullptr)
        return;
    // Numbered from the addresses recorded so far, so the first entry is "Address 1" and the count
    // starts again after ClearResults.
    const int number = static_cast<int>(m_addresses.size()) + 1;
    const std::string entryName = Format("Address %d", number);
    const std::string value = Format("[%s, %s]", address, name);
    CProperty* entry = AddChild(m_pResults, entryName.c_str(), value.c_str(), 1);
    if (entry == nullptr)
        return;
    AddChild(entry, "System name", name, 1);
    if (snmp) {
        AddChild(entry, "System location", OrNull(device.location), 1);
        AddChild(entry, "System contact", OrNull(device.contact), 1);
        AddChild(entry, "System description", OrNull(device.description), 1);
        AddChild(entry, "System services", OrNull(device.services), 1);
        AddChild(entry, "System up time", OrNull(device.upTime), 1);
    }
    CProperty* wizard = AddChild(entry, "Wizard", nullptr, 1);
    AddChild(wizard, "Address", address, 2);
    // A device without a name is entered under its address, so this field isn't empty for want of
    // a name.
    AddChild(wizard, "Name", name[0] != '\0' ? name : address, 2);
    // The subnets that sort the device, as many levels as the range spans.
    BrxIpv4 start = 0, stop = 0, where = 0;
    if (m_pEngine != nullptr && m_pEngine->GetRange(&start, &stop) &&
        CDiscoveryEngine::ParseAddress(address, &where)) {
        const unsigned o1 = where >> 24, o2 = where >> 16 & 0xFF, o3 = where >> 8 & 0xFF;
        CProperty* group = wizard;
        if ((start >> 24) != (stop >> 24))
            group = AddChild(group, "Group", Format("%u", o1).c_str(), 2);
        if ((start >> 16) != (stop >> 16))
            group = AddChild(group, "Group", Format("%u.%u", o1, o2).c_str(), 2);
        AddChild(group, "Group", Format("%u.%u.%u", o1, o2, o3).c_str(), 2);
    }
    if (snmp) {
        // Copied by name into the new device's "SNMP settings".
        char settings[128] = "", community[128] = "", port[128] = "";
        BrxLoadString(58, settings, sizeof settings);
        BrxLoadString(4609, community, sizeof community);
        BrxLoadString(4610, port, sizeof port);
        CProperty* properties = AddChild(wizard, "SNMP Properties", nullptr, 1);
        CProperty* group = AddChild(properties, settings, nullptr, 1);
        AddChild(group, community, device.community, 2);
        // The port is stored as a number. A null port turns into "(null)", in which strtoul finds
        // no digits, and so gives 0.
        if (CProperty* remote = AddChild(group, port, nullptr, 2))
            remote->SetValue(PROP_SYNTAX_UINT32,
                             static_cast<DWORD>(strtoul(OrNull(device.port), nullptr, 10)));
    }
    try {
        // Recorded only after the entry exists, so an address whose entry couldn't be created may
        // be tried again later.
        m_addresses.insert(address);
    } catch (...) {
    }
    m_pResults->Expand(1);
    UpdateResultsSummary();
}

// Entries are removed from the end, so the remaining indices stay valid. The address set must be
// emptied too, or the next run would take every known device for a duplicate.
void CDiscoveryObject::ClearResults() {
    if (m_pResults != nullptr)
        while (m_pResults->GetPropertyArraySize() > 0)
            m_pResults->DeleteProperty(m_pResults->GetPropertyArraySize() - 1);
    m_addresses.clear();
    UpdateResultsSummary();
}

void CDiscoveryObject::UpdateResultsSummary() {
    const size_t n = m_addresses.size();
    const std::string text =
        n == 0 ? std::string("[No devices discovered]")
               : Format("[%d device%s discovered]", static_cast<int>(n), n == 1 ? "" : "s");
    BrxSetItemText(m_pResults, text.c_str());
}

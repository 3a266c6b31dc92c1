/*
 * Moves an event viewer's settings between three forms: the live model, page data and alarm; the
 * serialized record; and the texts the settings page edits. Page input passes through
 * ReadViewInterval and ParseViewDate before ApplyPageInput stores it, and the result flags tell
 * the caller what to redo, such as refilling the list. Loaded bytes are decoded into a temporary
 * record first and then applied. The alarm shares two process-wide counters and depends on its
 * timer callback to leave the quiet period. The viewers page edits a copy of the records and
 * remembers which existing ids were removed.
 */
#include "eventviewdata.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace shell {

std::atomic<int> g_nAlarmBeeps{0};
std::atomic<int> g_nAlarmSounds{0};

namespace {
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Stops after maxDigits even if more digits follow, so the surplus makes the next step fail: in
// "123." with a limit of 2, value is 12 and Expect then finds '3' instead of the dot. The limit,
// at most 4 here, also keeps value from overflowing. On failure i may already have moved, so a
// caller has to give up rather than retry.
bool ReadDigits(const std::string& s, size_t& i, int minDigits, int maxDigits, int& value) {
    int n = 0;
    value = 0;
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    while (i < s.size() && n < maxDigits && std::isdigit(static_cast<unsigned char>(s[i]))) {
        value = value * 10 + (s[i] - '0');
        ++i;
        ++n;
    }
    return n >= minDigits;
}

bool Expect(const std::string& s, size_t& i, char c) {
    if (i >= s.size() || s[i] != c)
        return false;
    ++i;
    return true;
}

bool SkipBlanks(const std::string& s, size_t& i, bool required) {
    const size_t start = i;
    while (i < s.size() && s[i] == ' ')
        ++i;
    return !required || i > start;
}
} // namespace

// The day is padded and the hour is not, as in "05. Mar 2024  7:08:09". The empty text for
// kTimeNoEnd is what ParseViewDate turns back into it when allowEmpty is set.
std::string FormatViewDate(std::time_t t) {
    if (t == kTimeNoEnd)
        return {};
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr)
        return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d. %s %04d  %d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool ParseViewDate(const std::string& textIn, std::time_t& t, bool allowEmpty) {
    std::string text = textIn;
    // With trailing blanks gone, the final comparison of i with the text's size refuses real
    // leftovers and not mere padding.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    size_t i = 0;
    SkipBlanks(text, i, false);
    if (i == text.size()) {
        if (!allowEmpty)
            return false;
        t = kTimeNoEnd;
        return true;
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = -1;
    if (!ReadDigits(text, i, 1, 2, day) || !Expect(text, i, '.') || !SkipBlanks(text, i, true))
        return false;
    if (i + 3 > text.size())
        return false;
    // Three letters are compared, and a blank must follow them, so "05. March 2024  7:08:09" is
    // refused at the 'c'.
    for (int m = 0; m < 12; ++m)
        if (strncasecmp(text.c_str() + i, kMonths[m], 3) == 0)
            month = m;
    if (month < 0)
        return false;
    i += 3;
    if (!SkipBlanks(text, i, true) || !ReadDigits(text, i, 4, 4, year) ||
        !SkipBlanks(text, i, true) || !ReadDigits(text, i, 1, 2, hour) || !Expect(text, i, ':') ||
        !ReadDigits(text, i, 2, 2, minute) || !Expect(text, i, ':') ||
        !ReadDigits(text, i, 2, 2, second) || i != text.size())
        return false;
    // mktime would carry excess values over: minute 60 becomes the next hour, which the later
    // comparison of day, month and year would not notice. Hence the time fields are checked here.
    if (year < 1900 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // declare standard time and could shift summer times.
    tm.tm_isdst = -1;
    // mktime returns -1 both for failure and for the second before the epoch. That second falls in
    // 1969 or 1970 depending on the time zone, so -1 is accepted for those two years.
    const std::time_t r = mktime(&tm);
    // 31 Feb comes back as March: no such date.
    if (r == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970))
        return false;
    if (tm.tm_mday != day || tm.tm_mon != month || tm.tm_year != year - 1900)
        return false;
    // The output is written on success alone, so callers keep their earlier value after a refusal.
    t = r;
    return true;
}

bool IsPlayableSoundFile(const std::string& path) {
    if (path.empty())
        return false;
    // stat follows symbolic links, so the type and size judged are those of the target. The limit
    // is inclusive: 16 << 20 is 16,777,216 bytes.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (16 << 20) &&
           access(path.c_str(), R_OK) == 0;
}

// A class without an alarm, or one whose sound file cannot be played, returns false without
// starting the quiet period, so the next listed event may still sound. During the quiet period
// events are dropped, not queued.
bool CEventAlarm::OnListed(int classIndex) {
    if (m_bAlarmActive || classIndex < 0 || classIndex >= CEventListModel::kClasses)
        return false;
    const AlarmSetting& a = m_alarms[classIndex];
    if (a.kind == kAlarmBeep) {
        ++g_nAlarmBeeps;
        if (m_beep)
            m_beep();
    } else if (a.kind == kAlarmSound && IsPlayableSoundFile(a.sound)) {
        // Counted before the player runs, whether or not a player is set, and its result is
        // ignored.
        ++g_nAlarmSounds;
        if (m_play)
            m_play(a.sound);
    } else {
        return false;
    }
    // A delay of 0 leaves the alarm ready at once. Otherwise the flag stays set until OnTimer is
    // called. The milliseconds are capped to fit an int: 2,147,483 s still multiplies, while
    // 2,147,484 s would exceed 0x7FFFFFFF and gets the cap.
    if (m_nMinDelay > 0) {
        m_bAlarmActive = true;
        if (m_startTimer)
            m_startTimer(m_nMinDelay > 0x7FFFFFFF / 1000 ? 0x7FFFFFFF : m_nMinDelay * 1000);
    }
    return true;
}

CViewerSettings ViewSettingsFrom(const CEventListModel& model, const EventViewPageData& page,
                                 const CEventAlarm& alarm) {
    CViewerSettings s;
    s.FromModel(model);
    // Set after FromModel so that the page's cache size is the one stored.
    s.cacheKb = static_cast<plat::DWORD>(page.m_nCacheKb);
    for (int k = 0; k < CEventListModel::kClasses; ++k) {
        s.alarms[k].kind = alarm.m_alarms[k].kind;
        s.alarms[k].soundFile = alarm.m_alarms[k].sound;
    }
    s.minDelay = alarm.m_nMinDelay;
    return s;
}

void ApplyViewSettings(const CViewerSettings& settings, CEventListModel& model,
                       EventViewPageData& page, CEventAlarm& alarm) {
    settings.ApplyTo(model);
    // The model refused a size out of range and kept its own.
    page.m_nCacheKb = model.GetCacheMaxKb();
    for (int k = 0; k < CEventListModel::kClasses; ++k) {
        const plat::LONG kind = settings.alarms[k].kind;
        // An unknown kind, such as 7, becomes no alarm; its sound path is kept all the same.
        alarm.m_alarms[k].kind = kind >= kAlarmNone && kind <= kAlarmSound ? kind : kAlarmNone;
        alarm.m_alarms[k].sound = settings.alarms[k].soundFile;
    }
    alarm.m_nMinDelay = settings.minDelay < 0 ? 0 : settings.minDelay;
}

std::vector<plat::BYTE> ViewSettingsBytes(const CEventListModel& model,
                                          const EventViewPageData& page, const CEventAlarm& alarm) {
    plat::CMemFile file;
    {
        // The inner scope ends the archive's use of the file before Detach takes the bytes out.
        plat::CArchive ar(&file, plat::CArchive::store);
        ViewSettingsFrom(model, page, alarm).Serialize(ar);
        ar.Close();
    }
    return file.Detach();
}

bool LoadViewSettingsBytes(const plat::BYTE* data, size_t size, CEventListModel& model,
                           EventViewPageData& page, CEventAlarm& alarm) {
    // Checked before the size is narrowed to UINT, where a larger value could wrap.
    if (size > plat::CMemFile::kMaxSize)
        return false;
    plat::CMemFile file(data, static_cast<plat::UINT>(size));
    plat::CArchive ar(&file, plat::CArchive::load);
    CViewerSettings s;
    const bool ok = s.Serialize(ar);
    ar.Abort();
    // As in record 44: a record cut short belongs to nobody.
    if (ok)
        ApplyViewSettings(s, model, page, alarm);
    return ok;
}

EventViewPageInput PageInputFrom(const CEventListModel& model, const EventViewPageData& page) {
    EventViewPageInput in;
    for (int k = 0; k < CEventListModel::kColumnKinds; ++k)
        in.shown[k] = model.m_columns[k].shown;
    // Class k owns bit 32 << k, from 32 for class 0 to 512 for class 4.
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        in.classEnabled[k] = (model.m_nClassMask & (32u << k)) != 0;
    in.fromEnabled = model.m_bFromEnabled;
    in.toEnabled = model.m_bToEnabled;
    in.fromText = FormatViewDate(model.m_tFrom);
    in.toText = FormatViewDate(model.m_tTo);
    in.cacheText = std::to_string(page.m_nCacheKb);
    in.sourceChoice = page.m_nSourceChoice;
    return in;
}

PageApplyResult ApplyPageInput(const EventViewPageInput& in, CEventListModel& model,
                               EventViewPageData& page) {
    PageApplyResult r;
    // Everything is checked before anything is stored.
    plat::ULONGLONG kb = 0;
    {
        const std::string& s = in.cacheText;
        // Ten digits at most keep stoull from throwing for overflow, and the digit test refuses
        // signs and blanks. Leading zeros are fine: "0000000064" is 64.
        bool digits = !s.empty() && s.size() <= 10;
        for (char c : s)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits)
            kb = std::stoull(s);
        if (!digits || kb < 1 || kb > CEventListModel::kMaxCacheKb) {
            r.error = "Please enter an integer between 1 and " +
                      std::to_string(CEventListModel::kMaxCacheKb) + ".";
            return r;
        }
    }
    if (std::none_of(std::begin(in.shown), std::end(in.shown), [](int s) { return s != 0; })) {
        r.error = "Select at least one column.";
        return r;
    }
    // Local copies, so a refused interval leaves the model's times untouched.
    std::time_t from = model.m_tFrom, to = model.m_tTo;
    r.error = ReadViewInterval(in.fromText, in.toText, in.fromEnabled, in.toEnabled, from, to);
    if (!r.error.empty())
        return r;
    // Storing begins here; nothing below can refuse. Shown flags are compared as true or false, so
    // 2 against 1 is no change.
    for (int k = 0; k < CEventListModel::kColumnKinds; ++k)
        if ((model.m_columns[k].shown != 0) != (in.shown[k] != 0)) {
            model.m_columns[k].shown = in.shown[k] != 0;
            r.columns = true;
        }
    // Built from the five class bits alone; all classes on give 0x3E0.
    plat::DWORD mask = 0;
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        if (in.classEnabled[k])
            mask |= 32u << k;
    // A changed limit matters if it was enabled before or is enabled now. Editing the text of a
    // disabled limit is stored but asks for no refill.
    bool timeChanged = false;
    if (from != model.m_tFrom || in.fromEnabled != model.m_bFromEnabled)
        timeChanged = in.fromEnabled || model.m_bFromEnabled;
    if (to != model.m_tTo || in.toEnabled != model.m_bToEnabled)
        timeChanged = timeChanged || in.toEnabled || model.m_bToEnabled;
    model.m_tFrom = from;
    model.m_tTo = to;
    model.m_bFromEnabled = in.fromEnabled;
    model.m_bToEnabled = in.toEnabled;
    if (mask != model.m_nClassMask || timeChanged) {
        model.m_nClassMask = mask;
        r.refill = true;
    }
    // The size goes to the page data here; the flag tells the caller that it differs from the
    // earlier one.
    r.cacheSize = kb != page.m_nCacheKb;
    page.m_nCacheKb = kb;
    page.m_nSourceChoice = in.sourceChoice;
    r.ok = true;
    return r;
}

// --- the viewers page's working copy ---

void CViewersWorkingCopy::Build(const std::vector<ViewerRecord>& bar) {
    m_records = bar;
    // isNew then marks records added since this call, which Remove relies on.
    for (ViewerRecord& r : m_records)
        r.isNew = 0;
    m_remove.clear();
    ComputeNextId();
}

// Picks the lowest free id: with 0, 1 and 3 taken it is 2. 0xFFFF means that none is free and is
// not handed out. Remove need not call this, since removing a record cannot make the chosen id
// taken.
void CViewersWorkingCopy::ComputeNextId() {
    for (unsigned id = 0; id < 0xFFFF; ++id)
        if (Find(static_cast<plat::WORD>(id)) == nullptr) {
            m_wNextId = static_cast<plat::WORD>(id);
            return;
        }
    m_wNextId = 0xFFFF;
}

const ViewerRecord* CViewersWorkingCopy::Find(plat::WORD id) const {
    for (const ViewerRecord& r : m_records)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The source is looked up before anything changes, so a refused Add leaves the list as it was. For
// a connected viewer sourceId is ignored and stays 0.
bool CViewersWorkingCopy::Add(const std::string& name, int connected, plat::WORD sourceId) {
    if (m_wNextId == 0xFFFF || Find(m_wNextId) != nullptr)
        return false;
    ViewerRecord r;
    r.name = name.substr(0, kMaxName);
    r.id = m_wNextId;
    r.connected = connected ? 1 : 0;
    r.isNew = 1;
    r.sourceFilter = "All";
    if (!connected) {
        auto it = std::find_if(m_records.begin(), m_records.end(),
                               [&](const ViewerRecord& x) { return x.id == sourceId; });
        if (it == m_records.end())
            return false;
        // Must come before push_back, which may reallocate the vector and invalidate the iterator.
        ++it->followers;
        r.sourceId = sourceId;
    }
    m_records.push_back(r);
    ComputeNextId();
    return true;
}

bool CViewersWorkingCopy::CanRemove(int row) const {
    return row >= 0 && static_cast<size_t>(row) < m_records.size() &&
           m_records[static_cast<size_t>(row)].followers == 0;
}

bool CViewersWorkingCopy::Remove(int row) {
    if (!CanRemove(row))
        return false;
    // A copy, because erase destroys or overwrites the element that a reference would name.
    const ViewerRecord r = m_records[static_cast<size_t>(row)];
    m_records.erase(m_records.begin() + row);
    // A record added and removed in the same session leaves no trace in the removal list.
    if (!r.isNew)
        m_remove.push_back(r.id);
    // Gives the source its follower count back: a source with one follower drops to 0 and can then
    // be removed itself.
    if (!r.connected)
        for (ViewerRecord& x : m_records)
            if (x.id == r.sourceId && x.followers > 0)
                --x.followers;
    return true;
}

bool CViewersWorkingCopy::Rename(int row, const std::string& text) {
    if (row < 0 || static_cast<size_t>(row) >= m_records.size() || text.empty())
        return false;
    ViewerRecord& r = m_records[static_cast<size_t>(row)];
    // Cut before comparing, so a text that differs only beyond 127 bytes counts as unchanged.
    const std::string name = text.substr(0, kMaxName);
    if (name == r.name)
        return false;
    r.name = name;
    return true;
}

std::string CViewersWorkingCopy::SourceText(int row) const {
    // at() throws for a bad row, a negative one included, since the cast makes it huge.
    const ViewerRecord& r = m_records.at(static_cast<size_t>(row));
    return r.isNew ? "All" : r.sourceFilter;
}

std::string CViewersWorkingCopy::LinkText(int row) const {
    const ViewerRecord& r = m_records.at(static_cast<size_t>(row));
    if (r.connected)
        return "Event manager";
    if (const ViewerRecord* s = Find(r.sourceId))
        return s->name + " (history)";
    return "Uknown";
}

int CViewersWorkingCopy::LinkIcon(int row) const {
    const ViewerRecord& r = m_records.at(static_cast<size_t>(row));
    // Two independent parts are added: 1 for history and 2 for having followers, so a history
    // viewer with followers gives 3.
    return (r.connected ? 0 : 1) + (r.followers > 0 ? 2 : 0);
}

std::string ReadViewInterval(const std::string& fromText, const std::string& toText,
                             bool fromEnabled, bool toEnabled, std::time_t& from, std::time_t& to) {
    // Both texts must parse even when their limits are disabled, but the order is checked only if
    // both are enabled. Equal times pass, and an empty To is the largest time_t, so no From
    // exceeds it.
    std::time_t f = from, t = to;
    if (!ParseViewDate(fromText, f, false))
        return "The 'From' time is not a valid date (dd. MMM yyyy  H:mm:ss).";
    if (!ParseViewDate(toText, t, true))
        return "The 'To' time is not a valid date (dd. MMM yyyy  H:mm:ss).";
    if (fromEnabled && toEnabled && f > t)
        return kIntervalMessage;
    from = f;
    to = t;
    return {};
}

} // namespace shell

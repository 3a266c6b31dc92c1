#pragma once
// The event viewer's settings as plain data: the settings record kept in the
// workspace options file, the From/To texts, the alarm with its quiet
// period, the settings page's checks, and the working copy of the viewers
// page. The dialogs that come later (reload range, event sounds) edit these
// same values.
#include <atomic>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "eventbarrecord.h"
#include "eventmodel.h"
#include "platform/archive.h"
#include "platform/types.h"

namespace shell {

// A To time that has no end: what a stored To of 0xFFFFFFFF means.
inline constexpr std::time_t kTimeNoEnd = CEventListModel::kNoEnd;

// "dd. MMM yyyy  H:mm:ss" (English months, two blanks before the hour), in
// local time. kTimeNoEnd gives an empty text.
std::string FormatViewDate(std::time_t t);
// Reads that form (one or two digits for the day and hour, months in any
// case, any run of blanks); an empty text is kTimeNoEnd when allowEmpty.
// False for anything else or a date that does not exist.
bool ParseViewDate(const std::string& text, std::time_t& t, bool allowEmpty = false);
// Reads a From/To pair into from and to (left as they are on failure): the
// error text for an unreadable date or a From after To (both enabled), or
// empty when the pair is good.
std::string ReadViewInterval(const std::string& fromText, const std::string& toText,
                             bool fromEnabled, bool toEnabled, std::time_t& from, std::time_t& to);

// Alarm kinds.
enum AlarmKind { kAlarmNone = 0, kAlarmBeep = 1, kAlarmSound = 2 };
struct AlarmSetting {
    int kind = kAlarmNone;
    std::string sound;
};

// Every beep and every sound an alarm made, in any viewer (tests read them).
extern std::atomic<int> g_nAlarmBeeps;
extern std::atomic<int> g_nAlarmSounds;

// A sound file may be played: a regular readable file of at most 16 MiB
// (never a device or a pipe, which could block the GUI thread).
bool IsPlayableSoundFile(const std::string& path);

// The alarm of one viewer: a beep or a sound for a listed event, then quiet
// for the minimum delay.
class CEventAlarm {
public:
    AlarmSetting m_alarms[CEventListModel::kClasses];
    int m_nMinDelay = 2; // seconds
    bool m_bAlarmActive = false;

    // The outputs; the window sets them (bell, sound player, one-shot timer).
    std::function<void()> m_beep;
    std::function<bool(const std::string&)> m_play;
    std::function<void(int ms)> m_startTimer;

    // For a listed event of that class, when the viewer may sound at all
    // (not a log file, follows nobody, not loading). True when it sounded.
    bool OnListed(int classIndex);
    // The quiet period's end.
    void OnTimer() { m_bAlarmActive = false; }
};

// What the settings page holds beside the model's filters and columns.
struct EventViewPageData {
    plat::ULONGLONG m_nCacheKb = CEventListModel::kDefaultCacheKb;
    int m_nSourceChoice = 0; // 0 all objects and events, 1 custom
};

// The settings record (CViewerSettings, the one codec of it) of a viewer:
// its rows model's columns and filters, the page's cache size, the alarms.
CViewerSettings ViewSettingsFrom(const CEventListModel& model, const EventViewPageData& page,
                                 const CEventAlarm& alarm);
// Into the viewer; values out of range are left at what the viewer had
// (cache size) or brought in (negative widths and delay, unknown alarms).
void ApplyViewSettings(const CViewerSettings& settings, CEventListModel& model,
                       EventViewPageData& page, CEventAlarm& alarm);
// The same through bytes. A load stops at the first field that cannot be
// read and keeps what was read before; true when the whole record was read.
std::vector<plat::BYTE> ViewSettingsBytes(const CEventListModel& model,
                                          const EventViewPageData& page, const CEventAlarm& alarm);
bool LoadViewSettingsBytes(const plat::BYTE* data, size_t size, CEventListModel& model,
                           EventViewPageData& page, CEventAlarm& alarm);

// The settings page's values as the operator left them.
struct EventViewPageInput {
    int shown[CEventListModel::kColumnKinds] = {1, 1, 1, 1, 1};
    int classEnabled[CEventListModel::kClasses] = {1, 1, 1, 1, 1};
    bool fromEnabled = false;
    bool toEnabled = false;
    std::string fromText;
    std::string toText;
    std::string cacheText = "64";
    int sourceChoice = 0;
};
// Fills the input from the viewer.
EventViewPageInput PageInputFrom(const CEventListModel& model, const EventViewPageData& page);

inline constexpr const char* kIntervalMessage =
    "The time interval specified is not valid. 'From' time is greater than 'to' time.";

// What applying changed.
struct PageApplyResult {
    bool ok = false;
    std::string error;    // the message for the operator when not ok
    bool refill = false;  // classes or time range changed: list again from the cache
    bool columns = false; // the column choice changed
    bool cacheSize = false;
};
// Checks every value first and stores nothing when one is refused; then
// stores them into the model and the page data.
PageApplyResult ApplyPageInput(const EventViewPageInput& in, CEventListModel& model,
                               EventViewPageData& page);

// One viewer as the viewers page sees it.
struct ViewerRecord {
    std::string name;
    plat::WORD id = 0;
    int connected = 1;
    plat::WORD sourceId = 0;
    int isNew = 0;
    int followers = 0;
    std::string sourceFilter = "All";
};

// The viewers page's working copy, in tab order.
class CViewersWorkingCopy {
public:
    static constexpr size_t kMaxName = 127;
    void Build(const std::vector<ViewerRecord>& bar);
    const std::vector<ViewerRecord>& Records() const { return m_records; }
    plat::WORD GetNextId() const { return m_wNextId; }
    const std::vector<plat::WORD>& RemovedIds() const { return m_remove; }
    // Adds a new record; false when no id is free or the source is unknown.
    bool Add(const std::string& name, int connected, plat::WORD sourceId);
    // Removes the record of a row (not one with followers).
    bool Remove(int row);
    // A non-empty name that differs becomes the record's name.
    bool Rename(int row, const std::string& text);
    bool CanRemove(int row) const;
    std::string SourceText(int row) const;
    std::string LinkText(int row) const;
    // 0 live, 1 history, 2 live with followers, 3 history with followers.
    int LinkIcon(int row) const;

private:
    const ViewerRecord* Find(plat::WORD id) const;
    void ComputeNextId();
    std::vector<ViewerRecord> m_records;
    std::vector<plat::WORD> m_remove;
    plat::WORD m_wNextId = 0;
};

} // namespace shell

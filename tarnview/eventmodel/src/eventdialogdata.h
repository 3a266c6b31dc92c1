#pragma once
// What the Reload Events, Event Sounds and Create Event Report dialogs hold
// and decide, without their windows.
#include <string>

#include "eventmodel.h"
#include "eventviewdata.h"
#include "platform/types.h"

namespace shell {

// --- Reload Events ---

// The dialog's values: From and To as "dd. MMM yyyy  H:mm:ss" texts.
struct ReloadInput {
    bool fromEnabled = false;
    bool toEnabled = false;
    std::string fromText;
    std::string toText;
    int classEnabled[CEventListModel::kClasses] = {1, 1, 1, 1, 1};
};
// The viewer's page values (its filters) as the dialog opens with them.
ReloadInput ReloadInputFrom(const CEventListModel& model);

// What a reload asks the event manager for.
struct ReloadRequest {
    bool ok = false;
    std::string error;           // the message when refused; the dialog stays open
    plat::DWORD classMask = 0;   // levels (32 << class)
    plat::DWORD from = 0;        // seconds since 1970; 0 without a From
    plat::DWORD to = 0xFFFFFFFF; // 0xFFFFFFFF without a To
};
// Checks the values (both dates must read; with both ends on, From must not
// be later than To); on success they become the viewer's page values and
// its class mask.
ReloadRequest ApplyReloadInput(const ReloadInput& in, CEventListModel& model);

// --- Event Sounds ---

// The dialog's session: a working copy of the five alarms, the entry shown.
class CEventSoundsSession {
public:
    CEventSoundsSession(const CEventAlarm& alarm);
    // The entry shown by the controls.
    int GetCurrent() const { return m_nCurrent; }
    const AlarmSetting& Shown() const { return m_work[m_nCurrent]; }
    // The controls' values into the current entry.
    void Store(int kind, const std::string& sound);
    // Another class chosen (outside 0..4: the current one stays).
    void Select(int index);
    // "&Test" for kinds 1 and 2; the file's edit and "..." for kind 2.
    bool CanTest() const { return Shown().kind == kAlarmBeep || Shown().kind == kAlarmSound; }
    bool CanBrowse() const { return Shown().kind == kAlarmSound; }
    // OK: the working copy and the delay become the alarm's settings.
    void Commit(CEventAlarm& alarm, int minDelay) const;

private:
    AlarmSetting m_work[CEventListModel::kClasses];
    int m_nCurrent = 0;
};
// The delay text: digits only, 0 .. 4294967295 seconds; false otherwise.
bool ParseSoundDelay(const std::string& text, plat::DWORD& seconds);

// --- Create Event Report ---

struct CreateReportInput {
    int periodChoice = 0;         // 0 hour, 1 day, 2 custom
    std::string customText = "1"; // seconds, 1 .. 65000
    int considered[CEventListModel::kClasses] = {1, 1, 1, 1, 1};
};
struct CreateReportChoice {
    bool ok = false;
    std::string error;
    plat::DWORD periodSeconds = 3600;
    plat::DWORD classMask = 0x1F; // bit i = class i
    int customSeconds = 1;
};
inline constexpr int kMaxCustomPeriod = 65000;
CreateReportChoice CheckCreateReportInput(const CreateReportInput& in);

} // namespace shell

/*
 * Checks what the reload, sounds and report dialogs were given and turns it into values the rest
 * of the program can use. Each check works on local values or a result struct first, so refused
 * input changes neither the model nor the alarm. The sounds session likewise edits its own copy of
 * the alarms, which reaches the real ones only through Commit.
 */
#include "eventdialogdata.h"

#include <cctype>
#include <limits>

namespace shell {

namespace {
// A date as the event manager counts it: seconds since 1970 in 32 bits.
bool AsManagerTime(std::time_t t, plat::DWORD& out) {
    // On failure out keeps its old value, so the caller must set its own substitute.
    if (t < 0 || t > static_cast<std::time_t>(0xFFFFFFFFu))
        return false;
    out = static_cast<plat::DWORD>(t);
    return true;
}

// The length limit keeps later conversions in range: 5 digits fit an int and 10 fit an unsigned
// long long, so neither stoi nor stoull can throw.
bool AllDigits(const std::string& s, size_t maxLength) {
    if (s.empty() || s.size() > maxLength)
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}
} // namespace

ReloadInput ReloadInputFrom(const CEventListModel& model) {
    ReloadInput in;
    in.fromEnabled = model.m_bFromEnabled;
    in.toEnabled = model.m_bToEnabled;
    in.fromText = FormatViewDate(model.m_tFrom);
    in.toText = FormatViewDate(model.m_tTo);
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        in.classEnabled[k] = (model.m_nClassMask & (32u << k)) != 0;
    return in;
}

ReloadRequest ApplyReloadInput(const ReloadInput& in, CEventListModel& model) {
    ReloadRequest r;
    // Parsed into locals, so an error returns before anything in the model has changed.
    std::time_t from = model.m_tFrom, to = model.m_tTo;
    r.error = ReadViewInterval(in.fromText, in.toText, in.fromEnabled, in.toEnabled, from, to);
    if (!r.error.empty())
        return r;
    plat::DWORD mask = 0;
    // Classes 0 and 3 give 32 | 256 = 288. The same bits filter the viewer and go into the
    // request.
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        if (in.classEnabled[k])
            mask |= 32u << k;
    model.m_bFromEnabled = in.fromEnabled;
    model.m_bToEnabled = in.toEnabled;
    // The dates are kept even for an end that is switched off; only the request replaces them with
    // the open end.
    model.m_tFrom = from;
    model.m_tTo = to;
    model.m_nClassMask = mask;
    r.classMask = mask;
    // A date the manager cannot count gives the open end.
    if (!in.fromEnabled || !AsManagerTime(from, r.from))
        r.from = 0;
    if (!in.toEnabled || !AsManagerTime(to, r.to))
        r.to = 0xFFFFFFFF;
    r.ok = true;
    return r;
}

CEventSoundsSession::CEventSoundsSession(const CEventAlarm& alarm) {
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        m_work[k] = alarm.m_alarms[k];
}

// Writes to the entry that is current now, so the controls must be stored before Select moves to
// another class. An unknown kind becomes none, but the sound text is kept.
void CEventSoundsSession::Store(int kind, const std::string& sound) {
    AlarmSetting& s = m_work[m_nCurrent];
    s.kind = kind >= kAlarmNone && kind <= kAlarmSound ? kind : kAlarmNone;
    s.sound = sound;
}

void CEventSoundsSession::Select(int index) {
    if (index >= 0 && index < CEventListModel::kClasses)
        m_nCurrent = index;
}

void CEventSoundsSession::Commit(CEventAlarm& alarm, int minDelay) const {
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        alarm.m_alarms[k] = m_work[k];
    alarm.m_nMinDelay = minDelay;
}

bool ParseSoundDelay(const std::string& text, plat::DWORD& seconds) {
    if (!AllDigits(text, 10))
        return false;
    const unsigned long long v = std::stoull(text);
    // The alarm's timer takes milliseconds in an int.
    if (v > static_cast<unsigned long long>(std::numeric_limits<int>::max() / 1000))
        return false;
    seconds = static_cast<plat::DWORD>(v);
    return true;
}

CreateReportChoice CheckCreateReportInput(const CreateReportInput& in) {
    CreateReportChoice c;
    if (in.periodChoice == 2) {
        // AllDigits comes first because stoi throws on an empty or non-numeric text.
        if (!AllDigits(in.customText, 5) || std::stoi(in.customText) < 1 ||
            std::stoi(in.customText) > kMaxCustomPeriod) {
            c.error = "Please enter an integer between 1 and 65000.";
            return c;
        }
        c.customSeconds = std::stoi(in.customText);
    }
    c.periodSeconds = in.periodChoice == 0   ? 3600
                      : in.periodChoice == 1 ? 86400
                                             : static_cast<plat::DWORD>(c.customSeconds);
    c.classMask = 0;
    // Bits start at 1 here, not at 32 as in a reload: classes 0 and 3 give 1 | 8 = 9.
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        if (in.considered[k])
            c.classMask |= 1u << k;
    c.ok = true;
    return c;
}

} // namespace shell

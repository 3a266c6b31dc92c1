/*
 * Holds the report options of a messenger and gathers urgent events into one report.
 * AddUrgentEvent filters an event by its class and puts it into a collection, which the first
 * event opens with a due time; SendUrgentReport, called repeatedly, turns the collection into text
 * once it is due and hands it to the derived class's SendReports. The option getters and setters
 * return 0 until Create has run, so no urgent event is accepted before that. The options are saved
 * and loaded through Serialize, in a fixed field order.
 */
#include "reports/messenger.h"

#include "engine/event.h"
#include "platform/files.h"
#include "reports/optionstore.h"

using plat::DWORD;

namespace reports {

// The index is both the bit position above bit 8 in the urgent word and the position in
// ReportClassName's table, so the three must change together. Classes not named here count as 1,
// unknown.
int UrgentClassIndex(DWORD code) {
    switch (EventClass(code)) {
    case kEventClassOk:
        return 0;
    case kEventClassInformational:
        return 2;
    case kEventClassWarning:
        return 3;
    case kEventClassCritical:
        return 4;
    default:
        return 1;
    }
}

const char* ReportClassName(int classIndex) {
    static const DWORD classes[] = {kEventClassOk, kEventClassUnknown, kEventClassInformational,
                                    kEventClassWarning, kEventClassCritical};
    // An index outside 0 to 4 gives an empty name instead of reading past the table.
    return classIndex >= 0 && classIndex < 5 ? EventClassName(classes[classIndex]) : "";
}

CEventMessenger::CEventMessenger(const ReportClock& clock) : m_clock(&clock), m_urgent(clock) {}

int CEventMessenger::Create(std::recursive_mutex* lock, int kind, const std::string& templateDir) {
    m_lock = lock;
    // The kind must be known before the defaults are set, since it picks the template extension.
    m_kind = kind;
    auto held = Lock();
    m_created = true;
    SetDefaultTemplates(templateDir);
    return 1;
}

// Overwrites the whole option set, not just the paths. The folder "/t" gives "/t/DWMTemplate.txt"
// for a mail messenger; an empty folder leaves names relative to the current one.
void CEventMessenger::SetDefaultTemplates(const std::string& templateDir) {
    auto held = Lock();
    std::string dir = templateDir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    const char* ext = m_kind == KindWeb ? ".htm" : ".txt";
    m_options.types = ReportOnDaily | ReportOnWeekly | ReportOnMonthly | ReportOnUrgent;
    m_options.dailyWord = 0xFFFFFFFF;
    m_options.dailyTemplate = dir + "DWMTemplate" + ext;
    m_options.weeklyMonthlyWord = 0xFFFFFFFF;
    m_options.weeklyMonthlyTemplate = dir + "DWMTemplate" + ext;
    // Bit 12 is 8 + 4, the critical class, and bit 0 makes AddUrgentEvent ignore the delay. By
    // default only critical events are urgent, and they are due at once.
    m_options.urgentWord = 0x1001;
    m_options.urgentTemplate = dir + "UrgentTemplate" + ext;
    m_options.urgentDelay = 0;
}

int CEventMessenger::SetReportEnabled(int on, DWORD bit) {
    auto held = Lock();
    if (!m_created)
        return 0;
    // Just the value 1 switches the type on; any other value switches it off.
    m_options.types = on == 1 ? (m_options.types | bit) : (m_options.types & ~bit);
    return 1;
}

int CEventMessenger::IsReportEnabled(int& on, DWORD bit) const {
    auto held = Lock();
    if (!m_created)
        return 0;
    on = (m_options.types & bit) ? 1 : 0;
    return 1;
}

int CEventMessenger::SetDailyOptions(DWORD word, const std::string& path) {
    auto held = Lock();
    if (!m_created)
        return 0;
    m_options.dailyWord = word;
    m_options.dailyTemplate = path;
    return 1;
}

int CEventMessenger::SetWeeklyMonthlyOptions(DWORD word, const std::string& path) {
    auto held = Lock();
    if (!m_created)
        return 0;
    m_options.weeklyMonthlyWord = word;
    m_options.weeklyMonthlyTemplate = path;
    return 1;
}

int CEventMessenger::SetUrgentOptions(DWORD word, const std::string& path, DWORD delay) {
    auto held = Lock();
    if (!m_created)
        return 0;
    m_options.urgentWord = word;
    m_options.urgentTemplate = path;
    m_options.urgentDelay = delay;
    return 1;
}

int CEventMessenger::GetDailyOptions(DWORD& word, std::string& path) const {
    auto held = Lock();
    if (!m_created)
        return 0;
    word = m_options.dailyWord;
    path = m_options.dailyTemplate;
    return 1;
}

int CEventMessenger::GetWeeklyMonthlyOptions(DWORD& word, std::string& path) const {
    auto held = Lock();
    if (!m_created)
        return 0;
    word = m_options.weeklyMonthlyWord;
    path = m_options.weeklyMonthlyTemplate;
    return 1;
}

int CEventMessenger::GetUrgentOptions(DWORD& word, std::string& path, DWORD& delay) const {
    auto held = Lock();
    if (!m_created)
        return 0;
    word = m_options.urgentWord;
    path = m_options.urgentTemplate;
    delay = m_options.urgentDelay;
    return 1;
}

// Returns the number of entries now collected, or 0 when the event was not taken: urgent reports
// off, no readable code, or a class that is not selected. The event is only read.
int CEventMessenger::AddUrgentEvent(const CProperty* event) {
    auto held = Lock();
    int on = 0;
    if (!IsUrgentEnabled(on) || !on)
        return 0;
    DWORD code = 0, word = 0, delay = 0;
    std::string path;
    if (!GetEventCode(event, code) || !GetUrgentOptions(word, path, delay))
        return 0;
    if (word & 1)
        delay = 0;
    int cls = UrgentClassIndex(code);
    // With the word 0x1001, a warning (index 3) shifts by 11 and leaves 2, whose low bit is 0, so
    // it is dropped; a critical event (index 4) shifts by 12 and leaves 1.
    if (!((word >> (8 + cls)) & 1))
        return 0;
    std::string timeText, source;
    FormatEventTimeAs(event, timeText, "%c");
    GetEventSourceName(event, source);
    // The first event alone sets the due time. With a delay of 60, events at 1000 and 1030 share
    // one report due at 1060, so a steady stream cannot keep postponing it.
    if (!m_urgent.IsPending())
        m_urgent.Start(m_clock->Now(), delay);
    m_urgent.AddEntry(source, ReportClassName(cls), timeText);
    return m_urgent.GetEntryCount();
}

// Returns 0 only while a collection is waiting for its due time. 1 means nothing is pending or an
// attempt was made, even if the template could not be used.
int CEventMessenger::SendUrgentReport() {
    auto held = Lock();
    if (!m_urgent.IsPending())
        return 1;
    if (!m_urgent.IsDue(m_clock->Now()))
        return 0;
    DWORD word = 0, delay = 0;
    std::string path, subject, text;
    if (GetUrgentOptions(word, path, delay) && m_urgent.WriteReport(path, subject, text)) {
        // The finished text is already in the local strings, so the collection can be closed
        // before sending; an event that comes later opens a new one. If WriteReport fails, this is
        // not reached and the entries stay, already due, for the next call.
        m_urgent.Clear();
        CReportBatch batch;
        batch.Add(subject, text, "", "", ReportKindFor(ReportUrgent, path));
        SendReports(batch);
    } else if (m_owner) {
        m_owner->PostEvent(
            false, "Failed to create urgent report using template file '" + path + "'", m_name);
    }
    return 1;
}

// The image holds four DWORD switches in the order of bits, then the daily, weekly/monthly and
// urgent fields. Storing and loading must keep the same order, as nothing in the image names a
// field.
void CEventMessenger::Serialize(plat::CArchive& ar) {
    auto held = Lock();
    MessengerReportOptions& o = m_options;
    static const DWORD bits[4] = {ReportOnDaily, ReportOnWeekly, ReportOnMonthly, ReportOnUrgent};
    if (ar.IsStoring()) {
        for (DWORD bit : bits)
            ar << DWORD((o.types & bit) ? 1 : 0);
        ar << o.dailyWord << o.dailyTemplate << o.weeklyMonthlyWord << o.weeklyMonthlyTemplate
           << o.urgentWord << o.urgentTemplate << o.urgentDelay;
        return;
    }
    // Each field takes effect only once it was read whole.
    for (DWORD bit : bits) {
        DWORD on = 0;
        ar >> on;
        if (!ar.IsOk())
            return;
        o.types = on == 1 ? (o.types | bit) : (o.types & ~bit);
    }
    // Both helpers read into a local first and return false on a failed read, which keeps the
    // field's old value.
    auto word = [&ar](DWORD& field) {
        DWORD v = 0;
        ar >> v;
        if (ar.IsOk())
            field = v;
        return ar.IsOk();
    };
    auto text = [&ar](std::string& field) {
        std::string v;
        ar >> v;
        if (ar.IsOk())
            field = v;
        return ar.IsOk();
    };
    // The && chain reads the fields in stored order and stops at the first failure, so a short
    // image leaves the remaining options unchanged.
    if (word(o.dailyWord) && text(o.dailyTemplate) && word(o.weeklyMonthlyWord) &&
        text(o.weeklyMonthlyTemplate) && word(o.urgentWord) && text(o.urgentTemplate))
        word(o.urgentDelay);
}

// Takes no lock itself; Serialize does so when the lambda runs.
std::vector<plat::BYTE> CEventMessenger::SaveImage() {
    return StoreImage([this](plat::CArchive& ar) { Serialize(ar); });
}

void CEventMessenger::LoadImage(const plat::BYTE* data, size_t size) {
    LoadImageBytes([this](plat::CArchive& ar) { Serialize(ar); }, data, size);
}

int CEventMessenger::LoadOptions(CRegistrySettings& settings, const std::string& name) {
    auto held = Lock();
    LoadOptionImage(settings, name, [this](plat::CArchive& ar) { Serialize(ar); });
    // Runs after the load and still under the lock, so the page sees the new options. The result
    // is 1 whatever the load found.
    UpdateReportPage();
    return 1;
}

int CEventMessenger::SaveOptions(CRegistrySettings& settings, const std::string& name) {
    auto held = Lock();
    return SaveOptionImage(settings, name, [this](plat::CArchive& ar) { Serialize(ar); });
}

} // namespace reports

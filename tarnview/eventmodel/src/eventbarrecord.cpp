/*
 * Turns the event bar's record into bytes and back, and replays a decoded record into a bar. Both
 * directions pass each viewer's settings through CViewerSettings::Serialize, while FromModel and
 * ApplyTo carry them between the record's 32-bit fields and a rows model. Decoding keeps the
 * entries read before any damage, and loading then adds those viewers but leaves tab and
 * visibility alone. Out-of-range settings are corrected when applied, not when decoded, so a
 * decoded record still holds the values that were stored.
 */
#include "eventbarrecord.h"

#include "eventmodel.h"
#include "platform/archive.h"
#include "platform/files.h"

using plat::BYTE;
using plat::DWORD;
using plat::LONG;
using plat::WORD;

namespace shell {

// The two branches must name the same fields in the same order. A field added here also changes
// kMinBytes, on which the count check in DecodeEventBarRecord rests.
bool CViewerSettings::Serialize(plat::CArchive& ar) {
    if (ar.IsStoring()) {
        for (const Column& c : columns)
            ar << c.shown << c.width;
        ar << classMask << cacheKb << fromTime << fromEnabled << toTime << toEnabled;
        for (const Alarm& a : alarms)
            ar << a.kind << a.soundFile;
        ar << minDelay;
    } else {
        for (Column& c : columns)
            ar >> c.shown >> c.width;
        ar >> classMask >> cacheKb >> fromTime >> fromEnabled >> toTime >> toEnabled;
        for (Alarm& a : alarms)
            ar >> a.kind >> a.soundFile;
        ar >> minDelay;
    }
    return ar.IsOk();
}

void CViewerSettings::FromModel(const CEventListModel& model) {
    for (int k = 0; k < kColumns; ++k) {
        columns[k].shown = model.m_columns[k].shown;
        columns[k].width = model.m_columns[k].width;
    }
    classMask = model.m_nClassMask;
    cacheKb = model.GetCacheMaxKb();
    // Times outside what 32 bits hold: 0 for From, 0xFFFFFFFF for To.
    fromTime =
        model.m_tFrom >= 0 && model.m_tFrom <= 0x7FFFFFFF ? static_cast<DWORD>(model.m_tFrom) : 0;
    fromEnabled = model.m_bFromEnabled ? 1 : 0;
    toTime = model.m_tTo >= 0 && model.m_tTo <= 0x7FFFFFFF ? static_cast<DWORD>(model.m_tTo)
                                                           : 0xFFFFFFFF;
    toEnabled = model.m_bToEnabled ? 1 : 0;
}

void CViewerSettings::ApplyTo(CEventListModel& model) const {
    for (int k = 0; k < kColumns; ++k) {
        // Any nonzero flag becomes 1, so a stored 7 shows the column like a stored 1.
        model.m_columns[k].shown = columns[k].shown != 0 ? 1 : 0;
        model.m_columns[k].width = columns[k].width > 0 ? columns[k].width : 0;
    }
    model.m_nClassMask = classMask;
    model.SetCacheMaxKb(cacheKb); // refused, and left as it was, out of range
    // Stored as signed seconds; what does not fit stands for the ends.
    const LONG from = static_cast<LONG>(fromTime);
    model.m_tFrom = from >= 0 ? from : 0;
    model.m_bFromEnabled = fromEnabled != 0;
    // 0xFFFFFFFF (a date 32 bits could not hold) means no upper end, not
    // one second before 1970.
    const LONG to = static_cast<LONG>(toTime);
    model.m_tTo = to < 0 ? CEventListModel::kNoEnd : to;
    model.m_bToEnabled = toEnabled != 0;
}

std::vector<BYTE> EncodeEventBarRecord(const CEventBarRecord& record) {
    plat::CMemFile file;
    {
        plat::CArchive ar(&file, plat::CArchive::store);
        ar << static_cast<LONG>(record.entries.size());
        for (const CEventBarEntry& e : record.entries) {
            ar << e.id << e.name << e.connected << e.sourceId;
            // Serialize works in both directions and so is not const; a copy lets the record stay
            // const.
            CViewerSettings settings = e.settings;
            settings.Serialize(ar);
        }
        ar << (record.entries.empty() ? LONG{0} : record.activeTab) << record.visible;
        ar.Close();
    }
    return file.Detach();
}

bool DecodeEventBarRecord(const BYTE* data, size_t size, CEventBarRecord& record) {
    record = CEventBarRecord();
    record.complete = false;
    if (size > 0xFFFFFFFFu)
        return false;
    plat::CMemFile file(data, static_cast<plat::UINT>(size));
    plat::CArchive ar(&file, plat::CArchive::load);
    LONG count = 0;
    ar >> count;
    if (!ar.IsOk() || count < 0)
        return false;
    // Each entry takes at least kEventBarEntryMinBytes: a count that more
    // entries than the bytes could hold is damage, found before allocating.
    const size_t left = size - 4;
    if (static_cast<size_t>(count) > left / kEventBarEntryMinBytes)
        return false;
    record.entries.reserve(static_cast<size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        CEventBarEntry e;
        ar >> e.id >> e.name >> e.connected >> e.sourceId;
        if (!ar.IsOk() || !e.settings.Serialize(ar))
            return false;
        // Only an entry read to its end is added; one cut off in its settings is dropped whole.
        record.entries.push_back(std::move(e));
    }
    ar >> record.activeTab >> record.visible;
    if (!ar.IsOk())
        return false;
    record.complete = true;
    return true;
}

int LoadEventBarRecord(const CEventBarRecord& record, IEventBarLoader& bar) {
    int added = 0;
    for (const CEventBarEntry& e : record.entries) {
        if (!bar.AddViewer(e.name, e.connected != 0 ? 1 : 0, e.sourceId, e.id))
            continue;
        ++added;
        bar.ApplyViewerSettings(e.id, e.settings);
    }
    if (!record.complete)
        return added;
    // Counted after the adding, since refused entries leave fewer tabs than the record has
    // entries: a stored tab 5 with 3 tabs activates tab 2.
    const int tabs = bar.GetTabCount();
    if (!record.entries.empty() && tabs > 0) {
        LONG tab = record.activeTab;
        if (tab < 0)
            tab = 0;
        if (tab >= tabs)
            tab = tabs - 1;
        bar.ActivateTab(static_cast<int>(tab));
    }
    // Exactly 1 shows the bar; any other stored value hides it.
    bar.ShowBar(record.visible == 1);
    return added;
}

} // namespace shell

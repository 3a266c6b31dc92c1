#pragma once
// The bytes the event bar keeps in the workspace options file (record 44):
// its viewers in tab order, each with its link and its settings record,
// then the active tab and whether the bar is shown; and loading such a
// record into a bar through the bar's own AddViewer.
#include <string>
#include <vector>

#include "platform/types.h"

namespace plat {
class CArchive;
}

namespace shell {

class CEventListModel;

// One viewer's settings record: columns, filters, cache size and alarms.
struct CViewerSettings {
    static constexpr int kColumns = 5;
    static constexpr int kClasses = 5;
    struct Column {
        plat::LONG shown = 1;
        plat::LONG width = 50;
    };
    struct Alarm {
        plat::LONG kind = 0; // 0 none, 1 beep, 2 sound file
        std::string soundFile;
    };
    Column columns[kColumns];
    plat::DWORD classMask = 0xFFFFFFFF;
    plat::DWORD cacheKb = 64;
    plat::DWORD fromTime = 0;
    plat::LONG fromEnabled = 0;
    plat::DWORD toTime = 0x7A7141F0;
    plat::LONG toEnabled = 0;
    Alarm alarms[kClasses];
    plat::LONG minDelay = 2;

    // The fewest bytes a settings record takes (all texts empty).
    static constexpr size_t kMinBytes = kColumns * 8 + 4 + 4 + 4 + 4 + 4 + 4 + kClasses * 5 + 4;

    // Writes or reads the record; false when the archive failed (a read
    // then stops at the first value that is not there).
    bool Serialize(plat::CArchive& ar);

    // The viewer's own part of it, from and to its rows model. Applying
    // brings values a damaged record may hold into range: a cache size
    // outside 1 .. 4,194,303 KB stays as it was, widths below 0 become 0,
    // and a To time of 0xFFFFFFFF (or any other beyond 2038) means no upper
    // end.
    void FromModel(const CEventListModel& model);
    void ApplyTo(CEventListModel& model) const;
};

struct CEventBarEntry {
    plat::WORD id = 0;
    std::string name;
    plat::LONG connected = 0;
    plat::WORD sourceId = 0;
    CViewerSettings settings;
};

struct CEventBarRecord {
    std::vector<CEventBarEntry> entries;
    plat::LONG activeTab = 0;
    plat::LONG visible = 0;
    // False when the bytes ran out (or a count could not be true) before
    // the end: the entries read up to there are kept, the active tab and
    // the visibility are not known.
    bool complete = true;
};

// The fewest bytes one entry takes.
inline constexpr size_t kEventBarEntryMinBytes = 2 + 1 + 4 + 2 + CViewerSettings::kMinBytes;

std::vector<plat::BYTE> EncodeEventBarRecord(const CEventBarRecord& record);
// False for an incomplete record (see complete). A count below 0, or one
// that more entries than the bytes left could hold, is refused before
// anything is allocated.
bool DecodeEventBarRecord(const plat::BYTE* data, size_t size, CEventBarRecord& record);

// What loading a record asks of the bar.
class IEventBarLoader {
public:
    virtual ~IEventBarLoader() = default;
    virtual int AddViewer(const std::string& name, int connected, plat::WORD sourceId,
                          plat::WORD id) = 0;
    virtual void ApplyViewerSettings(plat::WORD id, const CViewerSettings& settings) = 0;
    virtual int GetTabCount() = 0;
    virtual void ActivateTab(int tab) = 0;
    virtual void ShowBar(bool show) = 0;
};

// Loads into an empty bar: each entry through AddViewer; an entry that
// AddViewer refuses has its settings dropped (they belong to no viewer).
// A complete record then activates its tab, brought into the tabs there
// are, and shows or hides the bar. The number of viewers added.
int LoadEventBarRecord(const CEventBarRecord& record, IEventBarLoader& bar);

} // namespace shell

#pragma once
// The rows of an event viewer without a window: one row per listed event,
// newest first, each keeping the record's fields; the class and time
// filters; the viewer's cache of every event it took (a ring of 256-byte
// records); clearing into the viewers that follow this one. The list control
// only draws what this model holds.
#include <ctime>
#include <limits>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/dbfile.h"
#include "platform/types.h"

class CProperty;

namespace shell {

// Class index of an event code (0 OK, 1 Unknown, 2 Informational,
// 3 Warning, 4 Critical), from the code's low 10 bits as ranges.
int EventClassIndex(plat::DWORD code);
// The name of that class ("OK" ... "Critical").
const char* GetEventClassText(plat::DWORD code);

// A listed row as its model keeps it: the texts lie in the model's text
// store and stay valid until the list is emptied.
struct EventRowView {
    plat::DWORD code = 0;
    plat::DWORD time = 0; // seconds since 1970, UTC
    int cookie = 0;
    int classIndex = 1;
    std::string_view source;
    std::string_view message;
};

// A row with texts of its own.
struct EventRow {
    plat::DWORD code = 0;
    plat::DWORD time = 0; // seconds since 1970, UTC
    int cookie = 0;
    int classIndex = 1;
    std::string source;
    std::string message;
    EventRowView View() const { return {code, time, cookie, classIndex, source, message}; }
};

// Texts kept in large blocks: one allocation for thousands of rows instead
// of one or two per row. Texts never move while the store lives.
class CRowTextStore {
public:
    std::string_view Keep(std::string_view text);
    void Clear();

private:
    static constexpr size_t kBlock = 256 * 1024;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_used = kBlock;
};

// One entry of the column table, in kind order 0..4 (Type, Date, Time,
// Source, Message).
struct EventColumn {
    std::string title;
    int shown = 1;
    int width = 50;
};

class CEventListModel {
public:
    static constexpr int kColumnKinds = 5;
    static constexpr int kClasses = 5;
    // The To time's default.
    static constexpr std::time_t kDefaultTo = 0x7A7141F0;
    // A To without upper end: what a stored To of 0xFFFFFFFF means.
    static constexpr std::time_t kNoEnd = std::numeric_limits<std::time_t>::max();
    static constexpr plat::DWORD kDefaultCacheKb = 64;
    // Largest cache size whose byte count still fits in 32 bits.
    static constexpr plat::DWORD kMaxCacheKb = 4194303;

    CEventListModel();
    ~CEventListModel();
    CEventListModel(const CEventListModel&) = delete;
    CEventListModel& operator=(const CEventListModel&) = delete;

    // --- filters ---
    // Levels shown (32 << class index or-ed); all at first.
    plat::DWORD m_nClassMask = 0xFFFFFFFF;
    bool m_bFromEnabled = false;
    bool m_bToEnabled = false;
    std::time_t m_tFrom = 0;
    std::time_t m_tTo = kDefaultTo;
    // Both ends inclusive.
    bool Passes(int classIndex, std::time_t t) const;

    // --- rows ---
    // Takes the event's fields: into the cache when toCache, then on top of
    // the list when it passes the filters (selection and find position move
    // down with their rows). True when listed.
    bool InsertEvent(const CProperty* event, bool toCache);
    bool InsertRow(const EventRow& row, bool toCache);
    // The same for fields whose texts lie elsewhere; they are copied.
    bool InsertRowView(const EventRowView& row, bool toCache);
    size_t GetCount() const { return m_bLazyRows ? m_lazy.size() : m_rows.size(); }
    // Row 0 is the newest: a copy with texts of its own, or the row as
    // kept (its texts valid until the list is emptied).
    EventRow GetRow(size_t i) const;
    EventRowView RowView(size_t i) const;
    int GetClassIndex(size_t i) const;
    // Builds a tree for the commands that need one; the caller owns it.
    CProperty* BuildRowEvent(size_t i) const;
    // Ascending by a column kind (CompareEvents); the selection stays with
    // its row.
    void SortByKind(int kind);

    // Listed rows of class Critical.
    int m_nCriticalCount = 0;
    int m_nSelected = -1;
    int m_nFindPos = -1;
    // Time of the first event taken since the last clear; 0 for none.
    plat::DWORD m_tFirstEvent = 0;

    // --- columns ---
    EventColumn m_columns[kColumnKinds];
    int GetShownColumnCount() const;
    // Kind of the d-th shown column, -1 for none.
    int KindOfDisplayColumn(int d) const;
    // Cell text; "Unknown" for a column that maps to no kind.
    std::string CellText(size_t row, int displayColumn) const;
    // Equal widths over a client width; nothing when no column is shown or
    // the width is empty. False when nothing was laid out. With minimum
    // widths (one per kind) no column gets less than its texts need: a
    // narrow list scrolls sideways instead of cutting them.
    bool LayoutColumns(int clientWidth, const int* minWidths = nullptr);

    // --- cache ---
    // A temporary cache, made exclusively in a private folder; true when
    // opened. The folder is kept in TempCacheDir().
    bool OpenTempCache();
    // An event log as the cache of a log-file viewer, read-only.
    bool OpenLogFile(const std::string& path);
    void CloseCache();
    bool HasCache() const { return m_cache != nullptr; }
    bool IsLogFileView() const { return m_bLogFileView; }
    CDbRecordFile* GetCache() { return m_cache.get(); }
    plat::DWORD GetCachedCount() const;
    // Sets the cache maximum in KB (1 .. kMaxCacheKb); false when refused.
    bool SetCacheMaxKb(plat::ULONGLONG kb);
    plat::DWORD GetCacheMaxKb() const { return m_dwCacheMaxKb; }
    // Between these two the cache records of inserted events are kept in
    // memory and written with one write at the end (a burst taken in one
    // turn); anything that reads or changes the cache writes them first.
    void BeginCacheBatch() { m_bCacheBatch = true; }
    void EndCacheBatch();
    // Lists the cache again through the filters, oldest first so that the
    // newest ends on top. Unreadable records are skipped.
    size_t ReloadFromCache();
    bool m_bLoading = false;

    // --- followers ---
    CEventListModel* GetSource() const { return m_pSource; }
    // Follow another viewer (null: follow none). Refused (false) while
    // connected to an event manager.
    bool SetSource(CEventListModel* source);
    bool AddFollower(CEventListModel* v);
    bool RemoveFollower(CEventListModel* v);
    size_t GetFollowerCount() const { return m_followers.size(); }
    bool m_bConnected = false;

    // Empties the list. With reload (the operator's Clear): followers are
    // refilled first, then receive this viewer's cached events, oldest
    // first, and this viewer's cache is emptied (a log file keeps its
    // records).
    void Refill(bool reload);
    // Before the event manager replays its log into this viewer: the list
    // and the cache emptied (the replay fills both; events cached twice
    // would be listed twice), alarms silent until the batch ends.
    void BeginReload();

    // The folder of temporary caches: $XDG_RUNTIME_DIR/tarnview-cache (or
    // under /tmp when unset), made private. Empty when it cannot be made.
    static std::string TempCacheDir();
    // Removes the caches a crashed run left there; the number removed.
    static int RemoveStaleCaches();

private:
    static CProperty* BuildRowEventFrom(const EventRowView& row);

    std::deque<EventRowView> m_rows;
    mutable CRowTextStore m_texts;
    // A log-file viewer lists the file's records by index and reads a
    // row's fields when they are first asked for: the file cannot change
    // while the viewer holds it (others may not write it), and a large log
    // then opens at about the speed of reading it. Rows are added to the
    // back, oldest first, and read from the back.
    struct LazyRow {
        plat::DWORD record;
        int classIndex;
    };
    bool m_bLazyRows = false;
    std::vector<LazyRow> m_lazy;
    mutable std::unordered_map<plat::DWORD, EventRowView> m_lazyViews;
    // Turns lazy rows into kept rows (before the list changes otherwise).
    void KeepLazyRows();
    std::unique_ptr<CDbRecordFile> m_cache;
    std::string m_cachePath;
    bool m_bLogFileView = false;
    plat::DWORD m_dwCacheMaxKb = kDefaultCacheKb;
    bool m_bCacheBatch = false;
    mutable std::vector<plat::BYTE> m_pendingCache;
    void WritePendingCache() const;
    CEventListModel* m_pSource = nullptr;
    std::vector<CEventListModel*> m_followers;
};

// Takes a tree's fields into a row.
void RowFromEvent(const CProperty* event, EventRow& row);
// Reads a record's fields; false when it does not decode. The view's texts
// point into the record.
bool DecodeRow(const void* record, EventRow& row);
bool DecodeRowView(const void* record, EventRowView& row);

} // namespace shell

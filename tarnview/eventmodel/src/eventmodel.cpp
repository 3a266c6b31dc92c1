/*
 * Keeps the rows of an event list, newest first, and the record file behind them: a temporary
 * cache that it fills, or a log file opened read-only. An incoming event goes to the cache first
 * and through the class and time filters second, so ReloadFromCache can later list records that an
 * earlier filter refused. Rows are views whose text lies in m_texts, and those of a log file can
 * be mere record numbers until RowView reads them. Models can follow a source model, whose Refill
 * passes its cached records on before resetting the cache. The row and cache state has no lock, so
 * one thread must use a model at a time.
 */
#include "eventmodel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "engine/event.h"
#include "treeval/property.h"

namespace shell {
namespace {
// Exactly 16 characters without the terminating zero, which is the length OpenRecordFile passes;
// the two have to change together.
const char kCacheMagic[] = "HALVERN DATABASE";
// Indexed by the result of EventClassIndex, so the order here must match its values 0 to 4.
const char* const kClassNames[] = {"OK", "Unknown", "Informational", "Warning", "Critical"};
const char* const kColumnTitles[] = {"Type", "Date", "Time", "Source", "Message"};

std::string FormatLocal(plat::DWORD t, const char* format) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr)
        return {};
    // strftime returns 0 when the text does not fit, so a format too long for the buffer gives an
    // empty string, not a cut one.
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

bool OpenRecordFile(CDbRecordFile& file, const std::string& path, bool readOnly) {
    return file.OpenRecords(path.c_str(), kCacheMagic, 16, 1, kDbKindEventLog, 0x10000,
                            kEventLogRecordSize, readOnly) == 1;
}
} // namespace

// Maps the masked level to the highest class whose threshold it reaches. The lowest range is the
// exception: 32 to 63 is class 0, while anything below 32 joins 64 to 127 in class 1. So a masked
// 40 gives 0, a masked 0 gives 1 and a masked 300 gives 3.
int EventClassIndex(plat::DWORD code) {
    const plat::DWORD b = code & kEventLevelMask;
    if (b >= 512)
        return 4;
    if (b >= 256)
        return 3;
    if (b >= 128)
        return 2;
    if (b >= 64 || b < 32)
        return 1;
    return 0;
}

const char* GetEventClassText(plat::DWORD code) {
    return kClassNames[EventClassIndex(code)];
}

void RowFromEvent(const CProperty* event, EventRow& row) {
    GetEventCode(event, row.code);
    GetEventTime(event, row.time);
    plat::WORD object = 0, submap = 0;
    // Both halves of the source id share one int, the submap in the upper 16 bits: submap 2 and
    // object 5 give 0x20005. Without a source id the cookie keeps the value it came with.
    if (GetEventSourceId(event, object, submap))
        row.cookie = static_cast<int>((static_cast<plat::DWORD>(submap) << 16) | object);
    GetEventSourceName(event, row.source);
    GetEventMessage(event, row.message);
    row.classIndex = EventClassIndex(row.code);
}

// The views in the row point into the record itself, so they last only as long as its buffer. A
// caller that reuses the buffer must copy the text first, as RowView and InsertRowView do through
// m_texts. The record must have at least 256 readable bytes, the end of the message field.
bool DecodeRowView(const void* record, EventRowView& row) {
    // The record's fields as they lie (event.h), without building a tree:
    // a log-file viewer reads every record of the file this way.
    if (record == nullptr)
        return false;
    const auto* r = static_cast<const unsigned char*>(record);
    // Puts the number together byte by byte, lowest first, so neither the record's alignment nor
    // the machine's byte order matters: 01 02 00 00 gives 513.
    const auto u32 = [r](size_t at) {
        return static_cast<plat::DWORD>(r[at]) | static_cast<plat::DWORD>(r[at + 1]) << 8 |
               static_cast<plat::DWORD>(r[at + 2]) << 16 |
               static_cast<plat::DWORD>(r[at + 3]) << 24;
    };
    // A text ends at its first zero byte, or at the end of its field when it fills the field
    // completely; the search never runs into the next field.
    const auto text = [r](size_t at, size_t size) {
        const void* zero = std::memchr(r + at, 0, size);
        const size_t n =
            zero != nullptr
                ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (r + at))
                : size;
        return std::string_view(reinterpret_cast<const char*>(r + at), n);
    };
    row.time = u32(0);
    row.code = u32(16);
    row.cookie = static_cast<int>(u32(20));
    row.source = text(32, 32);
    row.message = text(64, 192);
    row.classIndex = EventClassIndex(row.code);
    return true;
}

// Same as DecodeRowView, but with strings of its own, so the row outlives the record.
bool DecodeRow(const void* record, EventRow& row) {
    EventRowView v;
    if (!DecodeRowView(record, v))
        return false;
    row.time = v.time;
    row.code = v.code;
    row.cookie = v.cookie;
    row.source.assign(v.source);
    row.message.assign(v.message);
    row.classIndex = v.classIndex;
    return true;
}

// Copies a text into block storage and returns a view of the copy. Blocks are separate
// allocations, so earlier views stay valid while m_blocks grows; only Clear ends them.
std::string_view CRowTextStore::Keep(std::string_view text) {
    if (text.empty())
        return {};
    if (text.size() > kBlock) {
        // A text larger than a block gets one of its own, kept before the
        // block being filled.
        auto big = std::make_unique_for_overwrite<char[]>(text.size());
        std::memcpy(big.get(), text.data(), text.size());
        const std::string_view kept(big.get(), text.size());
        // The last block must stay the one m_used refers to, hence the insertion before it. With
        // no block yet the large one goes to the end, and m_used at kBlock makes the next text
        // open a new block.
        m_blocks.insert(m_blocks.end() - (m_blocks.empty() ? 0 : 1), std::move(big));
        return kept;
    }
    // What is left at the end of the old block is given up; a text is never split over two blocks.
    if (text.size() > kBlock - m_used) {
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        m_used = 0;
    }
    char* at = m_blocks.back().get() + m_used;
    std::memcpy(at, text.data(), text.size());
    m_used += text.size();
    return {at, text.size()};
}

void CRowTextStore::Clear() {
    m_blocks.clear();
    // A full offset stands for "no block to fill", so the next text allocates one before
    // m_blocks.back() is used.
    m_used = kBlock;
}

CEventListModel::CEventListModel() {
    for (int k = 0; k < kColumnKinds; ++k)
        m_columns[k].title = kColumnTitles[k];
}

CEventListModel::~CEventListModel() {
    // Followers are detached from a copy: detaching edits the set.
    const std::vector<CEventListModel*> followers = m_followers;
    m_followers.clear();
    for (CEventListModel* f : followers)
        f->m_pSource = nullptr;
    // RemoveFollower searches the source's list by address; leaving this model in it would give
    // the source a dangling pointer.
    if (m_pSource != nullptr)
        m_pSource->RemoveFollower(this);
    CloseCache();
}

// The class mask uses the bits 32, 64, 128, 256 and 512 for classes 0 to 4, so class 3 is tested
// with 32 << 3 = 256. Both time limits are inclusive, and each counts only when enabled.
bool CEventListModel::Passes(int classIndex, std::time_t t) const {
    if ((m_nClassMask & (32u << classIndex)) == 0)
        return false;
    if (m_bFromEnabled && m_tFrom > t)
        return false;
    if (m_bToEnabled && m_tTo < t)
        return false;
    return true;
}

// Returns whether the event was listed. An event the filters refuse is still written to the cache.
bool CEventListModel::InsertEvent(const CProperty* event, bool toCache) {
    EventRow row;
    RowFromEvent(event, row);
    if (toCache && m_cache && !m_bLogFileView) {
        plat::BYTE record[kEventLogRecordSize];
        // A failure to keep it does not stop the listing.
        if (EncodeEvent(event, record, sizeof record) == 1) {
            // During a batch the records are only collected; EndCacheBatch then appends them in
            // one call.
            if (m_bCacheBatch)
                m_pendingCache.insert(m_pendingCache.end(), record, record + sizeof record);
            else
                m_cache->AppendRecord(record);
        }
        // The event has had its turn at the cache, so InsertRowView must not build and store it a
        // second time.
        toCache = false;
    }
    return InsertRow(row, toCache);
}

bool CEventListModel::InsertRow(const EventRow& row, bool toCache) {
    return InsertRowView(row.View(), toCache);
}

// The index must be below GetCount(); it is not checked here. For lazy rows a const call still
// changes state: it reads the record, keeps its text in m_texts and remembers the view in
// m_lazyViews.
EventRowView CEventListModel::RowView(size_t i) const {
    if (!m_bLazyRows)
        return m_rows[i];
    // m_lazy is in file order, oldest first, while row 0 is the newest: of 10 entries, row 0 is
    // entry 9 and row 9 is entry 0.
    const LazyRow& lazy = m_lazy[m_lazy.size() - 1 - i];
    const auto known = m_lazyViews.find(lazy.record);
    if (known != m_lazyViews.end())
        return known->second;
    EventRowView v;
    plat::BYTE record[kEventLogRecordSize];
    if (m_cache && m_cache->ReadRecord(lazy.record, record) == 1 && DecodeRowView(record, v)) {
        // The decoded views point into the local record buffer, which is gone on return.
        v.source = m_texts.Keep(v.source);
        v.message = m_texts.Keep(v.message);
    } else {
        // It was read when listed; should it fail now, the row stays, empty.
        v = EventRowView{};
    }
    // Set for both outcomes, so a row whose record cannot be read now still shows the class it was
    // filtered by.
    v.classIndex = lazy.classIndex;
    return m_lazyViews.emplace(lazy.record, v).first->second;
}

// Answers from the index entry alone, so asking for the class of a lazy row reads no record.
int CEventListModel::GetClassIndex(size_t i) const {
    return m_bLazyRows ? m_lazy[m_lazy.size() - 1 - i].classIndex : m_rows[i].classIndex;
}

// Turns record numbers into real rows, reading each record not yet seen. It is needed before a
// single row can be added, since a new row has no place in m_lazy.
void CEventListModel::KeepLazyRows() {
    if (!m_bLazyRows)
        return;
    std::deque<EventRowView> rows;
    // RowView still needs m_lazy and the lazy flag here, so both are reset only after the loop.
    // m_texts must not be cleared, because the new rows point into it.
    for (size_t i = 0; i < m_lazy.size(); ++i)
        rows.push_back(RowView(i));
    m_rows.swap(rows);
    m_lazy.clear();
    m_lazy.shrink_to_fit();
    m_lazyViews.clear();
    m_bLazyRows = false;
}

EventRow CEventListModel::GetRow(size_t i) const {
    const EventRowView v = RowView(i);
    EventRow row;
    row.code = v.code;
    row.time = v.time;
    row.cookie = v.cookie;
    row.classIndex = v.classIndex;
    row.source.assign(v.source);
    row.message.assign(v.message);
    return row;
}

bool CEventListModel::InsertRowView(const EventRowView& row, bool toCache) {
    // Taken before the filters, so it is the time of the first event offered since the last
    // Refill, listed or not. A value of 0 means none so far.
    if (m_tFirstEvent == 0)
        m_tFirstEvent = row.time;
    // Stored before the filter check, so that a reload under other filters can find the record.
    // The row is turned back into an event first because EncodeEvent takes a tree.
    if (toCache && m_cache && !m_bLogFileView) {
        std::unique_ptr<CProperty> event(BuildRowEventFrom(row));
        plat::BYTE record[kEventLogRecordSize];
        if (event && EncodeEvent(event.get(), record, sizeof record) == 1)
            m_cache->AppendRecord(record);
    }
    if (!Passes(row.classIndex, static_cast<std::time_t>(row.time)))
        return false;
    if (row.classIndex == 4)
        ++m_nCriticalCount;
    KeepLazyRows();
    EventRowView kept = row;
    // The caller's text may lie in a buffer that it overwrites with the next record, as in
    // ReloadFromCache, so the row gets copies.
    kept.source = m_texts.Keep(row.source);
    kept.message = m_texts.Keep(row.message);
    m_rows.push_front(kept);
    // The new row is number 0 and pushes the others down: a selected row 3 is now row 4. A
    // negative position means none and stays as it is.
    if (m_nSelected >= 0)
        ++m_nSelected;
    if (m_nFindPos >= 0)
        ++m_nFindPos;
    return true;
}

// Returns a new event that the caller owns, or null when it cannot be built.
CProperty* CEventListModel::BuildRowEventFrom(const EventRowView& row) {
    CProperty* event = nullptr;
    // BuildEvent gets C strings, and a view need not end in a zero byte, so the texts are copied.
    const std::string message(row.message), source(row.source);
    if (BuildEvent(event, row.code, row.time, row.cookie, message.c_str(), source.c_str()) != 1)
        return nullptr;
    return event;
}

CProperty* CEventListModel::BuildRowEvent(size_t i) const {
    return i < GetCount() ? BuildRowEventFrom(RowView(i)) : nullptr;
}

int CEventListModel::GetShownColumnCount() const {
    int n = 0;
    for (const auto& c : m_columns)
        n += c.shown ? 1 : 0;
    return n;
}

// Finds the kind behind the d-th shown column, or -1. Hidden columns do not count d down: with
// kind 1 hidden, display column 1 passes kind 0, skips kind 1 and gives kind 2.
int CEventListModel::KindOfDisplayColumn(int d) const {
    if (d < 0)
        return -1;
    for (int k = 0; k < kColumnKinds; ++k)
        if (m_columns[k].shown && d-- == 0)
            return k;
    return -1;
}

std::string CEventListModel::CellText(size_t i, int displayColumn) const {
    if (i >= GetCount())
        return {};
    const EventRowView r = RowView(i);
    switch (KindOfDisplayColumn(displayColumn)) {
    case 0:
        return kClassNames[r.classIndex];
    case 1:
        return FormatLocal(r.time, "%d. %b %Y");
    case 2:
        return FormatLocal(r.time, "%H:%M:%S");
    case 3:
        return std::string(r.source);
    case 4:
        return std::string(r.message);
    // Reached for a display column that does not exist (-1); a row that does not exist gives an
    // empty text above.
    default:
        return "Unknown";
    }
}

// Gives each shown column an equal share, but no less than its minimum. A width of 500 over 3
// columns gives 166 each and leaves 2 unused, while large minimums can make the sum exceed the
// client width. minWidths is indexed by column kind, not by display position, and hidden columns
// keep their old width.
bool CEventListModel::LayoutColumns(int clientWidth, const int* minWidths) {
    const int shown = GetShownColumnCount();
    if (clientWidth <= 0 || shown == 0)
        return false;
    for (int k = 0; k < kColumnKinds; ++k)
        if (m_columns[k].shown)
            m_columns[k].width =
                std::max(clientWidth / shown, minWidths != nullptr ? minWidths[k] : 0);
    return true;
}

namespace {

// The folder that holds the caches of every running instance: one folder
// "run-XXXXXX" per instance, with a file "lock" that the instance keeps
// locked (flock) as long as it runs.
std::string CacheBaseDir() {
    // A value that is unset or not an absolute path is passed over for a folder in /tmp that has
    // the user id in its name.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (runtime != nullptr && *runtime == '/')
                          ? std::string(runtime) + "/tarnview-cache"
                          : "/tmp/tarnview-cache-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    // lstat looks at the entry itself, so a symbolic link in place of the folder fails the
    // directory test. An existing folder passes mkdir with EEXIST and is judged here.
    struct stat st {};
    // Only a folder of our own that nobody else can write is used.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return dir;
}

constexpr const char* kLockName = "lock";

// Matches the names OpenTempCache makes. "Cache_" and ".tmp" take 10 characters together, so a
// longer name has at least one character between them.
bool IsCacheName(const std::string& name) {
    return name.rfind("Cache_", 0) == 0 && name.size() > 10 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// This instance's folder under a base, made and locked on first use.
std::string InstanceDir(const std::string& base) {
    static std::mutex mutex;
    static std::map<std::string, std::string> made; // base -> instance folder
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = made.find(base); it != made.end()) {
        struct stat st {};
        // The remembered folder counts only while its lock file exists; if it was deleted
        // meanwhile, the entry is dropped and a new folder is made.
        if (stat((it->second + "/" + kLockName).c_str(), &st) == 0)
            return it->second;
        made.erase(it);
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tmpl = base + "/run-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            return {};
        const std::string dir = buf.data();
        const std::string lockPath = dir + "/" + kLockName;
        // O_CLOEXEC keeps the descriptor out of programs this process starts; one that inherited
        // it could hold the lock after this instance has ended.
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            rmdir(dir.c_str());
            return {};
        }
        struct stat st {};
        // Another instance's sweep may have taken the folder between the
        // creation and the lock: then the lock file is gone; try again.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) {
            made[base] = dir; // the descriptor stays open, and locked, until exit
            return dir;
        }
        close(fd);
    }
    return {};
}

} // namespace

std::string CEventListModel::TempCacheDir() {
    const std::string base = CacheBaseDir();
    return base.empty() ? std::string() : InstanceDir(base);
}

// Returns the number of cache files deleted; lock files and folders are not counted.
int CEventListModel::RemoveStaleCaches() {
    const std::string base = CacheBaseDir();
    if (base.empty())
        return 0;
    DIR* d = opendir(base.c_str());
    if (d == nullptr)
        return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("run-", 0) != 0)
            continue;
        const std::string dir = base + "/" + name;
        // A folder whose lock a running instance holds is left alone; one
        // without a lock file is being made, or is not ours.
        const int fd = open((dir + "/" + kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // flock conflicts between separate opens even within one process, so this instance's own
        // folder is skipped as well.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (DIR* inner = opendir(dir.c_str())) {
                while (dirent* f = readdir(inner)) {
                    const std::string file = f->d_name;
                    if (IsCacheName(file) && unlink((dir + "/" + file).c_str()) == 0)
                        ++removed;
                }
                closedir(inner);
            }
            // Unlinked while the lock is still held: an instance that opened the file just before
            // sees a link count of 0 in InstanceDir and does not use the folder.
            unlink((dir + "/" + kLockName).c_str());
            rmdir(dir.c_str()); // fails, and stays, when something else is in it
        }
        close(fd);
    }
    closedir(d);
    return removed;
}

// Whatever was open is closed first, and a former temporary file deleted, so after a failure the
// model has no cache at all.
bool CEventListModel::OpenTempCache() {
    CloseCache();
    const std::string dir = TempCacheDir();
    if (dir.empty())
        return false;
    std::string path = dir + "/Cache_XXXXXX.tmp";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    // The 4 is the length of ".tmp", which mkstemps leaves unchanged behind the part it fills in.
    // The file it creates reserves the name, and the descriptor is not needed after that.
    const int fd = mkstemps(buf.data(), 4);
    if (fd < 0)
        return false;
    close(fd);
    path = buf.data();
    auto cache = std::make_unique<CDbRecordFile>();
    if (!OpenRecordFile(*cache, path, false) || cache->SetMaxSize(m_dwCacheMaxKb) != 1) {
        cache->Close();
        unlink(path.c_str());
        return false;
    }
    m_cache = std::move(cache);
    m_cachePath = path;
    m_bLogFileView = false;
    return true;
}

bool CEventListModel::OpenLogFile(const std::string& path) {
    CloseCache();
    auto cache = std::make_unique<CDbRecordFile>();
    if (!OpenRecordFile(*cache, path, true))
        return false;
    m_cache = std::move(cache);
    // With no path kept, CloseCache has nothing to delete; the user's log file must survive the
    // viewer.
    m_cachePath.clear();
    m_bLogFileView = true;
    return true;
}

void CEventListModel::EndCacheBatch() {
    m_bCacheBatch = false;
    WritePendingCache();
}

// Appends the collected records, which lie back to back, so the size divided by the record size is
// their count. It is const because GetCachedCount needs it; without an open cache the records are
// dropped.
void CEventListModel::WritePendingCache() const {
    if (m_pendingCache.empty())
        return;
    if (m_cache)
        m_cache->AppendRecords(
            m_pendingCache.data(),
            static_cast<plat::DWORD>(m_pendingCache.size() / kEventLogRecordSize));
    m_pendingCache.clear();
}

void CEventListModel::CloseCache() {
    // Must come while the cache is still open, or the last batch would not reach it.
    WritePendingCache();
    if (!m_cache)
        return;
    m_cache->Close();
    if (!m_bLogFileView && !m_cachePath.empty())
        unlink(m_cachePath.c_str());
    m_cache.reset();
    m_cachePath.clear();
    m_bLogFileView = false;
}

plat::DWORD CEventListModel::GetCachedCount() const {
    WritePendingCache();
    plat::DWORD n = 0;
    if (!m_cache || m_cache->GetRecordCount(&n) != 1)
        return 0;
    return n;
}

// The limit is kept even when no cache is open, for the next OpenTempCache. A log file is not
// resized, and that still counts as success.
bool CEventListModel::SetCacheMaxKb(plat::ULONGLONG kb) {
    if (kb < 1 || kb > kMaxCacheKb)
        return false;
    m_dwCacheMaxKb = static_cast<plat::DWORD>(kb);
    WritePendingCache();
    if (!m_cache || m_bLogFileView)
        return true;
    // GetMaxSize is in bytes and the setting in kilobytes: 64 is compared as 65536. An unchanged
    // size leaves the file alone.
    if (m_cache->GetMaxSize() == kb * 1024)
        return true;
    return m_cache->SetMaxSize(static_cast<plat::DWORD>(kb)) == 1;
}

// Lists the stored records on top of the rows already there and returns how many passed the
// filters. Without a cache the count is 0 and the loop that uses m_cache does not run.
size_t CEventListModel::ReloadFromCache() {
    const plat::DWORD n = GetCachedCount();
    m_bLoading = true;
    size_t listed = 0;
    // Runs of records at a time; a run that cannot be read is read again
    // record by record, so only the unreadable ones are skipped.
    constexpr plat::DWORD kRun = 1024;
    std::vector<plat::BYTE> run(static_cast<size_t>(kRun) * kEventLogRecordSize);
    // A log file's rows are kept as record indexes (see LazyRow).
    const bool lazy = m_bLogFileView && GetCount() == 0;
    if (lazy) {
        m_bLazyRows = true;
        m_lazy.reserve(n);
    }
    const auto u32 = [](const plat::BYTE* r) {
        return static_cast<plat::DWORD>(r[0]) | static_cast<plat::DWORD>(r[1]) << 8 |
               static_cast<plat::DWORD>(r[2]) << 16 | static_cast<plat::DWORD>(r[3]) << 24;
    };
    EventRowView row;
    for (plat::DWORD first = 0; first < n; first += kRun) {
        // The last run is shorter: 2500 records are read as 1024, 1024 and 452.
        const plat::DWORD count = std::min(kRun, n - first);
        const bool whole = m_cache->ReadRecords(first, count, run.data()) == 1;
        for (plat::DWORD i = 0; i < count; ++i) {
            plat::BYTE* record = run.data() + static_cast<size_t>(i) * kEventLogRecordSize;
            if (!whole && m_cache->ReadRecord(first + i, record) != 1)
                continue;
            if (lazy) {
                // The fields the filters and the list's icon need.
                const plat::DWORD time = u32(record), code = u32(record + 16);
                const int classIndex = EventClassIndex(code);
                if (m_tFirstEvent == 0)
                    m_tFirstEvent = time;
                if (!Passes(classIndex, static_cast<std::time_t>(time)))
                    continue;
                if (classIndex == 4)
                    ++m_nCriticalCount;
                // The record's number in the file is kept, not its place in the list, since
                // filtered records leave gaps.
                m_lazy.push_back({first + i, classIndex});
                ++listed;
            } else if (DecodeRowView(record, row)) {
                // The record comes from the cache, so it is not stored again.
                listed += InsertRowView(row, false) ? 1 : 0;
            }
        }
    }
    if (lazy) {
        // Every row went on top of the ones before it.
        if (m_nSelected >= 0)
            m_nSelected += static_cast<int>(listed);
        if (m_nFindPos >= 0)
            m_nFindPos += static_cast<int>(listed);
        // If nothing passed the filters, the model goes back to plain, empty rows.
        m_bLazyRows = !m_lazy.empty();
    }
    m_bLoading = false;
    return listed;
}

// Refused while m_bConnected is set. The pointer here and the entry in the source's follower list
// are changed together, so that either model can detach from the other when it is destroyed.
bool CEventListModel::SetSource(CEventListModel* source) {
    if (m_bConnected)
        return false;
    if (source == m_pSource)
        return true;
    CEventListModel* old = m_pSource;
    m_pSource = nullptr;
    if (old != nullptr)
        old->RemoveFollower(this);
    m_pSource = source;
    if (source != nullptr)
        source->AddFollower(this);
    return true;
}

// Only adds to the list and leaves v's source pointer to SetSource. Null and duplicates are
// refused, as a model listed twice would get each record twice.
bool CEventListModel::AddFollower(CEventListModel* v) {
    if (v == nullptr || std::find(m_followers.begin(), m_followers.end(), v) != m_followers.end())
        return false;
    m_followers.push_back(v);
    return true;
}

bool CEventListModel::RemoveFollower(CEventListModel* v) {
    const auto it = std::find(m_followers.begin(), m_followers.end(), v);
    if (it == m_followers.end())
        return false;
    m_followers.erase(it);
    if (v->m_pSource == this)
        v->m_pSource = nullptr;
    return true;
}

// Empties the list and the positions in it. With reload set, the followers are emptied first, then
// given this cache's records, and only then is the cache reset; in another order the records would
// be lost or wiped again. Followers must not form a circle, as the call passes down the chain.
void CEventListModel::Refill(bool reload) {
    WritePendingCache();
    m_tFirstEvent = 0;
    if (reload)
        for (CEventListModel* f : std::vector<CEventListModel*>(m_followers))
            f->Refill(true);
    m_rows.clear();
    m_lazy.clear();
    m_lazy.shrink_to_fit();
    m_lazyViews.clear();
    m_bLazyRows = false;
    // Comes after rows and lazy views are gone, since both point into this storage.
    m_texts.Clear();
    m_nSelected = -1;
    m_nFindPos = -1;
    if (reload && !m_followers.empty() && m_cache) {
        const plat::DWORD n = GetCachedCount();
        plat::BYTE record[kEventLogRecordSize];
        for (plat::DWORD i = 0; i < n; ++i) {
            EventRowView row;
            if (m_cache->ReadRecord(i, record) != 1 || !DecodeRowView(record, row))
                continue;
            // Each follower applies its own filters and writes the record to its own cache, if it
            // has one.
            for (CEventListModel* f : m_followers)
                f->InsertRowView(row, true);
        }
    }
    if (reload && m_cache && !m_bLogFileView)
        m_cache->Reset();
    m_nCriticalCount = 0;
}

// Prepares for events to be delivered anew: rows and cache are emptied, but followers are left
// alone. Refill writes out a pending batch first, so the reset discards it too. m_bLoading stays
// set until the sink's batch-end notice or the end of ReloadFromCache.
void CEventListModel::BeginReload() {
    Refill(false);
    if (m_cache && !m_bLogFileView)
        m_cache->Reset();
    m_bLoading = true;
}

} // namespace shell

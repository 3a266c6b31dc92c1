#include "engine/eventmng.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <strings.h>

#include "engine/event.h"
#include "platform/base.h"
#include "platform/time.h"
#include "treeval/prefetch.h"
#include "treeval/property.h"

using plat::BOOL;
using plat::BYTE;
using plat::CriticalSectionLock;
using plat::DWORD;
using plat::ULONGLONG;
using plat::WORD;

namespace {

// Events logged and broadcast per turn of the manager thread at most: the
// records of one run go to the log in one append.
constexpr size_t kRunLength = 256;
// Queue takes per queue message at most: the manager keeps taking what
// comes while it works (no wake-up per batch), and still serves its other
// messages under a steady stream.
constexpr unsigned kDrainRounds = 64;
// Records read from the log at once by a replay: a read costs microseconds
// on top of its copy here, and the run still fits a core's own cache.
constexpr size_t kReplayRun = 1024;

constexpr char kLogExtension[] = ".tlg";
constexpr char kDefaultLogName[] = "Tarnview.tlg";
constexpr char kOwnSinkName[] = "Event Manager";
// The error text of a log file that opened but is not an event log: its
// header is another file's, and the open reports no system error.
constexpr char kNotAnEventLog[] = "The file is not an event log.";

DWORD LoadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// Where the time and the code lie in a log record.
constexpr size_t kRecordTime = 0;
constexpr size_t kRecordCode = 16;

bool IsInternal(const CProperty* event) {
    DWORD code = 0;
    GetEventCode(event, code);
    return (code & kEventLevelMask) < 32;
}

} // namespace

CEventMng::CEventMng() : m_pRecords(new BYTE[kRunLength * kEventLogRecordSize]) {
    m_EventSources.SetEventManager(this);
}

CEventMng::~CEventMng() {
    CEventMng::Destroy();
}

// ------------------------------------------------------------ life cycle

int CEventMng::Create() {
    if (m_hThread != nullptr)
        return 0;
    m_Sink.SetName(kOwnSinkName);
    RegisterSink(&m_Sink); // already listed after an earlier life
    {
        CriticalSectionLock lock(&m_csLock);
        m_bLogEnabled = 0;
        if (m_Log.IsOpen())
            m_Log.Close();
        m_strLogFileName = kDefaultLogName;
        m_tStartTime = time(nullptr);
    }
    if (!CWThread::Create()) {
        UnregisterSink(&m_Sink);
        return 0;
    }
    std::lock_guard lock(m_QueueLock);
    m_bAccepting = true;
    m_bWakePending = false;
    return 1;
}

void CEventMng::Destroy() {
    UnregisterSink(&m_Sink);
    {
        std::lock_guard lock(m_QueueLock);
        m_bAccepting = false;
    }
    m_QueueRoom.notify_all();
    CWThread::Destroy();
    if (OnWorker() || Abandoned())
        return; // the thread ends by itself (Exit handles the queue), or may still run
    // The thread has ended and Exit took the queue; whatever a poster left
    // after that is dropped here rather than leaked.
    std::vector<CProperty*> left;
    {
        std::lock_guard lock(m_QueueLock);
        left.swap(m_Queue);
    }
    for (CProperty* event : left)
        DropEvent(event);
}

unsigned long CEventMng::Exit() {
    {
        std::lock_guard lock(m_QueueLock);
        m_bAccepting = false;
    }
    m_QueueRoom.notify_all();
    // Events taken before the stop are logged and delivered, not lost.
    DrainQueue(~0u);
    return CWThread::Exit();
}

// ---------------------------------------------------------------- events

int CEventMng::AddEvent(CProperty* event) {
    if (event == nullptr)
        return 0;
    const bool onWorker = OnWorker();
    // On the manager thread the event is handled at once, except when a
    // sink adds it from inside a broadcast: it would take the read side of
    // the sink lock a second time, which a waiting writer turns into a
    // deadlock. It waits in the queue for the next turn instead.
    if (onWorker && !m_bBroadcasting)
        return HandleEvents(&event, 1) != 0 ? 1 : 0;

    std::unique_lock lock(m_QueueLock);
    if (!onWorker && m_bAccepting && m_Queue.size() >= kQueueLimit) {
        ++m_nRoomWaiters;
        m_QueueRoom.wait_for(lock, std::chrono::milliseconds(kQueueWaitMs),
                             [this] { return !m_bAccepting || m_Queue.size() < kQueueLimit; });
        --m_nRoomWaiters;
    }
    if (!m_bAccepting || (!onWorker && m_Queue.size() >= kQueueLimit)) {
        lock.unlock();
        DropEvent(event);
        return 0;
    }
    try {
        m_Queue.push_back(event);
    } catch (const std::bad_alloc&) {
        lock.unlock();
        DropEvent(event);
        return 0;
    }
    const bool wake = !m_bWakePending;
    m_bWakePending = true;
    lock.unlock();
    // One wake-up per batch: the manager takes the whole queue when it
    // comes. If it cannot be posted the thread is ending, and Exit takes
    // the queue; the next event tries again otherwise.
    if (wake && !PostThreadMessageA(kQueueMessage, 0, 0, GetThreadID() != 0 ? 10 : 0)) {
        std::lock_guard relock(m_QueueLock);
        m_bWakePending = false;
    }
    return 1;
}

void CEventMng::DropEvent(CProperty* event) {
    m_llDropped.fetch_add(1);
    delete event;
}

void CEventMng::DrainQueue(unsigned rounds) {
    for (unsigned round = 0;; ++round) {
        {
            std::lock_guard lock(m_QueueLock);
            if (m_nRoomWaiters > 0)
                m_QueueRoom.notify_all();
            if (m_Queue.empty()) {
                m_bWakePending = false;
                return;
            }
            // The wake-up stays pending while this thread is at work:
            // events added meanwhile are taken by the next round here,
            // and their posters post no message.
            if (round == rounds)
                break;
            m_Taken.swap(m_Queue);
        }
        HandleEvents(m_Taken.data(), m_Taken.size());
        m_Taken.clear();
    }
    if (!PostThreadMessageA(kQueueMessage, 0, 0, 0)) {
        std::lock_guard lock(m_QueueLock);
        m_bWakePending = false;
    }
}

namespace {
// Events come from other threads, their trees in those threads' caches: the
// levels of each tree are hinted a few events ahead, so that the misses of
// several events overlap instead of following one another.
constexpr size_t kHintAhead = 12;
inline void HintAhead(CProperty* const* run, size_t n, size_t i) {
    if (i + 12 < n)
        TreevalPrefetch(run[i + 12], 0);
    if (i + 9 < n)
        TreevalPrefetch(run[i + 9], 1);
    if (i + 6 < n)
        TreevalPrefetch(run[i + 6], 2);
    if (i + 3 < n)
        TreevalPrefetch(run[i + 3], 3);
}
} // namespace

size_t CEventMng::HandleEvents(CProperty* const* events, size_t count) {
    size_t appended = 0;
    bool internal[kRunLength];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, kRunLength);
        CProperty* const* run = events + done;
        // The first events' levels, in order, before the walk starts.
        for (size_t level = 0; level < 4; ++level)
            for (size_t i = 0; i < std::min(n, kHintAhead - 3 * level); ++i)
                TreevalPrefetch(run[i], static_cast<int>(level));
        {
            CriticalSectionLock lock(&m_csLock);
            const bool logging = m_bLogEnabled && m_Log.IsOpen();
            DWORD records = 0;
            try {
                for (size_t i = 0; i < n; ++i) {
                    HintAhead(run, n, i);
                    internal[i] = IsInternal(run[i]);
                    // An event whose record cannot be built (no source name)
                    // is not logged and changes no error.
                    if (!internal[i] && logging &&
                        EncodeEvent(run[i], m_pRecords.get() + records * kEventLogRecordSize,
                                    kEventLogRecordSize))
                        ++records;
                }
                if (records != 0) {
                    if (m_Log.AppendRecords(m_pRecords.get(), records)) {
                        appended += records;
                        ClearError();
                    } else {
                        SetError(m_Log.GetLastError());
                    }
                }
            } catch (const std::exception&) {
                for (size_t i = 0; i < n; ++i)
                    internal[i] = IsInternal(run[i]);
            }
        }
        for (size_t i = 0; i < n; ++i) {
            m_bBroadcasting = true;
            BroadcastEvent(run[i], internal[i] ? 1 : 0);
            m_bBroadcasting = false;
            delete run[i];
        }
        done += n;
    }
    return appended;
}

int CEventMng::BroadcastEvent(CProperty* event, BOOL internalOnly) {
    CReadLockGuard guard(m_SinkLock);
    for (CEventSink* sink : m_SinkList) {
        if (sink == &m_Sink)
            continue;
        if (internalOnly && !sink->AcceptsInternalEvents())
            continue;
        sink->OnEvent(event);
    }
    return 1;
}

int CEventMng::ReloadEvents(CEventSink* sink, DWORD classMask, DWORD from, DWORD to) {
    if (sink == nullptr)
        return 0;
    CriticalSectionLock lock(&m_csLock);
    sink->OnNotify(CEventSink::kNotifyBatchBegin);
    DWORD count = 0;
    if (m_Log.IsOpen())
        m_Log.GetRecordCount(&count);
    // One tree serves the replayed events in turn while the sink leaves it
    // as it was given: its change mark, read before the sink gets it, is
    // the same after. A tree the sink changed in any way (ids, values,
    // names, flags, children) is deleted and the next event built afresh.
    CProperty* event = nullptr;
    // Its children's values, which the refills write straight.
    CValue* values[4] = {};
    // The record the tree holds: in the run, or copied out before the next
    // run is read over it.
    const BYTE* held = nullptr;
    BYTE heldCopy[kEventLogRecordSize];
    auto finish = [&](int result) {
        delete event;
        sink->OnNotify(CEventSink::kNotifyBatchEnd);
        return result;
    };
    // Records are read a run at a time; a run that cannot be read whole is
    // read record by record, so that the replay stops exactly at the first
    // record that cannot be read.
    std::vector<BYTE> run(std::min<size_t>(count, kReplayRun) * kEventLogRecordSize);
    for (DWORD first = 0; first < count;) {
        const DWORD n = static_cast<DWORD>(std::min<size_t>(count - first, kReplayRun));
        if (held != nullptr && held != heldCopy) {
            memcpy(heldCopy, held, kEventLogRecordSize);
            held = heldCopy;
        }
        DWORD readable = n;
        if (!m_Log.ReadRecords(first, n, run.data())) {
            readable = 0;
            while (readable < n &&
                   m_Log.ReadRecord(first + readable, run.data() + readable * kEventLogRecordSize))
                ++readable;
        }
        for (DWORD i = 0; i < readable; ++i) {
            const BYTE* record = run.data() + i * kEventLogRecordSize;
            // Time and class come straight from the record: only the events
            // that are replayed are built as trees.
            const DWORD time = LoadU32(record + kRecordTime);
            if (time < from || time > to ||
                (EventClass(LoadU32(record + kRecordCode)) & classMask) == 0)
                continue;
            bool keep = true;
            if (event == nullptr || !RefillEvent(event, values, record, held)) {
                delete event;
                if (!DecodeEvent(event, record, kEventLogRecordSize))
                    return finish(0);
                keep = GetEventValues(event, values) != 0;
            }
            held = record;
            const ULONGLONG mark = keep ? CProperty::GetChangeMark(event) : 0;
            sink->OnEvent(event);
            if (mark == 0 || CProperty::GetChangeMark(event) != mark) {
                delete event;
                event = nullptr;
                held = nullptr;
            }
        }
        if (readable < n)
            return finish(0);
        first += n;
    }
    return finish(1);
}

int CEventMng::ProcessMsg(plat::MSG* msg) {
    if (msg->message == kQueueMessage) {
        DrainQueue(kDrainRounds);
        return 1;
    }
    if (msg->message == kEventMessage) {
        if (msg->wParam != 0)
            AddEvent(reinterpret_cast<CProperty*>(msg->wParam));
        return 1;
    }
    return CWThread::ProcessMsg(msg);
}

// ---------------------------------------------------------- log settings

int CEventMng::OpenLog() {
    return m_Log.OpenRecords(m_strLogFileName.c_str(), kDbMagic, kDbMagicLength, kDbInt1,
                             kDbKindEventLog, kDbInt3, kEventLogRecordSize);
}

// The limit the file already has needs no rebuild: a full ring of this size
// reopened, or a size applied before.
int CEventMng::ApplyLogSize() {
    if (m_Log.GetMaxSize() == static_cast<ULONGLONG>(m_dwLogSize) * 1024)
        return 1;
    return m_Log.SetMaxSize(m_dwLogSize);
}

int CEventMng::SetLogFileName(const char* name) {
    if (name == nullptr || *name == '\0')
        return 0;
    std::string path = name;
    const size_t ext = sizeof(kLogExtension) - 1;
    if (!(path.size() > ext && strcasecmp(path.c_str() + path.size() - ext, kLogExtension) == 0))
        path += kLogExtension;
    CriticalSectionLock lock(&m_csLock);
    if (path == m_strLogFileName)
        return 1;
    m_strLogFileName = path;
    if (!m_bLogEnabled)
        return 1;
    m_Log.Close();
    // The size limit goes with the log: a file opened afresh would
    // otherwise hold only the few records of the default limit.
    if (!OpenLog() || !ApplyLogSize()) {
        const DWORD code = m_Log.GetLastError();
        SetError(code != 0 ? code : plat::ERROR_BAD_FORMAT,
                 code != 0 ? m_Log.GetErrorText() : kNotAnEventLog);
        return 0;
    }
    ClearError();
    return 1;
}

int CEventMng::GetLogFileName(std::string& name) {
    CriticalSectionLock lock(&m_csLock);
    name = m_strLogFileName;
    return 1;
}

int CEventMng::SetLogFileSize(DWORD kb) {
    if (kb == 0)
        return 1;
    CriticalSectionLock lock(&m_csLock);
    // A log of more than 2^31 - 1 records cannot be kept: refused here, as
    // the file would refuse it when the log is switched on.
    const ULONGLONG slots =
        (static_cast<ULONGLONG>(kb) * 1024 - CDbFile::kHeaderSize) / kEventLogRecordSize;
    if (slots > 0x7FFFFFFF) {
        SetError(plat::ERROR_INVALID_PARAMETER,
                 plat::FormatSystemMessage(plat::ERROR_INVALID_PARAMETER));
        return 0;
    }
    m_dwLogSize = kb;
    if (!m_bLogEnabled)
        return 1;
    if (!ApplyLogSize()) {
        SetError(m_Log.GetLastError());
        return 0;
    }
    ClearError();
    return 1;
}

int CEventMng::EnableLog(int flag) {
    const int on = flag != 0 ? 1 : 0;
    CriticalSectionLock lock(&m_csLock);
    // A log that is on but closed (its reopen under a new name failed) is
    // opened again rather than reported as running.
    if (on == m_bLogEnabled && (!on || m_Log.IsOpen()))
        return 1;
    if (!on) {
        m_Log.Close();
        m_bLogEnabled = 0;
        return 1;
    }
    if ((!m_Log.IsOpen() && !OpenLog()) || !ApplyLogSize()) {
        const DWORD code = m_Log.GetLastError();
        SetError(code != 0 ? code : plat::ERROR_BAD_FORMAT,
                 code != 0 ? m_Log.GetErrorText() : kNotAnEventLog);
        m_Log.Close();
        return 0;
    }
    m_bLogEnabled = 1;
    return 1;
}

int CEventMng::IsLogEnabled() {
    CriticalSectionLock lock(&m_csLock);
    return m_bLogEnabled;
}

// ---------------------------------------------------------------- status

int CEventMng::GetStatusText(std::string& text) {
    {
        CriticalSectionLock lock(&m_csLock);
        if (m_dwError != 0) {
            text = "Event manager error. ";
            text += m_strErrorText.empty() ? "Unknown error." : m_strErrorText.c_str();
        } else {
            text = "Running from ";
            text += plat::CTime(m_tStartTime).Format("%c");
            text += '.';
        }
    }
    const ULONGLONG dropped = m_llDropped.load();
    if (dropped == 1) {
        text += " 1 event was dropped.";
    } else if (dropped > 1) {
        text += ' ';
        text += std::to_string(dropped);
        text += " events were dropped.";
    }
    return 1;
}

DWORD CEventMng::GetLastError() {
    CriticalSectionLock lock(&m_csLock);
    return m_dwError;
}

int CEventMng::GetErrorText(std::string& text) {
    CriticalSectionLock lock(&m_csLock);
    text = m_strErrorText;
    return 1;
}

void CEventMng::SetError(DWORD code) {
    CriticalSectionLock lock(&m_csLock);
    m_dwError = code;
    m_strErrorText = m_Log.GetErrorText();
}

void CEventMng::SetError(DWORD code, const std::string& text) {
    CriticalSectionLock lock(&m_csLock);
    m_dwError = code;
    m_strErrorText = text;
}

void CEventMng::ClearError() {
    CriticalSectionLock lock(&m_csLock);
    m_dwError = 0;
    m_strErrorText.clear();
}

void CEventMng::ResetStartTime() {
    CriticalSectionLock lock(&m_csLock);
    m_tStartTime = time(nullptr);
}

// ----------------------------------------------------------------- sinks

int CEventMng::RegisterSink(CEventSink* sink) {
    if (sink == nullptr)
        return 0;
    CWriteLockGuard guard(m_SinkLock);
    return m_SinkList.Add(sink);
}

int CEventMng::UnregisterSink(CEventSink* sink) {
    if (sink == nullptr)
        return 0;
    CWriteLockGuard guard(m_SinkLock);
    return m_SinkList.Remove(sink);
}

int CEventMng::LockSinks(CEventSinkList*& list) {
    m_SinkLock.ReadLock();
    list = &m_SinkList;
    return 1;
}

int CEventMng::UnlockSinks() {
    m_SinkLock.ReadUnlock();
    return 1;
}

// --------------------------------------------------------- event sources

int CEventMng::ResetEventSources() {
    ResetStartTime(); // before the sink lock: the two locks are never held together
    CWriteLockGuard guard(m_SinkLock);
    return m_EventSources.OnNewDocument();
}

int CEventMng::ClearEventSources() {
    CWriteLockGuard guard(m_SinkLock);
    m_EventSources.DeleteAll();
    return 1;
}

int CEventMng::AddEventSource(IMapObject* object, DWORD objectId, WORD submapKey) {
    if (object == nullptr || (objectId & 0xFFFF) != kWatchedObjectCategory)
        return 0;
    WORD module = 0;
    if (object->GetModuleId(module) && module == kStaticModuleId)
        return 0;
    // The map objects are read before the sink lock is taken, so that no
    // lock of the map is ever taken under it.
    struct Source {
        WORD index;
        WORD ownKey;
        bool isSubmap;
    };
    const WORD index = static_cast<WORD>(objectId >> 16);
    WORD ownKey = 0;
    object->GetSubmapKey(ownKey);
    const bool isSubmap = object->IsSubmap() != 0;
    std::vector<Source> children;
    IMapObject::Position position = 0;
    if (isSubmap && object->GetFirstChildPosition(kWatchedObjectCategory, position)) {
        WORD childIndex = 0;
        IMapObject* child = nullptr;
        while (object->GetNextChild(position, childIndex, child)) {
            WORD childModule = 0;
            if (child == nullptr ||
                (child->GetModuleId(childModule) && childModule == kStaticModuleId))
                continue;
            WORD childKey = 0;
            child->GetSubmapKey(childKey);
            children.push_back({childIndex, childKey, child->IsSubmap() != 0});
        }
    }

    CWriteLockGuard guard(m_SinkLock);
    // The stations come from the list this thread holds locked for writing:
    // the registry must not take the read side of the same lock.
    std::vector<CEventSourceStation> stations;
    stations.reserve(m_SinkList.GetCount());
    for (CEventSink* sink : m_SinkList)
        stations.push_back({sink->m_wSinkId, sink->m_lInitialFlags});
    if (m_EventSources.GetObject(index, submapKey) == nullptr)
        m_EventSources.AddObject(index, submapKey, ownKey, isSubmap, stations);
    for (const Source& c : children)
        if (m_EventSources.GetObject(c.index, ownKey) == nullptr)
            m_EventSources.AddObject(c.index, ownKey, c.ownKey, c.isSubmap, stations);
    return 1;
}

int CEventMng::RemoveEventSource(IMapObject*, DWORD objectId, WORD submapKey) {
    CWriteLockGuard guard(m_SinkLock);
    m_EventSources.RemoveObject(static_cast<WORD>(objectId >> 16), submapKey);
    return 1;
}

void CEventMng::Synchronize() {
    CriticalSectionLock lock(&m_csLock);
}

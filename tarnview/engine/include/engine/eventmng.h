#pragma once
// The event manager: the engine's hub for events. It runs a worker thread of
// its own ("Event Manager") that takes the events other threads hand it,
// appends those of level 32 and above to the event log (a record file of
// 256-byte records, ".tlg"), and passes every event to the registered sinks
// (internal events, below level 32, only to the sinks that accept them). It
// replays the log into one sink on request, keeps the log settings, an error
// code and a status text, and the registry of event sources.
//
// Two locks, never held together by the manager's own code:
// - the manager lock (the worker's critical section, recursive) guards the
//   event log, the log settings, the error and the start time;
// - the sink lock (readers-writer) guards the sink list and the event-source
//   registry.
// Sinks are called on the manager thread under the read side of the sink
// lock, and by ReloadEvents under the manager lock: a sink must not wait for
// the manager thread, nor register or unregister sinks, from OnEvent or
// OnNotify.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dbfile.h"
#include "engine/eventsink.h"
#include "engine/eventsource.h"
#include "engine/rwlock.h"
#include "engine/servicehandler.h"
#include "loopkit/wthread.h"

class CProperty;

class CEventMng : public CWThread, public CServiceHandler {
public:
    // A thread message that carries one event (wParam: the tree, which the
    // manager then owns).
    static constexpr plat::UINT kEventMessage = plat::WM_USER + 1;
    // The manager's own wake-up: the event queue has events.
    static constexpr plat::UINT kQueueMessage = plat::WM_USER + 2;
    // Events waiting for the manager thread at most; a poster waits up to
    // kQueueWaitMs for room, then the event is dropped and counted.
    static constexpr size_t kQueueLimit = 65536;
    static constexpr plat::DWORD kQueueWaitMs = 100;
    static constexpr plat::DWORD kDefaultLogSizeKb = 1024;

    CEventMng();
    ~CEventMng() override;

    // Registers the manager's own sink ("Event Manager"), turns the log
    // off, names it "Tarnview.tlg", sets the start time and starts the
    // thread. 0 when the thread could not start or already runs.
    int Create() override;
    // Unregisters the own sink and stops the thread; events already taken
    // are handled first.
    void Destroy() override;

    // Takes an event tree over. From another thread it is queued for the
    // manager thread (1), or dropped, deleted and counted when the manager
    // does not run or its queue stays full (0). On the manager thread it is
    // logged and broadcast at once: 1 when it was appended to the log.
    int AddEvent(CProperty* event);
    // Passes the event to every sink but the manager's own, in registration
    // order; with internalOnly, only to the sinks that accept internal
    // events. The event is neither copied nor deleted. 1.
    virtual int BroadcastEvent(CProperty* event, plat::BOOL internalOnly);
    // Replays the log into one sink under the manager lock: OnNotify(1),
    // OnEvent for every stored event whose time lies in [from, to] and whose
    // class is in the mask, oldest first, then OnNotify(2). 0 when a record
    // cannot be read (the batch is still closed).
    virtual int ReloadEvents(CEventSink* sink, plat::DWORD classMask, plat::DWORD from,
                             plat::DWORD to);

    // Log settings.
    int SetLogFileName(const char* name);
    int GetLogFileName(std::string& name);
    int SetLogFileSize(plat::DWORD kb);
    int EnableLog(int flag);
    int IsLogEnabled();

    // Status: "Event manager error. " and the error text, or "Running from
    // <start time>."; followed by the number of events dropped, if any.
    virtual int GetStatusText(std::string& text);
    virtual plat::DWORD GetLastError();
    int GetErrorText(std::string& text);
    // Keeps the code with the event log's text for it.
    void SetError(plat::DWORD code);
    void ResetStartTime();
    // Events that were handed over and never reached the manager thread.
    plat::ULONGLONG GetDroppedEventCount() const { return m_llDropped.load(); }

    // Sinks.
    int RegisterSink(CEventSink* sink);
    int UnregisterSink(CEventSink* sink);
    // Takes the read side of the sink lock and gives the list; the caller
    // calls UnlockSinks on the same thread. 1.
    int LockSinks(CEventSinkList*& list);
    int UnlockSinks();

    // Event sources, all under the write side of the sink lock.
    int ResetEventSources();
    int ClearEventSources();
    int AddEventSource(IMapObject* object, plat::DWORD objectId, plat::WORD submapKey);
    int RemoveEventSource(IMapObject* object, plat::DWORD objectId, plat::WORD submapKey);
    // Returns once the manager thread is outside its locked work.
    void Synchronize();

protected:
    int ProcessMsg(plat::MSG* msg) override;
    unsigned long Exit() override;

    // Sets code and text together (the client's own errors).
    void SetError(plat::DWORD code, const std::string& text);
    void ClearError();

    // Logs a run of events and broadcasts them, then deletes them; on the
    // manager thread. The number appended to the log.
    size_t HandleEvents(CProperty* const* events, size_t count);
    // Takes what the queue holds and handles it, and again what came
    // meanwhile, until the queue is empty or rounds have been handled (then
    // the queue message is posted again, so that other messages get their
    // turn).
    void DrainQueue(unsigned rounds);
    // Under the manager lock: the log's size limit, unless it is in force.
    int ApplyLogSize();
    // Under the manager lock: opens the log under the current name.
    int OpenLog();
    void DropEvent(CProperty* event);

    CReadWriteLock m_SinkLock;
    CEventSink m_Sink;
    CDbRecordFile m_Log;
    plat::DWORD m_dwLogSize = kDefaultLogSizeKb;
    std::string m_strLogFileName;
    int m_bLogEnabled = 0;
    CEventSinkList m_SinkList;
    CEventSourceDoc m_EventSources;
    plat::DWORD m_dwError = 0;
    std::string m_strErrorText;
    time_t m_tStartTime = 0;

private:
    // The queue into the manager thread, on cache lines of its own: every
    // poster takes them, and a line the manager writes per event beside
    // them would cross between the cores on every post.
    alignas(64) std::mutex m_QueueLock;
    std::vector<CProperty*> m_Queue;
    bool m_bAccepting = false;
    bool m_bWakePending = false;
    int m_nRoomWaiters = 0;
    std::condition_variable m_QueueRoom;
    std::atomic<plat::ULONGLONG> m_llDropped{0};
    // The manager thread's own.
    alignas(64) std::vector<CProperty*> m_Taken; // the manager's side of the queue
    // Set on the manager thread while it calls sinks: events it adds itself
    // meanwhile are queued rather than broadcast inside the broadcast.
    bool m_bBroadcasting = false;
    // Records of the run being written.
    std::unique_ptr<plat::BYTE[]> m_pRecords;
};

/*
 * Drives the event manager through its public calls: events handed over from test threads pass
 * through its queue to its own thread, which appends them to the log file and calls the registered
 * sinks, and a replay reads the log back into a sink. The fixture keeps a running manager with two
 * sinks and a scratch folder for logs. Delivery is asynchronous, so a test has to flush or wait
 * before it looks at a file or a sink. The sink list, the source registry and the record file are
 * also tested on their own, and the queue tests start their managers themselves to control when
 * they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/dbfile.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/eventsink.h"
#include "engine/eventsource.h"
#include "engine_test_util.h"
#include "eventmng_fixture.h"
#include "platform/files.h"
#include "platform/time.h"

using namespace enginetest;
using plat::BYTE;
using plat::DWORD;
using plat::LONG;
using plat::WORD;

namespace {

// Lies below 0x80000000, so the replay range that starts there leaves out events stamped near this
// time.
constexpr DWORD kT = 1700000000;

// Works the count out from the file size: a 256-byte header, then records of 256 bytes, so 1024
// bytes are 3 records. A file with no more than a header counts as 0, and a partial last record is
// not counted.
size_t RecordsIn(const std::string& path) {
    const Bytes b = ReadBytes(path);
    return b.size() <= 256 ? 0 : (b.size() - 256) / 256;
}

class EventMngTest : public ::testing::Test {
protected:
    // The order of registration fixes the ids the tests rely on: the manager's own sink has 0,
    // view gets 1 and mapDoc 2.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(mng.Create(), 1);
        ASSERT_EQ(mng.RegisterSink(&view), 1);
        ASSERT_EQ(mng.RegisterSink(&mapDoc), 1);
    }
    void TearDown() override {
        mng.UnregisterSink(&view);
        mng.UnregisterSink(&mapDoc);
        // TestEventMng's destructor calls Destroy again, so a second call has to be harmless.
        mng.Destroy();
    }
    // Switches the log on under a name in the scratch folder.
    void LogTo(const std::string& name, DWORD kb = 1024) {
        // Name and size are set while the log is still off, so the file is opened once, with the
        // right limit. The manager adds the extension: "events" becomes events.tlg in the scratch
        // folder.
        ASSERT_EQ(mng.SetLogFileName((dir / name).c_str()), 1);
        ASSERT_EQ(mng.SetLogFileSize(kb), 1);
        ASSERT_EQ(mng.EnableLog(1), 1);
    }
    // Hands events over from this thread and waits until they are handled.
    void Post(std::initializer_list<CProperty*> events) {
        // From this thread a result of 1 means that the event was queued, not that it was logged.
        // The manager takes the event over, so the tests do not delete it.
        for (CProperty* e : events)
            ASSERT_EQ(mng.AddEvent(e), 1);
        mng.Flush();
    }
    std::string Status() {
        std::string s;
        mng.GetStatusText(s);
        return s;
    }

    // Members are destroyed in reverse order, so the manager goes first, while the sinks and the
    // folder it works with still exist. Keep it declared last.
    TempDir dir;
    RecordingSink view{"view"};
    RecordingSink mapDoc{"map", true}; // the one sink that takes internal events
    TestEventMng mng;
};

// ------------------------------------------------------------- delivery

TEST_F(EventMngTest, EventsAreLoggedAndDeliveredByLevel) {
    // The level sits in the low word of the code, so 0x00070020 counts as 32, an OK event. Levels
    // 1 and 31 are internal: they reach mapDoc but neither view nor the log. An event without a
    // source name is delivered to both sinks but not logged.
    struct Case {
        const char* what;
        DWORD code;
        bool logOn;
        bool hasSource;
        int result; // of AddEvent on the manager thread
        bool logged;
        bool toView;      // a sink that refuses internal events
        DWORD errorAfter; // the error was ERROR_DISK_FULL before
    };
    const Case cases[] = {
        {"critical, log on", 512, true, true, 1, true, true, 0},
        {"critical, log off", 512, false, true, 0, false, true, plat::ERROR_DISK_FULL},
        {"OK with a high word, log on", 0x00070020, true, true, 1, true, true, 0},
        {"level 1: properties changed", 1, true, true, 0, false, false, plat::ERROR_DISK_FULL},
        {"level 31", 31, true, true, 0, false, false, plat::ERROR_DISK_FULL},
        {"warning without a source name", 256, true, false, 0, false, true, plat::ERROR_DISK_FULL},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file of its own for each case keeps the expected record count at 0 or 1.
        const std::string path = dir / ("case" + std::to_string(++n) + ".tlg");
        ASSERT_EQ(mng.SetLogFileName(path.c_str()), 1);
        ASSERT_EQ(mng.EnableLog(c.logOn ? 1 : 0), 1);
        // Set after the log has been switched, so that if the error is gone at the end, it was the
        // append that cleared it and not the opening of the file.
        mng.SetError(plat::ERROR_DISK_FULL, "There is not enough space on the disk.");
        view.Clear();
        mapDoc.Clear();

        // On the manager thread AddEvent handles the event at once and its result tells whether it
        // was logged. No flush is needed, as the helper returns after the job is done.
        EXPECT_EQ(mng.AddEventHere(MakeEvent(c.code, kT, c.what, c.hasSource ? "router" : nullptr)),
                  c.result);
        EXPECT_EQ(RecordsIn(path), c.logged ? 1u : 0u);
        EXPECT_EQ(view.Count(), c.toView ? 1u : 0u);
        ASSERT_EQ(mapDoc.Count(), 1u);
        // The event was built without a source name, so "Unknown" is what the manager puts in its
        // place.
        EXPECT_EQ(mapDoc.Events()[0],
                  (Seen{c.code, kT, c.what, c.hasSource ? "router" : "Unknown"}));
        EXPECT_EQ(mng.GetLastError(), c.errorAfter);
        // Off before the next case sets its name, because a new name given while the log is on
        // opens that file at once.
        ASSERT_EQ(mng.EnableLog(0), 1);
    }
}

// The message carries poster and position: 2042 is event 42 of poster 2. This holds while a poster
// sends no more than 1000.
TEST_F(EventMngTest, EventsFromOtherThreadsArriveInOrderAndAreLogged) {
    LogTo("events");
    constexpr int kPerThread = 300;
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_EQ(mng.AddEvent(MakeEvent(512, kT + i, std::to_string(t * 1000 + i))), 1);
        });
    for (std::thread& p : posters)
        p.join();
    ASSERT_TRUE(view.WaitFor(3 * kPerThread));
    // view may have the last event while the manager is still busy with it, so the file is
    // measured only after a flush.
    mng.Flush();
    // Each poster's events keep their order.
    int next[3] = {0, 0, 0};
    for (const std::string& m : view.Messages()) {
        const int v = std::stoi(m);
        // Compares, then advances, so a lost, doubled or swapped event fails here. Order between
        // different posters is not checked.
        EXPECT_EQ(v % 1000, next[v / 1000]++);
    }
    EXPECT_EQ(RecordsIn(dir / "events.tlg"), 3u * kPerThread);
    EXPECT_EQ(mng.GetDroppedEventCount(), 0u);
    EXPECT_EQ(Status().find("dropped"), std::string::npos);
}

// An event a sink adds while it is being called, with a writer waiting for
// the sink lock, must not take the read side a second time: it follows the
// event being delivered.
TEST_F(EventMngTest, ASinkMayAddEventsWhileAWriterWaits) {
    RecordingSink late{"late"};
    std::thread writer;
    // Runs on the manager thread while it holds the read side for the delivery of "first".
    view.m_onEvent = [&](const Seen& s) {
        if (s.message != "first")
            return;
        writer = std::thread([&] { EXPECT_EQ(mng.RegisterSink(&late), 1); });
        // The event must not be added until the writer is really queued at the lock, or the
        // situation under test never arises. The deadline keeps a writer that never shows up from
        // hanging the test.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (mng.m_SinkLock.GetState().waitingWriters == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(mng.AddEvent(MakeEvent(512, kT, "second")), 1);
    };
    Post({MakeEvent(512, kT, "first")});
    ASSERT_TRUE(view.WaitFor(2));
    // The thread object was assigned on the manager thread before "first" was recorded. Having
    // waited for the recorded events under the sink's mutex makes that assignment visible here.
    writer.join();
    EXPECT_EQ(view.Messages(), (std::vector<std::string>{"first", "second"}));
    // The sink is local to this test and would be gone before TearDown, so it has to leave the
    // list here.
    mng.UnregisterSink(&late);
}

// A sink that adds an event for each one it gets keeps the queue from ever
// running dry; the manager's other messages still get their turn.
TEST_F(EventMngTest, AnEndlessStreamLeavesRoomForOtherMessages) {
    // Shared with the callback, because view keeps the callback after this function has returned
    // and an event may still be delivered then.
    auto feeding = std::make_shared<std::atomic<bool>>(true);
    view.m_onEvent = [this, feeding](const Seen&) {
        if (feeding->load())
            mng.AddEvent(MakeEvent(512, kT, "again"));
    };
    // The stream starts with this event, so the flush inside Post already has to get its turn
    // against it.
    Post({MakeEvent(512, kT, "first")});
    ASSERT_TRUE(view.WaitFor(1000));
    mng.Flush(); // fails when its message is never handled
    *feeding = false;
    // One fed event may still be queued when the flag drops; this lets it through before teardown.
    mng.Flush();
}

// ---------------------------------------------------------- log settings

TEST_F(EventMngTest, LogFileNamesGetTheExtensionOnce) {
    // The extension is recognised whatever its case, but only at the end of the name and only with
    // something in front of it: "a.tlg" is kept, while a bare ".tlg" gets a second one. The log is
    // off here, so no file is opened.
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {
        {dir / "events", dir / "events.tlg"},
        {dir / "Events.TLG", dir / "Events.TLG"},
        {dir / "old.tlg.bak", dir / "old.tlg.bak.tlg"},
        {".tlg", ".tlg.tlg"},
        {"a.tlg", "a.tlg"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(mng.SetLogFileName(c.given.c_str()), 1) << c.given;
        std::string name;
        ASSERT_EQ(mng.GetLogFileName(name), 1);
        EXPECT_EQ(name, c.stored);
    }
    // A refused name leaves the stored one in place, as the last check shows.
    EXPECT_EQ(mng.SetLogFileName(""), 0);
    EXPECT_EQ(mng.SetLogFileName(nullptr), 0);
    std::string name;
    mng.GetLogFileName(name);
    EXPECT_EQ(name, "a.tlg");
}

TEST_F(EventMngTest, TheSameNameDoesNotReopenTheLogAndANewOneDoes) {
    LogTo("events");
    const std::string path = dir / "events.tlg";
    // On POSIX an open file can lose its name and stay usable, so the path only reappears if the
    // manager opens it anew. That makes a needless reopening visible.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(mng.SetLogFileName((dir / "events").c_str()), 1);
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "reopened";
    // Names compare with case: this is another file.
    EXPECT_EQ(mng.SetLogFileName((dir / "events.TLG").c_str()), 1);
    // With the log on, the new file exists as soon as the name is set, before any event is
    // written.
    EXPECT_EQ(access((dir / "events.TLG").c_str(), F_OK), 0);
}

// A log renamed while on keeps its size limit: without it the new file
// would hold the three records of the default limit.
TEST_F(EventMngTest, ARenamedLogKeepsItsSizeLimit) {
    LogTo("first", 64);
    ASSERT_EQ(mng.SetLogFileName((dir / "second").c_str()), 1);
    // 64 KB hold (65536 - 256) / 256 = 255 records, so ten fit without a turn of the ring.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(mng.AddEvent(MakeEvent(256, kT + i, std::to_string(i))), 1);
    mng.Flush();
    EXPECT_EQ(RecordsIn(dir / "second.tlg"), 10u);
    EXPECT_EQ(RecordsIn(dir / "first.tlg"), 0u);
}

// A rename whose file cannot be opened leaves the log on but closed; the
// next EnableLog(1) opens it again instead of answering that it runs.
TEST_F(EventMngTest, ALogThatFailedToReopenIsOpenedByEnableLog) {
    LogTo("events");
    // Not created yet, so nothing can be opened below it.
    const std::string folder = dir / "later";
    EXPECT_EQ(mng.SetLogFileName((folder + "/events").c_str()), 0);
    EXPECT_NE(mng.GetLastError(), 0u);
    // The switch stays on although no file is open, unlike a failed EnableLog(1), which leaves the
    // log off.
    EXPECT_EQ(mng.IsLogEnabled(), 1);
    Post({MakeEvent(512, kT, "while closed")});
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // No name is given again: the one that failed to open was kept and is tried once more.
    EXPECT_EQ(mng.EnableLog(1), 1);
    Post({MakeEvent(512, kT, "after")});
    // The event handled while the file was closed is not kept for later, so only "after" is found.
    EXPECT_EQ(RecordsIn(folder + "/events.tlg"), 1u);
    EXPECT_EQ(mng.GetLastError(), 0u);
}

TEST_F(EventMngTest, ALogThatWrapsKeepsTheNewestRecords) {
    LogTo("small", 1);                   // 1024 bytes: the header and three records
    ASSERT_EQ(mng.SetLogFileSize(0), 1); // ignored
    // Five events into three slots: e0 and e1 are overwritten.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT + i, "e" + std::to_string(i))), 1);
    mng.Flush();
    EXPECT_EQ(ReadBytes(dir / "small.tlg").size(), 1024u);
    // A replay sink is passed to the call directly and needs no registration. ReloadEvents returns
    // after the whole batch, so its trace can be read without waiting.
    RecordingSink replay;
    ASSERT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(replay.Messages(), (std::vector<std::string>{"e2", "e3", "e4"}));

    // Growing the log keeps them, oldest first, and new ones follow.
    ASSERT_EQ(mng.SetLogFileSize(4), 1);
    // 4 KB give (4096 - 256) / 256 = 15 slots, so e5 follows without pushing e2 out.
    Post({MakeEvent(512, kT + 5, "e5")});
    replay.Clear();
    ASSERT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(replay.Messages(), (std::vector<std::string>{"e2", "e3", "e4", "e5"}));
}

// Switching a full log off and on, or applying the size it has, leaves the
// file as it is: no rewrite of the whole ring at every options apply.
TEST_F(EventMngTest, ALogAlreadyAtItsSizeIsNotRewritten) {
    LogTo("full", 2);
    // 2 KB hold (2048 - 256) / 256 = 7 records, so of ten events e3 to e9 remain and the ring has
    // turned.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT + i, "e" + std::to_string(i))), 1);
    mng.Flush();
    const std::string path = dir / "full.tlg";
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const Bytes bytes = ReadBytes(path);
    ASSERT_EQ(mng.EnableLog(0), 1);
    ASSERT_EQ(mng.EnableLog(1), 1);
    ASSERT_EQ(mng.SetLogFileSize(2), 1);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A log rewritten through a new file would have another inode even if its bytes were equal;
    // the byte comparison covers changes made in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadBytes(path), bytes);
    RecordingSink replay;
    ASSERT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(replay.Messages(),
              (std::vector<std::string>{"e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
}

TEST_F(EventMngTest, ASizeBeyondWhatALogCanHoldIsRefused) {
    LogTo("events", 8);
    EXPECT_EQ(mng.SetLogFileSize(0xFFFFFFFF), 0);
    EXPECT_EQ(mng.GetLastError(), plat::ERROR_INVALID_PARAMETER);
    // The old limit holds 31 records. Forty events exceed it, so the count shows that the refused
    // size left it in force.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT, "x")), 1);
    mng.Flush();
    EXPECT_EQ(RecordsIn(dir / "events.tlg"), (8u * 1024 - 256) / 256); // still 8 KB
}

TEST_F(EventMngTest, ALogThatCannotBeOpenedLeavesTheLogOffAndEventsFlowing) {
    // A regular file where the path of the first case needs a folder.
    WriteBytes(dir / "file", Bytes(10, 'x'));
    // Longer than a 256-byte header, so it is the content of the header that gets it refused and
    // not a short length.
    Bytes foreign(600, 0);
    memcpy(foreign.data(), "SOMEONE ELSE'S  ", 16);
    WriteBytes(dir / "foreign.tlg", foreign);
    // Stays open until the end of the test, so the manager meets a log that already has a writer.
    CDbRecordFile holder;
    ASSERT_EQ(holder.OpenRecords((dir / "held.tlg").c_str(), kDbMagic, kDbMagicLength, kDbInt1,
                                 kDbKindEventLog, kDbInt3, kEventLogRecordSize),
              1);
    const struct {
        const char* what;
        std::string path;
        DWORD code;
        std::string text;
    } cases[] = {
        {"a folder that is a file", dir / "file/events", plat::ERROR_PATH_NOT_FOUND,
         "The system cannot find the path specified."},
        {"another file's header", dir / "foreign.tlg", plat::ERROR_BAD_FORMAT,
         "The file is not an event log."},
        {"a log another writer holds", dir / "held.tlg", plat::ERROR_SHARING_VIOLATION,
         plat::FormatSystemMessage(plat::ERROR_SHARING_VIOLATION)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // While the log is off a name is only stored, so even an unusable path succeeds here and
        // the failure appears at EnableLog.
        ASSERT_EQ(mng.SetLogFileName(c.path.c_str()), 1);
        EXPECT_EQ(mng.EnableLog(1), 0);
        EXPECT_EQ(mng.IsLogEnabled(), 0);
        EXPECT_EQ(mng.GetLastError(), c.code);
        std::string text;
        mng.GetErrorText(text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(Status(), "Event manager error. " + c.text);
        view.Clear();
        // The 0 says only that nothing was logged; view still gets the event.
        EXPECT_EQ(mng.AddEventHere(MakeEvent(512, kT, "still flowing")), 0);
        EXPECT_EQ(view.Count(), 1u);
    }
    // A refused open must leave a file it does not own byte for byte as it was.
    EXPECT_EQ(ReadBytes(dir / "foreign.tlg"), foreign);
    EXPECT_EQ(ReadBytes(dir / "file"), Bytes(10, 'x'));
}

// ---------------------------------------------------------------- replay

TEST_F(EventMngTest, ReplaySelectsByTimeRangeAndClass) {
    LogTo("events");
    // The internal event is never logged, so it appears in no replay below. 0x10200 has 512 in its
    // low word and therefore counts as critical.
    Post({MakeEvent(512, kT - 1, "crit before"), MakeEvent(32, kT, "ok"),
          MakeEvent(256, kT, "warn"), MakeEvent(1, kT, "internal"), MakeEvent(0x10200, kT, "crit"),
          MakeEvent(64, kT + 1, "unknown after"), MakeEvent(128, 0xFFFFFFF0, "info late")});
    const struct {
        const char* what;
        // Both ends of the range are included, so from = to = kT selects the events of that
        // second. Times compare unsigned: as signed numbers, 0 to 0xFFFFFFFF would run from 0 to
        // -1 and select nothing.
        DWORD mask, from, to;
        std::vector<std::string> trace;
    } cases[] = {
        {"OK and critical at t",
         kEventClassOk | kEventClassCritical,
         kT,
         kT,
         {"notify 1", "event ok", "event crit", "notify 2"}},
        {"everything",
         kEventClassAll,
         0,
         0xFFFFFFFF,
         {"notify 1", "event crit before", "event ok", "event warn", "event crit",
          "event unknown after", "event info late", "notify 2"}},
        {"unsigned times",
         kEventClassAll,
         0x80000000,
         0xFFFFFFFF,
         {"notify 1", "event info late", "notify 2"}},
        {"an empty mask", 0, 0, 0xFFFFFFFF, {"notify 1", "notify 2"}},
        {"from after to", kEventClassAll, kT + 1, kT - 1, {"notify 1", "notify 2"}},
    };
    for (const auto& c : cases) {
        RecordingSink replay;
        EXPECT_EQ(mng.ReloadEvents(&replay, c.mask, c.from, c.to), 1) << c.what;
        // The batch marks, 1 to begin and 2 to end, come even when no record is selected, so a
        // sink can rely on the pair.
        EXPECT_EQ(replay.Trace(), c.trace) << c.what;
    }
    RecordingSink replay;
    ASSERT_EQ(mng.ReloadEvents(&replay, kEventClassCritical, kT, kT), 1);
    // The class is chosen by the low word, but the code itself comes back whole, high word
    // included.
    EXPECT_EQ(replay.Events(), (std::vector<Seen>{{0x10200, kT, "crit", "router"}}));
    EXPECT_EQ(mng.ReloadEvents(nullptr, kEventClassAll, 0, 0xFFFFFFFF), 0);
}

// The replay may hand the sink one tree for event after event: whatever a
// sink does to the tree it is given, the next event arrives exactly as a
// freshly built one (same encoded bytes).
TEST_F(EventMngTest, ReplayedEventsAreWholeWhateverTheSinkDidToTheLastOne) {
    using Change = void (*)(CProperty*);
    // The first entry changes nothing and serves as the baseline. The others alter values, ids,
    // flags, the name or the number of children, since a reused tree has to be restored in all
    // these respects.
    const Change changes[] = {
        [](CProperty*) {},
        [](CProperty* e) { e->GetProperty(2)->SetValue(PROP_SYNTAX_OCTETS, "changed"); },
        [](CProperty* e) { e->GetProperty(0)->SetValue(PROP_SYNTAX_UINT32, DWORD{7}); },
        [](CProperty* e) { e->DeleteProperty(3); },
        [](CProperty* e) {
            // One child more than an event has; it must not turn up in the next one.
            CProperty* extra = nullptr;
            e->AddProperty(extra, 1);
        },
        [](CProperty* e) { e->SetName("named"); },
        [](CProperty* e) { e->GetProperty(1)->SetFlags(0x40); },
        [](CProperty* e) { e->GetProperty(3)->SetId(9); },
        [](CProperty* e) { e->GetProperty(2)->ClearValue(); },
        [](CProperty* e) {
            // Alters the value object itself, without going through the property that holds it.
            CValue* v = nullptr;
            if (e->GetProperty(3)->GetValue(v))
                v->Set(PROP_SYNTAX_OCTETS, "through the value");
        },
    };
    const std::string longText(200, 'x'); // fills the message field without an end
    struct Logged {
        DWORD code, time;
        std::string message;
        const char* source;
    };
    std::vector<Logged> logged;
    // Neighbours often share a field, which is where reuse could wrongly skip an update: records 8
    // and 9 both end in 4 * 37 = 148, and 1 and 2 both have source "r". Long, empty and ordinary
    // messages alternate, so leftovers of a longer text would show too.
    for (int i = 0; i < 40; ++i)
        logged.push_back({static_cast<DWORD>(32 << (i % 5)), kT + static_cast<DWORD>(i),
                          i % 7 == 3   ? longText
                          : i % 7 == 5 ? std::string()
                                       : "event \xc3\xa9 " + std::to_string(i / 2 * 37),
                          i % 3 == 0 ? "a source name well beyond the field's 32 bytes" : "r"});
    LogTo("reuse");
    for (const Logged& l : logged)
        ASSERT_EQ(mng.AddEvent(MakeEvent(l.code, l.time, l.message, l.source)), 1);
    mng.Flush();
    // What each record gives when decoded on its own.
    std::vector<std::vector<BYTE>> expected;
    for (const Logged& l : logged) {
        BYTE record[kEventLogRecordSize];
        CProperty* e = MakeEvent(l.code, l.time, l.message, l.source);
        // The expected tree goes through a record as well, because a record cannot hold
        // everything: the long source name does not fit its field, so the event as built would not
        // match the replay.
        ASSERT_EQ(EncodeEvent(e, record, sizeof record), 1);
        delete e;
        ASSERT_EQ(DecodeEvent(e, record), 1);
        BYTE* bytes = nullptr;
        DWORD length = 0;
        ASSERT_EQ(CProperty::Encode(e, bytes, length, 0), 1);
        expected.emplace_back(bytes, bytes + length);
        // The buffer comes from Encode and goes back through its own release call, not through
        // delete.
        CProperty::FreeDescriptor(bytes);
        delete e;
    }

    class ChangingSink : public CEventSink {
    public:
        // The tree is encoded before it is changed, so what is stored is the state in which it
        // arrived.
        int OnEvent(CProperty* event) override {
            BYTE* bytes = nullptr;
            DWORD length = 0;
            if (CProperty::Encode(event, bytes, length, 0))
                seen.emplace_back(bytes, bytes + length);
            CProperty::FreeDescriptor(bytes);
            change(event);
            return 1;
        }
        Change change = nullptr;
        std::vector<std::vector<BYTE>> seen;
    };
    for (const Change& c : changes) {
        ChangingSink sink;
        sink.change = c;
        ASSERT_EQ(mng.ReloadEvents(&sink, kEventClassAll, 0, 0xFFFFFFFF), 1);
        // c refers into the array, so the difference is the index of the change that failed.
        EXPECT_EQ(sink.seen, expected) << "change " << &c - changes;
    }
}

// The log is read in runs of records; a field that changes exactly where a
// run begins must still reach the reused tree.
TEST_F(EventMngTest, ReplayedEventsAreWholeAcrossTheLogsReadRuns) {
    LogTo("runs");
    std::vector<Seen> logged;
    // The default 1024 KB hold 4095 records, so 2200 do not wrap and the replay starts with record
    // 0.
    for (DWORD i = 0; i < 2200; ++i) {
        // Code, source and message change only at multiples of 256, the
        // time with every record; the message of a run's first record is
        // also that of the run's last.
        const DWORD step = i / 256;
        // The three fields repeat with periods 5, 3 and 2, so neighbouring blocks differ in all of
        // them. From record 255 to 256 the code goes from 32 to 64, the message from "block 0" to
        // "block 1" and the source from "even" to "odd".
        logged.push_back({32u << (step % 5), kT + i, "block " + std::to_string(step % 3),
                          step % 2 != 0 ? "odd" : "even"});
        CProperty* e = MakeEvent(logged.back().code, kT + i, logged.back().message,
                                 logged.back().source.c_str());
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(mng.AddEvent(e), 1);
    }
    mng.Flush();
    RecordingSink replay;
    ASSERT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(replay.Events(), logged);
}

TEST_F(EventMngTest, ReplayStopsAtARecordThatCannotBeReadAndClosesTheBatch) {
    LogTo("events");
    Post({MakeEvent(512, kT, "a"), MakeEvent(512, kT, "b"), MakeEvent(512, kT, "c")});
    // Cut short behind the manager's back, in the middle of the third record.
    ASSERT_EQ(truncate((dir / "events.tlg").c_str(), 256 + 2 * 256 + 100), 0);
    RecordingSink replay;
    // The result reports the failed read, yet the two whole records are delivered and the end mark
    // still follows, so the sink is not left inside an open batch.
    EXPECT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(replay.Trace(),
              (std::vector<std::string>{"notify 1", "event a", "event b", "notify 2"}));
}

TEST_F(EventMngTest, ReplayOfALogThatIsOffIsAnEmptyBatch) {
    RecordingSink replay;
    // A log that is off is no failure: the call succeeds and a view that empties itself on the
    // begin mark ends up empty.
    EXPECT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(replay.Trace(), (std::vector<std::string>{"notify 1", "notify 2"}));
}

// The replay reads runs of records: they must come in the ring's logical
// order, across its turn.
TEST(RecordFileRuns, ReadRecordsFollowsTheRing) {
    TempDir dir;
    CDbRecordFile log;
    ASSERT_EQ(log.OpenRecords((dir / "ring.tlg").c_str(), kDbMagic, kDbMagicLength, kDbInt1,
                              kDbKindEventLog, kDbInt3, kEventLogRecordSize),
              1);
    ASSERT_EQ(log.SetMaxSize(2), 1); // seven slots
    Bytes records(10 * 256);
    // Fills each record with its own number, 1 to 10, so one byte is enough to tell which record
    // was read.
    for (size_t i = 0; i < records.size(); ++i)
        records[i] = static_cast<uint8_t>(i / 256 + 1);
    ASSERT_EQ(log.AppendRecords(records.data(), 10), 1); // turned: oldest is record 3
    // Tries every start and length that fits in seven records, runs of none included, which
    // succeed. The single reads serve as the reference for the run.
    for (DWORD first = 0; first < 7; ++first)
        for (DWORD count = 0; first + count <= 7; ++count) {
            Bytes run(count * 256, 0), expected;
            for (DWORD i = 0; i < count; ++i) {
                Bytes one(256);
                ASSERT_EQ(log.ReadRecord(first + i, one.data()), 1);
                // Three records were overwritten, so logical record 0 holds 4; first = 2 and i = 1
                // must give 7.
                EXPECT_EQ(one[0], first + i + 4);
                expected.insert(expected.end(), one.begin(), one.end());
            }
            ASSERT_EQ(log.ReadRecords(first, count, run.data()), 1) << first << "+" << count;
            EXPECT_EQ(run, expected) << first << "+" << count;
        }
    Bytes run(8 * 256);
    // These runs reach past the seventh record. In the third, 0xFFFFFFFF + 2 wraps to 1 in 32
    // bits, so a check on the plain sum would let it pass.
    EXPECT_EQ(log.ReadRecords(0, 8, run.data()), 0);
    EXPECT_EQ(log.ReadRecords(6, 2, run.data()), 0);
    EXPECT_EQ(log.ReadRecords(0xFFFFFFFF, 2, run.data()), 0);
    log.Close();
    EXPECT_EQ(log.ReadRecords(0, 1, run.data()), 0);
}

// ---------------------------------------------------------------- status

TEST_F(EventMngTest, StatusTextShowsTheStartTimeOrTheError) {
    // The text shows whole seconds and the clock may tick during the reset, so the second before
    // and the second after are both accepted.
    const time_t before = time(nullptr);
    mng.ResetStartTime();
    const time_t after = time(nullptr);
    const std::string s = Status();
    EXPECT_TRUE(s == "Running from " + plat::CTime(before).Format("%c") + "." ||
                s == "Running from " + plat::CTime(after).Format("%c") + ".")
        << s;

    // An error without a text still replaces the running line, with a fixed phrase instead.
    mng.SetError(plat::ERROR_ACCESS_DENIED, "");
    EXPECT_EQ(Status(), "Event manager error. Unknown error.");
    mng.SetError(plat::ERROR_ACCESS_DENIED, "Access is denied.");
    EXPECT_EQ(Status(), "Event manager error. Access is denied.");

    // A successful append clears it.
    LogTo("events");
    Post({MakeEvent(512, kT, "ok")});
    EXPECT_EQ(mng.GetLastError(), 0u);
    // rfind with position 0 finds the text at the very start or not at all.
    EXPECT_EQ(Status().rfind("Running from ", 0), 0u);
}

// ---------------------------------------------------------------- queue

TEST(EventMngQueue, EventsWithoutARunningManagerAreDroppedAndCounted) {
    TestEventMng mng;
    EXPECT_EQ(mng.AddEvent(MakeEvent(512, kT, "too early")), 0);
    // A null event is refused but is no lost event, so the count stays at 1.
    EXPECT_EQ(mng.AddEvent(nullptr), 0);
    EXPECT_EQ(mng.GetDroppedEventCount(), 1u);
    std::string s;
    mng.GetStatusText(s);
    EXPECT_NE(s.find(" 1 event was dropped."), std::string::npos) << s;

    ASSERT_EQ(mng.Create(), 1);
    EXPECT_EQ(mng.Create(), 0);
    mng.Destroy();
    EXPECT_EQ(mng.AddEvent(MakeEvent(512, kT, "too late")), 0);
    // The count carries over from before Create and through Destroy; it is not started afresh with
    // the thread.
    EXPECT_EQ(mng.GetDroppedEventCount(), 2u);
    mng.GetStatusText(s);
    EXPECT_NE(s.find(" 2 events were dropped."), std::string::npos) << s;
}

// A sink that holds the manager thread until it is let go.
struct BlockingSink : RecordingSink {
    // The callback runs before RecordingSink takes its own mutex, so the recorded events can be
    // read while the manager thread is held. Once released the flag stays set, and later events
    // pass straight through.
    BlockingSink() {
        m_onEvent = [this](const Seen&) {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [this] { return released; });
        };
    }
    // Returns when the first event has left the queue and is being delivered. Without this wait it
    // might still take up a place there.
    void WaitEntered() {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kDeadline, [this] { return entered; }));
    }
    // The wait in the callback has no deadline, so the manager thread stays held until this is
    // called.
    void Release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
};

TEST(EventMngQueue, AQueueThatStaysFullDropsAndCountsWhatDoesNotFit) {
    TestEventMng mng;
    BlockingSink sink;
    ASSERT_EQ(mng.Create(), 1);
    ASSERT_EQ(mng.RegisterSink(&sink), 1);
    ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT, "holds the manager")), 1);
    sink.WaitEntered();
    // The held event is no longer in the queue, so exactly kQueueLimit more fit.
    for (size_t i = 0; i < CEventMng::kQueueLimit; ++i)
        ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT, "queued")), 1);
    EXPECT_EQ(mng.AddEvent(MakeEvent(512, kT, "no room")), 0);
    EXPECT_EQ(mng.GetDroppedEventCount(), 1u);
    sink.Release();
    // The held event and the queued ones; the refused one never arrives.
    ASSERT_TRUE(sink.WaitFor(CEventMng::kQueueLimit + 1));
    mng.Flush();
    EXPECT_EQ(sink.Count(), CEventMng::kQueueLimit + 1);
    std::string s;
    mng.GetStatusText(s);
    EXPECT_NE(s.find(" 1 event was dropped."), std::string::npos) << s;
    // The sink is declared after the manager and so is destroyed before it. It has to be taken off
    // the list first.
    mng.UnregisterSink(&sink);
}

TEST(EventMngQueue, DestroyDeliversWhatWasQueued) {
    TestEventMng mng;
    BlockingSink sink;
    ASSERT_EQ(mng.Create(), 1);
    ASSERT_EQ(mng.RegisterSink(&sink), 1);
    ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT, "holds the manager")), 1);
    sink.WaitEntered();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(mng.AddEvent(MakeEvent(512, kT, "queued")), 1);
    // Destroy has to wait for the held manager thread, so it runs on a thread of its own while
    // this one lets the sink go. Whichever comes first, the 100 queued events must still be
    // delivered.
    std::thread destroyer([&] { mng.Destroy(); });
    sink.Release();
    destroyer.join();
    EXPECT_EQ(sink.Count(), 101u);
    EXPECT_EQ(mng.GetDroppedEventCount(), 0u);
    // The sink stays listed after Destroy and is taken off before it goes out of scope.
    mng.UnregisterSink(&sink);
}

// ---------------------------------------------------------------- sinks

TEST(EventSinkList, IdsCountUpFromTheNumberOfSinks) {
    CEventSinkList list;
    CEventSink a, b, c, d;
    ASSERT_EQ(list.Add(&a), 1);
    ASSERT_EQ(list.Add(&b), 1);
    ASSERT_EQ(list.Add(&c), 1);
    EXPECT_EQ((std::vector<WORD>{a.GetSinkId(), b.GetSinkId(), c.GetSinkId()}),
              (std::vector<WORD>{0, 1, 2}));
    ASSERT_EQ(list.Remove(&b), 1);
    ASSERT_EQ(list.Add(&d), 1);
    EXPECT_EQ(d.GetSinkId(), 3); // the count is 2 and id 2 is taken
    EXPECT_EQ(list.GetSinks(), (std::vector<CEventSink*>{&a, &c, &d}));
    EXPECT_EQ(list.Lookup(3), &d);
    // Id 1 became free with b, but the search starts at the count and goes up, so d did not get
    // it.
    EXPECT_EQ(list.Lookup(1), nullptr);
    EXPECT_EQ(list.Remove(&b), 0);
    EXPECT_EQ(list.Add(&a), 0) << "a sink listed twice";
    EXPECT_EQ(list.Add(nullptr), 0);
}

TEST(EventSinkList, The65536thSinkIsRefused) {
    CEventSinkList list;
    std::vector<CEventSink> sinks(65536);
    for (size_t i = 0; i < 65535; ++i)
        ASSERT_EQ(list.Add(&sinks[i]), 1) << i;
    // 65535 sinks is the most a list takes; they have the ids 0 to 65534.
    EXPECT_EQ(list.Add(&sinks[65535]), 0);
    EXPECT_EQ(sinks[65534].GetSinkId(), 65534);
    // With one gone, the next counts up from 65534 and wraps past 0xFFFF.
    ASSERT_EQ(list.Remove(&sinks[0]), 1);
    // The count is 65534 and that id is taken, so the search moves on to 65535.
    ASSERT_EQ(list.Add(&sinks[65535]), 1);
    EXPECT_EQ(sinks[65535].GetSinkId(), 65535);
    ASSERT_EQ(list.Remove(&sinks[65534]), 1);
    ASSERT_EQ(list.Remove(&sinks[1]), 1);
    CEventSink another;
    // 65533 sinks are left, and the search starts at that id. It is taken, the next one was just
    // freed; 0 and 1 are free as well but lie below the start.
    ASSERT_EQ(list.Add(&another), 1);
    EXPECT_EQ(another.GetSinkId(), 65534);
}

TEST_F(EventMngTest, TheManagersOwnSinkIsRegisteredFirst) {
    CEventSinkList* list = nullptr;
    ASSERT_EQ(mng.LockSinks(list), 1);
    ASSERT_EQ(list->GetCount(), 3u);
    EXPECT_EQ(list->GetSinks()[0]->GetName(), "Event Manager");
    EXPECT_EQ(list->GetSinks()[0]->GetSinkId(), 0);
    EXPECT_EQ(view.GetSinkId(), 1);
    EXPECT_EQ(mapDoc.GetSinkId(), 2);
    // The list may be used only between the two calls. Unlocking has to come before RegisterSink,
    // which needs the lock for writing.
    ASSERT_EQ(mng.UnlockSinks(), 1);
    EXPECT_EQ(mng.RegisterSink(&view), 0);
    EXPECT_EQ(mng.RegisterSink(nullptr), 0);
}

// --------------------------------------------------------- event sources

TEST_F(EventMngTest, EventSourcesFollowTheMap) {
    // Creates the root submap with key 0, without which no object can be stored.
    ASSERT_EQ(mng.ResetEventSources(), 1);
    // Set before anything is registered, because an object takes over each sink's initial flags
    // when it is added.
    view.m_lInitialFlags = 0x1F;
    CEventSourceDoc& doc = mng.m_EventSources;

    FakeMapObject plugin(1024), staticText(kStaticModuleId);
    // The second argument packs the index in the high word and the category in the low one, here
    // object 5 of category 1. The last is the key of the submap it lies in, 0 for the root.
    EXPECT_EQ(mng.AddEventSource(&plugin, (5 << 16) | 1, 0), 0) << "category 1";
    EXPECT_EQ(mng.AddEventSource(&staticText, (6 << 16) | 4, 0), 0) << "module 513";
    EXPECT_EQ(mng.AddEventSource(nullptr, (7 << 16) | 4, 0), 0);

    // Registering the first object used to hang: the registry read the sinks
    // under the lock the manager held for writing. Run it where a hang shows.
    auto added = std::async(std::launch::async,
                            [&] { return mng.AddEventSource(&plugin, (5 << 16) | 4, 0); });
    if (added.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "AddEventSource hangs";
        // The destructor of a future from std::async waits for its task, so leaving the test in
        // the normal way would hang as well.
        std::_Exit(1);
    }
    EXPECT_EQ(added.get(), 1);
    CEventSourceObject* entry = doc.GetObject(5, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->IsSubmapEntry());
    // An object keeps one station for each registered sink, looked up by sink id: the manager's
    // own, view and mapDoc. The last keeps the default flags of -1.
    EXPECT_EQ(entry->GetStationCount(), 3u);
    ASSERT_NE(entry->GetStationFlags(view.GetSinkId()), nullptr);
    EXPECT_EQ(*entry->GetStationFlags(view.GetSinkId()), 0x1F);
    EXPECT_EQ(*entry->GetStationFlags(mapDoc.GetSinkId()), -1);
    EXPECT_EQ(doc.GetObject(6, 0), nullptr);

    // A submap brings its watched children along, not those of its submaps.
    FakeMapObject submap(kInteractiveModuleId, 7, true), child(1024), label(kStaticModuleId),
        link(1024), nested(kInteractiveModuleId, 9, true), deep(1025);
    // Only child and nested are to be registered. The label is static, link has an unwatched
    // category, and deep lies inside the nested submap, whose children are not followed.
    submap.AddChild(4, 1, &child);
    submap.AddChild(4, 2, &label);
    submap.AddChild(4, 3, &nested);
    submap.AddChild(1, 4, &link);
    nested.AddChild(4, 1, &deep);
    ASSERT_EQ(mng.AddEventSource(&submap, (8 << 16) | 4, 0), 1);
    CEventSourceObject* sub = doc.GetObject(8, 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->IsSubmapEntry());
    // Stations belong to plain objects; a submap entry has none.
    EXPECT_EQ(sub->GetStationCount(), 0u);
    EXPECT_EQ(doc.GetSubmap(7), sub);
    ASSERT_NE(doc.GetObject(1, 7), nullptr);
    EXPECT_EQ(doc.GetObject(1, 7)->GetStationCount(), 3u);
    EXPECT_EQ(doc.GetObject(2, 7), nullptr);
    EXPECT_EQ(doc.GetObject(4, 7), nullptr);
    ASSERT_NE(doc.GetSubmap(9), nullptr);
    EXPECT_EQ(doc.GetObject(1, 9), nullptr);
    // The root, 7 and 9.
    EXPECT_EQ(doc.GetSubmapCount(), 3u);

    // Again: nothing doubles.
    ASSERT_EQ(mng.AddEventSource(&submap, (8 << 16) | 4, 0), 1);
    // Child and nested; registering the submap again must not add them twice.
    EXPECT_EQ(static_cast<CEventSourceSubmap*>(sub)->GetChildCount(), 2u);

    // Removing the submap takes everything below it, keys included.
    EXPECT_EQ(mng.RemoveEventSource(&submap, (8 << 16) | 4, 0), 1);
    EXPECT_EQ(doc.GetObject(8, 0), nullptr);
    EXPECT_EQ(doc.GetSubmap(7), nullptr);
    EXPECT_EQ(doc.GetSubmap(9), nullptr);
    // The plain object beside the submap in the root is not touched.
    EXPECT_NE(doc.GetObject(5, 0), nullptr);

    EXPECT_EQ(mng.ClearEventSources(), 1);
    EXPECT_EQ(doc.GetSubmap(0), nullptr);
    // The call reports success although nothing is stored, so callers need not know whether a root
    // exists.
    EXPECT_EQ(mng.AddEventSource(&plugin, (5 << 16) | 4, 0), 1);
    EXPECT_EQ(doc.GetObject(5, 0), nullptr) << "no root while no workspace is open";
    ASSERT_EQ(mng.ResetEventSources(), 1);
    EXPECT_NE(doc.GetSubmap(0), nullptr);
}

TEST_F(EventMngTest, ARegistryOutsideTheManagerReadsTheSinksUnderTheReadLock) {
    // Unlike the manager's own registry, this one is called without the sink lock held, so it has
    // to take the read side itself to learn the sinks.
    CEventSourceDoc doc;
    doc.SetEventManager(&mng);
    ASSERT_EQ(doc.OnNewDocument(), 1);
    // The arguments are index, key of the containing submap, own key and whether it is a submap;
    // the own key does not matter for a plain object.
    EXPECT_EQ(doc.AddObject(3, 0, 0, false), 1);
    ASSERT_NE(doc.GetObject(3, 0), nullptr);
    EXPECT_EQ(doc.GetObject(3, 0)->GetStationCount(), 3u);
    EXPECT_EQ(doc.AddObject(3, 0, 0, false), 0) << "index taken";
    EXPECT_EQ(doc.AddObject(4, 0, 0, true), 0) << "key 0 is the root's";
    EXPECT_EQ(doc.AddObject(4, 5, 0, false), 0) << "no submap 5";
    EXPECT_EQ(doc.RemoveObject(4, 0), 0);
    const auto s = mng.m_SinkLock.GetState();
    // Zero in sum means that the lock was given back on the refused calls too.
    EXPECT_EQ(s.activeReaders + s.activeWriters, 0);
}

TEST(EventSourceDoc, DeeplyNestedSubmapsAreTakenApart) {
    CEventSourceDoc doc;
    ASSERT_EQ(doc.OnNewDocument(), 1);
    // Builds one chain in which each submap lies in the one before it, 59999 levels below the
    // root. Taking it apart with one nested call per level could exhaust the stack.
    for (WORD key = 1; key < 60000; ++key)
        ASSERT_EQ(doc.AddObject(1, key - 1, key, true), 1);
    EXPECT_EQ(doc.GetSubmapCount(), 60000u);
    EXPECT_EQ(doc.RemoveObject(1, 0), 1);
    EXPECT_EQ(doc.GetSubmapCount(), 1u);
    // Key 5 belonged to the removed chain, so adding it again shows that the keys were released
    // with the submaps.
    ASSERT_EQ(doc.AddObject(1, 0, 5, true), 1);
    EXPECT_EQ(doc.OnNewDocument(), 1);
    EXPECT_EQ(doc.GetSubmap(5), nullptr);
}

} // namespace

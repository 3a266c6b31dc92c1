// Several threads hand events to the manager while another registers and
// removes sinks, registers event sources and replays the log, which wraps
// meanwhile. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "engine_test_util.h"
#include "eventmng_fixture.h"

using namespace enginetest;

namespace {

// With four posters of 1500 events, a sink registered from start to end gets 6000.
constexpr int kPosters = 4;
// A sequence number has to stay below 100000, since the message packs it beneath the poster's
// number.
constexpr int kPerPoster = 1500;

// Counts what it gets in plain fields: the sink lock is what orders the
// manager thread's writes before the reads after UnregisterSink.
class CountingSink : public CEventSink {
public:
    // Taking internal events lets the level 1 ones count too; without them the totals and the
    // sequence check would both show gaps. The -1 marks a poster not heard from yet.
    CountingSink() {
        m_bAcceptInternal = true;
        std::fill(std::begin(next), std::end(next), -1);
    }
    int OnEvent(CProperty* event) override {
        if (removed.load())
            ++afterRemoval;
        std::string message;
        GetEventMessage(event, message);
        const int v = std::stoi(message);
        // "300042" is event 42 of poster 3.
        const int poster = v / 100000, seq = v % 100000;
        if (poster < kPosters) {
            if (next[poster] != -1 && seq != next[poster])
                ++outOfOrder; // a sink that joins late starts anywhere, then follows

            next[poster] = seq + 1;
        }
        ++count;
        return 1;
    }
    int count = 0;
    int outOfOrder = 0;
    int next[kPosters];
    int afterRemoval = 0;
    std::atomic<bool> removed{false};
};

// Checks that a replay is one well-formed batch.
class ReplaySink : public CEventSink {
public:
    int OnEvent(CProperty*) override {
        if (!open)
            ++misplaced;
        ++events;
        return 1;
    }
    bool OnNotify(int code) override {
        if (code == kNotifyBatchBegin) {
            if (open)
                ++misplaced;
            open = true;
        } else {
            if (!open)
                ++misplaced;
            open = false;
            ++batches;
        }
        return true;
    }
    bool open = false;
    int events = 0;
    int batches = 0;
    int misplaced = 0;
};

TEST(EventMngStress, PostersSinkChurnAndReplaysTogether) {
    TempDir dir;
    CountingSink steady;
    TestEventMng mng;
    ASSERT_EQ(mng.Create(), 1);
    ASSERT_EQ(mng.RegisterSink(&steady), 1);
    ASSERT_EQ(mng.SetLogFileName((dir / "stress").c_str()), 1);
    ASSERT_EQ(mng.SetLogFileSize(16), 1); // 63 records: the ring turns many times
    ASSERT_EQ(mng.EnableLog(1), 1);
    ASSERT_EQ(mng.ResetEventSources(), 1);

    std::atomic<bool> postersDone{false};
    std::atomic<int> churned{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                // Paced by the churn, so that sinks come and go all along.
                while (churned.load() < i / 30)
                    std::this_thread::yield();
                // Every seventh event is internal, the rest walk through the five classes: i = 7
                // gives 1, i = 8 gives 32 << 3 = 256.
                const plat::DWORD level = i % 7 == 0 ? 1 : 32u << (i % 5);
                EXPECT_EQ(mng.AddEvent(MakeEvent(level, 1000 + i, std::to_string(p * 100000 + i))),
                          1);
            }
        });

    int replays = 0;
    ReplaySink replay;
    std::thread gui([&] {
        FakeMapObject object(1024);
        while (!postersDone.load()) {
            auto sink = std::make_unique<CountingSink>();
            EXPECT_EQ(mng.RegisterSink(sink.get()), 1);
            // The high word is the object's index, the low word its category. The counter moves
            // only at the end of a round and only on this thread, so the removal below names the
            // same index.
            EXPECT_EQ(mng.AddEventSource(
                          &object, (static_cast<plat::DWORD>(churned.load() % 50) << 16) | 4, 0),
                      1);
            EXPECT_EQ(mng.ReloadEvents(&replay, kEventClassAll, 0, 0xFFFFFFFF), 1);
            ++replays;
            CEventSinkList* list = nullptr;
            mng.LockSinks(list);
            // The manager's own sink, the steady one and this round's make three.
            EXPECT_GE(list->GetCount(), 3u);
            mng.UnlockSinks();
            EXPECT_EQ(mng.UnregisterSink(sink.get()), 1);
            // Set once UnregisterSink has returned, so a delivery that still came after it would
            // show up in afterRemoval.
            sink->removed.store(true);
            EXPECT_EQ(mng.RemoveEventSource(
                          &object, (static_cast<plat::DWORD>(churned.load() % 50) << 16) | 4, 0),
                      1);
            std::this_thread::yield();
            EXPECT_EQ(sink->afterRemoval, 0);
            EXPECT_EQ(sink->outOfOrder, 0);
            ++churned;
        }
    });
    // The posters wait for churned to advance, up to 1499 / 30 = 49 rounds, so the churning thread
    // has to keep running until they are joined. The flush then lets the manager finish its queue
    // before the churn is told to stop.
    for (std::thread& p : posters)
        p.join();
    mng.Flush();
    postersDone.store(true);
    gui.join();

    // Unregistering comes before the plain counters are read, as it takes the sink lock the
    // manager thread wrote them under.
    ASSERT_EQ(mng.UnregisterSink(&steady), 1);
    EXPECT_EQ(steady.count, kPosters * kPerPoster);
    EXPECT_EQ(steady.outOfOrder, 0);
    EXPECT_EQ(mng.GetDroppedEventCount(), 0u);
    EXPECT_EQ(mng.GetLastError(), 0u);
    EXPECT_GT(churned, 0);
    EXPECT_EQ(replay.batches, replays);
    EXPECT_EQ(replay.misplaced, 0);
    // Replays made before the ring has filled return fewer records, hence an upper bound only.
    EXPECT_LE(replay.events, replays * 63);

    ReplaySink last;
    ASSERT_EQ(mng.ReloadEvents(&last, kEventClassAll, 0, 0xFFFFFFFF), 1);
    // By now far more than 63 events have been logged, so the ring is full and a replay returns
    // exactly its capacity.
    EXPECT_EQ(last.events, 63);
    mng.Destroy();
}

} // namespace

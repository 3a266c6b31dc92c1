// Event throughput through the event manager beside the bare record-file
// append of the same records, and the replay of a full 64 MiB log into one
// sink beside reading the same file sequentially, in the same run.
//
// Throughput: one thread builds events and hands them to AddEvent, as a
// module thread does; a round is 16384 events and ends when the last sink
// has seen them all. The log is a 4 MiB ring that has turned (the steady
// state), with 0, 1 or 8 sinks that read each event's code. The bare
// appends write the records of the same events into the same kind of log,
// one AppendRecord each, and in runs of 256 (what the manager writes at
// most per append).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/dbfile.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "testing/bench.h"
#include "treeval/property.h"

using hvbench::Scratch;
using plat::DWORD;

namespace {

constexpr int kRound = 16384;
constexpr DWORD kLogKb = 4096;
constexpr DWORD kBigLogKb = 65536;

CProperty* Event(int i) {
    CProperty* e = nullptr;
    static const char* const kMessages[] = {"Device is not responding", "Device responds again",
                                            "Interface 3 went down",
                                            "Response time above the warning limit"};
    if (!BuildEvent(e, 32u << (i % 5), 1700000000 + i, (i % 64) << 16 | 4, kMessages[i % 4],
                    "core-router-07"))
        abort();
    return e;
}

// The records of a round of events.
std::vector<unsigned char> Records(int count) {
    std::vector<unsigned char> v(static_cast<size_t>(count) * kEventLogRecordSize);
    for (int i = 0; i < count; ++i) {
        CProperty* e = Event(i);
        EncodeEvent(e, v.data() + static_cast<size_t>(i) * kEventLogRecordSize,
                    kEventLogRecordSize);
        delete e;
    }
    return v;
}

// A log of the given size whose ring has turned, closed again.
void MakeLog(const std::string& path, DWORD kb, bool turned) {
    CDbRecordFile log;
    if (!log.OpenRecords(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindEventLog, kDbInt3,
                         kEventLogRecordSize) ||
        !log.SetMaxSize(kb))
        abort();
    const std::vector<unsigned char> burst = Records(1024);
    const DWORD slots = (kb * 1024 - 256) / 256;
    for (DWORD n = 0; n < slots + (turned ? 1000 : 0); n += 1024)
        log.AppendRecords(burst.data(), std::min<DWORD>(1024, slots + (turned ? 1000 : 0) - n));
}

void OpenLog(CDbRecordFile& log, const std::string& path, DWORD kb) {
    if (!log.OpenRecords(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindEventLog, kDbInt3,
                         kEventLogRecordSize) ||
        !log.SetMaxSize(kb))
        abort();
}

void BM_BareAppendRecord(benchmark::State& state) {
    Scratch dir;
    MakeLog(dir / "log.tlg", kLogKb, true);
    CDbRecordFile log;
    OpenLog(log, dir / "log.tlg", kLogKb);
    const std::vector<unsigned char> records = Records(kRound);
    for (auto _ : state)
        for (int i = 0; i < kRound; ++i)
            if (!log.AppendRecord(records.data() + static_cast<size_t>(i) * kEventLogRecordSize))
                state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_BareAppendRecord)->UseRealTime();

void BM_BareAppendRuns(benchmark::State& state) {
    Scratch dir;
    MakeLog(dir / "log.tlg", kLogKb, true);
    CDbRecordFile log;
    OpenLog(log, dir / "log.tlg", kLogKb);
    const std::vector<unsigned char> records = Records(kRound);
    for (auto _ : state)
        for (int i = 0; i < kRound; i += 256)
            if (!log.AppendRecords(records.data() + static_cast<size_t>(i) * kEventLogRecordSize,
                                   256))
                state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_BareAppendRuns)->UseRealTime();

class CountingSink : public CEventSink {
public:
    int OnEvent(CProperty* event) override {
        DWORD code = 0;
        GetEventCode(event, code);
        codes += code;
        seen.store(seen.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return 1;
    }
    std::atomic<long> seen{0};
    DWORD codes = 0;
};

// Takes only internal events: with no other sink, it tells when a round has
// been handled.
class MarkerSink : public CountingSink {
public:
    MarkerSink() { SetAcceptInternalEvents(true); }
    int OnEvent(CProperty* event) override {
        DWORD code = 0;
        GetEventCode(event, code);
        return (code & kEventLevelMask) < 32 ? CountingSink::OnEvent(event) : 1;
    }
};

// Arguments: log on (1) or off (0), number of sinks.
void BM_AddEvent(benchmark::State& state) {
    const bool logOn = state.range(0) != 0;
    const int sinkCount = static_cast<int>(state.range(1));
    Scratch dir;
    MakeLog(dir / "log.tlg", kLogKb, true);
    CEventMng mng;
    if (!mng.Create())
        abort();
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int i = 0; i < sinkCount; ++i) {
        sinks.push_back(std::make_unique<CountingSink>());
        mng.RegisterSink(sinks.back().get());
    }
    // With no sink of its own, the last event of a round is followed by an
    // internal one that only this sink takes: the round ends when it arrives.
    MarkerSink marker;
    if (sinkCount == 0)
        mng.RegisterSink(&marker);
    if (logOn && (!mng.SetLogFileName((dir / "log.tlg").c_str()) || !mng.SetLogFileSize(kLogKb) ||
                  !mng.EnableLog(1)))
        abort();
    CountingSink& last = sinkCount > 0 ? *sinks.back() : marker;
    long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRound; ++i)
            mng.AddEvent(Event(i));
        if (sinkCount == 0) {
            CProperty* e = Event(0);
            e->SetId(1);
            mng.AddEvent(e);
        }
        expected += sinkCount > 0 ? kRound : 1;
        while (last.seen.load(std::memory_order_acquire) < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kRound);
    if (mng.GetDroppedEventCount() != 0 || mng.GetLastError() != 0)
        state.SkipWithError("events were dropped or the log failed");
    for (auto& s : sinks)
        mng.UnregisterSink(s.get());
    mng.UnregisterSink(&marker);
    mng.Destroy();
}
BENCHMARK(BM_AddEvent)
    ->ArgNames({"log", "sinks"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({0, 1})
    ->Args({0, 8})
    ->UseRealTime();

// A full 64 MiB log (262,143 records), replayed entirely into one sink.
struct BigLog {
    BigLog() { MakeLog(dir / "big.tlg", kBigLogKb, true); }
    Scratch dir;
};
BigLog& Big() {
    static BigLog big;
    return big;
}

void BM_Replay64MiB(benchmark::State& state) {
    CEventMng mng;
    if (!mng.Create() || !mng.SetLogFileName((Big().dir / "big.tlg").c_str()) ||
        !mng.SetLogFileSize(kBigLogKb) || !mng.EnableLog(1))
        abort();
    CountingSink sink;
    for (auto _ : state)
        if (!mng.ReloadEvents(&sink, kEventClassAll, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
    state.counters["events"] = static_cast<double>(sink.seen.load()) / state.iterations();
    mng.Destroy();
}
BENCHMARK(BM_Replay64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same replay with an empty class mask: the records are read and
// looked at, and no event is built.
void BM_Replay64MiBNoMatch(benchmark::State& state) {
    CEventMng mng;
    if (!mng.Create() || !mng.SetLogFileName((Big().dir / "big.tlg").c_str()) ||
        !mng.SetLogFileSize(kBigLogKb) || !mng.EnableLog(1))
        abort();
    CountingSink sink;
    for (auto _ : state)
        if (!mng.ReloadEvents(&sink, 0, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
    mng.Destroy();
}
BENCHMARK(BM_Replay64MiBNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file read from start to end in 1 MiB chunks (from the page
// cache, like the replay after its first round).
void BM_ReadSequential64MiB(benchmark::State& state) {
    const std::string path = Big().dir / "big.tlg";
    for (auto _ : state)
        benchmark::DoNotOptimize(hvbench::ReadWholeFile(path));
}
BENCHMARK(BM_ReadSequential64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    for (const char* ref : {"BM_BareAppendRecord/real_time", "BM_BareAppendRuns/real_time"})
        for (const char* m :
             {"BM_AddEvent/log:1/sinks:0/real_time", "BM_AddEvent/log:1/sinks:1/real_time",
              "BM_AddEvent/log:1/sinks:8/real_time", "BM_AddEvent/log:0/sinks:1/real_time",
              "BM_AddEvent/log:0/sinks:8/real_time"}) {
            const double a = rec.Rate(m), b = rec.Rate(ref);
            if (rec.Find(m) != nullptr && b > 0)
                printf("events/s %s / %s = %.2f (%.0f vs %.0f)\n", m, ref, a / b, a, b);
        }
    for (const char* m : {"BM_Replay64MiB/real_time", "BM_Replay64MiBNoMatch/real_time"}) {
        const double a = rec.Time(m), b = rec.Time("BM_ReadSequential64MiB/real_time");
        if (rec.Find(m) != nullptr && b > 0)
            printf("time %s / BM_ReadSequential64MiB = %.2f (%.1f ms vs %.1f ms)\n", m, a / b, a,
                   b);
    }
    benchmark::Shutdown();
    return 0;
}

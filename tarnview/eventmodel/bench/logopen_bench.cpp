// A full 64 MiB event log (262,143 records) opened in a log-file viewer:
// the file opened read-only and every record listed. Beside it in the same
// run: a sequential read() of the file, and the event manager replaying the
// same log into a counting sink (ReloadEvents), which builds a tree for
// every record where the viewer only keeps each record's fields.
#include <benchmark/benchmark.h>
#include <testing/bench.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/dbfile.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "eventmodel.h"
#include "treeval/property.h"

namespace {

// In KiB, the unit both SetMaxSize and SetLogFileSize are given here.
constexpr plat::DWORD kBigLogKb = 65536;

// Writes the log that all three benchmarks read. A failure to create it or to build an event
// aborts, since timings over a missing or short log would mean nothing.
struct BigLog {
    BigLog() {
        CDbRecordFile log;
        if (log.OpenRecords(path().c_str(), "HALVERN DATABASE", 16, 1, kDbKindEventLog, 0x10000,
                            kEventLogRecordSize) != 1 ||
            log.SetMaxSize(kBigLogKb) != 1)
            abort();
        const plat::DWORD codes[] = {32, 96, 150, 300, 600};
        // Only 1024 events are built and encoded; the file is filled by appending this block again
        // and again, so its records repeat every 1024.
        std::vector<unsigned char> burst(1024 * kEventLogRecordSize);
        for (int i = 0; i < 1024; ++i) {
            CProperty* e = nullptr;
            const std::string msg = "Object does not respond, poll " + std::to_string(i);
            if (BuildEvent(e, codes[i % 5], 1700000000u + static_cast<plat::DWORD>(i),
                           (3 << 16) | (i % 200), msg.c_str(),
                           ("router-" + std::to_string(i % 200)).c_str()) != 1)
                abort();
            EncodeEvent(e, burst.data() + static_cast<size_t>(i) * kEventLogRecordSize,
                        kEventLogRecordSize);
            delete e;
        }
        // 256 bytes are set aside and each record takes 256: (67,108,864 - 256) / 256 = 262,143.
        // That is 255 full blocks and a last one of 1023, which is why the append below is cut
        // with min.
        const plat::DWORD slots = (kBigLogKb * 1024 - 256) / 256;
        for (plat::DWORD n = 0; n < slots; n += 1024)
            log.AppendRecords(burst.data(), std::min<plat::DWORD>(1024, slots - n));
        log.Close();
    }
    std::string path() const { return dir / "big.tlg"; }
    hvbench::Scratch dir;
};
// Built on the first call and kept until the program ends. Each benchmark calls it ahead of its
// timed loop, so writing the log is never measured.
BigLog& Big() {
    static BigLog big;
    return big;
}

void BM_OpenLog64MiBInViewer(benchmark::State& state) {
    const std::string path = Big().path();
    size_t rows = 0;
    for (auto _ : state) {
        auto model = std::make_unique<shell::CEventListModel>();
        if (!model->OpenLogFile(path))
            state.SkipWithError("open failed");
        model->ReloadFromCache();
        // Reported as a counter, so that a run that listed fewer than 262,143 records can be told
        // from a fast one.
        rows = model->GetCount();
        // Closing the viewer is not part of opening it.
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
// The fixed iteration count and UseRealTime become part of the benchmark's name, and main looks
// the result up by that full name. A change here has to be repeated there.
BENCHMARK(BM_OpenLog64MiBInViewer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadSequential64MiB(benchmark::State& state) {
    const std::string path = Big().path();
    for (auto _ : state)
        benchmark::DoNotOptimize(hvbench::ReadWholeFile(path));
}
BENCHMARK(BM_ReadSequential64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the code of every event it is given, so that each tree is used at least once, but keeps
// none of them.
class CountingSink : public CEventSink {
public:
    int OnEvent(CProperty* event) override {
        plat::DWORD code = 0;
        GetEventCode(event, code);
        codes += code;
        ++seen;
        return 1;
    }
    long seen = 0;
    plat::DWORD codes = 0;
};

void BM_ReloadEvents64MiBCountingSink(benchmark::State& state) {
    CEventMng mng;
    if (!mng.Create() || !mng.SetLogFileName(Big().path().c_str()) ||
        !mng.SetLogFileSize(kBigLogKb) || !mng.EnableLog(1))
        abort();
    CountingSink sink;
    for (auto _ : state)
        if (!mng.ReloadEvents(&sink, kEventClassAll, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
    // The sink lives through all iterations and seen keeps growing, so it is divided back to one
    // replay: 786,429 events over 3 iterations give 262,143.
    state.counters["events"] = static_cast<double>(sink.seen) / state.iterations();
    mng.Destroy();
}
BENCHMARK(BM_ReloadEvents64MiBCountingSink)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

// Runs the benchmarks and prints two ratios from one run, which depend less on the machine than
// the times do. The first should be low and the second high. The goals are only printed: missing
// one does not change the exit code.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    const double viewer = rec.Time("BM_OpenLog64MiBInViewer/iterations:3/real_time");
    const double read = rec.Time("BM_ReadSequential64MiB/real_time");
    const double reload = rec.Time("BM_ReloadEvents64MiBCountingSink/iterations:3/real_time");
    // A filter on the command line can leave a benchmark out, so a ratio is printed only if both
    // of its times are above zero.
    if (viewer > 0 && read > 0)
        printf("64 MiB log in a viewer / sequential read() = %.2f (goal at most 10) (%.1f ms vs "
               "%.1f ms)\n",
               viewer / read, viewer, read);
    if (viewer > 0 && reload > 0)
        printf("ReloadEvents into a counting sink / 64 MiB log in a viewer = %.2f (goal at least "
               "2) (%.1f ms vs %.1f ms)\n",
               reload / viewer, reload, viewer);
    benchmark::Shutdown();
    return 0;
}

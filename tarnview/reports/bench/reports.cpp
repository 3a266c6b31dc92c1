// The report maker on a full 64 MiB event log (262,143 records spread over
// one day), in one run beside its two references: a plain read() of the
// file, and the event manager's replay of it into a sink that does nothing.
//  - BM_ReplayIntoMaker: the replay counted by the standard maker, then the
//    daily, weekly and monthly reports written from our HTML template;
//  - BM_CustomSecondsReport: the replay counted in 1 s buckets, then the
//    custom report of its 86,400 rows.
//  - BM_ReplayIntoTenMakers: the same with ten makers on one replay, for
//    the maker's own work with less noise;
//  - BM_SecondsReportText: the 86,400-row report alone.
// Goals: the maker adds under 10 % to the empty replay; its own work takes
// less than the plain read; the 86,400-row report under twice the plain
// read.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine/dbfile.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "reports/reportmaker.h"
#include "testing/bench.h"

using hvbench::Scratch;
using plat::DWORD;
using reports::CEventReportMaker;

namespace {

constexpr DWORD kLogKb = 65536;
constexpr DWORD kStart = 1700000000;
const std::string kTemplate = std::string(HV_REPORT_TEMPLATES) + "/DWMTemplate.htm";

struct BigLog {
    BigLog() {
        CDbRecordFile log;
        if (!log.OpenRecords(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindEventLog,
                             kDbInt3, kEventLogRecordSize) ||
            !log.SetMaxSize(kLogKb))
            abort();
        const DWORD slots = (kLogKb * 1024 - 256) / 256;
        std::vector<unsigned char> burst(1024 * size_t(kEventLogRecordSize));
        for (DWORD n = 0; n < slots; n += 1024) {
            const DWORD count = std::min<DWORD>(1024, slots - n);
            for (DWORD i = 0; i < count; ++i) {
                const DWORD k = n + i;
                CProperty* e = nullptr;
                if (!BuildEvent(e, 32u << (k % 5), kStart + DWORD(uint64_t(k) * 86400 / slots), 0,
                                "Device is not responding", "core-router-07"))
                    abort();
                EncodeEvent(e, burst.data() + size_t(i) * kEventLogRecordSize, kEventLogRecordSize);
                delete e;
            }
            log.AppendRecords(burst.data(), count);
        }
        records = slots;
    }
    Scratch dir;
    std::string path = dir / "big.tlg";
    DWORD records = 0;
};
BigLog& Big() {
    static BigLog big;
    return big;
}

class EmptySink final : public CEventSink {
public:
    int OnEvent(CProperty*) override { return ++seen, 1; }
    long seen = 0;
};

class MakerSink final : public CEventSink {
public:
    explicit MakerSink(CEventReportMaker& maker) : m_maker(maker) {}
    int OnEvent(CProperty* event) override {
        m_maker.AddEvent(event);
        return 1;
    }

private:
    CEventReportMaker& m_maker;
};

struct Manager {
    Manager() {
        if (!mng.Create() || !mng.SetLogFileName(Big().path.c_str()) ||
            !mng.SetLogFileSize(kLogKb) || !mng.EnableLog(1))
            abort();
    }
    ~Manager() { mng.Destroy(); }
    CEventMng mng;
};

void BM_PlainRead64MiB(benchmark::State& state) {
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const int fd = open(Big().path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            abort();
        size_t total = 0;
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
            total += size_t(n);
        close(fd);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_PlainRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayEmptySink(benchmark::State& state) {
    Manager m;
    EmptySink sink;
    for (auto _ : state)
        if (!m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
    state.counters["events"] = double(sink.seen) / double(state.iterations());
}
BENCHMARK(BM_ReplayEmptySink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayIntoMaker(benchmark::State& state) {
    Manager m;
    size_t bytes = 0;
    for (auto _ : state) {
        CEventReportMaker maker;
        maker.SetPeriods(CEventReportMaker::PeriodModeStandard, kStart, 0);
        MakerSink sink(maker);
        if (!m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
        for (int index = 0; index < 3; ++index) {
            std::string subject, text;
            if (!maker.WriteReport(kTemplate, index, subject, text, "", "", 0xFF, 1, 1))
                state.SkipWithError("report failed");
            bytes += text.size();
        }
    }
    state.counters["report_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_ReplayIntoMaker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CustomSecondsReport(benchmark::State& state) {
    Manager m;
    size_t rows = 0, bytes = 0;
    for (auto _ : state) {
        CEventReportMaker maker;
        maker.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 1);
        MakerSink sink(maker);
        if (!m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
        std::string subject, text;
        if (!maker.WriteReport(kTemplate, 0, subject, text, "", "", 0xFF, 1, 1))
            state.SkipWithError("report failed");
        rows = maker.Counter(0)->BucketCount();
        bytes += text.size();
    }
    state.counters["rows"] = double(rows);
    state.counters["report_bytes"] = double(bytes) / double(state.iterations());
}
BENCHMARK(BM_CustomSecondsReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The maker's own work measured with less noise: one replay feeds ten
// makers, so that the difference to the empty replay holds ten times the
// maker's share while each event is as fresh in the cache as for one.
constexpr int kMakers = 10;

class MakersSink final : public CEventSink {
public:
    explicit MakersSink(std::vector<CEventReportMaker>& makers) : m_makers(makers) {}
    int OnEvent(CProperty* event) override {
        for (CEventReportMaker& m : m_makers)
            m.AddEvent(event);
        return 1;
    }

private:
    std::vector<CEventReportMaker>& m_makers;
};

void ReplayIntoMakers(benchmark::State& state, int mode, DWORD bucket, int reports) {
    Manager m;
    for (auto _ : state) {
        std::vector<CEventReportMaker> makers(kMakers);
        for (CEventReportMaker& maker : makers)
            maker.SetPeriods(mode, kStart, bucket);
        MakersSink sink(makers);
        if (!m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
        for (CEventReportMaker& maker : makers)
            for (int index = 0; index < reports; ++index) {
                std::string subject, text;
                if (!maker.WriteReport(kTemplate, index, subject, text, "", "", 0xFF, 1, 1))
                    state.SkipWithError("report failed");
                benchmark::DoNotOptimize(text.data());
            }
    }
}

void BM_ReplayIntoTenMakers(benchmark::State& state) {
    ReplayIntoMakers(state, CEventReportMaker::PeriodModeStandard, 0, 3);
}
BENCHMARK(BM_ReplayIntoTenMakers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 86,400-row report alone, from counts made once beforehand.
void BM_SecondsReportText(benchmark::State& state) {
    CEventReportMaker maker;
    maker.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 1);
    {
        Manager m;
        MakerSink sink(maker);
        if (!m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF))
            state.SkipWithError("replay failed");
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string subject, text;
        if (!maker.WriteReport(kTemplate, 0, subject, text, "", "", 0xFF, 1, 1))
            state.SkipWithError("report failed");
        bytes = text.size();
    }
    state.counters["rows"] = double(maker.Counter(0)->BucketCount());
    state.counters["report_bytes"] = double(bytes);
}
BENCHMARK(BM_SecondsReportText)->Unit(benchmark::kMillisecond)->UseRealTime();

// Thread CPU time in ms (user and system): what the run itself spent.
double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// On a shared machine a replay's time swings by more than the maker's share,
// so the maker is also measured in pairs: each round reads the file, replays
// it empty, into ten makers (with their reports) and into one maker of 1 s
// buckets, and writes the 86,400-row report, one after the other; the ratios
// are the medians over the rounds, after one round that only warms up.
void PairedRounds(int rounds) {
    Manager m;
    CEventReportMaker seconds;
    seconds.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 1);
    {
        MakerSink sink(seconds);
        if (!m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF))
            abort();
    }
    std::vector<double> own, custom, added, countOnly, textOnly;
    // The first round only warms up: the file's pages, the heap's large blocks.
    for (int r = -1; r < rounds; ++r) {
        double t0 = CpuMs();
        benchmark::DoNotOptimize(hvbench::ReadWholeFile(Big().path));
        const double read = CpuMs() - t0;
        EmptySink empty;
        t0 = CpuMs();
        m.mng.ReloadEvents(&empty, 0xFFFFFFFF, 0, 0xFFFFFFFF);
        const double replay = CpuMs() - t0;
        std::vector<CEventReportMaker> makers(kMakers);
        for (CEventReportMaker& maker : makers)
            maker.SetPeriods(CEventReportMaker::PeriodModeStandard, kStart, 0);
        MakersSink sink(makers);
        t0 = CpuMs();
        m.mng.ReloadEvents(&sink, 0xFFFFFFFF, 0, 0xFFFFFFFF);
        for (CEventReportMaker& maker : makers)
            for (int index = 0; index < 3; ++index) {
                std::string subject, text;
                maker.WriteReport(kTemplate, index, subject, text, "", "", 0xFF, 1, 1);
            }
        const double ten = CpuMs() - t0;
        // Counting in 1 s buckets: one growable counter (ten would measure
        // their reallocations against each other's caches).
        CEventReportMaker counter;
        counter.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 1);
        MakerSink countSink(counter);
        t0 = CpuMs();
        m.mng.ReloadEvents(&countSink, 0xFFFFFFFF, 0, 0xFFFFFFFF);
        const double counting = CpuMs() - t0;
        t0 = CpuMs();
        {
            std::string subject, text;
            seconds.WriteReport(kTemplate, 0, subject, text, "", "", 0xFF, 1, 1);
        }
        const double text = CpuMs() - t0;
        const double mine = (ten - replay) / kMakers;
        if (r < 0)
            continue;
        own.push_back(mine / read);
        custom.push_back((counting - replay + text) / read);
        countOnly.push_back((counting - replay) / read);
        textOnly.push_back(text / read);
        added.push_back((replay + mine) / replay);
    }
    std::printf("paired rounds (%d, CPU time, medians):\n", rounds);
    std::printf("  maker replay / empty replay = %.3f (goal < 1.10)\n", hvbench::Median(added));
    std::printf("  maker's own work / plain read = %.2f (goal < 1)\n", hvbench::Median(own));
    std::printf("  86,400-row report's own work (counting + text) / plain read = %.2f (goal < 2)\n",
                hvbench::Median(custom));
    std::printf("    of which counting %.2f, text %.2f; its range over the rounds %.2f-%.2f\n",
                hvbench::Median(countOnly), hvbench::Median(textOnly),
                *std::min_element(custom.begin(), custom.end()),
                *std::max_element(custom.begin(), custom.end()));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Big();
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    const double read = rec.Time("BM_PlainRead64MiB/real_time");
    const double empty = rec.Time("BM_ReplayEmptySink/real_time");
    const double maker = rec.Time("BM_ReplayIntoMaker/real_time");
    const double custom = rec.Time("BM_CustomSecondsReport/real_time");
    std::printf("records in the log: %u\n", Big().records);
    if (read > 0 && empty > 0 && maker > 0) {
        std::printf("maker replay / empty replay = %.3f (goal < 1.10)\n", maker / empty);
        std::printf("maker's own work / plain read = %.2f (goal < 1)\n", (maker - empty) / read);
    }
    if (read > 0 && empty > 0 && custom > 0) {
        std::printf("86,400-row report's own work / plain read = %.2f (goal < 2)\n",
                    (custom - empty) / read);
        std::printf("86,400-row replay and report / plain read = %.2f\n", custom / read);
    }
    // The same ratios on CPU time: on a loaded machine the wall clock also
    // counts the time the run waited for a processor.
    auto cpu = [&rec](const char* name) {
        const auto* r = rec.Find(name);
        return r != nullptr ? r->GetAdjustedCPUTime() : 0.0;
    };
    const double readCpu = cpu("BM_PlainRead64MiB/real_time");
    const double emptyCpu = cpu("BM_ReplayEmptySink/real_time");
    const double makerCpu = cpu("BM_ReplayIntoMaker/real_time");
    const double tenCpu = cpu("BM_ReplayIntoTenMakers/real_time");
    const double textCpu = cpu("BM_SecondsReportText/real_time");
    const double ten = rec.Time("BM_ReplayIntoTenMakers/real_time");
    const double text = rec.Time("BM_SecondsReportText/real_time");
    if (read > 0 && empty > 0 && ten > 0)
        std::printf("maker's own work, from ten makers / plain read = %.2f (goal < 1)\n",
                    (ten - empty) / kMakers / read);
    // Counting into one counter costs less than the standard maker's three
    // and three reports: their share plus the report's text bounds it.
    if (read > 0 && empty > 0 && ten > 0 && text > 0)
        std::printf("86,400-row report's own work (bound: maker's counting + its text) / plain "
                    "read = %.2f (goal < 2)\n",
                    ((ten - empty) / kMakers + text) / read);
    if (readCpu > 0 && emptyCpu > 0 && makerCpu > 0 && tenCpu > 0 && textCpu > 0) {
        std::printf("CPU time: maker replay / empty replay = %.3f (goal < 1.10)\n",
                    makerCpu / emptyCpu);
        std::printf("CPU time: maker's own work, from ten / plain read = %.2f (goal < 1)\n",
                    (tenCpu - emptyCpu) / kMakers / readCpu);
        std::printf("CPU time: 86,400-row report's own work (bound) / plain read = %.2f "
                    "(goal < 2)\n",
                    ((tenCpu - emptyCpu) / kMakers + textCpu) / readCpu);
    }
    PairedRounds(15);
    benchmark::Shutdown();
    return 0;
}

// Event-log throughput beside SQLite, and the time to resize a 64 MiB log
// beside a plain copy of its bytes, measured in the same run.
//
// Appends: 256-byte event records into a record file whose ring has turned
// (the steady state of a long-running log), one at a time and in bursts,
// beside SQLite inserting the same records one statement each (WAL,
// synchronous=NORMAL) and beside the straightforward append that writes
// the record and each counter on its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/dbfile.h"
#include "testing/bench.h"

using hvbench::Scratch;
using plat::DWORD;

namespace {

constexpr DWORD kRecord = 256;

std::vector<unsigned char> Records(DWORD count) {
    std::vector<unsigned char> v(static_cast<size_t>(count) * kRecord);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(i * 31 + 7);
    return v;
}

void OpenLog(CDbRecordFile& log, const std::string& path) {
    if (!log.OpenRecords(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kDbKindEventLog, kDbInt3,
                         kRecord))
        abort();
}

// A log of maxKb, filled in bursts of records until its ring turns: 4 MiB
// unless told.
void OpenTurnedLog(CDbRecordFile& log, const std::string& path, DWORD maxKb = 4096,
                   DWORD burstRecords = 1024, int bursts = 17) {
    OpenLog(log, path);
    if (!log.SetMaxSize(maxKb))
        abort();
    const std::vector<unsigned char> burst = Records(burstRecords);
    for (int i = 0; i < bursts; ++i)
        log.AppendRecords(burst.data(), burstRecords);
}

// 64 MiB (262143 records).
void OpenTurned64MiBLog(CDbRecordFile& log, const std::string& path) {
    OpenTurnedLog(log, path, 65536, 4096, 65);
}

void BM_AppendRecord(benchmark::State& state) {
    Scratch dir;
    CDbRecordFile log;
    OpenTurnedLog(log, dir / "log.tlg");
    const std::vector<unsigned char> r = Records(1);
    for (auto _ : state)
        if (!log.AppendRecord(r.data()))
            state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRecord);

void BM_AppendBurst(benchmark::State& state) {
    Scratch dir;
    CDbRecordFile log;
    OpenTurnedLog(log, dir / "log.tlg");
    const DWORD burst = static_cast<DWORD>(state.range(0));
    const std::vector<unsigned char> r = Records(burst);
    for (auto _ : state)
        if (!log.AppendRecords(r.data(), burst))
            state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_AppendBurst)->Arg(8)->Arg(64);

// The record, then the newest and the oldest counter, each written on its
// own at its place.
void BM_ThreeWriteAppend(benchmark::State& state) {
    Scratch dir;
    CDbRecordFile log;
    OpenTurnedLog(log, dir / "log.tlg");
    log.Close();
    const int fd = open((dir / "log.tlg").c_str(), O_RDWR | O_CLOEXEC);
    const std::vector<unsigned char> r = Records(1);
    const DWORD slots = (4096 * 1024 - 256) / kRecord;
    int32_t last = 0;
    uint32_t oldest = 1;
    for (auto _ : state) {
        last = last + 1 >= static_cast<int32_t>(slots) ? 0 : last + 1;
        oldest = oldest + 1 >= slots ? 0 : oldest + 1;
        if (pwrite(fd, r.data(), kRecord, 256 + static_cast<off_t>(last) * kRecord) != kRecord ||
            pwrite(fd, &last, 4, 32) != 4 || pwrite(fd, &oldest, 4, 48) != 4)
            state.SkipWithError("write failed");
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeWriteAppend);

void BM_SqliteInsert(benchmark::State& state) {
    Scratch dir;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "events.db").c_str(), &db) != SQLITE_OK)
        abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE events(id INTEGER PRIMARY KEY, record BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(record) VALUES(?)", -1, &insert, nullptr);
    const std::vector<unsigned char> r = Records(1);
    for (auto _ : state) {
        sqlite3_bind_blob(insert, 1, r.data(), kRecord, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE)
            state.SkipWithError("insert failed");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteInsert);

// A 64 MiB log (262143 records) whose ring has turned, shrunk by one KB:
// every record but the oldest four is rewritten in order.
void BM_Resize64MiB(benchmark::State& state) {
    Scratch dir;
    CDbRecordFile log;
    OpenTurned64MiBLog(log, dir / "log.tlg");
    const std::vector<unsigned char> more = Records(5);
    for (auto _ : state) {
        if (!log.SetMaxSize(65535))
            state.SkipWithError("resize failed");
        state.PauseTiming();
        // Back to 64 MiB and on until the ring turns again.
        log.SetMaxSize(65536);
        log.AppendRecords(more.data(), 5);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log.GetLength()));
}
BENCHMARK(BM_Resize64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for any resize that keeps the old file until the new one is
// complete: copy the same bytes through a buffer, sync, rename.
void BM_PlainCopy64MiB(benchmark::State& state) {
    Scratch dir;
    const std::string from = dir / "log.tlg", to = dir / "copy.tmp", final = dir / "copy.tlg";
    {
        const int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::vector<unsigned char> chunk = Records(4096);
        for (int i = 0; i < 64; ++i)
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                abort();
        close(fd);
    }
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ssize_t n;
        while ((n = read(in, buf.data(), buf.size())) > 0)
            if (write(out, buf.data(), static_cast<size_t>(n)) != n)
                state.SkipWithError("write failed");
        fsync(out);
        close(out);
        close(in);
        rename(to.c_str(), final.c_str());
    }
    state.SetBytesProcessed(state.iterations() * 64 * 1024 * 1024);
}
BENCHMARK(BM_PlainCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the resize costs when it copies record by record: read one from the
// old file, append it to the new one.
void BM_ResizeRecordByRecord64MiB(benchmark::State& state) {
    Scratch dir;
    CDbRecordFile log;
    OpenTurned64MiBLog(log, dir / "log.tlg");
    DWORD n = 0;
    log.GetRecordCount(&n);
    std::vector<unsigned char> r(kRecord);
    for (auto _ : state) {
        CDbRecordFile copy;
        unlink((dir / "copy.tlg").c_str());
        OpenLog(copy, dir / "copy.tlg");
        copy.SetMaxSize(65535);
        for (DWORD i = 4; i < n; ++i)
            if (!log.ReadRecord(i, r.data()) || !copy.AppendRecord(r.data()))
                state.SkipWithError("copy failed");
        const int fd = open((dir / "copy.tlg").c_str(), O_RDONLY | O_CLOEXEC);
        fsync(fd);
        close(fd);
    }
}
BENCHMARK(BM_ResizeRecordByRecord64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    const char* sqlite = "BM_SqliteInsert";
    for (const char* m :
         {"BM_AppendRecord", "BM_AppendBurst/8", "BM_AppendBurst/64", "BM_ThreeWriteAppend"}) {
        const double a = rec.Rate(m), b = rec.Rate(sqlite);
        if (rec.Find(m) != nullptr && b > 0)
            printf("records/s %s / %s = %.2f (%.0f vs %.0f)\n", m, sqlite, a / b, a, b);
    }
    const char* resize = "BM_Resize64MiB/real_time";
    for (const char* ref :
         {"BM_PlainCopy64MiB/real_time", "BM_ResizeRecordByRecord64MiB/iterations:2/real_time"}) {
        const double a = rec.Time(resize), b = rec.Time(ref);
        if (rec.Find(resize) != nullptr && b > 0)
            printf("time %s / %s = %.2f (%.0f ms vs %.0f ms)\n", resize, ref, a / b, a, b);
    }
    benchmark::Shutdown();
    return 0;
}

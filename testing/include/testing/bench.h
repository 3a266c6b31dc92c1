#pragma once
// What the benchmarks share: a scratch folder, a nanosecond clock, medians
// and percentiles, the reference queue of a mutex and a condition variable,
// and a console reporter that keeps every run's figures for the ratios
// printed after the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hvbench {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
struct Scratch {
    Scratch() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tvbench.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        path = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(const char* name) const { return path + "/" + name; }
    std::string path;
};

// The monotonic clock in nanoseconds.
inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads a file from start to end in 1 MiB chunks: the floor a reader of
// the file is measured against. The bytes read.
inline size_t ReadWholeFile(const std::string& path) {
    static std::vector<char> buffer(1 << 20);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    size_t total = 0;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;)
        total += static_cast<size_t>(n);
    close(fd);
    return total;
}

// The middle value (the upper one of an even count).
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The p-th percentile of samples in nanoseconds, in microseconds.
inline double PercentileUs(std::vector<int64_t> v, int p) {
    std::sort(v.begin(), v.end());
    return v[v.size() * p / 100] / 1000.0;
}

// The plain queue that message loops are measured against: a deque under a
// std::mutex, a std::condition_variable to wake the one consumer.
template <class T> class CondvarQueue {
public:
    void Push(const T& item) {
        {
            std::lock_guard lock(m_mu);
            m_q.push_back(item);
        }
        m_cv.notify_one();
    }
    // Waits for the next item.
    T Pop() {
        std::unique_lock lock(m_mu);
        m_cv.wait(lock, [&] { return !m_q.empty(); });
        T item = m_q.front();
        m_q.pop_front();
        return item;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<T> m_q;
};

// Prints the runs as the console does and keeps each one that ran, by name,
// for the comparisons printed at the end.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
                m_runs.insert_or_assign(r.benchmark_name(), r);
        ConsoleReporter::ReportRuns(runs);
    }

    // The run of that name, or, without one, the first whose name is it
    // followed by its options ("BM_Build/min_time:3.000"); null when none ran.
    const Run* Find(const std::string& name) const {
        auto it = m_runs.find(name);
        if (it != m_runs.end())
            return &it->second;
        const std::string options = name + "/";
        it = m_runs.lower_bound(options);
        if (it == m_runs.end() || it->first.compare(0, options.size(), options) != 0)
            return nullptr;
        return &it->second;
    }
    // Its adjusted real time in its unit, or 0 when it did not run.
    double Time(const std::string& name) const {
        const Run* r = Find(name);
        return r != nullptr ? r->GetAdjustedRealTime() : 0.0;
    }
    // One of its counters ("items_per_second", "nodes/s", ...), or 0.
    double Counter(const std::string& name, const char* counter) const {
        const Run* r = Find(name);
        if (r == nullptr)
            return 0.0;
        auto it = r->counters.find(counter);
        return it != r->counters.end() ? it->second.value : 0.0;
    }
    double Rate(const std::string& name) const { return Counter(name, "items_per_second"); }

private:
    std::map<std::string, Run> m_runs;
};

// Runs the benchmarks and prints, for each pair {measured, reference}, the
// measured time over the reference time from the same run.
inline int RatioMain(int argc, char** argv,
                     const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    for (const auto& [measured, reference] : pairs) {
        const double m = rec.Time(measured), r = rec.Time(reference);
        if (rec.Find(measured) != nullptr && r > 0)
            printf("ratio %s / %s = %.2f\n", measured.c_str(), reference.c_str(), m / r);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace hvbench

#pragma once
// Runs the benchmarks and prints, for each pair named in the table, how the
// measured code compares with its reference from the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// pairs: {measured, reference}; prints measured / reference time.
inline int Main(int argc, char** argv,
                const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    for (const auto& [measured, reference] : pairs) {
        auto m = rec.times.find(measured), r = rec.times.find(reference);
        if (m != rec.times.end() && r != rec.times.end() && r->second > 0)
            printf("ratio %s / %s = %.2f\n", measured.c_str(), reference.c_str(),
                   m->second / r->second);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio

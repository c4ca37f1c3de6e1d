// Runs the registered benchmarks and prints, for each (work, floor) pair measured in the same
// run, the ratio of their times: only ratios from one run are comparable on a noisy machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qxbench {

// With --benchmark_repetitions=N the median of the repetitions counts (a single run of a pair can
// be off by a wide margin on a shared machine); times are compared in nanoseconds whatever unit
// each benchmark reports in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                nsPerIteration_[r.benchmark_name()] = nanoseconds(r);
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                Run plain = r;
                plain.run_type = Run::RT_Iteration;
                plain.aggregate_name.clear();
                nsPerIteration_[plain.benchmark_name()] = nanoseconds(r);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void printRatios(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        std::printf("\n%-48s %-32s %8s\n", "work", "floor", "ratio");
        for (const auto& [work, floor] : pairs) {
            auto w = nsPerIteration_.find(work), f = nsPerIteration_.find(floor);
            if (w == nsPerIteration_.end() || f == nsPerIteration_.end() || f->second <= 0) continue;
            std::printf("%-48s %-32s %8.2f\n", work.c_str(), floor.c_str(), w->second / f->second);
        }
    }

protected:
    // Each benchmark's time in nanoseconds (the median when it was repeated).
    const std::map<std::string, double>& nanosecondsByName() const { return nsPerIteration_; }

private:
    static double nanoseconds(const Run& r) {
        return r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }

    std::map<std::string, double> nsPerIteration_;
};

inline int runWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

} // namespace qxbench

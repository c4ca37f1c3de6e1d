// The ratio reporter of the other benchmarks, taking the median of repeated runs
// (--benchmark_repetitions=N) as each benchmark's time, and printing the times beside the ratios:
// on a machine shared with other builds, a single run of a pair can be off by a wide margin.
#pragma once

#include "BenchRatio.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace qxpeers {

class MedianRatioReporter : public qxbench::RatioReporter {
public:
    // Plain text when the output goes to a file or a pipe (the script keeps the results).
    MedianRatioReporter() {
        if (!::isatty(STDOUT_FILENO)) output_options_ = OO_Tabular;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * unitToNs(r.time_unit);
        std::vector<Run> medians;
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                Run m = r;
                m.run_type = Run::RT_Iteration;
                m.aggregate_name.clear();
                ns_[m.benchmark_name()] = m.GetAdjustedRealTime() * unitToNs(m.time_unit);
                medians.push_back(std::move(m));
            }
        if (medians.empty()) return;
        // Records the medians under the plain names, without printing them a second time.
        std::ostringstream sink;
        std::ostream& out = GetOutputStream();
        SetOutputStream(&sink);
        RatioReporter::ReportRuns(medians);
        SetOutputStream(&out);
    }

    // Each pair as "ours, peer": both times and ours / peer (above 1: we take longer).
    void printTimes(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        std::printf("\n%-40s %12s %-36s %12s %8s\n", "ours", "time", "peer", "time", "ratio");
        for (const auto& [ours, peer] : pairs) {
            auto o = ns_.find(ours), p = ns_.find(peer);
            if (o == ns_.end() || p == ns_.end() || p->second <= 0) continue;
            std::printf("%-40s %12s %-36s %12s %8.2f\n", ours.c_str(), format(o->second).c_str(),
                        peer.c_str(), format(p->second).c_str(), o->second / p->second);
        }
    }

private:
    static double unitToNs(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
    static std::string format(double ns) {
        char text[32];
        if (ns >= 1e6) std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
        else if (ns >= 1e3) std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
        else std::snprintf(text, sizeof text, "%.1f ns", ns);
        return text;
    }
    std::map<std::string, double> ns_;
};

// As qxbench::runWithRatios, with medians of repetitions and the times of each pair.
inline int runPairs(int argc, char** argv,
                    const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    reporter.printTimes(pairs);
    benchmark::Shutdown();
    return 0;
}

} // namespace qxpeers

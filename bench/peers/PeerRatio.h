// The ratio reporter of the other benchmarks (medians of repeated runs), printing the times
// beside the ratios.
#pragma once

#include "BenchRatio.h"

#include <cstdio>
#include <map>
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

    // Each pair as "ours, peer": both times and ours / peer (above 1: we take longer).
    void printTimes(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        std::printf("\n%-40s %12s %-36s %12s %8s\n", "ours", "time", "peer", "time", "ratio");
        const std::map<std::string, double>& ns = nanosecondsByName();
        for (const auto& [ours, peer] : pairs) {
            auto o = ns.find(ours), p = ns.find(peer);
            if (o == ns.end() || p == ns.end() || p->second <= 0) continue;
            std::printf("%-40s %12s %-36s %12s %8.2f\n", ours.c_str(), format(o->second).c_str(),
                        peer.c_str(), format(p->second).c_str(), o->second / p->second);
        }
    }

private:
    static std::string format(double ns) {
        char text[32];
        if (ns >= 1e6) std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
        else if (ns >= 1e3) std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
        else std::snprintf(text, sizeof text, "%.1f ns", ns);
        return text;
    }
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

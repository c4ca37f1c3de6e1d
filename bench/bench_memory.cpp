// Memory per property: N int32 properties with short names ("p123") in lists, made through the C
// API, beside a std::map<std::string, int64_t> holding the same names, measured the same way in
// the same run. Heap bytes come from mallinfo2 (uordblks, plus hblkhd: large arrays such as a
// list's entries are mapped blocks of their own), resident bytes from /proc/self/statm;
// both are differences around the building of the tree (or map), divided by N.
#include "BenchRatio.h"

#include "qxPropHandling.h"

#include <cstdio>
#include <cstdint>
#include <map>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kProps = 100000;
constexpr int kPerList = 50000; // two lists: entry arrays grow as appends make them

struct Usage {
    size_t heap;
    size_t resident;
};

Usage usage() {
    size_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    const struct mallinfo2 m = mallinfo2();
    return {m.uordblks + m.hblkhd, resident * static_cast<size_t>(sysconf(_SC_PAGESIZE))};
}

// Trims the heap first so that memory freed by earlier rounds does not hide the growth.
Usage start() {
    malloc_trim(0);
    return usage();
}

void report(benchmark::State& state, const Usage& before, const Usage& after) {
    state.counters["heap_bytes_per_item"] =
        static_cast<double>(after.heap - before.heap) / kProps;
    state.counters["resident_bytes_per_item"] =
        static_cast<double>(static_cast<long long>(after.resident - before.resident)) / kProps;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> n = [] {
        std::vector<std::string> v;
        v.reserve(kPerList);
        for (int i = 0; i < kPerList; ++i) v.push_back("p" + std::to_string(i));
        return v;
    }();
    return n;
}

void BM_Memory_Int32Properties(benchmark::State& state) {
    const std::vector<std::string>& n = names();
    for (auto _ : state) {
        std::vector<ComponentHandle> lists(kProps / kPerList, 0);
        const Usage before = start();
        for (ComponentHandle& l : lists) {
            qxPropListCreate(&l, "mem", 0, cfReadAccess | cfWriteAccess);
            for (int i = 0; i < kPerList; ++i) {
                ComponentHandle h = 0xFFFF;
                if (qxPropListRegisterProp(l, n[i].c_str(), vtInt, 1, cfReadAccess | cfWriteAccess,
                                           nullptr, &h) != 0) {
                    state.SkipWithError("registration failed");
                    return;
                }
            }
        }
        const Usage after = usage();
        report(state, before, after);
        state.PauseTiming();
        for (ComponentHandle l : lists) qxPropListDelete(l);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Memory_Int32Properties)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: one map per list, names as the properties' names.
void BM_Memory_Floor_MapEntries(benchmark::State& state) {
    const std::vector<std::string>& n = names();
    for (auto _ : state) {
        auto* maps = new std::vector<std::map<std::string, int64_t>>(kProps / kPerList);
        const Usage before = start();
        for (auto& m : *maps)
            for (int i = 0; i < kPerList; ++i) m.emplace(n[i], 0);
        const Usage after = usage();
        report(state, before, after);
        state.PauseTiming();
        delete maps;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Memory_Floor_MapEntries)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ratios of bytes (not of times): the reporter's ratios are time ratios, so these are printed
// from the counters themselves.
class MemoryReporter : public qxbench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            for (const auto& [name, counter] : r.counters)
                bytes_[r.benchmark_name() + "/" + name] = counter.value;
        RatioReporter::ReportRuns(runs);
    }
    void printByteRatios() const {
        std::printf("\n%-44s %12s %12s %8s\n", "bytes per item", "property", "map entry", "ratio");
        for (const char* what : {"heap_bytes_per_item", "resident_bytes_per_item"}) {
            auto p = bytes_.find(std::string("BM_Memory_Int32Properties/iterations:1/") + what);
            auto m = bytes_.find(std::string("BM_Memory_Floor_MapEntries/iterations:1/") + what);
            if (p == bytes_.end() || m == bytes_.end() || m->second <= 0) continue;
            std::printf("%-44s %12.1f %12.1f %8.2f\n", what, p->second, m->second,
                        p->second / m->second);
        }
    }

private:
    std::map<std::string, double> bytes_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MemoryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios({{"BM_Memory_Int32Properties/iterations:1",
                           "BM_Memory_Floor_MapEntries/iterations:1"}});
    reporter.printByteRatios();
    benchmark::Shutdown();
    return 0;
}

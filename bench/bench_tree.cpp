// Registering, finding and removing N components of one list through the C API, beside the
// same work on a bare ordered map under a lock. Each iteration does N operations; the growth
// table at the end shows the cost per operation against the smallest N. Components are lists
// (the C API registers nothing else yet), so N stops at the 65531 lists that the ID table leaves
// beside the built-in lists, the holder and the parent.
#include "BenchRatio.h"

#include "qxPropHandling.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<int64_t> kSizes = {512, 4096, 32768, 65531};

std::vector<std::string> makeNames(size_t n) {
    std::vector<std::string> names;
    names.reserve(n);
    char buf[32];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "c%05zu", i);
        names.emplace_back(buf);
    }
    return names;
}

// Random order, the same in every run.
std::vector<size_t> shuffled(size_t n) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    return order;
}

// A parent list registered in a holder (finding needs the parent's entry handle).
struct Parent {
    ComponentHandle holder = 0, list = 0, entry = 0;
    Parent() {
        qxPropListCreate(&holder, "holder", 0, 3);
        qxPropListCreate(&list, "parent", 0, 3);
        entry = QXPROP_POS_APPEND;
        qxPropListRegisterList(holder, list, &entry);
    }
    ~Parent() { qxPropListDelete(holder); }
};

std::vector<ComponentHandle> createLists(const std::vector<std::string>& names) {
    std::vector<ComponentHandle> lists(names.size());
    for (size_t i = 0; i < names.size(); ++i) qxPropListCreate(&lists[i], names[i].c_str(), 0, 3);
    return lists;
}

std::vector<ComponentHandle> registerAll(ComponentHandle parent,
                                         const std::vector<ComponentHandle>& lists) {
    std::vector<ComponentHandle> entries(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        entries[i] = QXPROP_POS_APPEND;
        qxPropListRegisterList(parent, lists[i], &entries[i]);
    }
    return entries;
}

void BM_TreeRegister(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto parent = std::make_unique<Parent>();
        const auto lists = createLists(names);
        state.ResumeTiming();
        benchmark::DoNotOptimize(registerAll(parent->list, lists));
        state.PauseTiming();
        parent.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TreeFind(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    const auto order = shuffled(names.size());
    Parent parent;
    registerAll(parent.list, createLists(names));
    for (auto _ : state) {
        for (size_t i : order) {
            ComponentHandle r = 0;
            qxPropListFindComp(&r, parent.entry, names[i].c_str(), 0, 0);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same lookups in the order of registration: memory is then read in order, which shows the
// cost of the lookup itself apart from cache misses.
void BM_TreeFindInOrder(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    Parent parent;
    registerAll(parent.list, createLists(names));
    for (auto _ : state) {
        for (const std::string& name : names) {
            ComponentHandle r = 0;
            qxPropListFindComp(&r, parent.entry, name.c_str(), 0, 0);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TreeRemove(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    const auto order = shuffled(names.size());
    for (auto _ : state) {
        state.PauseTiming();
        auto parent = std::make_unique<Parent>();
        const auto entries = registerAll(parent->list, createLists(names));
        state.ResumeTiming();
        for (size_t i : order) benchmark::DoNotOptimize(qxPropListRemoveComp(entries[i]));
        state.PauseTiming();
        parent.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- floors: the same name work on an ordered map with a lock per operation ----

struct Node {
    std::string name;
    uint16_t index;
};

void BM_FloorRegister(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    std::mutex m;
    for (auto _ : state) {
        std::map<std::string, uint16_t> index;
        std::vector<std::unique_ptr<Node>> entries;
        for (size_t i = 0; i < names.size(); ++i) {
            std::lock_guard<std::mutex> g(m);
            index.emplace(names[i], static_cast<uint16_t>(i));
            entries.push_back(std::make_unique<Node>(Node{names[i], static_cast<uint16_t>(i)}));
        }
        benchmark::DoNotOptimize(index);
        state.PauseTiming();
        index.clear();
        entries.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FloorFind(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    const auto order = shuffled(names.size());
    std::map<std::string, uint16_t> index;
    for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], static_cast<uint16_t>(i));
    std::mutex m;
    for (auto _ : state) {
        for (size_t i : order) {
            std::lock_guard<std::mutex> g(m);
            // A caller passes a C text: the name is measured and compared from it.
            auto it = index.find(names[i].c_str());
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FloorFindInOrder(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    std::map<std::string, uint16_t> index;
    for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], static_cast<uint16_t>(i));
    std::mutex m;
    for (auto _ : state) {
        for (const std::string& name : names) {
            std::lock_guard<std::mutex> g(m);
            auto it = index.find(name.c_str());
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FloorRemove(benchmark::State& state) {
    const auto names = makeNames(static_cast<size_t>(state.range(0)));
    const auto order = shuffled(names.size());
    std::mutex m;
    for (auto _ : state) {
        state.PauseTiming();
        std::map<std::string, uint16_t> index;
        std::vector<std::unique_ptr<Node>> entries;
        for (size_t i = 0; i < names.size(); ++i) {
            index.emplace(names[i], static_cast<uint16_t>(i));
            entries.push_back(std::make_unique<Node>(Node{names[i], static_cast<uint16_t>(i)}));
        }
        state.ResumeTiming();
        for (size_t i : order) {
            std::lock_guard<std::mutex> g(m);
            index.erase(names[i]);
            entries[i].reset();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : kSizes) b->Arg(n);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TreeRegister)->Apply(sizes);
BENCHMARK(BM_TreeFind)->Apply(sizes);
BENCHMARK(BM_TreeFindInOrder)->Apply(sizes);
BENCHMARK(BM_TreeRemove)->Apply(sizes);
BENCHMARK(BM_FloorRegister)->Apply(sizes);
BENCHMARK(BM_FloorFind)->Apply(sizes);
BENCHMARK(BM_FloorFindInOrder)->Apply(sizes);
BENCHMARK(BM_FloorRemove)->Apply(sizes);

// Also keeps the time per iteration of every run, for the growth table.
class GrowthReporter : public qxbench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1000.0; // microseconds
        RatioReporter::ReportRuns(runs);
    }
    void printGrowth(const std::vector<std::string>& families) const {
        std::printf("\n%-22s", "ns per operation");
        for (int64_t n : kSizes) std::printf(" %10lld", static_cast<long long>(n));
        std::printf("   growth (largest N / smallest N)\n");
        for (const std::string& f : families) {
            std::printf("%-22s", f.c_str());
            double firstNs = 0, lastNs = 0;
            for (int64_t n : kSizes) {
                auto it = ns_.find(f + "/" + std::to_string(n));
                const double perOp = it == ns_.end() ? 0 : it->second / static_cast<double>(n);
                if (firstNs == 0) firstNs = perOp;
                lastNs = perOp;
                std::printf(" %10.1f", perOp);
            }
            std::printf("   %.2f\n", firstNs > 0 ? lastNs / firstNs : 0.0);
        }
    }

private:
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GrowthReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* op : {"Register", "Find", "FindInOrder", "Remove"})
        for (int64_t n : kSizes)
            pairs.emplace_back(std::string("BM_Tree") + op + "/" + std::to_string(n),
                               std::string("BM_Floor") + op + "/" + std::to_string(n));
    reporter.printRatios(pairs);
    reporter.printGrowth({"BM_TreeRegister", "BM_TreeFind", "BM_TreeFindInOrder", "BM_TreeRemove",
                          "BM_FloorRegister", "BM_FloorFind", "BM_FloorFindInOrder",
                          "BM_FloorRemove"});
    benchmark::Shutdown();
    return 0;
}

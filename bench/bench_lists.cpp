// Lists and handle resolution through the C API, beside the floor of the same work done bare.
#include "BenchRatio.h"

#include "qxPropHandling.h"

#include <mutex>
#include <vector>

namespace {

// Floor: take a lock, index a table, leave the lock.
void BM_Floor_LockAndTableIndex(benchmark::State& state) {
    std::mutex m;
    std::vector<void*> table(64, &m);
    unsigned id = 2;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        void* p = table[id];
        benchmark::DoNotOptimize(p);
        id = (id + 1) & 63;
    }
}
BENCHMARK(BM_Floor_LockAndTableIndex);

// Floor of creating and deleting: one allocation and release of a list-sized object.
void BM_Floor_LockAndAllocate(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        auto* p = new std::vector<void*>();
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(BM_Floor_LockAndAllocate);

void BM_IsPropListValid(benchmark::State& state) {
    ComponentHandle h = 0;
    qxPropListCreate(&h, "bench", 0, 3);
    for (auto _ : state) benchmark::DoNotOptimize(qxIsPropListValid(h));
    qxPropListDelete(h);
}
BENCHMARK(BM_IsPropListValid);

// A handle resolution that fails: the frame's lookup, exception and code path (no logging).
void BM_ResolveInvalidHandle(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qxPropListDelete(0x7000FFFFu));
}
BENCHMARK(BM_ResolveInvalidHandle);

void BM_CreateDeleteList(benchmark::State& state) {
    ComponentHandle h = 0;
    for (auto _ : state) {
        qxPropListCreate(&h, "bench", 0, 3);
        qxPropListDelete(h);
    }
}
BENCHMARK(BM_CreateDeleteList);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_IsPropListValid", "BM_Floor_LockAndTableIndex"},
                                   {"BM_ResolveInvalidHandle", "BM_Floor_LockAndTableIndex"},
                                   {"BM_CreateDeleteList", "BM_Floor_LockAndAllocate"}});
}

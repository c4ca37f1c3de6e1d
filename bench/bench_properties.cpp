// Value reads and writes through the C API beside the bare work they stand for.
#include "BenchRatio.h"

#include "qxPropHandling.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Tree {
    ComponentHandle list = 0, i32 = 0xFFFF, dbl = 0xFFFF, hex = 0xFFFF;
    Tree() {
        qxPropListCreate(&list, "bench", 0, 3);
        qxPropListRegisterProp(list, "Int", vtInt, 1, 3, nullptr, &i32);
        qxPropListRegisterProp(list, "Hex", vtInt, 1, 3, "%x", &hex);
        qxPropListRegisterProp(list, "Dbl", vtDouble, 1, 3, nullptr, &dbl);
        double lim[3] = {0.0, 1000.0, 0.5};
        for (int k = 0; k < 3; ++k) {
            ValArray a{vtDouble, 0, 1, &lim[k]};
            qxPropSetVal(dbl, &a, -2 + (k == 0 ? 0 : (k == 1 ? 1 : -1)), 1, nullptr, 0, 0);
        }
    }
    ~Tree() { qxPropListDelete(list); }
};

// A lock as lean as the library's own (one atomic operation to enter, one to leave): beside it,
// what is left of the ratio is the library's work beside the lock.
struct LeanLock {
    std::atomic<int> state{0};
    void lock() {
        int expected = 0;
        while (!state.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    }
    void unlock() { state.store(0, std::memory_order_release); }
};

// Floor of a write: lock, two index lookups (list table, entry array), compare, store.
template <class Lock>
void floorCompareStore(benchmark::State& state) {
    Lock m;
    std::vector<std::vector<int64_t>*> lists(8);
    std::vector<int64_t> entries(16, 0);
    lists[2] = &entries;
    int64_t v = 0;
    for (auto _ : state) {
        std::lock_guard<Lock> g(m);
        std::vector<int64_t>& e = *lists[2];
        if (e[3] != v) e[3] = v;
        benchmark::ClobberMemory();
        v ^= 1;
    }
}

// Floor of a read: lock, two index lookups, load.
template <class Lock>
void floorLoad(benchmark::State& state) {
    Lock m;
    std::vector<std::vector<int64_t>*> lists(8);
    std::vector<int64_t> entries(16, 5);
    lists[2] = &entries;
    int64_t out = 0;
    for (auto _ : state) {
        std::lock_guard<Lock> g(m);
        out = (*lists[2])[3];
        benchmark::DoNotOptimize(out);
    }
}

void BM_Floor_LockTwoLookupsCompareStore(benchmark::State& state) { floorCompareStore<std::mutex>(state); }
BENCHMARK(BM_Floor_LockTwoLookupsCompareStore);
void BM_Floor_LeanLockTwoLookupsCompareStore(benchmark::State& state) { floorCompareStore<LeanLock>(state); }
BENCHMARK(BM_Floor_LeanLockTwoLookupsCompareStore);
void BM_Floor_LeanLockTwoLookupsLoad(benchmark::State& state) { floorLoad<LeanLock>(state); }
BENCHMARK(BM_Floor_LeanLockTwoLookupsLoad);
void BM_Floor_LockTwoLookupsLoad(benchmark::State& state) { floorLoad<std::mutex>(state); }
BENCHMARK(BM_Floor_LockTwoLookupsLoad);

void BM_GetInt32(benchmark::State& state) {
    Tree t;
    int64_t slot = 0;
    ValArray a{vtInt, 0, 1, &slot};
    for (auto _ : state) benchmark::DoNotOptimize(qxPropGetVal(t.i32, &a, 0));
}
BENCHMARK(BM_GetInt32);

void BM_SetInt32(benchmark::State& state) {
    Tree t;
    int64_t slot = 0;
    ValArray a{vtInt, 0, 1, &slot};
    for (auto _ : state) {
        slot ^= 1; // a new value every time: compare, store and notify
        benchmark::DoNotOptimize(qxPropSetVal(t.i32, &a, 0, 1, nullptr, 0, 0));
    }
}
BENCHMARK(BM_SetInt32);

void BM_SetInt32Unchanged(benchmark::State& state) {
    Tree t;
    int64_t slot = 7;
    ValArray a{vtInt, 0, 1, &slot};
    for (auto _ : state) benchmark::DoNotOptimize(qxPropSetVal(t.i32, &a, 0, 1, nullptr, 0, 0));
}
BENCHMARK(BM_SetInt32Unchanged);

void BM_SetDoubleWithLimitsAndStep(benchmark::State& state) {
    Tree t;
    double d = 1.0;
    ValArray a{vtDouble, 0, 1, &d};
    for (auto _ : state) {
        d = d == 1.0 ? 2.5 : 1.0;
        benchmark::DoNotOptimize(qxPropSetVal(t.dbl, &a, 0, 1, nullptr, 0, 0));
    }
}
BENCHMARK(BM_SetDoubleWithLimitsAndStep);

// Text writes: the form of the property's format is tried first, then the scan.
void setFromText(benchmark::State& state, ComponentHandle Tree::*which, const char* a, const char* b) {
    Tree t;
    const char* texts[2] = {a, b};
    int n = 0;
    for (auto _ : state) {
        const char* text = texts[n ^= 1];
        ValArray v{vtString, 0, 1, &text};
        benchmark::DoNotOptimize(qxPropSetVal(t.*which, &v, 0, 1, nullptr, 0, 0));
    }
}
void BM_SetInt32FromText(benchmark::State& state) { setFromText(state, &Tree::i32, "123456", "123457"); }
BENCHMARK(BM_SetInt32FromText);
void BM_SetHexInt32FromText(benchmark::State& state) { setFromText(state, &Tree::hex, "1e240", "1e241"); }
BENCHMARK(BM_SetHexInt32FromText);

// Floor of a text write: lock, two index lookups, strtol of the text, compare, store.
void BM_Floor_LockTwoLookupsStrtolStore(benchmark::State& state) {
    std::mutex m;
    std::vector<std::vector<int64_t>*> lists(8);
    std::vector<int64_t> entries(16, 0);
    lists[2] = &entries;
    const char* texts[2] = {"123456", "123457"};
    int n = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        const int64_t v = std::strtol(texts[n ^= 1], nullptr, 0);
        std::vector<int64_t>& e = *lists[2];
        if (e[3] != v) e[3] = v;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Floor_LockTwoLookupsStrtolStore);

void BM_Floor_Snprintf(benchmark::State& state) {
    char buf[32];
    int v = 123456;
    for (auto _ : state) benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%d", v));
}
BENCHMARK(BM_Floor_Snprintf);

void BM_GetValAsStringEx(benchmark::State& state) {
    Tree t;
    int64_t slot = 123456;
    ValArray a{vtInt, 0, 1, &slot};
    qxPropSetVal(t.i32, &a, 0, 1, nullptr, 0, 0);
    char buf[32];
    for (auto _ : state) {
        size_t size = sizeof buf;
        benchmark::DoNotOptimize(qxPropGetValAsStringEx(t.i32, nullptr, buf, &size, 0));
    }
}
BENCHMARK(BM_GetValAsStringEx);

// Heap cost of one int32 property with one value and a short name, entry and index included.
void BM_MemoryPerInt32Property(benchmark::State& state) {
    constexpr int kProps = 100000;
    double perProperty = 0;
    for (auto _ : state) {
        ComponentHandle lists[2] = {0, 0};
        const size_t before = mallinfo2().uordblks;
        for (int l = 0; l < 2; ++l) {
            qxPropListCreate(&lists[l], "mem", 0, 3);
            char name[16];
            for (int i = 0; i < kProps / 2; ++i) {
                std::snprintf(name, sizeof name, "p%d", i);
                ComponentHandle h = 0xFFFF;
                qxPropListRegisterProp(lists[l], name, vtInt, 1, 3, nullptr, &h);
            }
        }
        const size_t after = mallinfo2().uordblks;
        perProperty = static_cast<double>(after - before) / kProps;
        qxPropListDelete(lists[0]);
        qxPropListDelete(lists[1]);
    }
    state.counters["bytes_per_property"] = perProperty;
}
BENCHMARK(BM_MemoryPerInt32Property)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_GetInt32", "BM_Floor_LockTwoLookupsLoad"},
                                   {"BM_SetInt32", "BM_Floor_LockTwoLookupsCompareStore"},
                                   {"BM_SetInt32Unchanged", "BM_Floor_LockTwoLookupsCompareStore"},
                                   {"BM_GetInt32", "BM_Floor_LeanLockTwoLookupsLoad"},
                                   {"BM_SetInt32", "BM_Floor_LeanLockTwoLookupsCompareStore"},
                                   {"BM_SetInt32Unchanged", "BM_Floor_LeanLockTwoLookupsCompareStore"},
                                   {"BM_SetDoubleWithLimitsAndStep", "BM_Floor_LockTwoLookupsCompareStore"},
                                   {"BM_GetValAsStringEx", "BM_Floor_Snprintf"},
                                   {"BM_SetInt32FromText", "BM_Floor_LockTwoLookupsStrtolStore"},
                                   {"BM_SetHexInt32FromText", "BM_Floor_LockTwoLookupsStrtolStore"}});
}

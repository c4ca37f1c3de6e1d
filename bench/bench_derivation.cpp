// Derived lists: deriving, the first write (copy on write), later writes, restoring the default,
// changes of a base reaching its derived lists, and deleting a base with many derived lists.
#include "BenchRatio.h"

#include "qxPropHandling.h"
#include "tree/PropListManager.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kForced = 3;

struct Base {
    ComponentHandle list = 0;
    explicit Base(int count) {
        qxPropListCreate(&list, "base", 0, 3);
        for (int i = 0; i < count; ++i) {
            ComponentHandle h = 0xFFFF;
            const std::string name = "P" + std::to_string(i);
            qxPropListRegisterProp(list, name.c_str(), vtInt, 1, 3, nullptr, &h);
        }
    }
    ~Base() { qxPropListDelete(list); }
};

ComponentHandle derive(ComponentHandle base) {
    ComponentHandle h = 0;
    qxPropListDerive(&h, base, nullptr);
    return h;
}

int setInt(ComponentHandle h, int64_t v) {
    ValArray a{vtInt, 0, 1, &v};
    return qxPropSetVal(h, &a, 0, 1, nullptr, 0, 0);
}

// Floor of a derivation: one entry record copied per entry into a fresh array, plus the
// list's name index copied.
void BM_Floor_CopyEntries(benchmark::State& state) {
    struct Entry {
        void* component;
        uint32_t flags;
    };
    std::vector<Entry> src(static_cast<size_t>(state.range(0)), Entry{&state, 0});
    std::vector<uint32_t> index(src.size() * 2, 7);
    for (auto _ : state) {
        std::vector<Entry> copy(src);
        std::vector<uint32_t> indexCopy(index);
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(indexCopy.data());
    }
}
BENCHMARK(BM_Floor_CopyEntries)->Arg(1000)->Arg(10000);

// Derive and delete again (a derived list owns nothing here; its deletion only clears).
void BM_DeriveAndDelete(benchmark::State& state) {
    Base b(static_cast<int>(state.range(0)));
    for (auto _ : state) qxPropListDelete(derive(b.list));
}
BENCHMARK(BM_DeriveAndDelete)->Arg(1000)->Arg(10000);

// Floor of a write: the plain list write the derived writes are compared with.
void BM_WritePlainList(benchmark::State& state) {
    Base b(1);
    int64_t v = 0;
    for (auto _ : state) benchmark::DoNotOptimize(setInt(b.list & 0xFFFF0000u, ++v));
}
BENCHMARK(BM_WritePlainList);

// A later write through a derived list that has its copy already.
void BM_WriteDerivedAfterCopy(benchmark::State& state) {
    Base b(1);
    const ComponentHandle d = derive(b.list);
    int64_t v = 0;
    setInt(d & 0xFFFF0000u, ++v);
    for (auto _ : state) benchmark::DoNotOptimize(setInt(d & 0xFFFF0000u, ++v));
    qxPropListDelete(d);
}
BENCHMARK(BM_WriteDerivedAfterCopy);

// The first write of each of 10k shared properties: copy, then the write itself.
void BM_FirstWriteCopyOnWrite(benchmark::State& state) {
    constexpr uint16_t kCount = 10000;
    Base b(kCount);
    ComponentHandle d = derive(b.list);
    uint16_t k = 0;
    for (auto _ : state) {
        if (k == kCount) {
            state.PauseTiming();
            qxPropListDelete(d);
            d = derive(b.list);
            k = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(setInt((d & 0xFFFF0000u) | k++, 1));
    }
    qxPropListDelete(d);
}
BENCHMARK(BM_FirstWriteCopyOnWrite);

// Restoring the default of each of 10k copies: share again, delete the copy, notify.
void BM_RestoreDefault(benchmark::State& state) {
    constexpr uint16_t kCount = 10000;
    Base b(kCount);
    const ComponentHandle d = derive(b.list);
    qx::CPropList* list = qx::listManager().getList(d);
    uint16_t k = kCount;
    for (auto _ : state) {
        if (k == kCount) {
            state.PauseTiming();
            for (uint16_t i = 0; i < kCount; ++i) setInt((d & 0xFFFF0000u) | i, 1);
            k = 0;
            state.ResumeTiming();
        }
        qxLockCompAccess(-1);
        list->restoreDefault(k++, kForced);
        qxUnlockCompAccess();
    }
    qxPropListDelete(d);
}
BENCHMARK(BM_RestoreDefault);

// A change of a base property shared by n derived lists: each list hears of it.
void BM_BaseWriteWithDerived(benchmark::State& state) {
    Base b(1);
    std::vector<ComponentHandle> derived;
    for (int64_t i = 0; i < state.range(0); ++i) derived.push_back(derive(b.list));
    int64_t v = 0;
    for (auto _ : state) benchmark::DoNotOptimize(setInt(b.list & 0xFFFF0000u, ++v));
    for (ComponentHandle d : derived) qxPropListDelete(d);
}
BENCHMARK(BM_BaseWriteWithDerived)->Arg(100)->Arg(1000);

// Floor of telling n lists: walk n list records and count a change in each.
void BM_Floor_CountInLists(benchmark::State& state) {
    struct L {
        L* next;
        uint32_t counter;
    };
    std::vector<L> lists(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i + 1 < lists.size(); ++i) lists[i].next = &lists[i + 1];
    lists.back().next = nullptr;
    for (auto _ : state) {
        for (L* l = &lists[0]; l; l = l->next) ++l->counter;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Floor_CountInLists)->Arg(1000);

// Deleting a base with n derived lists (each list unlinked from the chain).
void BM_DeleteBaseWithDerived(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto* b = new Base(4);
        for (int64_t i = 0; i < state.range(0); ++i) derive(b->list);
        state.ResumeTiming();
        delete b;
    }
}
BENCHMARK(BM_DeleteBaseWithDerived)->Arg(1000)->Arg(10000)->Arg(20000);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(
        argc, argv,
        {{"BM_DeriveAndDelete/10000", "BM_Floor_CopyEntries/10000"},
         {"BM_DeriveAndDelete/10000", "BM_DeriveAndDelete/1000"},
         {"BM_FirstWriteCopyOnWrite", "BM_WritePlainList"},
         {"BM_WriteDerivedAfterCopy", "BM_WritePlainList"},
         {"BM_RestoreDefault", "BM_WritePlainList"},
         {"BM_BaseWriteWithDerived/1000", "BM_Floor_CountInLists/1000"},
         {"BM_BaseWriteWithDerived/1000", "BM_BaseWriteWithDerived/100"},
         {"BM_DeleteBaseWithDerived/10000", "BM_DeleteBaseWithDerived/1000"},
         {"BM_DeleteBaseWithDerived/20000", "BM_DeleteBaseWithDerived/10000"}});
}

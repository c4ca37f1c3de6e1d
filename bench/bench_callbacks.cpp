// A write that runs a change method and a change callback beside a plain write, and a method
// call through the C API beside a direct call through a function pointer under a mutex.
#include "BenchRatio.h"

#include "qxPropHandling.h"

#include <mutex>

namespace {

void onChange(ComponentHandle, int64_t v) { benchmark::DoNotOptimize(v); }
int64_t empty(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) { return 0; }

struct Tree {
    ComponentHandle list = 0, plain = 0xFFFF, watched = 0xFFFF, method = 0xFFFF;
    int64_t cb = -1;
    Tree() {
        qxPropListCreate(&list, "bench", 0, 3);
        qxPropListRegisterProp(list, "Plain", vtInt, 1, 3, nullptr, &plain);
        qxPropListRegisterProp(list, "Watched", vtInt, 1, 3, nullptr, &watched);
        qxPropListRegisterMethod(list, "Changed@v", reinterpret_cast<void*>(&empty), nullptr, 0, 3, &method);
        qxCompCreateFeatureChangedCallback(&onChange, nullptr, 0, &cb);
        qxCompAttachCallback(watched, cb);
        qxCompRegisterCallback(watched, method, 0);
    }
    ~Tree() {
        qxPropListDelete(list);
        qxCompDeleteCallback(cb);
    }
};

void write(benchmark::State& state, bool watched) {
    Tree t;
    const ComponentHandle h = watched ? t.watched : t.plain;
    int64_t v = 0;
    ValArray a{vtInt, 0, 1, &v};
    for (auto _ : state) {
        v ^= 1; // every write changes the value
        benchmark::DoNotOptimize(qxPropSetVal(h, &a, 0, 1, nullptr, 0, 0));
    }
}
void BM_SetInt32Plain(benchmark::State& state) { write(state, false); }
void BM_SetInt32WithChangeMethodAndCallback(benchmark::State& state) { write(state, true); }
BENCHMARK(BM_SetInt32Plain);
BENCHMARK(BM_SetInt32WithChangeMethodAndCallback);

void BM_MethCallEmpty(benchmark::State& state) {
    Tree t;
    for (auto _ : state) benchmark::DoNotOptimize(qxMethCall(t.method, nullptr, 0, nullptr));
}
BENCHMARK(BM_MethCallEmpty);

// Floor of a call: the lock, and the caller's function through a pointer.
void BM_Floor_LockAndCallThroughPointer(benchmark::State& state) {
    std::mutex m;
    qxMethodFunction fn = &empty;
    benchmark::DoNotOptimize(fn);
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        benchmark::DoNotOptimize(fn(0, 0, nullptr, 0, nullptr, 0));
    }
}
BENCHMARK(BM_Floor_LockAndCallThroughPointer);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_SetInt32WithChangeMethodAndCallback", "BM_SetInt32Plain"},
                                   {"BM_MethCallEmpty", "BM_Floor_LockAndCallThroughPointer"}});
}

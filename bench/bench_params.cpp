// Parameter reads through qxCompGetParam beside a plain handle resolution of the same handle.
#include "BenchRatio.h"

#include "qxPropHandling.h"

namespace {

struct Tree {
    ComponentHandle list = 0, prop = 0xFFFF;
    Tree() {
        qxPropListCreate(&list, "bench", 0, 3);
        for (int i = 0; i < 8; ++i) {
            ComponentHandle h = 0xFFFF;
            char name[16] = "P0";
            name[1] = static_cast<char>('0' + i);
            qxPropListRegisterProp(list, name, vtInt, 1, 3, nullptr, &h);
            if (i == 5) prop = h;
        }
    }
    ~Tree() { qxPropListDelete(list); }
};

// Floor: the lock and the list table lookup that every parameter read starts with.
void BM_Floor_IsPropListValid(benchmark::State& state) {
    Tree t;
    for (auto _ : state) benchmark::DoNotOptimize(qxIsPropListValid(t.prop));
}
BENCHMARK(BM_Floor_IsPropListValid);

void getParam(benchmark::State& state, int id) {
    Tree t;
    TypedValue out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(qxCompGetParam(t.prop, id, nullptr, 0, &out, 1));
        benchmark::DoNotOptimize(out);
    }
}
void BM_GetParam_Name(benchmark::State& state) { getParam(state, cpName); }
BENCHMARK(BM_GetParam_Name);
void BM_GetParam_Flags(benchmark::State& state) { getParam(state, cpFlags); }
BENCHMARK(BM_GetParam_Flags);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_GetParam_Name", "BM_Floor_IsPropListValid"},
                                   {"BM_GetParam_Flags", "BM_Floor_IsPropListValid"}});
}

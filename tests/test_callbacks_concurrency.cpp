// Several threads build, change, read and delete trees while caller functions, run with the lock
// left, call back into the library. Runs under the thread sanitizer as well.
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> g_calls{0};

// The change function of property A of a thread's list: reads A and writes B of the same list
// (user value: B's handle).
void changedA(ComponentHandle h, int64_t hB) {
    ++g_calls;
    int64_t slot = 0;
    ValArray a{vtInt, 0, 1, &slot};
    qxPropGetVal(h, &a, 0);
    int64_t v = static_cast<int32_t>(slot) + 1;
    ValArray b{vtInt, 0, 1, &v};
    qxPropSetVal(static_cast<ComponentHandle>(hB), &b, 0, 1, nullptr, 0, 0);
}

int64_t readOrJudge(ComponentHandle h, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) {
    ++g_calls;
    size_t n = 0;
    qxCompGetSelectedFeatures(h, 0, nullptr, &n); // any export will do
    return 0;
}

void worker(int id, std::chrono::steady_clock::time_point end, std::atomic<int>& failures) {
    const std::string name = "T" + std::to_string(id);
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        ComponentHandle list = 0, a = 0xFFFF, b = 0xFFFF, m = 0xFFFF;
        if (qxPropListCreate(&list, name.c_str(), 0, 3) != 0) { ++failures; return; }
        qxPropListRegisterProp(list, "A", vtInt, 1, 3, nullptr, &a);
        qxPropListRegisterProp(list, "B", vtInt, 1, 3, nullptr, &b);
        qxPropListRegisterMethod(list, "M@v", reinterpret_cast<void*>(&readOrJudge), nullptr, 0, 3, &m);
        TypedValue ud{};
        ud.value.i64 = b;
        int64_t change = -1, read = -1, write = -1;
        qxCompCreateFeatureChangedCallback(&changedA, &ud, 1, &change);
        qxCompCreateCallback(1, &readOrJudge, nullptr, 0, &read);
        qxCompCreateCallback(2, &readOrJudge, nullptr, 0, &write);
        qxCompAttachCallback(a, change);
        qxCompAttachCallback(a, read);
        qxCompAttachCallback(b, write);
        qxCompRegisterCallback(b, m, 0);
        for (int k = 0; k < 20; ++k) {
            int64_t v = round * 100 + k;
            ValArray arr{vtInt, 0, 1, &v};
            if (qxPropSetVal(a, &arr, 0, 1, nullptr, 0, 0) != 0) ++failures;
            int64_t slot = 0;
            ValArray out{vtInt, 0, 1, &slot};
            if (qxPropGetVal(b, &out, 0) != 0) ++failures;
        }
        // Half of the rounds delete the callbacks first, the others the list first.
        if (round % 2) {
            qxCompDeleteCallback(change);
            qxPropListDelete(list);
        } else {
            qxPropListDelete(list);
            qxCompDeleteCallback(change);
        }
        qxCompDeleteCallback(read);
        qxCompDeleteCallback(write);
    }
}

TEST(CallbacksConcurrency, ThreadsBuildChangeAndDeleteWhileCallbacksCallBack) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> failures{0};
    g_calls = 0;
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id, end, std::ref(failures));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(g_calls.load(), 0);
}

} // namespace

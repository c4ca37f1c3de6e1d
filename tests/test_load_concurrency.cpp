// Sixteen threads share one tree for a bounded time: each writes and reads back its own property,
// all of them write a shared one whose change callback and validation calls back into the
// library, call a method that does the same, read through a derived list, and add and remove
// sub-lists and derived lists of the shared list. QXPROP_LOAD_SECONDS sets the time (default a
// fraction of a second, so that the thread sanitizer run stays short); the operations per second
// are printed.
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;

std::atomic<long> g_changed{0};
std::atomic<long> g_judged{0};
std::atomic<long> g_methodCalls{0};

int32_t readInt(ComponentHandle h, int* failures) {
    int64_t slot = 0;
    ValArray out{vtInt, 0, 1, &slot};
    if (qxPropGetVal(h, &out, 0) != 0) ++*failures;
    return static_cast<int32_t>(slot);
}

// Change callback of the shared property: reads it and the name of its list entry.
void sharedChanged(ComponentHandle h, int64_t) {
    ++g_changed;
    int64_t slot = 0;
    ValArray out{vtInt, 0, 1, &slot};
    TypedValue name{};
    if (qxPropGetVal(h, &out, 0) != 0 || qxCompGetParam(h, cpName, nullptr, 0, &name, 1) != 0)
        std::abort(); // a callback cannot fail the test from here; the run must not go on
}

// Write callback of the shared property: accepts, after a read of the value as text.
int64_t judge(ComponentHandle h, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) {
    ++g_judged;
    char text[32];
    size_t size = sizeof text;
    return qxPropGetValAsStringEx(h, nullptr, text, &size, 0) == 0 ? 0 : 1;
}

// The method: returns its argument plus the shared property's value (user data 0: its handle).
int64_t method(ComponentHandle, ComponentHandle, TypedValue* userData, size_t userDataCount,
               TypedValue* params, size_t paramCount) {
    ++g_methodCalls;
    if (userDataCount != 1 || paramCount != 1) return -1;
    int failures = 0;
    const int32_t v = readInt(userData[0].value.u, &failures);
    return failures ? -1 : params[0].value.i + v;
}

struct Shared {
    ComponentHandle list = 0, shared = 0xFFFF, method = 0xFFFF, derivedShared = 0;
    ComponentHandle own[kThreads];
};

// The entry named name in the shared list (0xFFFFFFFF: none, 0: the read failed).
ComponentHandle find(const Shared& t, const std::string& name) {
    TypedValue in{}, out{};
    in.type = ptString;
    in.value.s = name.c_str();
    const int rc = qxCompGetParam(t.shared, cpFindComponent, &in, 1, &out, 1);
    if (rc == PROPHANDLING_COMPONENT_NOT_FOUND) return QXPROP_INVALID_HANDLE;
    return rc == 0 ? out.value.u : 0;
}

struct Result {
    long ops = 0;
    int failures = 0;
};

Result worker(const Shared& t, int id, std::chrono::steady_clock::time_point end) {
    Result r;
    const std::string subName = "Sub" + std::to_string(id);
    for (int32_t seq = 0; std::chrono::steady_clock::now() < end; ++seq) {
        const int32_t mine = (id << 24) | (seq & 0xFFFFFF);
        int64_t v = mine;
        ValArray in{vtInt, 0, 1, &v};
        if (qxPropSetVal(t.own[id], &in, 0, 1, nullptr, 0, 0) != 0) ++r.failures;
        if (readInt(t.own[id], &r.failures) != mine) ++r.failures; // nobody else writes it
        if (qxPropSetVal(t.shared, &in, 0, 1, nullptr, 0, 0) != 0) ++r.failures;
        readInt(t.derivedShared, &r.failures);
        TypedValue arg{};
        arg.type = ptInt;
        arg.value.i = 1;
        int64_t result = 0;
        if (qxMethCall(t.method, &arg, 1, &result) != 0 || result == -1) ++r.failures;
        r.ops += 5;
        if (seq % 32 == 0) {
            // Structure changes of the shared list while the others use it.
            ComponentHandle sub = 0, entry = QXPROP_POS_FIRST_FREE, derived = 0, prop = 0xFFFF;
            if (qxPropListCreate(&sub, subName.c_str(), 0, 3) != 0 ||
                qxPropListRegisterProp(sub, "X", vtInt, 1, 3, nullptr, &prop) != 0 ||
                qxPropListRegisterList(t.list, sub, &entry) != 0 ||
                qxPropListDerive(&derived, t.list, nullptr) != 0) {
                ++r.failures;
                continue;
            }
            if (find(t, subName) != entry) ++r.failures;
            if (qxPropListDelete(derived) != 0 || qxPropListRemoveComp(entry) != 0) ++r.failures;
            r.ops += 7;
        }
    }
    return r;
}

double loadSeconds() {
    const char* s = std::getenv("QXPROP_LOAD_SECONDS");
    const double v = s ? std::atof(s) : 0.0;
    return v > 0 ? v : 0.3;
}

class LoadConcurrency : public qxtest::ListFixture {};

TEST_F(LoadConcurrency, SixteenThreadsOnOneTreeComplete) {
    Shared t;
    t.list = create("Load", 0);
    ASSERT_EQ(qxPropListRegisterProp(t.list, "Shared", vtInt, 1, 3, nullptr, &t.shared), 0);
    for (int i = 0; i < kThreads; ++i) {
        t.own[i] = 0xFFFF;
        ASSERT_EQ(qxPropListRegisterProp(t.list, ("Own" + std::to_string(i)).c_str(), vtInt, 1, 3,
                                         nullptr, &t.own[i]), 0);
    }
    TypedValue ud{};
    ud.type = ptHandle;
    ud.value.u = t.shared;
    ASSERT_EQ(qxPropListRegisterMethod(t.list, "Add@ii", reinterpret_cast<void*>(&method), &ud, 1, 3,
                                       &t.method), 0);
    int64_t changed = -1, write = -1;
    ASSERT_EQ(qxCompCreateFeatureChangedCallback(&sharedChanged, nullptr, 0, &changed), 0);
    ASSERT_EQ(qxCompCreateCallback(ckOnWrite, &judge, nullptr, 0, &write), 0);
    ASSERT_EQ(qxCompAttachCallback(t.shared, changed), 0);
    ASSERT_EQ(qxCompAttachCallback(t.shared, write), 0);
    ComponentHandle derived = 0;
    ASSERT_EQ(qxPropListDerive(&derived, t.list, "LoadView"), 0);
    t.derivedShared = (derived & 0xFFFF0000u) | (t.shared & 0xFFFFu);
    g_changed = g_judged = g_methodCalls = 0;

    const double seconds = loadSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<std::future<Result>> futures;
    for (int i = 0; i < kThreads; ++i)
        futures.push_back(std::async(std::launch::async, worker, std::cref(t), i, end));
    // Every thread must finish soon after the end; one that hangs is a deadlock.
    const auto deadline = end + std::chrono::seconds(60);
    for (auto& f : futures)
        if (f.wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "a thread did not finish: deadlock";
            std::abort();
        }
    long ops = 0;
    for (auto& f : futures) {
        const Result r = f.get();
        EXPECT_EQ(r.failures, 0);
        EXPECT_GT(r.ops, 0);
        ops += r.ops;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("load: %d threads, %.1f s, %ld operations, %.0f operations/s, %ld change callbacks, "
                "%ld write callbacks, %ld method calls\n",
                kThreads, elapsed, ops, ops / elapsed, g_changed.load(), g_judged.load(),
                g_methodCalls.load());

    // Every write of the shared property went through its write callback, and the tree is whole.
    EXPECT_GT(g_changed.load(), 0);
    EXPECT_GE(g_judged.load(), ops / 6); // one shared write per 5 operations, 12 in structure rounds
    for (int i = 0; i < kThreads; ++i) {
        int failures = 0;
        EXPECT_EQ(readInt(t.own[i], &failures) >> 24, i);
        EXPECT_EQ(failures, 0);
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(find(t, "Sub" + std::to_string(i)), QXPROP_INVALID_HANDLE);
    }
    EXPECT_EQ(qxCompDeleteCallback(changed), 0);
    EXPECT_EQ(qxCompDeleteCallback(write), 0);
}

} // namespace

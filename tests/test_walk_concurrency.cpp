// Eight threads on overlapping trees: each builds, derives, clones, updates (from a file, from the
// registry, from another list), exports, writes and deletes, while change, read and write
// callbacks delete lists of other threads or start walks of their own. Run under the address and
// thread sanitizers: no report, no deadlock, and every call returns a code of the table.
// QXPROP_WALK_STRESS_SECONDS sets the time (default a fraction of a second) and
// QXPROP_WALK_STRESS_THREADS the number of threads (default 8).
#include "TestSupport.h"

#include "tree/PropListManager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSlots = 16;

// Handles of lists any thread may use or delete, stale ones included (handles are plain numbers).
std::atomic<ComponentHandle> g_slots[kSlots];
std::atomic<long> g_calls{0}, g_callbacks{0};
std::atomic<int> g_bad{0};
std::string g_dir;

bool inTable(int rc) {
    return rc == 0 || rc == PROPHANDLING_CALLBACK_TABLE_ERROR ||
           (rc <= PROPHANDLING_NOT_A_LIST && rc > PROPHANDLING_LAST_ASSIGNED_ERROR_CODE);
}
void check(int rc) {
    ++g_calls;
    if (!inTable(rc)) ++g_bad;
}

thread_local std::mt19937 t_rng{std::random_device{}()};
thread_local int t_depth = 0;
unsigned pick(unsigned n) { return static_cast<unsigned>(t_rng() % n); }
ComponentHandle anyList() { return g_slots[pick(kSlots)].load(); }
std::string file(unsigned n) { return g_dir + "/w" + std::to_string(n % 4); }

void walkOrDelete() {
    unsigned long long result = 0;
    switch (pick(6)) {
    case 0: check(qxPropListDelete(anyList())); break;
    case 1: check(qxPropListExport(anyList(), file(pick(4)).c_str(), 0, 0)); break;
    case 2: check(qxPropListUpdate(anyList(), file(pick(4)).c_str(), pick(2) ? sfCreateMissing : 0, 0)); break;
    case 3:
        check(qxPropListUpdate(anyList(), "stress\\w", sfRegistry | (pick(2) ? sfCreateMissing : 0),
                               QXPROP_SCOPE_USER));
        break;
    case 4: check(qxPropListUpdateWithList(anyList(), anyList(), &result)); break;
    default: break;
    }
}

// Caller code: now and then deletes a list or starts a walk, never deeper than one level.
void callerCode() {
    ++g_callbacks;
    if (t_depth > 0 || pick(4) != 0) return;
    ++t_depth;
    walkOrDelete();
    --t_depth;
}
void onChange(ComponentHandle, int64_t) { callerCode(); }
int64_t onAccess(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue*, size_t) {
    callerCode();
    return 0;
}

int64_t g_cbChange = 0, g_cbRead = 0, g_cbWrite = 0;

int setInt(ComponentHandle h, int v) {
    int64_t slot = v;
    ValArray va{vtInt, 0, 1, &slot};
    return qxPropSetVal(h, &va, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 1);
}

// A list T { a, S { b }, z } with callbacks on its properties; returns T's handle.
ComponentHandle build() {
    ComponentHandle t = 0, s = 0, e = 0xFFFF, a = 0xFFFF, b = 0xFFFF, z = 0xFFFF;
    if (qxPropListCreate(&t, "T", 0, 3) != 0) return QXPROP_INVALID_HANDLE;
    {
        // A registry update needs the descriptor (imports, clones and derived lists take it over).
        qxLockCompAccess(0);
        qx::listManager().getList(t)->setContentDescriptor("stress");
        qxUnlockCompAccess();
    }
    check(qxPropListRegisterProp(t, "a", vtInt, 1, 3, nullptr, &a));
    if (qxPropListCreate(&s, "S", 0, 3) == 0) {
        check(qxPropListRegisterList(t, s, &e));
        check(qxPropListRegisterProp(s, "b", vtInt, 1, 3, nullptr, &b));
    }
    check(qxPropListRegisterProp(t, "z", vtInt, 1, 3, nullptr, &z));
    check(qxCompAttachCallback(a, g_cbChange));
    check(qxCompAttachCallback(b, g_cbWrite));
    check(qxCompAttachCallback(z, g_cbRead));
    check(qxCompSetParam(z, cpInvalidate, nullptr, 0, 1));
    return t;
}

void worker(std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
        ComponentHandle h = 0;
        switch (pick(12)) {
        case 0:
        case 1: {
            const ComponentHandle t = build();
            const ComponentHandle old = g_slots[pick(kSlots)].exchange(t);
            check(qxPropListDelete(old));
            break;
        }
        case 2:
            if (qxPropListDerive(&h, anyList(), nullptr) == 0) g_slots[pick(kSlots)].exchange(h);
            break;
        case 3:
            if (qxPropListClone(&h, anyList(), nullptr) == 0) g_slots[pick(kSlots)].exchange(h);
            break;
        case 4: check(qxPropListExport(anyList(), "stress\\w", sfRegistry, QXPROP_SCOPE_USER)); break;
        case 5: check(setInt(anyList() & 0xFFFF0000u, static_cast<int>(pick(100)))); break;
        case 6: {
            if (qxPropListImport(&h, file(pick(4)).c_str(), 0, 0) == 0) {
                const ComponentHandle old = g_slots[pick(kSlots)].exchange(h);
                check(qxPropListDelete(old));
            }
            break;
        }
        case 10: {
            // A derived list in a holder whose entry has a change callback: registering in its
            // base notifies it, and the callback's caller code may delete the base meanwhile.
            ComponentHandle holder = 0, e = 0xFFFF;
            if (qxPropListCreate(&holder, "H", 0, 3) != 0) break;
            if (qxPropListDerive(&h, anyList(), nullptr) == 0) {
                const int rc = qxPropListRegisterList(holder, h, &e);
                check(rc);
                if (rc == 0) check(qxCompAttachCallback(e, g_cbChange));
                else check(qxPropListDelete(h));
            }
            check(qxPropListDelete(g_slots[pick(kSlots)].exchange(holder)));
            break;
        }
        case 11: {
            // Registering hands the new entry down to the derived lists; then it goes again.
            ComponentHandle q = 0xFFFF;
            const int rc = qxPropListRegisterProp(anyList(), "q", vtInt, 1, 3, nullptr, &q);
            check(rc);
            if (rc == 0) check(qxPropListRemoveComp(q));
            break;
        }
        default: walkOrDelete(); break;
        }
    }
}

TEST(WalkConcurrency, UpdatesExportsAndDeletingCallbacksOnSharedTrees) {
    g_dir = qxtest::makeTempDir("walkstress");
    ASSERT_EQ(qxCompCreateFeatureChangedCallback(&onChange, nullptr, 0, &g_cbChange), 0);
    ASSERT_EQ(qxCompCreateCallback(ckOnRead, &onAccess, nullptr, 0, &g_cbRead), 0);
    ASSERT_EQ(qxCompCreateCallback(ckOnWrite, &onAccess, nullptr, 0, &g_cbWrite), 0);
    // Stored settings to update from: T with other values.
    {
        const ComponentHandle t = build();
        ASSERT_NE(t, QXPROP_INVALID_HANDLE);
        setInt(t & 0xFFFF0000u, 42);
        for (unsigned i = 0; i < 4; ++i) ASSERT_EQ(qxPropListExport(t, file(i).c_str(), 0, 0), 0);
        ASSERT_EQ(qxPropListExport(t, "stress\\w", sfRegistry, QXPROP_SCOPE_USER), 0);
        qxPropListDelete(t);
    }
    for (auto& s : g_slots) s = build();

    const char* env = std::getenv("QXPROP_WALK_STRESS_SECONDS");
    const double seconds = env ? std::atof(env) : 0.5;
    const char* threadsEnv = std::getenv("QXPROP_WALK_STRESS_THREADS");
    const int kThreads = threadsEnv && std::atoi(threadsEnv) > 0 ? std::atoi(threadsEnv) : 8;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::future<void>> done;
    for (int i = 0; i < kThreads; ++i) done.push_back(std::async(std::launch::async, worker, end));
    for (auto& f : done) {
        // A thread that does not finish soon after the end is a deadlock.
        if (f.wait_until(end + std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "a thread did not finish: deadlock";
            std::abort();
        }
        f.get();
    }
    EXPECT_EQ(g_bad.load(), 0) << "calls that returned a code outside the table";
    EXPECT_GT(g_callbacks.load(), 0);
    for (auto& s : g_slots) qxPropListDelete(s.exchange(QXPROP_INVALID_HANDLE));
    qxCompDeleteCallback(g_cbChange);
    qxCompDeleteCallback(g_cbRead);
    qxCompDeleteCallback(g_cbWrite);
    qxDeleteSetting("stress\\w", sfRegistry, QXPROP_SCOPE_USER);
    std::printf("walk stress: %d threads, %.1f s, %ld calls, %ld callbacks\n", kThreads, seconds,
                g_calls.load(), g_callbacks.load());
}

} // namespace

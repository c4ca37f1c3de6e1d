// Threads on their own properties: get and set through the C API with 1, 2, 4, 8 and 16 threads,
// beside the same work behind a plain std::mutex, all in one process. Each case runs for a fixed
// time; the total throughput and each thread's share of it are printed.
// Usage: qxprop_bench_threads [seconds per case, default 0.5] [thread counts, e.g. 2,8]
//
// A second thread is started (and kept alive) before anything is timed: glibc's locks take a
// slower path once a process has had a second thread, and the library always runs in such a
// process, so the floors are measured in that state too.
#include "qxPropHandling.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double total = 0;    // operations per second, all threads
    double minShare = 0; // the slowest thread's count over the mean
    double maxShare = 0;
};

// Runs body(thread, stop) on n threads for the given time; body returns its operation count.
template <class Body>
Result run(int n, double seconds, Body body) {
    std::atomic<bool> stop{false}, go{false};
    std::vector<long> counts(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            counts[static_cast<size_t>(t)] = body(t, stop);
        });
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true, std::memory_order_relaxed);
    for (auto& th : threads) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Result r;
    long sum = 0;
    for (long c : counts) sum += c;
    r.total = static_cast<double>(sum) / elapsed;
    const double mean = static_cast<double>(sum) / n;
    r.minShare = static_cast<double>(*std::min_element(counts.begin(), counts.end())) / mean;
    r.maxShare = static_cast<double>(*std::max_element(counts.begin(), counts.end())) / mean;
    return r;
}

// The floor: lock, two index lookups, compare and store, then lock, two lookups, load.
struct FloorData {
    std::mutex m;
    std::vector<std::vector<int64_t>*> lists;
    std::vector<int64_t> entries;
    FloorData() : lists(4), entries(64, 0) { lists[2] = &entries; }
};

long floorBody(FloorData& d, int t, const std::atomic<bool>& stop) {
    long ops = 0;
    int64_t v = 0, out = 0;
    const size_t slot = static_cast<size_t>(t);
    while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k) {
            {
                std::lock_guard<std::mutex> g(d.m);
                std::vector<int64_t>& e = *d.lists[2];
                if (e[slot] != v) e[slot] = v;
            }
            {
                std::lock_guard<std::mutex> g(d.m);
                out += (*d.lists[2])[slot];
            }
            v ^= 1;
        }
        ops += 128;
    }
    if (out == -1) std::puts("");
    return ops;
}

long libraryBody(const std::vector<ComponentHandle>& props, int t, const std::atomic<bool>& stop) {
    long ops = 0;
    int64_t v = 0, out = 0;
    const ComponentHandle h = props[static_cast<size_t>(t)];
    ValArray in{vtInt, 0, 1, &v}, got{vtInt, 0, 1, &out};
    while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k) {
            qxPropSetVal(h, &in, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0);
            qxPropGetVal(h, &got, 0);
            v ^= 1;
        }
        ops += 128;
    }
    return ops;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    // Optional: the thread counts to run, e.g. "2,8" (default 1,2,4,8,16).
    std::vector<int> counts;
    for (const char* c = argc > 2 ? argv[2] : "1,2,4,8,16"; *c;) {
        char* end = nullptr;
        const long n = std::strtol(c, &end, 10);
        if (end == c || n < 1 || n > 16) {
            std::fprintf(stderr, "thread counts: 1 to 16, separated by commas\n");
            return 2;
        }
        counts.push_back(static_cast<int>(n));
        c = *end == ',' ? end + 1 : end;
    }
    // The second thread, alive for the whole run.
    std::mutex parkLock;
    std::condition_variable park;
    bool done = false;
    std::thread parked([&] {
        std::unique_lock<std::mutex> l(parkLock);
        park.wait(l, [&] { return done; });
    });

    ComponentHandle list = 0;
    qxPropListCreate(&list, "threads", 0, 3);
    std::vector<ComponentHandle> props(16);
    for (size_t i = 0; i < props.size(); ++i) {
        props[i] = 0xFFFF;
        qxPropListRegisterProp(list, ("p" + std::to_string(i)).c_str(), vtInt, 1, 3, nullptr, &props[i]);
    }
    FloorData floor;

    std::printf("get+set on own properties, %.1f s per case; a second thread was started before any "
                "timing\n", seconds);
    std::printf("%7s %16s %16s %8s %14s %14s\n", "threads", "library op/s", "std::mutex op/s",
                "ratio", "library shares", "floor shares");
    double oneLib = 0, oneFloor = 0;
    for (int n : counts) {
        const Result f = run(n, seconds, [&](int t, const std::atomic<bool>& stop) { return floorBody(floor, t, stop); });
        const Result l = run(n, seconds, [&](int t, const std::atomic<bool>& stop) { return libraryBody(props, t, stop); });
        if (n == 1) oneLib = l.total, oneFloor = f.total;
        std::printf("%7d %16.0f %16.0f %8.2f %6.2f-%-6.2f %6.2f-%-6.2f\n", n, l.total, f.total,
                    l.total / f.total, l.minShare, l.maxShare, f.minShare, f.maxShare);
    }
    if (oneLib > 0)
        std::printf("one thread: library %.0f op/s, std::mutex floor %.0f op/s (ratio of times %.2f)\n",
                    oneLib, oneFloor, oneFloor / oneLib);

    qxPropListDelete(list);
    {
        std::lock_guard<std::mutex> l(parkLock);
        done = true;
    }
    park.notify_all();
    parked.join();
    return 0;
}

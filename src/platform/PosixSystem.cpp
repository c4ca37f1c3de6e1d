// Small OS services: clock, process ID, environment expansion, the module's own file and version.
#include "platform/Platform.h"

#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <locale.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef QXPROP_VERSION_MAJOR
#  define QXPROP_VERSION_MAJOR 0
#  define QXPROP_VERSION_MINOR 0
#  define QXPROP_VERSION_PATCH 0
#endif
#ifndef QXPROP_VERSION_BUILD
#  define QXPROP_VERSION_BUILD 0
#endif

namespace qx::platform {

namespace {

long futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value,
                     nullptr, nullptr, 0);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

// ---- the critical section --------------------------------------------------------------------

namespace {

long membarrier(int cmd) { return ::syscall(SYS_membarrier, cmd, 0u, 0); }

constexpr int kSpins = 20;
// Exchange releases without a sleeper before leaving goes back to the plain store: a busy spell
// pays for one barrier, not one per sleeper.
constexpr unsigned kQuietSpell = 4096;

} // namespace

// Decides how leave() frees the lock, before any static initialiser of the module can take it.
struct CriticalSectionSetup {
    CriticalSectionSetup() {
        const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
        if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return;
        if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) return;
        if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) return;
        CriticalSection::plainRelease_ = true;
    }
};
__attribute__((init_priority(101))) CriticalSectionSetup g_criticalSectionSetup;

void CriticalSection::lockContended() {
    // One waiter at a time spins for a short while: a holder that leaves soon hands over without
    // two system calls (callbacks leave and re-enter the lock all the time). Many spinners took
    // the lock's cache line from the holder and from each other: measured with 2 to 16 threads
    // on their own properties, they cut the throughput to a third.
    if (!spinner_.exchange(true, std::memory_order_relaxed)) {
        for (int spin = 0; spin < kSpins; ++spin) {
            pause();
            uint32_t expected = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                spinner_.store(false, std::memory_order_relaxed);
                return;
            }
        }
        spinner_.store(false, std::memory_order_relaxed);
    }
    // A sleeper counts itself. A holder that freed the lock with a plain store may have looked
    // for sleepers before the count reached it and not woken anyone; so the first sleeper of a
    // busy spell makes every other thread of the process pass a full barrier: a holder that had
    // freed the lock before it has the free state visible to the checks below, one that frees it
    // after sees the count. From then on leaving is an exchange (kExchange) until a quiet spell,
    // and holders that were half-way through a plain release meanwhile find this sleeper counted,
    // so later sleepers (kCovered) need no barrier of their own.
    const uint32_t before = waiters_.fetch_add(kSleeper, std::memory_order_seq_cst);
    if (!(before & kCovered)) {
        if (plainRelease()) membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
        waiters_.fetch_or(kExchange | kCovered, std::memory_order_seq_cst);
    }
    // From here on the lock is marked as waited for, so that its holder wakes a waiter on leaving.
    while (state_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree)
        futex(state_, FUTEX_WAIT, kLockedWithWaiters);
    waiters_.fetch_sub(kSleeper, std::memory_order_relaxed);
}

void CriticalSection::releaseContended() {
    // Still the holder here: quietReleases_ is ours.
    const bool quiet = waiters_.load(std::memory_order_relaxed) < kSleeper &&
                       ++quietReleases_ >= kQuietSpell;
    if (quiet) quietReleases_ = 0;
    if (state_.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) wakeWaiter();
    uint32_t now = waiters_.load(std::memory_order_relaxed);
    if (quiet && now != 0 && now < kSleeper) // back to plain releases, unless a sleeper came
        waiters_.compare_exchange_strong(now, 0, std::memory_order_seq_cst, std::memory_order_relaxed);
}

void CriticalSection::wakeWaiter() { futex(state_, FUTEX_WAKE, 1); }

uint32_t tickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                        static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

std::string moduleFileName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&moduleFileName), &info) != 0 && info.dli_fname)
        return info.dli_fname;
    return std::string();
}

ModuleVersion moduleVersion() {
    return ModuleVersion{QXPROP_VERSION_MAJOR, QXPROP_VERSION_MINOR, QXPROP_VERSION_PATCH,
                         QXPROP_VERSION_BUILD};
}

namespace {
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}
} // namespace

double strtodC(const char* text, char** end) { return strtod_l(text, end, cLocale()); }

CNumericLocale::CNumericLocale() : saved_(uselocale(cLocale())) {}
CNumericLocale::~CNumericLocale() { uselocale(static_cast<locale_t>(saved_)); }

} // namespace qx::platform

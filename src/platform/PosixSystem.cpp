// Small OS services: clock, process ID, environment expansion, the module's own file and version.
#include "platform/BuiltVersion.h"
#include "platform/Platform.h"

#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <locale.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>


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

// The first waiter, while nobody sleeps: looks at the lock between pauses, this many times.
constexpr int kFirstSpins = 20;
// A standby's looks at the lock, the pauses between them doubling up to kStandbyPauses (about
// 9 us: each look takes the lock's line from the holder), before it sleeps after all: about
// 2 ms in all, longer than a turn.
constexpr int kStandbyLooks = 256;
constexpr unsigned kStandbyPauses = 256;
// While sleepers wait, the lock passes to the standby after this long: a turn. Passing it on at
// every release moves the lock and its data between cores each time; never passing it
// starves the sleepers.
constexpr uint64_t kTurnNs = 1000000;
// Sleepers are woken when their turn comes; the timeout only bounds a wake-up gone astray.
constexpr uint64_t kSleepNs = 50000000;
// Exchange releases without a sleeper before leaving goes back to the plain store: a busy spell
// pays for one barrier, not one per sleeper.
constexpr unsigned kQuietSpell = 4096;

uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void futexWaitFor(std::atomic<uint32_t>& word, uint32_t value, uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, value,
              &ts, nullptr, 0);
}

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
    // While nobody sleeps, one waiter at a time spins for a short while: a holder that leaves soon
    // hands over without two system calls (callbacks leave and re-enter the lock all the time).
    if (waiters_.load(std::memory_order_relaxed) < kSleeper) {
        uint32_t none = kNoStandby;
        if (standby_.compare_exchange_strong(none, kFirstSpinner, std::memory_order_relaxed)) {
            for (int spin = 0; spin < kFirstSpins; ++spin) {
                pause();
                uint32_t expected = kFree;
                if (state_.load(std::memory_order_relaxed) == kFree &&
                    state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    standby_.store(kNoStandby, std::memory_order_relaxed);
                    return;
                }
            }
            standby_.store(kNoStandby, std::memory_order_relaxed);
        }
    }
    // A sleeper counts itself. A holder that freed the lock with a plain store may have looked
    // for sleepers before the count reached it and not woken anyone; so the first sleeper of a
    // busy spell makes every other thread of the process pass a full barrier: a holder that had
    // freed the lock before it has the free state visible to the checks below, one that frees it
    // after sees the count. From then on leaving is an exchange (kExchange) until a quiet spell,
    // and holders that were half-way through a plain release meanwhile find this sleeper counted,
    // so later sleepers (kCovered) need no barrier of their own.
    // The wakes before this thread counted itself: its first sleep ends at any wake after that,
    // so that a wake meant for sleepers that came while it was on its way is not lost on it.
    const uint32_t firstWakes = wakes_.load(std::memory_order_seq_cst);
    const uint32_t before = waiters_.fetch_add(kSleeper, std::memory_order_seq_cst);
    if (!(before & kCovered)) {
        if (plainRelease()) membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
        waiters_.fetch_or(kExchange | kCovered, std::memory_order_seq_cst);
    }
    // Sleepers wait in the order they came (the futex queue's): one that arrives while others
    // wait sleeps first, even if the lock is free just then, so that a thread that just had its
    // turn goes behind them. Woken ones stand by or take a lock that was handed over.
    bool mayTake = before < kSleeper;
    for (;;) {
        // Read before the looks below: a wake after them changes it, and the wait returns.
        const uint32_t wakes = mayTake ? wakes_.load(std::memory_order_seq_cst) : firstWakes;
        if (mayTake) {
            uint32_t slot = standby_.load(std::memory_order_relaxed);
            if ((slot == kNoStandby || slot == kWokenStandby) &&
                standby_.compare_exchange_strong(slot, kCountedStandby, std::memory_order_relaxed) &&
                standBy())
                break;
            uint32_t s = state_.load(std::memory_order_relaxed);
            if (s != kLocked) {
                if (state_.compare_exchange_weak(s, kLocked, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    if (s == kHandedOff) turnStart_ = 0;
                    break;
                }
                continue;
            }
        }
        futexWaitFor(wakes_, wakes, kSleepNs);
        mayTake = true;
    }
    waiters_.fetch_sub(kSleeper, std::memory_order_relaxed);
}

void CriticalSection::freeAs(uint32_t state) {
    // The standby's barrier orders a plain store against its checks (see standBy).
    if (plainRelease()) {
        state_.store(state, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        state_.exchange(state, std::memory_order_seq_cst);
    }
}

bool CriticalSection::standBy() {
    // Takes a lock handed over, or one that stayed free from one look to the next with no
    // release between (its holder went away); not one that its holder frees and takes again.
    uint32_t lastReleases = releases_.load(std::memory_order_relaxed);
    bool wasFree = false;
    unsigned pauses = 1;
    for (int look = 0; look < kStandbyLooks; ++look) {
        uint32_t s = state_.load(std::memory_order_relaxed);
        const uint32_t r = releases_.load(std::memory_order_relaxed);
        if (s == kHandedOff || (s == kFree && wasFree && r == lastReleases)) {
            if (state_.compare_exchange_strong(s, kLocked, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                standby_.store(kNoStandby, std::memory_order_relaxed);
                if (s == kHandedOff) turnStart_ = 0;
                return true;
            }
        }
        wasFree = s == kFree;
        lastReleases = r;
        for (unsigned i = 0; i < pauses; ++i) pause();
        if (pauses < kStandbyPauses) pauses *= 2;
    }
    // Holders free the lock with a plain store and then look for a standby: after this barrier
    // (every other thread passes one), either the holder sees that no one stands by and wakes a
    // sleeper, or the caller's next look sees the lock free.
    standby_.exchange(kNoStandby, std::memory_order_seq_cst);
    if (plainRelease()) membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    return false;
}

void CriticalSection::releaseContended() {
    // Still the holder here: quietReleases_, busyReleases_ and turnStart_ are ours. Acquire:
    // a sleeper's count comes after its first look at wakes_, so a wake below changes what that
    // look saw.
    if (waiters_.load(std::memory_order_acquire) >= kSleeper) {
        quietReleases_ = 0;
        releases_.store(releases_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // The clock costs more than a whole turn under the lock: read it every 32nd release.
        if ((++busyReleases_ & 31) == 0) {
            const uint64_t now = nowNs();
            if (turnStart_ == 0) {
                turnStart_ = now;
            } else if (now - turnStart_ >= kTurnNs) {
                // Counted waiters stay counted until they have the lock, and each looks at it
                // before it sleeps: one of them takes it.
                turnStart_ = 0;
                freeAs(kHandedOff);
                if (standby_.load(std::memory_order_relaxed) == kFirstSpinner)
                    wakeWaiter(); // a first spinner takes no lock handed over
                else
                    wakeStandby();
                return;
            }
        }
        freeAs(kFree);
        wakeStandby();
        return;
    }
    const bool quiet = ++quietReleases_ >= kQuietSpell;
    if (quiet) quietReleases_ = 0;
    // A full barrier between freeing and looking for sleepers.
    state_.exchange(kFree, std::memory_order_seq_cst);
    uint32_t now = waiters_.load(std::memory_order_acquire);
    if (now >= kSleeper)
        wakeWaiter();
    else if (quiet && now != 0) // back to plain releases, unless a sleeper came just now
        waiters_.compare_exchange_strong(now, 0, std::memory_order_seq_cst, std::memory_order_relaxed);
}

void CriticalSection::wakeStandby() {
    // One wake at a time: the holder would otherwise wake someone at every release until the
    // woken thread runs.
    uint32_t none = kNoStandby;
    if (standby_.load(std::memory_order_relaxed) != kNoStandby ||
        !standby_.compare_exchange_strong(none, kWokenStandby, std::memory_order_relaxed))
        return;
    // Nobody asleep yet (those on their way look at the lock first): the next release wakes.
    if (wakeOne() <= 0) {
        uint32_t woken = kWokenStandby;
        standby_.compare_exchange_strong(woken, kNoStandby, std::memory_order_relaxed);
    }
}

long CriticalSection::wakeOne() {
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    return futex(wakes_, FUTEX_WAKE, 1);
}

void CriticalSection::wakeWaiter() { wakeOne(); }

uint32_t tickCount() {
    // Milliseconds for the log's records: the coarse clock is a few nanoseconds where the fine
    // one took 37 per record in some guests, and is no coarser than the system tick on Windows.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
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
    return builtVersion();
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

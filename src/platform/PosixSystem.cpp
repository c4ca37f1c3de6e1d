// Small OS services: clock, process ID, environment expansion, the module's own file and version.
#include "platform/Platform.h"

#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <locale.h>
#include <linux/futex.h>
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

void CriticalSection::lockContended() {
    // One waiter at a time spins for a short while: a holder that leaves soon hands over without
    // two system calls (callbacks leave and re-enter the lock all the time). Many spinners took
    // the lock's cache line from the holder and from each other: measured with 2 to 16 threads
    // on their own properties, they cut the throughput to a third.
    if (!spinner_.exchange(true, std::memory_order_relaxed)) {
        for (int spin = 0; spin < 20; ++spin) {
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
    // From here on the lock is marked as waited for, so that its holder wakes a waiter on leaving.
    while (state_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree)
        futex(state_, FUTEX_WAIT, kLockedWithWaiters);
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

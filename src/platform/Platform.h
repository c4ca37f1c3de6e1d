// The operating-system services the library uses. Everything that talks to the OS lives behind
// this header; Posix*.cpp implements it for Linux, Win*.cpp for Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qx::platform {

// ---- critical section ------------------------------------------------------------------------

// A re-entrant lock with an owner check: leave() by a thread that does not hold it changes
// nothing and reports false, where a bare recursive mutex would have undefined behaviour.
// Every export takes it, so the uncontended paths are one atomic operation to enter and a plain
// store to leave. A plain store may pass a later load, so a holder could miss a waiter that
// counted itself just then: the waiter makes up for it with a barrier that every other thread
// passes (see lockContended); where the system has none, leaving is an atomic exchange.
// While threads sleep on it, the lock stays with whoever holds it for a turn of about a
// millisecond and then goes to the one woken waiter that stands by: sleepers get their turns in
// the order they came, and the lock's data does not move between cores at every release.
class CriticalSection {
public:
    constexpr CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() {
        const void* self = currentThreadTag();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) [[unlikely]]
            lockContended();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    bool tryEnter() {
        const void* self = currentThreadTag();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        uint32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }

    bool leave() {
        if (owner_.load(std::memory_order_relaxed) != currentThreadTag()) return false;
        if (--depth_ == 0) {
            owner_.store(nullptr, std::memory_order_relaxed);
            if (plainRelease() && waiters_.load(std::memory_order_relaxed) == 0) [[likely]] {
                state_.store(kFree, std::memory_order_release);
                // Only the compiler must keep the load behind the store.
                std::atomic_signal_fence(std::memory_order_seq_cst);
                if (waiters_.load(std::memory_order_acquire) != 0) [[unlikely]]
                    wakeWaiter();
            } else {
                releaseContended();
            }
        }
        return true;
    }

    bool heldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == currentThreadTag();
    }
    // Only meaningful for the holding thread.
    unsigned depth() const { return heldByCurrentThread() ? depth_ : 0; }

private:
    // kHandedOff: left by its holder to the counted waiters (sleepers and the standby), which
    // alone may take it. The Windows side marks a lock that a sleeper may wait for with
    // kLockedWithWaiters instead.
    enum : uint32_t { kFree = 0, kLocked = 1, kHandedOff = 2, kLockedWithWaiters = 2 };
    // waiters_: the sleepers (counted in kSleeper steps) and two marks. kExchange: leave by
    // exchange even with no sleeper (set by the first sleeper of a busy spell, cleared after a
    // quiet one); kCovered: the barrier that lets later sleepers do without their own is done.
    enum : uint32_t { kExchange = 1, kCovered = 2, kSleeper = 4 };

    // The address of a thread_local is unique among live threads and costs no system call;
    // initial-exec keeps it one register-relative load inside the shared library.
    static const void* currentThreadTag() {
#if defined(_WIN32)
        static thread_local char tag;
#else
        static thread_local char tag __attribute__((tls_model("initial-exec")));
#endif
        return &tag;
    }
    // Whether leaving may free the lock with a plain store: decided once, when the module is
    // loaded, before any thread can wait for a lock.
    static bool plainRelease() { return plainRelease_; }
    static inline bool plainRelease_ = false;
    friend struct CriticalSectionSetup;

    // Waits until the lock is this thread's: spins a while, sleeps, stands by when woken.
    void lockContended();
    // A woken waiter spins until the lock is handed over or left free; false when it gave up.
    bool standBy();
    // leave() in a busy spell: frees the lock, or hands it over at the end of a turn, and wakes
    // a sleeper to stand by when no one does.
    void releaseContended();
    // Wakes one sleeping waiter.
    void wakeWaiter();
    // Wakes one to stand by, unless one stands by or is being woken.
    void wakeStandby();
    // Wakes the longest sleeper; the number woken.
    long wakeOne();
    // Frees the lock in a busy spell, to state, before the holder looks for a standby.
    void freeAs(uint32_t state);

    // standby_: kWokenStandby, a sleeper is being woken to stand by.
    enum : uint32_t { kNoStandby = 0, kFirstSpinner = 1, kCountedStandby = 2, kWokenStandby = 3 };
    alignas(64) std::atomic<uint32_t> state_{kFree};
    std::atomic<uint32_t> waiters_{0};
    std::atomic<uint32_t> standby_{kNoStandby}; // the one waiter that spins
    std::atomic<uint32_t> releases_{0};         // releases while sleepers wait, to tell a lock
                                                // left free from one freed and taken again
    // Sleepers wait on this count of wakes, not on state_, which changes at every release: a
    // sleeper returns only when woken (or when a wake came between its looks and its sleep).
    std::atomic<uint32_t> wakes_{0};
    // What the holder writes at every enter and leave sits apart from the word that a waiter
    // spins on: else each of those writes takes the line from the spinner.
    alignas(64) std::atomic<const void*> owner_{nullptr};
    unsigned depth_ = 0;
    // The holder's: exchange releases in a row without sleepers, releases while sleepers wait,
    // and when the current turn began (0: none).
    unsigned quietReleases_ = 0;
    unsigned busyReleases_ = 0;
    uint64_t turnStart_ = 0;
};

// ---- named objects shared between processes ----------------------------------------------------

enum class WaitResult { Acquired, Abandoned, TimedOut, Failed };

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A mutex that every process of the same user opening the same name shares. Re-entrant for its
// owning thread, like a Windows mutex. When the owning thread or process ends while holding it,
// the next waiter acquires it with WaitResult::Abandoned. When no process has it open any more it
// starts fresh.
class NamedMutex {
public:
    virtual ~NamedMutex() = default;
    virtual WaitResult wait(uint32_t timeoutMs) = 0;
    // false when the calling thread does not own it.
    virtual bool release() = 0;

    // Creates or opens; an empty name makes a mutex of this process only. Returns null when the
    // object cannot be created (for instance an unsafe runtime folder); the reason goes to the
    // system debug output.
    static std::unique_ptr<NamedMutex> open(const std::string& name);
};

// True while some process (this one included) has a named mutex or holder count of this name
// open.
bool namedObjectExists(const std::string& name);

// A process's presence among the holders of a name: counted while this object lives, dropped by
// the kernel when the process dies. Used to tell whether other processes hold a file open.
class HolderCount {
public:
    virtual ~HolderCount() = default;
    // Live holders of the name, this one included.
    virtual unsigned holders() const = 0;

    static std::unique_ptr<HolderCount> acquire(const std::string& name);
};

// Live holders of name without becoming one.
unsigned countHolders(const std::string& name);

// The per-user folder of the named objects: QXPROP_RUNTIME_DIR, else $XDG_RUNTIME_DIR/qxPropHandling,
// else /tmp/qxPropHandling-<uid>. Created with mode 0700 and checked to belong to the user and
// to be closed to others. Empty when no safe folder is available.
std::string runtimeDir();
// Creates path (one level) with mode 0700 when missing and checks that it is a directory of the
// effective user that no other user can write; tighten narrows an existing folder to 0700.
bool ensurePrivateDir(const std::string& path, bool tighten, std::string& why);

// Maps an object name to a file name that is safe in the runtime folder: short names made of
// [A-Za-z0-9._-] are kept (with a prefix), every other name is shortened and gets a hash of the
// whole name, so that no name can reach outside the folder or collide with a kept one.
std::string objectFileName(const std::string& name);
// A 64-bit hash of a name (FNV-1a), for names that must be shortened.
uint64_t nameHash(const std::string& s);

// ---- system debug output -------------------------------------------------------------------------

// Writes text as it is to the sink chosen by QXPROP_DEBUG_OUTPUT: "syslog" (default), "stderr",
// "none" or "file:PATH" (appended, nothing added).
void debugOutput(const char* text, size_t length);
inline void debugOutput(const std::string& text) { debugOutput(text.data(), text.size()); }
// Chooses the sink as the environment setting would; null re-reads the environment.
void configureDebugOutput(const char* setting);
// The sink in the setting's own words ("syslog", "stderr", "none", "file"), so that a message
// about the output can say where it really goes.
std::string debugOutputName();

// ---- small services ------------------------------------------------------------------------------

// Milliseconds of a monotonic clock, wrapping at 32 bits.
uint32_t tickCount();
uint32_t processId();
// Expands %NAME% from the environment; unknown names stay as they are.
std::string expandEnvironment(const std::string& text);
// Path of the loaded library file and its version (major, minor, patch, build).
std::string moduleFileName();
struct ModuleVersion {
    unsigned major, minor, patch, build;
};
ModuleVersion moduleVersion();

// strtod in the C locale: numbers in texts always use '.', whatever locale the program chose.
double strtodC(const char* text, char** end);
// While it lives, the calling thread prints numbers in the C locale; the caller's comes back after.
class CNumericLocale {
public:
    CNumericLocale();
    ~CNumericLocale();
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    void* saved_ = nullptr;
    [[maybe_unused]] int mode_ = 0; // the Windows backend's per-thread locale mode
};

} // namespace qx::platform

// Process-wide state of the library: the component-access lock, the start/end hooks of the
// layers above, and the guards that every export and every call into caller code uses.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <string>

namespace qx {

class LogRecord;

// Guards the component tree, the callback handle table and the logger's per-process state.
// Constant-initialised, so it exists before any code of the library can run.
extern constinit platform::CriticalSection g_compAccessLock;

inline platform::CriticalSection& compLock() { return g_compAccessLock; }

class CompLockGuard {
public:
    CompLockGuard() { g_compAccessLock.enter(); }
    ~CompLockGuard() { g_compAccessLock.leave(); }
    CompLockGuard(const CompLockGuard&) = delete;
    CompLockGuard& operator=(const CompLockGuard&) = delete;
};

// Leaves the component-access lock once for a call into caller code and enters it again on
// every way out, exceptions included. A thread that does not hold the lock leaves nothing.
class CompLockRelease {
public:
    CompLockRelease() : released_(g_compAccessLock.leave()) {}
    ~CompLockRelease() {
        if (released_) g_compAccessLock.enter();
    }
    CompLockRelease(const CompLockRelease&) = delete;
    CompLockRelease& operator=(const CompLockRelease&) = delete;

private:
    bool released_;
};

// Hooks that the layers above hand to the frame at start-up.
struct LibraryHooks {
    // Deletes the list manager with every list; called when the use count returns to 0.
    void (*destroyTree)() = nullptr;
    // Appends the component information text of a failure's handle to the failure's log line
    // (may throw; the frame copes).
    void (*componentInfo)(uint32_t handle, LogRecord& line) = nullptr;
};
void setLibraryHooks(const LibraryHooks& hooks);

// Appends the text the frame puts at the end of the log line of a failure naming a component.
void appendComponentInfo(uint32_t handle, LogRecord& line) noexcept;

} // namespace qx

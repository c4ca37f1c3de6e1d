// Use count, global mutex and the lock exports.
#include "core/Library.h"

#include "log/Log.h"
#include "platform/SyncObj.h"
#include "qxPropHandling.h"


namespace qx {

constinit platform::CriticalSection g_compAccessLock;

namespace {

constexpr const char* kGlobalMutexName =
    "qxprophandlingmutex_7A41C2E9-3B6D-4f10-9E25-D8B04C61A7F3";

// Plain pointers and counts: nothing here may have a destructor of its own, because the module's
// unload runs after the static destructors of the program that linked it.
unsigned g_useCount = 0;
CMutex* g_globalMutex = nullptr;
LibraryHooks g_hooks;

} // namespace

void setLibraryHooks(const LibraryHooks& hooks) { g_hooks = hooks; }

void appendComponentInfo(uint32_t handle, LogRecord& line) noexcept {
    if (!g_hooks.componentInfo || !line.active()) return;
    const size_t before = line.size();
    try {
        g_hooks.componentInfo(handle, line);
    } catch (...) {
        line.truncate(before);
        line.append(". Internal exception was raised. Cannot create additional information");
    }
}

} // namespace qx

using namespace qx;

extern "C" {

QXPROP_API unsigned int qxPropHandlingLibInit(void) {
    if (g_useCount == 0) g_globalMutex = new CMutex(kGlobalMutexName);
    return ++g_useCount;
}

QXPROP_API unsigned int qxPropHandlingLibDone(void) {
    if (g_useCount == 0) return 0;
    if (--g_useCount == 0) {
        if (g_hooks.destroyTree) {
            CompLockGuard lock;
            g_hooks.destroyTree();
        }
        delete g_globalMutex;
        g_globalMutex = nullptr;
    }
    return g_useCount;
}

QXPROP_API void qxLockCompAccess(int /*timeout_ms*/) { g_compAccessLock.enter(); }

QXPROP_API void qxUnlockCompAccess(void) { g_compAccessLock.leave(); }

QXPROP_API int qxGlobalLock(unsigned int timeout_ms) {
    if (!g_globalMutex) return QXPROP_GLOBAL_LOCK_FAILED;
    switch (g_globalMutex->wait(timeout_ms)) {
    case platform::WaitResult::Acquired:
        return QXPROP_GLOBAL_LOCK_ACQUIRED;
    case platform::WaitResult::Abandoned:
        return QXPROP_GLOBAL_LOCK_ABANDONED;
    default:
        return QXPROP_GLOBAL_LOCK_FAILED;
    }
}

QXPROP_API int qxGlobalUnlock(void) {
    return g_globalMutex && g_globalMutex->release() ? 1 : 0;
}

} // extern "C"

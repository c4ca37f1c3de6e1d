// Load and unload of the shared library: the logger first, then the component-access lock
// (constant-initialised), then one qxPropHandlingLibInit; the reverse on unload.
#include "inspect/Inspect.h"
#include "interface/Callback.h"
#include "log/LogMsgWriter.h"
#include "property/PropertyHooks.h"
#include "qxPropHandling.h"
#include "tree/TreeHooks.h"

#if defined(QXPROP_DLL_MAIN)
#  include <windows.h>
#endif

namespace {

void moduleLoad() {
    qx::createLogWriter();
    qx::installTreeHooks();
    qx::installPropertyHooks();
    qx::installInterfaceHooks();
    qxPropHandlingLibInit();
    qx::inspect::startFromEnvironment();
}

void moduleUnload() {
    qx::inspect::stop(); // its thread reads the tree: gone before the tree is
    qxPropHandlingLibDone();
    qx::destroyLogWriter();
}

#if !defined(QXPROP_DLL_MAIN)
__attribute__((constructor)) void qxPropHandlingModuleLoad() { moduleLoad(); }
__attribute__((destructor)) void qxPropHandlingModuleUnload() { moduleUnload(); }
#endif

} // namespace

#if defined(QXPROP_DLL_MAIN)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        moduleLoad();
    } else if (reason == DLL_PROCESS_DETACH) {
        // At process exit (reserved set) the other threads are gone already, maybe holding the
        // component lock: the tree is left to the system, only the logger says goodbye (its
        // locks are named mutexes, which a dead thread leaves abandoned, not held).
        if (reserved == nullptr)
            moduleUnload();
        else
            qx::destroyLogWriter();
    }
    return TRUE;
}
#endif

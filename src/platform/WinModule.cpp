// The loader's hooks: DllMain in the DLL (QXPROP_DLL_MAIN); in programs that link the library's
// objects instead, the C runtime's constructors as on Linux. Built once for each (CMakeLists.txt).
#include "platform/Module.h"

#if defined(QXPROP_DLL_MAIN)
#  include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        qx::moduleLoad();
    } else if (reason == DLL_PROCESS_DETACH) {
        // At process exit (reserved set) the logger's locks are named mutexes, which a dead
        // thread leaves abandoned, not held: it can still say goodbye.
        if (reserved == nullptr)
            qx::moduleUnload();
        else
            qx::moduleProcessExit();
    }
    return TRUE;
}
#else
namespace {

__attribute__((constructor)) void qxPropHandlingModuleLoad() { qx::moduleLoad(); }
__attribute__((destructor)) void qxPropHandlingModuleUnload() { qx::moduleUnload(); }

} // namespace
#endif

// Load and unload of the library: the logger first, then the component-access lock
// (constant-initialised), then one qxPropHandlingLibInit; the reverse on unload. The system's
// hooks that call these are in platform/PosixModule.cpp and platform/WinModule.cpp.
#include "inspect/Inspect.h"
#include "interface/Callback.h"
#include "log/LogMsgWriter.h"
#include "platform/Module.h"
#include "property/PropertyHooks.h"
#include "qxPropHandling.h"
#include "tree/TreeHooks.h"

namespace qx {

void moduleLoad() {
    createLogWriter();
    installTreeHooks();
    installPropertyHooks();
    installInterfaceHooks();
    qxPropHandlingLibInit();
    inspect::startFromEnvironment();
}

void moduleUnload() {
    inspect::stop(); // its thread reads the tree: gone before the tree is
    qxPropHandlingLibDone();
    destroyLogWriter();
}

void moduleProcessExit() { destroyLogWriter(); }

} // namespace qx

// Load and unload of the shared library: the logger first, then the component-access lock
// (constant-initialised), then one qxPropHandlingLibInit; the reverse on unload.
#include "inspect/Inspect.h"
#include "interface/Callback.h"
#include "log/LogMsgWriter.h"
#include "property/PropertyHooks.h"
#include "qxPropHandling.h"
#include "tree/TreeHooks.h"

namespace {

__attribute__((constructor)) void qxPropHandlingModuleLoad() {
    qx::createLogWriter();
    qx::installTreeHooks();
    qx::installPropertyHooks();
    qx::installInterfaceHooks();
    qxPropHandlingLibInit();
    qx::inspect::startFromEnvironment();
}

__attribute__((destructor)) void qxPropHandlingModuleUnload() {
    qx::inspect::stop(); // its thread reads the tree: gone before the tree is
    qxPropHandlingLibDone();
    qx::destroyLogWriter();
}

} // namespace

// Load and unload of the shared library: the logger first, then the component-access lock
// (constant-initialised), then one qxPropHandlingLibInit; the reverse on unload.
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
}

__attribute__((destructor)) void qxPropHandlingModuleUnload() {
    qxPropHandlingLibDone();
    qx::destroyLogWriter();
}

} // namespace

// The loader's hooks of the shared library (and of programs linking its objects).
#include "platform/Module.h"

namespace {

__attribute__((constructor)) void qxPropHandlingModuleLoad() { qx::moduleLoad(); }
__attribute__((destructor)) void qxPropHandlingModuleUnload() { qx::moduleUnload(); }

} // namespace

#include "property/PropertyCallHooks.h"

namespace qx {

namespace {
PropertyCallHooks g_callHooks;
} // namespace

void setPropertyCallHooks(const PropertyCallHooks& hooks) { g_callHooks = hooks; }
const PropertyCallHooks& propertyCallHooks() { return g_callHooks; }

} // namespace qx

// What properties call out to for their read and write callbacks and validation methods; the
// interface layer installs these at library load. A hook left null calls nothing.
#pragma once

#include "qxPropHandling.h"

#include <cstdint>

namespace qx {

class CCallback;
class CMethod;

struct PropertyCallHooks {
    // Runs a property-access callback with the lock left once; returns its result.
    int64_t (*executeAccess)(CCallback& cb, ComponentHandle hProp, TypedValue* records,
                             uint64_t count) = nullptr;
    // Invokes a method (the validation method) with the lock left once; returns its result.
    int64_t (*invokeMethod)(CMethod& m, ComponentHandle hCall, TypedValue* records,
                            uint64_t count) = nullptr;
};

void setPropertyCallHooks(const PropertyCallHooks& hooks);
const PropertyCallHooks& propertyCallHooks();

} // namespace qx

// The version the build was given: the module's version on Linux, and the fallback on Windows
// where the module's own version resource cannot be read.
#pragma once

#include "platform/Platform.h"

#ifndef QXPROP_VERSION_MAJOR
#  define QXPROP_VERSION_MAJOR 0
#  define QXPROP_VERSION_MINOR 0
#  define QXPROP_VERSION_PATCH 0
#endif
#ifndef QXPROP_VERSION_BUILD
#  define QXPROP_VERSION_BUILD 0
#endif

namespace qx::platform {

inline ModuleVersion builtVersion() {
    return ModuleVersion{QXPROP_VERSION_MAJOR, QXPROP_VERSION_MINOR, QXPROP_VERSION_PATCH,
                         QXPROP_VERSION_BUILD};
}

} // namespace qx::platform

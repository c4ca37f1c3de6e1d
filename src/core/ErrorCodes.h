#pragma once

#include "qxPropHandling.h"

namespace qx {

// The static name of a code, or "UNKNOWN ERROR CODE".
const char* errorCodeName(int code) noexcept;

} // namespace qx

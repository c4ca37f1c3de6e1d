// printf into a std::string, checked by the compiler like the logging functions.
#pragma once

#include "log/Log.h"

#include <cstdarg>
#include <string>

namespace qx {

std::string strPrintf(const char* format, ...) QX_PRINTF_FORMAT(1, 2);
std::string strVPrintf(const char* format, va_list args);

} // namespace qx

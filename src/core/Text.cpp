#include "core/Text.h"

#include <cstdio>

namespace qx {

std::string strVPrintf(const char* format, va_list args) {
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
    return out;
}

std::string strPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = strVPrintf(format, args);
    va_end(args);
    return s;
}

} // namespace qx

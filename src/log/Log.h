// The library's four logging functions. A level that is off costs one mask test: the message is
// not formatted. Every format/argument mismatch in our own messages is a compile error.
#pragma once

#include <cstdarg>
#include <cstdint>

#if defined(__MINGW32__) // plain "printf" there means msvcrt's, which lacks %zu
#  define QX_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(gnu_printf, fmtIndex, firstArg)))
#else
#  define QX_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#endif

namespace qx {

enum LogLevel : uint32_t { llInfo = 1, llWarning = 2, llError = 3, llImportant = 31 };

// Level mask bits.
constexpr uint32_t kLogInfoBit = 0x2;
constexpr uint32_t kLogWarningBit = 0x4;
constexpr uint32_t kLogErrorBit = 0x8;
constexpr uint32_t kLogImportantBit = 0x80000000u;

void writeInfo(const char* format, ...) QX_PRINTF_FORMAT(1, 2);
void writeWarning(const char* format, ...) QX_PRINTF_FORMAT(1, 2);
void writeError(const char* format, ...) QX_PRINTF_FORMAT(1, 2);
void writeImportant(const char* format, ...) QX_PRINTF_FORMAT(1, 2);

// True when messages of this level would be written (to skip building costly arguments).
bool logLevelEnabled(uint32_t levelBit);

} // namespace qx

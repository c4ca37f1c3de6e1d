// The sinks of the debug output, one set per system; DebugOutput.cpp chooses among them by
// QXPROP_DEBUG_OUTPUT and serialises the writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::platform::sinks {

constexpr intptr_t kNoFile = -1;
// Opens path for writing at its end without ever waiting; kNoFile, told on standard error, when
// it cannot.
intptr_t openFile(const char* path);
void closeFile(intptr_t file);
void writeFile(intptr_t file, const char* text, size_t length);
void writeStderr(const char* text, size_t length);
// The system's own output (syslog, OutputDebugString), and its name in debugOutputName.
void writeSystem(const char* text, size_t length);
extern const char* const kSystemName;

} // namespace qx::platform::sinks

// QXPROP_DEBUG_OUTPUT, read the same way on every system; each backend keeps its own sinks.
#pragma once

#include <cstdlib>
#include <cstring>

namespace qx::platform {

// "stderr", "none" or "file:PATH"; anything else (unset, empty, "syslog", "debug") is the
// system's own output (syslog, OutputDebugString).
struct DebugOutputSetting {
    enum class Sink { System, Stderr, None, File };
    Sink sink = Sink::System;
    const char* path = nullptr; // the file of Sink::File: points into the setting's text
};

// The setting given, or the environment's when none is given.
inline DebugOutputSetting readDebugOutputSetting(const char* given) {
    const char* setting = given ? given : std::getenv("QXPROP_DEBUG_OUTPUT");
    DebugOutputSetting out;
    if (!setting) return out;
    if (std::strcmp(setting, "stderr") == 0) {
        out.sink = DebugOutputSetting::Sink::Stderr;
    } else if (std::strcmp(setting, "none") == 0) {
        out.sink = DebugOutputSetting::Sink::None;
    } else if (std::strncmp(setting, "file:", 5) == 0 && setting[5] != '\0') {
        out.sink = DebugOutputSetting::Sink::File;
        out.path = setting + 5;
    }
    return out;
}

} // namespace qx::platform

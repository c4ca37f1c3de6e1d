// The system debug output, as QXPROP_DEBUG_OUTPUT chooses it (DebugOutputSetting.h), over the
// sinks of each system (DebugOutputSinks.h).
#include "platform/DebugOutputSetting.h"
#include "platform/DebugOutputSinks.h"
#include "platform/Platform.h"

#include <mutex>
#include <string>

namespace qx::platform {

namespace {

using Sink = DebugOutputSetting::Sink;

struct DebugOutputState {
    std::mutex mutex;
    bool configured = false;
    Sink sink = Sink::System;
    intptr_t file = sinks::kNoFile;
};

DebugOutputState& state() {
    // Never destroyed: messages may still arrive while other globals are torn down.
    static DebugOutputState* s = new DebugOutputState;
    return *s;
}

// Caller holds the state mutex.
void applySetting(DebugOutputState& s, const DebugOutputSetting& setting) {
    if (s.file != sinks::kNoFile) {
        sinks::closeFile(s.file);
        s.file = sinks::kNoFile;
    }
    s.configured = true;
    s.sink = setting.sink;
    if (setting.sink != Sink::File) return;
    s.file = sinks::openFile(setting.path);
    if (s.file == sinks::kNoFile) s.sink = Sink::Stderr;
}

// Caller holds the state mutex.
void applyOnFirstUse(DebugOutputState& s) {
    if (!s.configured) applySetting(s, readDebugOutputSetting(nullptr));
}

} // namespace

void configureDebugOutput(const char* setting) {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    applySetting(s, readDebugOutputSetting(setting));
}

std::string debugOutputName() {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    applyOnFirstUse(s);
    switch (s.sink) {
    case Sink::Stderr: return "stderr";
    case Sink::File: return "file";
    case Sink::None: return "none";
    default: return sinks::kSystemName;
    }
}

void debugOutput(const char* text, size_t length) {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    applyOnFirstUse(s);
    switch (s.sink) {
    case Sink::System: sinks::writeSystem(text, length); break;
    case Sink::Stderr: sinks::writeStderr(text, length); break;
    case Sink::File: sinks::writeFile(s.file, text, length); break;
    case Sink::None: break;
    }
}

} // namespace qx::platform

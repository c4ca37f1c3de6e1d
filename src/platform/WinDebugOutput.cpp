// The system debug output: OutputDebugString by default, or what QXPROP_DEBUG_OUTPUT chooses
// (DebugOutputSetting.h).
#include "platform/DebugOutputSetting.h"
#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <string>

namespace qx::platform {

namespace {

using Sink = DebugOutputSetting::Sink;

struct DebugOutputState {
    std::mutex mutex;
    bool configured = false;
    Sink sink = Sink::System; // OutputDebugString
    HANDLE file = INVALID_HANDLE_VALUE;
};

DebugOutputState& state() {
    // Never destroyed: messages may still arrive while other globals are torn down.
    static DebugOutputState* s = new DebugOutputState;
    return *s;
}

void writeAll(HANDLE h, const char* text, size_t length) {
    while (length > 0) {
        DWORD n = 0;
        const DWORD piece = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        if (!WriteFile(h, text, piece, &n, nullptr) || n == 0) return;
        text += n;
        length -= n;
    }
}

// Caller holds the state mutex.
void applySetting(DebugOutputState& s, const DebugOutputSetting& setting) {
    if (s.file != INVALID_HANDLE_VALUE) {
        CloseHandle(s.file);
        s.file = INVALID_HANDLE_VALUE;
    }
    s.configured = true;
    s.sink = setting.sink;
    if (setting.sink != Sink::File) return;
    // FILE_APPEND_DATA only: every write lands at the end, also beside other processes.
    s.file = CreateFileW(widen(setting.path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s.file != INVALID_HANDLE_VALUE) return;
    s.sink = Sink::Stderr;
    const std::string msg = std::string("qxPropHandling: cannot open debug output file ") + setting.path +
                            ": error " + std::to_string(GetLastError()) + "\n";
    writeAll(GetStdHandle(STD_ERROR_HANDLE), msg.data(), msg.size());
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
    if (!s.configured) applySetting(s, readDebugOutputSetting(nullptr));
    switch (s.sink) {
    case Sink::Stderr: return "stderr";
    case Sink::None: return "none";
    case Sink::File: return "file";
    default: return "debug"; // OutputDebugString
    }
}

void debugOutput(const char* text, size_t length) {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.configured) applySetting(s, readDebugOutputSetting(nullptr));
    switch (s.sink) {
    case Sink::System: {
        // OutputDebugString takes a zero-terminated text.
        std::string copy(text, length);
        OutputDebugStringA(copy.c_str());
        break;
    }
    case Sink::Stderr:
        writeAll(GetStdHandle(STD_ERROR_HANDLE), text, length);
        break;
    case Sink::File:
        writeAll(s.file, text, length);
        break;
    case Sink::None:
        break;
    }
}

} // namespace qx::platform

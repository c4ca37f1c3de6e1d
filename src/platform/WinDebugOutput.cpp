// The system debug output: OutputDebugString by default; QXPROP_DEBUG_OUTPUT chooses "stderr",
// "none" or "file:PATH" as on Linux ("syslog" and "debug" both mean the system's own).
#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace qx::platform {

namespace {

enum class Sink { Unset, System, Stderr, None, File };

struct DebugOutputState {
    std::mutex mutex;
    Sink sink = Sink::Unset;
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
void applySetting(DebugOutputState& s, const char* setting) {
    if (s.file != INVALID_HANDLE_VALUE) {
        CloseHandle(s.file);
        s.file = INVALID_HANDLE_VALUE;
    }
    if (!setting || !*setting || std::strcmp(setting, "syslog") == 0 || std::strcmp(setting, "debug") == 0) {
        s.sink = Sink::System;
    } else if (std::strcmp(setting, "stderr") == 0) {
        s.sink = Sink::Stderr;
    } else if (std::strcmp(setting, "none") == 0) {
        s.sink = Sink::None;
    } else if (std::strncmp(setting, "file:", 5) == 0 && setting[5] != '\0') {
        // FILE_APPEND_DATA only: every write lands at the end, also beside other processes.
        s.file = CreateFileW(widen(setting + 5).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        s.sink = s.file != INVALID_HANDLE_VALUE ? Sink::File : Sink::Stderr;
        if (s.file == INVALID_HANDLE_VALUE) {
            const std::string msg = std::string("qxPropHandling: cannot open debug output file ") +
                                    (setting + 5) + ": error " + std::to_string(GetLastError()) + "\n";
            writeAll(GetStdHandle(STD_ERROR_HANDLE), msg.data(), msg.size());
        }
    } else {
        s.sink = Sink::System;
    }
}

} // namespace

void configureDebugOutput(const char* setting) {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    applySetting(s, setting ? setting : std::getenv("QXPROP_DEBUG_OUTPUT"));
}

std::string debugOutputName() {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sink == Sink::Unset) applySetting(s, std::getenv("QXPROP_DEBUG_OUTPUT"));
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
    if (s.sink == Sink::Unset) applySetting(s, std::getenv("QXPROP_DEBUG_OUTPUT"));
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
    case Sink::Unset:
        break;
    }
}

} // namespace qx::platform

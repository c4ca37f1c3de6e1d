// The system debug output: where Windows has OutputDebugString, we offer syslog, stderr, a file
// or nothing, chosen by QXPROP_DEBUG_OUTPUT (DebugOutputSetting.h).
#include "platform/DebugOutputSetting.h"
#include "platform/Platform.h"
#include "platform/PosixUtil.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace qx::platform {

namespace {

using Sink = DebugOutputSetting::Sink;

struct DebugOutputState {
    std::mutex mutex;
    bool configured = false;
    Sink sink = Sink::System; // syslog
    int fd = -1;
};

DebugOutputState& state() {
    // Never destroyed: messages may still arrive while other globals are torn down.
    static DebugOutputState* s = new DebugOutputState;
    return *s;
}

void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Caller holds the state mutex.
void applySetting(DebugOutputState& s, const DebugOutputSetting& setting) {
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.configured = true;
    s.sink = setting.sink;
    if (setting.sink != Sink::File) return;
    // A FIFO is a fine sink while someone reads it, but opening one nobody reads must not
    // wait for ever: opened without waiting, then written in the normal, waiting way.
    s.fd = ::open(setting.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (s.fd >= 0) {
        ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
        return;
    }
    s.sink = Sink::Stderr;
    std::string msg = std::string("qxPropHandling: cannot open debug output file ") + setting.path + ": " +
                      std::strerror(errno) + "\n";
    writeAll(STDERR_FILENO, msg.data(), msg.size());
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
    case Sink::File: return "file";
    case Sink::None: return "none";
    default: return "syslog";
    }
}

void debugOutput(const char* text, size_t length) {
    DebugOutputState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.configured) applySetting(s, readDebugOutputSetting(nullptr));
    switch (s.sink) {
    case Sink::System:
        ::syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(length), text);
        break;
    case Sink::Stderr:
        writeAll(STDERR_FILENO, text, length);
        break;
    case Sink::File:
        writeAll(s.fd, text, length);
        break;
    case Sink::None:
        break;
    }
}

void reportOsError(const char* what, const char* path) {
    const int saved = errno;
    std::string msg = std::string("qxPropHandling: ") + what + "(" + (path ? path : "") +
                      "): " + std::strerror(saved) + "\n";
    debugOutput(msg);
    errno = saved;
}

} // namespace qx::platform

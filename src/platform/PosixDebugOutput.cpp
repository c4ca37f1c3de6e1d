// The sinks of the debug output on Linux: where Windows has OutputDebugString we offer syslog,
// and standard error and files as elsewhere (DebugOutput.cpp chooses among them).
#include "platform/DebugOutputSinks.h"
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

} // namespace

namespace sinks {

const char* const kSystemName = "syslog";

intptr_t openFile(const char* path) {
    // A FIFO is a fine sink while someone reads it, but opening one nobody reads must not
    // wait for ever: opened without waiting, then written in the normal, waiting way.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    const std::string msg = std::string("qxPropHandling: cannot open debug output file ") + path + ": " +
                            std::strerror(errno) + "\n";
    writeAll(STDERR_FILENO, msg.data(), msg.size());
    return kNoFile;
}

void closeFile(intptr_t file) { ::close(static_cast<int>(file)); }

void writeFile(intptr_t file, const char* text, size_t length) { writeAll(static_cast<int>(file), text, length); }

void writeStderr(const char* text, size_t length) { writeAll(STDERR_FILENO, text, length); }

void writeSystem(const char* text, size_t length) {
    ::syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(length), text);
}

} // namespace sinks

void reportOsError(const char* what, const char* path) {
    const int saved = errno;
    std::string msg = std::string("qxPropHandling: ") + what + "(" + (path ? path : "") +
                      "): " + std::strerror(saved) + "\n";
    debugOutput(msg);
    errno = saved;
}

} // namespace qx::platform

#include "log/LogMsgWriter.h"

#include <cstdio>

namespace qx {

namespace {
LogMsgWriter* g_writer = nullptr;

void forward(uint32_t bit, uint32_t level, const char* format, va_list args) {
    LogMsgWriter* w = g_writer;
    if (w && (w->levelMask() & bit)) w->writeMessage(level, format, args);
}
} // namespace

LogMsgWriter::LogMsgWriter() : buffer_(256) {}
LogMsgWriter::~LogMsgWriter() = default;

void LogMsgWriter::writeMessage(uint32_t /*level*/, const char* format, va_list args) {
    if (outputMask_ == 0) return;
    lock_.enter();
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(buffer_.data(), buffer_.size(), format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) >= buffer_.size()) {
        size_t size = buffer_.size();
        while (size <= static_cast<size_t>(n)) size *= 2;
        buffer_.resize(size);
        va_copy(copy, args);
        n = std::vsnprintf(buffer_.data(), buffer_.size(), format, copy);
        va_end(copy);
    }
    if (n > 0 && (outputMask_ & kOutDebug)) platform::debugOutput(buffer_.data(), static_cast<size_t>(n));
    lock_.leave();
}

LogMsgWriter* logWriter() { return g_writer; }
void createLogWriter() {
    if (!g_writer) g_writer = new LogMsgWriter;
}
void destroyLogWriter() {
    delete g_writer;
    g_writer = nullptr;
}

bool logLevelEnabled(uint32_t levelBit) {
    LogMsgWriter* w = g_writer;
    return w && (w->levelMask() & levelBit) && w->outputMask() != 0;
}

#define QX_DEFINE_LEVEL(function, bit, level)                                                     \
    void function(const char* format, ...) {                                                      \
        LogMsgWriter* w = g_writer;                                                               \
        if (!w || !(w->levelMask() & (bit))) return;                                              \
        va_list args;                                                                             \
        va_start(args, format);                                                                   \
        forward(bit, level, format, args);                                                        \
        va_end(args);                                                                             \
    }

QX_DEFINE_LEVEL(writeInfo, kLogInfoBit, llInfo)
QX_DEFINE_LEVEL(writeWarning, kLogWarningBit, llWarning)
QX_DEFINE_LEVEL(writeError, kLogErrorBit, llError)
QX_DEFINE_LEVEL(writeImportant, kLogImportantBit, llImportant)

#undef QX_DEFINE_LEVEL

} // namespace qx

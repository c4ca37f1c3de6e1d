// The process-wide log writer: filters by level, sends messages to its outputs.
#pragma once

#include "log/Log.h"
#include "platform/Platform.h"

#include <string>
#include <vector>

namespace qx {

class LogMsgWriter {
public:
    // Output mask bits.
    static constexpr uint32_t kOutStdOut = 0x1;
    static constexpr uint32_t kOutDebug = 0x2;
    static constexpr uint32_t kOutFile = 0x4;

    LogMsgWriter();
    ~LogMsgWriter();
    LogMsgWriter(const LogMsgWriter&) = delete;
    LogMsgWriter& operator=(const LogMsgWriter&) = delete;

    void writeMessage(uint32_t level, const char* format, va_list args);

    uint32_t levelMask() const { return levelMask_; }
    uint32_t outputMask() const { return outputMask_; }
    void setLevelMask(uint32_t mask) { levelMask_ = mask; }
    void setOutputMask(uint32_t mask) { outputMask_ = mask; }

private:
    uint32_t levelMask_ = kLogImportantBit;
    uint32_t outputMask_ = kOutDebug;
    platform::CriticalSection lock_; // guards the message buffer
    std::vector<char> buffer_;
};

// The writer of this process; null before the library is loaded and after it is unloaded.
LogMsgWriter* logWriter();
// Called by the module entry only.
void createLogWriter();
void destroyLogWriter();

} // namespace qx

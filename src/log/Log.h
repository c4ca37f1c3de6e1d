// The library's four logging functions. A level that is off costs one mask test: the message is
// not formatted. Every format/argument mismatch in our own messages is a compile error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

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

// Free bytes kept before and after a formatted message, where the writer puts the record's
// prefix and end in place.
constexpr size_t kPrefixRoom = 96;
constexpr size_t kSuffixRoom = 8;

// One message built from pieces, for messages whose parts would otherwise each be formatted apart
// first (a failure's text, a component's path): every piece is formatted once, where it stays,
// and the whole is written as one message when the LogRecord ends. Inactive, formatting nothing,
// when its level is off. Out of memory drops the message.
class LogRecord {
public:
    explicit LogRecord(uint32_t level) noexcept;
    ~LogRecord();
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    bool active() const { return active_; }
    // Inlined where it is called: most pieces are short literals, whose copy then takes a move or
    // two instead of a call of memcpy.
    [[gnu::always_inline]] void append(const char* text, size_t length) noexcept {
        if (length_ + length < capacity_ && active_) { // a terminating zero would fit too
            std::memcpy(message() + length_, text, length);
            length_ += length;
        } else {
            appendGrowing(text, length);
        }
    }
    [[gnu::always_inline]] void append(const char* text) noexcept { append(text, std::strlen(text)); }
    void append(const std::string& text) noexcept { append(text.data(), text.size()); }
    void appendDecimal(long long value) noexcept;
    void printf(const char* format, ...) noexcept QX_PRINTF_FORMAT(2, 3);
    size_t size() const { return length_; }
    // Drops the message: nothing is written.
    void cancel() noexcept { active_ = false; }
    // Drops what was appended after the first length bytes.
    void truncate(size_t length) noexcept {
        if (length < length_) length_ = length;
    }

private:
    bool reserve(size_t more) noexcept;
    void appendGrowing(const char* text, size_t length) noexcept;
    char* message() const { return storage_ + kPrefixRoom; }

    uint32_t level_;
    bool active_;
    size_t length_ = 0;
    size_t capacity_; // of the message, without the rooms
    char* storage_;
    std::unique_ptr<char[]> heap_;
    char local_[kPrefixRoom + 512 + kSuffixRoom];
};

} // namespace qx

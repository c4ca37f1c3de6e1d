// The process-wide log writer: filters by level, prefixes each message with its time stamps and
// the process ID, and writes it to standard output, the system debug output and a log file that
// several processes may share.
#pragma once

#include "log/Log.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/SyncObj.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace qx {

enum LogFileFormat : uint32_t { lffXML = 0, lffText = 1, lffQxLog = 2 };

// The debug-flags file and the log file list are a few lines each; anything larger is refused
// unread, so that a broken or hostile file cannot hold up or exhaust the loading process.
constexpr size_t kMaxConfigFileSize = 16u << 20;

// Owns an open log file; a failed open leaves it closed. Only regular files are opened, never
// waiting for a FIFO or a device; "w" truncates, "a" appends.
class CFilePtr {
public:
    CFilePtr(const char* fileName, const char* mode);
    virtual ~CFilePtr();
    CFilePtr(const CFilePtr&) = delete;
    CFilePtr& operator=(const CFilePtr&) = delete;

    bool isOpen() const { return file_.isOpen(); }
    // Writes text as one piece at the end of the file, also when others appended since this
    // file was opened.
    bool appendAtEnd(const char* text, size_t length);
    bool appendAtEnd(const std::string& text) { return appendAtEnd(text.data(), text.size()); }
    // Cuts a record that a killed writer left half-written at the end of the file: everything
    // after the last line end, unless that is the closing tag. Records end with a line end.
    void dropTornTail();
    uint64_t size() const { return file_.size(); }
    // The last bytes of the file, at most window of them.
    std::string tail(size_t window) const;
    std::string head(size_t window) const;
    bool truncate(uint64_t size) { return file_.truncate(size); }

private:
    platform::AppendFile file_;
};

// A log file shared between processes: the first holder writes the XML header, the last one the
// closing tag. Open and close it only while holding the file's lock, so that these decisions
// cannot race.
class LogFilePtr : public CFilePtr {
public:
    // unit: this holder's unit of the file's count, taken by the caller, which decided from one
    // count of the holders whether it is the first.
    // header: write the XML header first (the caller decided that the file needs one).
    LogFilePtr(const std::string& fileName, const char* mode, const char* stylesheet, bool xml,
               bool header, CSemaphore unit);
    ~LogFilePtr() override;

private:
    CSemaphore semaphore_;
    bool xml_;
};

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

    void writeMessage(uint32_t level, const char* format, va_list args) noexcept;
    // Writes a message that is formatted already. message has kPrefixRoom writable bytes before
    // it and kSuffixRoom after its end, where the record's prefix and end are put in place, so
    // that the message is never copied into a record of its own.
    void writeFormatted(uint32_t level, char* message, size_t length) noexcept;
    // This writer's own level operation (the free functions use the process's writer).
    void write(uint32_t level, const char* format, ...) noexcept QX_PRINTF_FORMAT(3, 4);

    void setOutputToFile(const char* fileName, const char* stylesheet, uint32_t fileFormat,
                         bool clearFile) noexcept;
    void logCurrentConfiguration() noexcept;

    uint32_t levelMask() const { return levelMask_.load(std::memory_order_relaxed); }
    uint32_t outputMask() const { return outputMask_.load(std::memory_order_relaxed); }
    void setLevelMask(uint32_t mask) { levelMask_.store(mask, std::memory_order_relaxed); }
    void setOutputMask(uint32_t mask) { outputMask_.store(mask, std::memory_order_relaxed); }
    uint32_t fileFormat() const { return fileFormat_; }
    std::string fileName() const;
    uint32_t lastFileWrite() const { return lastFileWrite_; }
    bool firstProcess() const { return firstProcess_; }
    uint32_t processId() const { return processId_; }
    const char* loggerName() const { return "qxPropHandling"; }
    size_t bufferSize() const { return messageCapacity_; }

    // Folder of the log file list; empty (the construction default) keeps no list. The debug
    // configuration sets it; tests choose their own.
    void setLogDirectory(const std::string& dir);
    std::string logDirectory() const;
    // Closes the log file (closing tag when this is its last holder) and stops the file output.
    void closeLogFile() noexcept;

    // Reads the debug-flags file of the log directory and applies it; construction calls it.
    void processDebugData() noexcept;
    // The log directory formed from the "Common Documents" folder (found: whether it could be
    // read): "/Logs" alone when it could not or is too long, the vendor folders only while the
    // whole stays below 1024 characters.
    static std::string logDirectoryFrom(bool found, const std::string& documents);

    // Adds the current file to the log file list.
    void registerLogFile();
    // Replaces the list in dir by names (one line per file name without directory); with
    // existingOnly, names whose file cannot be read are left out.
    void writeLogFileList(const std::string& dir, std::vector<std::string> names,
                          bool existingOnly);
    // "STDLOGDIR" replaced by dir, the format's extension appended when missing.
    static std::string expandPath(uint32_t fileFormat, const std::string& dir,
                                  const std::string& name);
    // Level mask as grouped binary digits ("" for 0).
    static std::string maskText(uint32_t mask);
    static std::string xmlHeader(const char* fileName, const char* stylesheet);
    static const char* extension(uint32_t fileFormat);

private:
    class Lock {
    public:
        explicit Lock(platform::CriticalSection& cs) : cs_(cs) { cs_.enter(); }
        ~Lock() { cs_.leave(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        platform::CriticalSection& cs_;
    };
    void closeFileLocked() noexcept;
    // Caller holds lock_. Takes the process-shared locks the outputs need and writes the record.
    void emitLocked(uint32_t level, char* message, size_t length, uint32_t outputs);
    void writeFileRecord(uint32_t level, uint32_t t, uint32_t fd, char* message, size_t length);
    void openFileLocked(const std::string& name, const char* stylesheet, uint32_t format,
                        bool clearFile, bool& othersHeld);
    // Makes an existing log file ready for appending behind its old records; false when it is
    // empty or missing (an XML file then needs its header).
    bool keepOldRecords(const std::string& name, const char* stylesheet, uint32_t format);


    std::atomic<uint32_t> levelMask_{kLogImportantBit};
    std::atomic<uint32_t> outputMask_{kOutDebug};
    uint32_t fileFormat_ = lffXML;
    uint32_t lastFileWrite_ = 0;
    std::unique_ptr<CMutex> fileLock_;
    std::unique_ptr<CMutex> outputLock_;
    std::unique_ptr<LogFilePtr> file_;
    std::string fileName_;
    std::string logDirectory_;
    // The message buffer: kPrefixRoom bytes, the message's messageCapacity_ bytes (terminating
    // zero included), kSuffixRoom bytes.
    std::vector<char> buffer_;
    size_t messageCapacity_ = 256;
    std::string line_;   // prefixed message for standard out and the debug output
    std::string record_; // file record of an XML message that needs escaping
    uint32_t processId_;
    // '" procId="<ID>" df="' of the text and of the XML format (an ID has at most ten digits).
    struct PidField {
        char text[32];
        size_t length = 0;
    };
    PidField textPidField_, xmlPidField_;
    bool firstProcess_ = false;
    // Guards this writer's per-process state. Taken after the component-access lock and before
    // the named locks; nothing called under it leads back into the library.
    mutable platform::CriticalSection lock_;
};

// The writer of this process; null before the library is loaded and after it is unloaded.
LogMsgWriter* logWriter();
// Called by the module entry only.
void createLogWriter();
void destroyLogWriter();

} // namespace qx

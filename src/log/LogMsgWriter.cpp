#include "log/LogMsgWriter.h"

#include "platform/AtomicFile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace qx {

namespace {

constexpr const char* kOutputLockName = "qxStdOutWriteLock";
constexpr const char* kSemaphoreSuffix = "5D92F0A6-81C4-4e7b-A3D8-2B6E9F170C45";
constexpr const char* kClosingTag = "</TelquinLogFile>";
constexpr const char* kRecordEnd = "\" />\n";

LogMsgWriter* g_writer = nullptr;
// Tick of the last message this process wrote to any output (0: none yet).
std::atomic<uint32_t> g_lastTick{0};

uint32_t levelBit(uint32_t level) { return level < 32 ? 1u << level : 0u; }

std::string lockNameOf(const std::string& fileName) {
    std::string name = fileName;
    for (char& c : name)
        if (c == '\\' || c == '/') c = '#';
    return name;
}

std::string semaphoreNameOf(const std::string& fileName) {
    return lockNameOf(fileName) + kSemaphoreSuffix;
}

// Attribute text: the four characters that would end or break the attribute become references,
// and control characters that XML does not allow become '?', so that every record stays
// well-formed whatever the message holds.
void appendXmlEscaped(std::string& out, const char* text, size_t length) {
    size_t run = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char* replacement = nullptr;
        switch (c) {
        case '"': replacement = "&quot;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '&': replacement = "&amp;"; break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') replacement = "?";
        }
        if (!replacement) continue;
        out.append(text + run, i - run);
        out += replacement;
        run = i + 1;
    }
    out.append(text + run, length - run);
}

// The characters appendXmlEscaped replaces.
constexpr std::array<bool, 256> kXmlReplaced = [] {
    std::array<bool, 256> replaced{};
    for (int c = 0; c < 0x20; ++c) replaced[c] = c != '\t' && c != '\n' && c != '\r';
    replaced['"'] = replaced['<'] = replaced['>'] = replaced['&'] = true;
    return replaced;
}();

// Whether appendXmlEscaped would change the text. Every record is tested, so eight bytes at a
// time: a word with no byte below 0x20 and none of the four characters is passed at once; the
// others (nearly only the word with the message's line end) are looked at byte by byte. The four
// come in pairs one bit apart: '"' 0x22 and '&' 0x26, '<' 0x3C and '>' 0x3E, so a masked byte
// finds each pair with one comparison.
bool needsXmlEscape(const char* text, size_t length) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Non-zero when some byte of w is below n (n at most 0x80).
    auto below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
    // Non-zero when some byte of w, masked, is c.
    auto masked = [&](uint64_t w, unsigned char mask, unsigned char c) {
        return below((w & (kOnes * mask)) ^ (kOnes * c), 1);
    };
    auto replacedIn = [](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (kXmlReplaced[static_cast<unsigned char>(p[i])]) return true;
        return false;
    };
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, text + i, 8);
        if ((below(w, 0x20) | masked(w, 0xFB, '"') | masked(w, 0xFD, '<')) && replacedIn(text + i, 8))
            return true;
    }
    return replacedIn(text + i, length - i);
}

// "00".."99": numbers are printed two digits per division, half the divisions of a digit loop.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of u in decimal.
size_t decimalDigits(unsigned long long u) {
    size_t n = 1;
    for (; u >= 10000; u /= 10000) n += 4;
    return n + (u >= 10) + (u >= 100) + (u >= 1000);
}

// Writes u in decimal so that it ends at end; returns where it starts.
char* decimalBefore(char* end, unsigned long long u) {
    while (u >= 100) {
        const unsigned pair = static_cast<unsigned>(u % 100);
        u /= 100;
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * pair, 2);
    }
    if (u >= 10) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * u, 2);
    } else {
        *--end = static_cast<char>('0' + u);
    }
    return end;
}

unsigned long long magnitude(long long value) {
    return value < 0 ? 0ull - static_cast<unsigned long long>(value)
                     : static_cast<unsigned long long>(value);
}

// Writes a record's prefix backwards, so that it ends where the message starts.
class BackWriter {
public:
    explicit BackWriter(char* end) : p_(end) {}
    template <size_t N>
    void lit(const char (&text)[N]) {
        p_ -= N - 1;
        std::memcpy(p_, text, N - 1);
    }
    void bytes(const char* text, size_t length) {
        p_ -= length;
        std::memcpy(p_, text, length);
    }
    // printf's %u.
    void number(unsigned long long value) { p_ = decimalBefore(p_, value); }
    // printf's %*d: decimal, right-aligned to width with blanks.
    void signedNumber(long long value, int width) {
        char* const end = p_;
        p_ = decimalBefore(p_, magnitude(value));
        if (value < 0) *--p_ = '-';
        const ptrdiff_t blanks = width - (end - p_);
        if (blanks <= 0) return;
        p_ -= blanks;
        std::memset(p_, ' ', static_cast<size_t>(blanks));
    }
    // printf's %*u for a width of at most kMaxBlanks, which needs kMaxBlanks free bytes before
    // the writer's position: the blanks go in as one fixed-size copy and the digits over them.
    static constexpr int kMaxBlanks = 16;
    void paddedNumber(unsigned long long value, int width) {
        char* const end = p_;
        std::memcpy(end - kMaxBlanks, "                ", kMaxBlanks);
        p_ = decimalBefore(end, value);
        if (end - p_ < width) p_ = end - width;
    }
    char* begin() const { return p_; }

private:
    char* p_;
};

// vsnprintf for %s, %c, %%, and %d, %i, %u with no length or the length l, ll or z (no flags,
// width or precision: nearly all of the library's own messages), in one pass and without
// vsnprintf's set-up for every call: writes what fits into out (zero-terminated when size > 0)
// and returns the whole length, or -1 at the first other conversion, having used up args.
long long quickFormat(char* out, size_t size, const char* format, va_list args) {
    size_t n = 0;
    auto put = [&](const char* text, size_t length) {
        if (n < size) std::memcpy(out + n, text, std::min(length, size - n));
        n += length;
    };
    for (const char* p = format;;) {
        const char* q = std::strchr(p, '%');
        if (!q) {
            put(p, std::strlen(p));
            break;
        }
        put(p, static_cast<size_t>(q - p));
        ++q;
        int longs = 0;
        bool sized = false;
        if (*q == 'l') {
            longs = q[1] == 'l' ? 2 : 1;
            q += longs;
        } else if (*q == 'z') {
            sized = true;
            ++q;
        }
        const bool plain = longs == 0 && !sized;
        char digits[24];
        char* const end = digits + sizeof digits;
        auto number = [&](unsigned long long u, bool negative) {
            char* d = decimalBefore(end, u);
            if (negative) *--d = '-';
            put(d, static_cast<size_t>(end - d));
        };
        switch (*q) {
        case 's': {
            if (!plain) return -1;
            const char* text = va_arg(args, const char*);
            if (!text) text = "(null)";
            put(text, std::strlen(text));
            break;
        }
        case 'c': {
            if (!plain) return -1;
            const char c = static_cast<char>(va_arg(args, int));
            put(&c, 1);
            break;
        }
        case '%':
            if (!plain) return -1;
            put("%", 1);
            break;
        case 'u': {
            const unsigned long long u = sized ? va_arg(args, size_t)
                                         : longs == 2 ? va_arg(args, unsigned long long)
                                         : longs == 1 ? va_arg(args, unsigned long)
                                                      : va_arg(args, unsigned);
            number(u, false);
            break;
        }
        case 'd':
        case 'i': {
            const long long v = sized ? static_cast<long long>(va_arg(args, std::make_signed_t<size_t>))
                                : longs == 2 ? va_arg(args, long long)
                                : longs == 1 ? va_arg(args, long)
                                             : va_arg(args, int);
            number(magnitude(v), v < 0);
            break;
        }
        default: return -1;
        }
        p = q + 1;
    }
    if (size > 0) out[std::min(n, size - 1)] = '\0';
    return static_cast<long long>(n);
}

// Formats into out (size bytes) as vsnprintf does; negative on a format error.
long long formatMessage(char* out, size_t size, const char* format, va_list args) {
    va_list quick;
    va_copy(quick, args);
    const long long n = quickFormat(out, size, format, quick);
    va_end(quick);
    if (n >= 0) return n;
    return std::vsnprintf(out, size, format, args);
}

std::string xmlEscaped(const char* text) {
    std::string out;
    appendXmlEscaped(out, text, std::strlen(text));
    return out;
}

// Removes a leading piece that starts with head and ends with tail (tail included).
bool eraseLeading(std::string& text, const char* head, const char* tail) {
    if (text.compare(0, std::strlen(head), head) != 0) return false;
    const size_t end = text.find(tail);
    if (end == std::string::npos) return false;
    text.erase(0, end + std::strlen(tail));
    return true;
}

// Whether text starts with a whole XML log header (of any stylesheet and file name).
bool startsWithXmlFrame(std::string text) {
    if (!eraseLeading(text, "<?xml version=", "?>\n")) return false;
    eraseLeading(text, "<?xml-stylesheet", "?>\n");
    return eraseLeading(text, "<TelquinLogFile", ">\n");
}

// The ends of a log file that are read when it is opened again; its middle is never read.
constexpr size_t kHeadWindow = 64u << 10;
constexpr size_t kTailWindow = 1u << 20;

// Puts a fresh header before the records of an XML log that lacks one (a file that was not
// written as a log, or whose header a killed writer left half-written). The new file takes the
// old one's place in one step, so the old records are in one of the two at every moment.
bool rewriteUnderHeader(const std::string& name, const std::string& header) {
    platform::InputFile in;
    platform::AtomicFile out;
    std::string why;
    if (in.open(name) != platform::FileReadResult::Ok || !out.open(name, why)) return false;
    std::string chunk(kTailWindow, '\0');
    long long n = in.read(chunk.data(), kHeadWindow);
    if (n < 0) return false;
    chunk.resize(static_cast<size_t>(n));
    eraseLeading(chunk, "<?xml version=", "?>\n");
    eraseLeading(chunk, "<?xml-stylesheet", "?>\n");
    eraseLeading(chunk, "<TelquinLogFile", ">\n");
    if (!out.write(header.data(), header.size()) || !out.write(chunk.data(), chunk.size()))
        return false;
    chunk.resize(kTailWindow);
    while ((n = in.read(chunk.data(), chunk.size())) > 0)
        if (!out.write(chunk.data(), static_cast<size_t>(n))) return false;
    return n == 0 && out.commit(why);
}

// ts of the last record, or false when there is none. Text records are padded with blanks.
bool lastTimeStamp(const std::string& content, uint32_t format, uint32_t& ts) {
    size_t at = std::string::npos;
    if (format == lffXML) {
        const size_t p = content.rfind("<logmsg ts=\"");
        if (p != std::string::npos) at = p + 12;
    } else {
        for (size_t p = content.rfind("ts=\""); p != std::string::npos;
             p = p == 0 ? std::string::npos : content.rfind("ts=\"", p - 1)) {
            if (p == 0 || content[p - 1] == '\n') {
                at = p + 4;
                break;
            }
        }
    }
    if (at == std::string::npos) return false;
    while (at < content.size() && content[at] == ' ') ++at;
    uint64_t value = 0;
    while (at < content.size() && content[at] >= '0' && content[at] <= '9')
        value = value * 10 + static_cast<unsigned>(content[at++] - '0');
    ts = static_cast<uint32_t>(value);
    return true;
}

} // namespace

// ---- files -------------------------------------------------------------------------------------

CFilePtr::CFilePtr(const char* fileName, const char* mode) {
    if (!fileName || !mode || (mode[0] != 'w' && mode[0] != 'a')) return;
    // Opened for appending in both modes: every write lands at the end of the file in one step,
    // also after other processes appended to it. Unbuffered: each record reaches the file in one
    // write, so that a process killed between records never leaves half of one behind.
    file_.open(fileName, mode[0] == 'w');
}

CFilePtr::~CFilePtr() = default;

bool CFilePtr::appendAtEnd(const char* text, size_t length) {
    return length == 0 || file_.append(text, length);
}

std::string CFilePtr::tail(size_t window) const {
    const uint64_t size = file_.size();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, window));
    std::string text;
    if (n > 0) file_.readAt(size - n, n, text);
    return text;
}

std::string CFilePtr::head(size_t window) const {
    std::string text;
    file_.readAt(0, window, text);
    return text;
}

void CFilePtr::dropTornTail() {
    const uint64_t size = file_.size();
    if (size == 0) return;
    const std::string tail = this->tail(kTailWindow);
    if (tail.empty() || tail.back() == '\n') return;
    const size_t end = tail.rfind('\n');
    if (end == std::string::npos && tail.size() < size) return; // no line end in reach: leave it
    const size_t keep = end == std::string::npos ? 0 : end + 1;
    if (tail.compare(keep, std::string::npos, kClosingTag) == 0) return;
    file_.truncate(size - tail.size() + keep);
}

LogFilePtr::LogFilePtr(const std::string& fileName, const char* mode, const char* stylesheet,
                       bool xml, bool header, CSemaphore unit)
    : CFilePtr(fileName.c_str(), mode), semaphore_(std::move(unit)), xml_(xml) {
    if (isOpen() && header) appendAtEnd(LogMsgWriter::xmlHeader(fileName.c_str(), stylesheet));
}

LogFilePtr::~LogFilePtr() {
    if (isOpen() && xml_ && semaphore_.holders() <= 1) appendAtEnd(kClosingTag, std::strlen(kClosingTag));
}

// ---- the writer ----------------------------------------------------------------------------------

LogMsgWriter::LogMsgWriter()
    : buffer_(kPrefixRoom + 256 + kSuffixRoom), processId_(platform::processId()) {
    // The process ID and the text around it are the same in every record: printed once here.
    for (PidField* f : {&textPidField_, &xmlPidField_}) {
        char* const end = f->text + sizeof f->text;
        BackWriter p(end);
        p.lit("\" df=\"");
        p.signedNumber(static_cast<int>(processId_), f == &textPidField_ ? 10 : 0);
        p.lit("\" procId=\"");
        f->length = static_cast<size_t>(end - p.begin());
        std::memmove(f->text, p.begin(), f->length);
    }
    try {
        firstProcess_ = !platform::namedObjectExists(kOutputLockName);
        outputLock_ = std::make_unique<CMutex>(kOutputLockName);
    } catch (...) {
        // Without the output lock the messages of several processes may interleave; no more.
    }
    processDebugData();
    logCurrentConfiguration();
}

LogMsgWriter::~LogMsgWriter() {
    write(llInfo, "%s: Process %d disconnected from logger %s.\n", "LogMsgWriter::~LogMsgWriter",
          static_cast<int>(processId_), loggerName());
    closeLogFile();
}

void LogMsgWriter::write(uint32_t level, const char* format, ...) noexcept {
    if (!(levelMask() & levelBit(level))) return;
    va_list args;
    va_start(args, format);
    writeMessage(level, format, args);
    va_end(args);
}

void LogMsgWriter::writeMessage(uint32_t level, const char* format, va_list args) noexcept {
    const uint32_t outputs = outputMask();
    if (outputs == 0 || !format) return;
    try {
        Lock guard(lock_);
        // Formatted once, where it stays: the record's prefix goes into the room in front.
        va_list copy;
        va_copy(copy, args);
        long long n = formatMessage(buffer_.data() + kPrefixRoom, messageCapacity_, format, copy);
        va_end(copy);
        if (n < 0) return;
        if (static_cast<size_t>(n) >= messageCapacity_) {
            size_t size = messageCapacity_;
            while (size <= static_cast<size_t>(n)) size *= 2;
            buffer_.resize(kPrefixRoom + size + kSuffixRoom);
            messageCapacity_ = size;
            va_copy(copy, args);
            n = formatMessage(buffer_.data() + kPrefixRoom, messageCapacity_, format, copy);
            va_end(copy);
            if (n < 0) return;
        }
        emitLocked(level, buffer_.data() + kPrefixRoom, static_cast<size_t>(n), outputs);
    } catch (...) {
        // Out of memory while growing the buffer: the message is lost, the caller goes on.
    }
}

void LogMsgWriter::writeFormatted(uint32_t level, char* message, size_t length) noexcept {
    const uint32_t outputs = outputMask();
    if (outputs == 0 || !message) return;
    try {
        Lock guard(lock_);
        emitLocked(level, message, length, outputs);
    } catch (...) {
    }
}

void LogMsgWriter::emitLocked(uint32_t level, char* msg, size_t length, uint32_t outputs) {
    const bool lines = (outputs & (kOutDebug | kOutStdOut)) != 0;
    const bool toFile = (outputs & kOutFile) != 0;
    // One process-shared lock per record when it has one kind of output: the output lock keeps
    // the lines of standard out and the debug output whole and in order, the file lock the
    // records of the file. A record for both takes both, the output lock first.
    CMutexHold output(lines ? outputLock_.get() : nullptr);
    CMutexHold fileHold(toFile ? fileLock_.get() : nullptr);
    // Read with every lock of the record held: the time stamps of a shared file rise in the
    // order of its records, whichever locks their writers took.
    const uint32_t t = platform::tickCount();
    const uint32_t last = g_lastTick.load(std::memory_order_relaxed);
    const uint32_t td = last ? t - last : 0;
    if (lines) {
        char prefix[64];
        BackWriter p(prefix + sizeof prefix);
        p.lit("}: ");
        p.signedNumber(static_cast<int>(processId_), 10);
        p.lit(", ");
        p.paddedNumber(td, 10);
        p.lit(", ");
        p.paddedNumber(t, 10);
        p.lit("{");
        line_.assign(p.begin(), static_cast<size_t>(prefix + sizeof prefix - p.begin()));
        line_.append(msg, length);
    }
    if (outputs & kOutDebug) platform::debugOutput(line_);
    if (toFile) {
        const uint32_t fd = lastFileWrite_ ? t - lastFileWrite_ : 0;
        lastFileWrite_ = t;
        if (fileHold.abandoned() && file_) file_->dropTornTail();
        if (file_ && file_->isOpen()) writeFileRecord(level, t, fd, msg, length);
    }
    if (outputs & kOutStdOut) {
        std::fwrite(line_.data(), 1, line_.size(), stdout);
        std::fflush(stdout);
    }
    g_lastTick.store(t, std::memory_order_relaxed);
}

void LogMsgWriter::writeFileRecord(uint32_t level, uint32_t t, uint32_t fd, char* msg,
                                   size_t length) {
    // Levels are below 32 (levelBit), so df is never negative and takes two places at most.
    const uint32_t df = level;
    if (fileFormat_ == lffText) {
        // ts="%10u" td="%10u" procId="%10d" df="%2d": and the blanks' copy before the last field.
        static_assert(kPrefixRoom >= 4 + 10 + 6 + 10 + 9 + 10 + 6 + 2 + 2 + BackWriter::kMaxBlanks);
        BackWriter p(msg);
        p.lit("\":");
        p.paddedNumber(df, 2);
        p.bytes(textPidField_.text, textPidField_.length);
        p.paddedNumber(fd, 10);
        p.lit("\" td=\"");
        p.paddedNumber(t, 10);
        p.lit("ts=\"");
        file_->appendAtEnd(p.begin(), static_cast<size_t>(msg + length - p.begin()));
        return;
    }
    // A message with nothing to escape stays where it is; the others are copied escaped.
    const bool inPlace = !needsXmlEscape(msg, length);
    char prefix[kPrefixRoom];
    BackWriter p(inPlace ? msg : prefix + sizeof prefix);
    p.lit("\" msg=\"");
    p.number(df);
    p.bytes(xmlPidField_.text, xmlPidField_.length);
    p.number(fd);
    p.lit("\" td=\"");
    p.number(t);
    p.lit("<logmsg ts=\"");
    if (inPlace) {
        const size_t end = std::strlen(kRecordEnd);
        std::memcpy(msg + length, kRecordEnd, end);
        file_->appendAtEnd(p.begin(), static_cast<size_t>(msg + length + end - p.begin()));
        return;
    }
    record_.assign(p.begin(), static_cast<size_t>(prefix + sizeof prefix - p.begin()));
    appendXmlEscaped(record_, msg, length);
    record_ += kRecordEnd;
    file_->appendAtEnd(record_);
}

std::string LogMsgWriter::fileName() const {
    Lock guard(lock_);
    return fileName_;
}

void LogMsgWriter::setLogDirectory(const std::string& dir) {
    Lock guard(lock_);
    logDirectory_ = dir;
}

std::string LogMsgWriter::logDirectory() const {
    Lock guard(lock_);
    return logDirectory_;
}

void LogMsgWriter::closeFileLocked() noexcept {
    if (!file_) return;
    // The closing tag decision must not race with another process opening the file.
    CMutexHold hold(fileLock_.get());
    if (hold.abandoned()) file_->dropTornTail(); // before the closing tag goes behind it
    file_.reset();
}

void LogMsgWriter::closeLogFile() noexcept {
    Lock guard(lock_);
    closeFileLocked();
    outputMask_.fetch_and(~kOutFile, std::memory_order_relaxed);
}

const char* LogMsgWriter::extension(uint32_t fileFormat) {
    switch (fileFormat) {
    case lffText: return ".txt";
    case lffQxLog: return ".qxlog";
    default: return ".xml";
    }
}

std::string LogMsgWriter::xmlHeader(const char* fileName, const char* stylesheet) {
    std::string header = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n";
    if (stylesheet && std::strcmp(stylesheet, "none") != 0)
        header += "<?xml-stylesheet href=\"" + xmlEscaped(stylesheet) + "\" type=\"text/xsl\"?>\n";
    header += "<TelquinLogFile name=\"" + xmlEscaped(fileName ? fileName : "") + "\">\n";
    return header;
}

std::string LogMsgWriter::expandPath(uint32_t fileFormat, const std::string& dir,
                                     const std::string& name) {
    std::string path = name;
    const size_t at = path.find("STDLOGDIR");
    if (at != std::string::npos) path.replace(at, 9, dir);
    const std::string ext = extension(fileFormat);
    if (path.size() < ext.size() || path.compare(path.size() - ext.size(), ext.size(), ext) != 0)
        path += ext;
    return path;
}

// Caller holds lock_ and the file lock. The old records stay where they are: the file is
// appended to, never written back from memory, so a process killed at any moment of its start
// loses none of them; only both ends are read.
bool LogMsgWriter::keepOldRecords(const std::string& name, const char* stylesheet, uint32_t format) {
    const bool xml = format == lffXML;
    auto file = std::make_unique<CFilePtr>(name.c_str(), "a");
    if (!file->isOpen() || file->size() == 0) return false;
    if (xml && !startsWithXmlFrame(file->head(kHeadWindow))) {
        file.reset();
        if (!rewriteUnderHeader(name, xmlHeader(name.c_str(), stylesheet))) return false;
        file = std::make_unique<CFilePtr>(name.c_str(), "a");
        if (!file->isOpen()) return false;
    }
    std::string tail = file->tail(kTailWindow);
    if (xml) {
        // The last holder closed the document: the new records go before a new closing tag.
        const size_t end = tail.find_last_not_of(" \t\r\n");
        const size_t tag = std::strlen(kClosingTag);
        if (end != std::string::npos && end + 1 >= tag &&
            tail.compare(end + 1 - tag, tag, kClosingTag) == 0) {
            file->truncate(file->size() - (tail.size() - (end + 1 - tag)));
            tail.resize(end + 1 - tag);
        }
    }
    uint32_t ts = 0;
    if (lastTimeStamp(tail, format, ts)) lastFileWrite_ = ts;
    return true;
}

// Caller holds lock_ and the file lock: deciding whether others hold the file and opening it
// are one step, so two processes starting together never both truncate it or both write the
// header.
void LogMsgWriter::openFileLocked(const std::string& name, const char* stylesheet, uint32_t format,
                                  bool clearFile, bool& othersHeld) {
    // One count decides everything: a process that is dying may still be counted a moment
    // longer, and two counts could then disagree about who writes the header.
    CSemaphore unit(semaphoreNameOf(name));
    othersHeld = unit.holders() > 1;
    if (othersHeld) clearFile = false; // a file another process writes is never truncated
    const bool xml = format == lffXML;
    bool header = xml && !othersHeld;
    if (format != lffQxLog && !clearFile && !othersHeld && keepOldRecords(name, stylesheet, format))
        header = false;
    auto file = std::make_unique<LogFilePtr>(name, clearFile ? "w" : "a", stylesheet, xml, header,
                                             std::move(unit));
    if (!file->isOpen()) file.reset();
    file_ = std::move(file);
}

void LogMsgWriter::setOutputToFile(const char* fileName, const char* stylesheet,
                                   uint32_t fileFormat, bool clearFile) noexcept {
    if (!fileName) {
        write(llImportant, "%s: ERROR!!! Invalid fileName(null).\n", "LogMsgWriter::setOutputToFile");
        return;
    }
    bool opened = false;
    {
        Lock guard(lock_);
        try {
            const uint32_t format = fileFormat <= lffQxLog ? fileFormat : lffXML;
            const std::string name = fileName;
            // The old file is closed under its own lock before the lock is switched.
            closeFileLocked();
            if (!fileLock_ || name != fileName_) {
                fileLock_ = std::make_unique<CMutex>(lockNameOf(name).c_str());
                fileName_ = name;
            }
            fileFormat_ = format;
            bool othersHeld = true;
            {
                CMutexHold hold(fileLock_.get());
                // A writer killed in the middle of a record leaves half of it: cut it while nobody
                // can be writing (its lock came to us abandoned, or no process holds the file).
                if ((hold.abandoned() || CSemaphore::countHolders(semaphoreNameOf(name)) == 0) &&
                    platform::regularFileReadable(name))
                    CFilePtr(name.c_str(), "a").dropTornTail();
                openFileLocked(name, stylesheet, format, clearFile, othersHeld);
            }
            opened = file_ != nullptr;
            // Outside the file lock: the list is guarded by the output lock, which is never
            // taken while a file lock is held.
            if (opened && format == lffQxLog && !othersHeld) registerLogFile();
        } catch (...) {
            file_.reset();
            opened = false;
        }
        if (opened)
            outputMask_.fetch_or(kOutFile, std::memory_order_relaxed);
        else
            outputMask_.fetch_and(~kOutFile, std::memory_order_relaxed);
    }
    if (!opened)
        write(llImportant, "%s: ERROR!!! Can't create file '%s'. Stopping file output\n",
              "LogMsgWriter::setOutputToFile", fileName);
}

std::string LogMsgWriter::maskText(uint32_t mask) {
    std::string text;
    if (mask == 0) return text;
    int top = 31;
    while (!((mask >> top) & 1u)) --top;
    for (int bit = top; bit >= 0; --bit) {
        text += ((mask >> bit) & 1u) ? '1' : '0';
        if (bit % 8 == 0 && bit != 0) text += ' ';
    }
    return text;
}

void LogMsgWriter::logCurrentConfiguration() noexcept {
    write(llInfo, "%s: Process %d connected to logger %s.\n", "LogMsgWriter::logCurrentConfiguration",
          static_cast<int>(processId_), loggerName());
    try {
        const uint32_t outputs = outputMask();
        std::string text;
        auto add = [&text](const std::string& name) {
            if (!text.empty()) text += ", ";
            text += name;
        };
        if (outputs & kOutStdOut) add("standard out");
        // Named with the sink it really reaches: on a terminal "system debug output" alone misleads.
        if (outputs & kOutDebug) add("system debug output (" + platform::debugOutputName() + ")");
        if (outputs & kOutFile) {
            std::string name = fileName();
            for (char& c : name)
                if (c == '"' || c == '>' || c == '&') c = '#';
            add("file(" + name + ")");
        }
        write(llImportant, "%s: output set to %s, bitmask set to %s.\n",
              "LogMsgWriter::logCurrentConfiguration", text.c_str(), maskText(levelMask()).c_str());
    } catch (...) {
    }
}

// ---- the process's writer -------------------------------------------------------------------

LogMsgWriter* logWriter() { return g_writer; }

void createLogWriter() {
    if (!g_writer) g_writer = new (std::nothrow) LogMsgWriter;
}

void destroyLogWriter() {
    LogMsgWriter* w = g_writer;
    delete w; // writes its disconnect message while it is still the process's writer
    g_writer = nullptr;
}

bool logLevelEnabled(uint32_t levelBit) {
    LogMsgWriter* w = g_writer;
    return w && (w->levelMask() & levelBit) && w->outputMask() != 0;
}

LogRecord::LogRecord(uint32_t level) noexcept
    : level_(level), active_(logLevelEnabled(levelBit(level))),
      capacity_(sizeof local_ - kPrefixRoom - kSuffixRoom), storage_(local_) {}

LogRecord::~LogRecord() {
    if (!active_) return;
    if (LogMsgWriter* w = g_writer) w->writeFormatted(level_, message(), length_);
}

// Out of line: the callers' common path, where the record has room, stays short.
[[gnu::noinline]] bool LogRecord::reserve(size_t more) noexcept {
    if (!active_) return false;
    if (length_ + more < capacity_) return true; // a terminating zero fits too
    size_t size = capacity_ * 2;
    while (size <= length_ + more) size *= 2;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[kPrefixRoom + size + kSuffixRoom]);
    if (!bigger) {
        active_ = false;
        return false;
    }
    std::memcpy(bigger.get() + kPrefixRoom, message(), length_);
    heap_ = std::move(bigger);
    storage_ = heap_.get();
    capacity_ = size;
    return true;
}

void LogRecord::appendGrowing(const char* text, size_t length) noexcept {
    if (!reserve(length)) return;
    std::memcpy(message() + length_, text, length);
    length_ += length;
}

void LogRecord::appendDecimal(long long value) noexcept {
    constexpr size_t kLongest = 20; // "-9223372036854775808"
    if (!(length_ + kLongest < capacity_ && active_) && !reserve(kLongest)) return;
    const unsigned long long u = magnitude(value);
    char* at = message() + length_;
    if (value < 0) *at++ = '-';
    at += decimalDigits(u);
    decimalBefore(at, u);
    length_ = static_cast<size_t>(at - message());
}

void LogRecord::printf(const char* format, ...) noexcept {
    if (!active_) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message() + length_, capacity_ - length_, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= capacity_ - length_) {
        if (!reserve(static_cast<size_t>(n))) return;
        va_start(args, format);
        n = std::vsnprintf(message() + length_, capacity_ - length_, format, args);
        va_end(args);
        if (n < 0) return;
    }
    length_ += static_cast<size_t>(n);
}

#define QX_DEFINE_LEVEL(function, bit, level)                                                     \
    void function(const char* format, ...) {                                                      \
        LogMsgWriter* w = g_writer;                                                               \
        if (!w || !(w->levelMask() & (bit))) return;                                              \
        va_list args;                                                                             \
        va_start(args, format);                                                                   \
        w->writeMessage(level, format, args);                                                     \
        va_end(args);                                                                             \
    }

QX_DEFINE_LEVEL(writeInfo, kLogInfoBit, llInfo)
QX_DEFINE_LEVEL(writeWarning, kLogWarningBit, llWarning)
QX_DEFINE_LEVEL(writeError, kLogErrorBit, llError)
QX_DEFINE_LEVEL(writeImportant, kLogImportantBit, llImportant)

#undef QX_DEFINE_LEVEL

} // namespace qx

// The logger: levels, outputs and their prefixes, the three file formats, files shared between
// processes, and the log file list. White-box: the logger's interface is internal to the library.
#include "TestSupport.h"

#include "log/ExpatImpl.h"
#include "log/LogMsgWriter.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if !defined(O_BINARY)
#  define O_BINARY 0 // Windows: no line-end translation in the captured output
#endif

namespace {

using qx::LogMsgWriter;
using qxtest::LogCapture;
using qxtest::readFile;

constexpr const char* kHeader0 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n";

struct Record {
    uint32_t ts = 0, td = 0;
    int pid = 0, df = 0;
    std::string msg;
};

// Parses an XML log (or, wrapped in a root, a qxlog file) and collects its records.
struct XmlLog : qx::CExpatImpl<XmlLog> {
    void OnStartElement(const XML_Char* name, const XML_Char** attrs) override {
        elements.emplace_back(name);
        if (std::strcmp(name, "logmsg") != 0) return;
        Record r;
        for (size_t i = 0; attrs[i]; i += 2) {
            const std::string key = attrs[i], value = attrs[i + 1];
            if (key == "ts") r.ts = static_cast<uint32_t>(std::stoul(value));
            if (key == "td") r.td = static_cast<uint32_t>(std::stoul(value));
            if (key == "procId") r.pid = std::stoi(value);
            if (key == "df") r.df = std::stoi(value);
            if (key == "msg") r.msg = value;
        }
        records.push_back(r);
    }
    std::vector<std::string> elements;
    std::vector<Record> records;
};

// Parses the content; false (with the error in *why) when it is not well-formed.
bool parseXml(const std::string& content, XmlLog& log, std::string* why = nullptr) {
    if (!log.Create()) return false;
    if (log.ParseWhole(content)) return true;
    if (why) *why = log.GetErrorString();
    return false;
}

// Every line of a text log must be one record.
bool parseText(const std::string& content, std::vector<Record>& records, std::string* bad = nullptr) {
    static const std::regex line(
        R"re(ts="([ 0-9]{10})" td="([ 0-9]{10})" procId="([ 0-9]{10})" df="([ 0-9]{2})":(.*))re");
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        const std::string text = content.substr(at, end - at);
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            if (bad) *bad = text;
            return false;
        }
        records.push_back(Record{static_cast<uint32_t>(std::stoul(m[1])),
                                 static_cast<uint32_t>(std::stoul(m[2])), std::stoi(m[3]),
                                 std::stoi(m[4]), m[5].str() + "\n"});
        at = end + 1;
    }
    return true;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// A writer of its own, configured for one file: it counts as a holder of the file just like
// another process would. Info stays off, so that its disconnect line does not land in the file.
std::unique_ptr<LogMsgWriter> fileWriter(const std::string& path, uint32_t format, bool clear,
                                         const char* stylesheet = "TelquinLogFile.xsl") {
    auto w = std::make_unique<LogMsgWriter>();
    w->setLevelMask(0x8000000Cu);
    w->setOutputMask(0);
    w->setOutputToFile(path.c_str(), stylesheet, format, clear);
    return w;
}

// ---- defaults, prefixes, buffer -----------------------------------------------------------------

TEST(LogDefaults, AFreshWriterStartsWithImportantMessagesToTheDebugOutputOnly) {
    LogCapture log;
    {
        LogMsgWriter w;
        EXPECT_EQ(w.levelMask(), 0x80000000u);
        EXPECT_EQ(w.outputMask(), LogMsgWriter::kOutDebug);
        EXPECT_EQ(w.fileFormat(), 0u);
        EXPECT_EQ(w.fileName(), "");
        EXPECT_EQ(w.lastFileWrite(), 0u);
        EXPECT_EQ(w.bufferSize(), 256u);
        EXPECT_EQ(w.processId(), static_cast<uint32_t>(::getpid()));
        EXPECT_STREQ(w.loggerName(), "qxPropHandling");
        EXPECT_FALSE(w.firstProcess()); // this process's own writer made the output lock
    }
    // Construction logged its configuration; the disconnect line is at the info level, off.
    EXPECT_EQ(log.text(), "LogMsgWriter::logCurrentConfiguration: output set to system debug "
                          "output (file), bitmask set to 10000000 00000000 00000000 00000000.\n");
    char pid[16];
    std::snprintf(pid, sizeof pid, "%10d}: ", static_cast<int>(::getpid()));
    EXPECT_EQ(log.rawText().find(pid), 25u) << log.rawText();
}

TEST(LogDefaults, WithTheDefaultLevelsOnlyImportantMessagesAreWritten) {
    LogCapture log(0x80000000u);
    qx::writeInfo("%s: info\n", "t");
    qx::writeWarning("%s: WARNING!!! warning\n", "t");
    qx::writeError("%s: ERROR!!! error\n", "t");
    qx::writeImportant("%s: important %d\n", "t", 7);
    EXPECT_EQ(log.text(), "t: important 7\n");
}

// spawnHelper with one more environment setting.
int spawnWithEnv(const std::vector<std::string>& args, const std::string& setting) {
    return qxtest::spawnHelperWithEnv("helper_log", args, setting);
}

TEST(LogDefaults, ANewProcessStartsWithTheDefaultsAndKnowsWhetherItCameFirst) {
    const std::string dir = qxtest::makeTempDir("logstate");
    // Alone in a runtime folder of its own: the first process.
    ASSERT_EQ(qxtest::waitChild(spawnWithEnv({"state", "out=" + dir + "/alone"},
                                             "QXPROP_RUNTIME_DIR=" + dir + "/objects")),
              0);
    EXPECT_EQ(readFile(dir + "/alone"),
              "first=1 level=80000000 output=2 format=0 file='' buffer=256 last=0\n");
    // Beside this process: not the first.
    ASSERT_EQ(qxtest::waitChild(qxtest::spawnHelper("helper_log", {"state", "out=" + dir + "/beside"})), 0);
    EXPECT_EQ(readFile(dir + "/beside"),
              "first=0 level=80000000 output=2 format=0 file='' buffer=256 last=0\n");
}

struct Prefix {
    uint32_t t, td;
    int pid;
    std::string msg;
};

std::vector<Prefix> splitPrefixed(const std::string& raw) {
    std::vector<Prefix> out;
    static const std::regex one(R"re(\{([ 0-9]{10}), ([ 0-9]{10}), ([ 0-9]{10})\}: ([^\n]*\n))re");
    for (auto it = std::sregex_iterator(raw.begin(), raw.end(), one); it != std::sregex_iterator(); ++it)
        out.push_back(Prefix{static_cast<uint32_t>(std::stoul((*it)[1])),
                             static_cast<uint32_t>(std::stoul((*it)[2])), std::stoi((*it)[3]),
                             (*it)[4]});
    return out;
}

TEST(LogPrefixes, DebugOutputAndStandardOutGetTheSameWholeLines) {
    LogCapture log;
    const std::string out = qxtest::makeTempDir("logstdout") + "/stdout.txt";
    LogMsgWriter w;
    w.setLevelMask(0x8000000Eu);
    w.setOutputMask(LogMsgWriter::kOutStdOut | LogMsgWriter::kOutDebug);
    log.clear();
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
    ::dup2(fd, 1);
    w.write(qx::llInfo, "first %s\n", "line");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.write(qx::llWarning, "second\n");
    std::fflush(stdout);
    w.setOutputMask(LogMsgWriter::kOutDebug);
    ::dup2(saved, 1);
    ::close(fd);
    ::close(saved);
    const std::string raw = log.rawText();
    EXPECT_EQ(readFile(out), raw);
    const std::vector<Prefix> lines = splitPrefixed(raw);
    ASSERT_EQ(lines.size(), 2u) << raw;
    EXPECT_EQ(lines[0].msg, "first line\n");
    EXPECT_EQ(lines[1].msg, "second\n");
    EXPECT_EQ(lines[1].pid, static_cast<int>(::getpid()));
    EXPECT_EQ(lines[1].td, lines[1].t - lines[0].t); // delta to this process's previous message
    EXPECT_GE(lines[1].td, 15u);
}

TEST(LogBuffer, MessagesLongerThanTheBufferAreWrittenWhole) {
    struct Case {
        size_t length, bufferAfter;
    };
    // The terminating zero counts: 255 characters fit 256 bytes, 256 do not.
    for (const Case c : {Case{255, 256}, Case{256, 512}, Case{1000, 1024}, Case{5000, 8192}}) {
        LogCapture log;
        LogMsgWriter w;
        log.clear();
        const std::string text = std::string(c.length - 1, 'x') + "\n";
        w.write(qx::llImportant, "%s", text.c_str());
        EXPECT_EQ(log.text(), text) << c.length;
        EXPECT_EQ(w.bufferSize(), c.bufferAfter) << c.length;
    }
}

// Every message reads as printf would print it, also where the writer formats the common
// conversions itself.
template <class... Args>
void expectAsPrintf(LogCapture& log, const char* format, Args... args) {
    log.clear();
    qx::writeImportant(format, args...);
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string expected(static_cast<size_t>(n), '\0');
    std::snprintf(expected.data(), expected.size() + 1, format, args...);
    EXPECT_EQ(log.text(), expected) << format;
}

TEST(LogBuffer, MessagesReadAsPrintfPrintsThem) {
    LogCapture log;
    const std::string wide(1000, 'z');
    expectAsPrintf(log, "%s: value %d\n", "bench", 17);
    expectAsPrintf(log, "%d %i %u|%d\n", INT_MIN, -1, UINT_MAX, 0);
    expectAsPrintf(log, "%ld %lu %lld %llu %zu %zd %li %lli\n", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX,
                   SIZE_MAX, static_cast<ssize_t>(-3), 7L, 8LL);
    // Around every change in the number of digits, where a digit-pair printer slips.
    for (const unsigned long long v : {0ULL, 9ULL, 10ULL, 99ULL, 100ULL, 101ULL, 999ULL, 1000ULL, 9999ULL,
                                       10000ULL, 10001ULL, 99999ULL, 100000ULL, 4294967295ULL,
                                       4294967296ULL, 9999999999999999999ULL, 10000000000000000000ULL})
        expectAsPrintf(log, "%llu %lld|\n", v, -static_cast<long long>(v / 2));
    const char* volatile none = nullptr; // as glibc's printf prints it
    expectAsPrintf(log, "%s|%c|%%|%s|\n", none, 'x', "");
    expectAsPrintf(log, "%s%s%d\n", wide.c_str(), wide.c_str(), 5); // grows the buffer
    expectAsPrintf(log, "100%% done%s\n", "");
    // Flags, widths, precisions and other conversions.
    expectAsPrintf(log, "%5d|%-3s|%x|%f|%p|%hd\n", 42, "a", 255u, 1.5, static_cast<void*>(&log),
                   static_cast<short>(-4));
    expectAsPrintf(log, "%08.3f %.2s %+d %lx %llX %zx\n", 3.14159, "abc", 3, 255UL, 255ULL, size_t{255});
    expectAsPrintf(log, "%s %ls|\n", "wide", L"text");
}

// A message made of pieces is the message one printf of them would make, however long it grows.
TEST(LogRecord, PiecesMakeTheMessageThatOnePrintfOfThemMakes) {
    LogCapture log;
    const std::string wide(600, 'x'), wider(3000, 'y');
    {
        qx::LogRecord r(qx::llError);
        ASSERT_TRUE(r.active());
        r.append("f(");
        for (const long long v : {0LL, -42LL, LLONG_MIN, LLONG_MAX, 9LL, -10LL, 99LL, 100LL, -9999LL,
                                  10000LL, 100001LL}) {
            r.appendDecimal(v);
            r.append(", ", 2);
        }
        r.printf("%s %d", wide.c_str(), 7); // beyond the record's own room
        const size_t kept = r.size();
        r.append(" dropped");
        r.truncate(kept);
        r.append(wider);
        r.append("\n");
    }
    char head[128];
    std::snprintf(head, sizeof head, "f(%lld, %lld, %lld, %lld, %d, %d, %d, %d, %d, %d, %d, ", 0LL,
                  -42LL, LLONG_MIN, LLONG_MAX, 9, -10, 99, 100, -9999, 10000, 100001);
    EXPECT_EQ(log.text(), head + wide + " 7" + wider + "\n");

    // A level that is off, and a cancelled record, write nothing at all.
    LogCapture errorsOnly(0x80000008u);
    {
        qx::LogRecord off(qx::llInfo);
        EXPECT_FALSE(off.active());
        off.append("info\n");
        qx::LogRecord cancelled(qx::llError);
        cancelled.append("error\n");
        cancelled.cancel();
    }
    EXPECT_EQ(errorsOnly.rawText(), "");
}

TEST(LogOutputs, AnOutputMaskOfZeroWritesNothingNotEvenImportantMessages) {
    const std::string path = qxtest::makeTempDir("logmask0") + "/log.txt";
    auto w = fileWriter(path, qx::lffText, true);
    LogCapture log;
    w->setOutputMask(0);
    w->write(qx::llImportant, "important\n");
    w->write(qx::llError, "error\n");
    EXPECT_EQ(log.rawText(), "");
    EXPECT_EQ(readFile(path), "");
}

// ---- configuration messages -----------------------------------------------------------------------

TEST(LogConfiguration, MaskTextGroupsTheBinaryDigitsByEight) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, ""},
        {0x1, "1"},
        {0xFF, "11111111"},
        {0x1FF, "1 11111111"},
        {0x8000000Fu, "10000000 00000000 00000000 00001111"},
        {0x00010200u, "1 00000010 00000000"},
    };
    for (const auto& [mask, text] : cases) EXPECT_EQ(LogMsgWriter::maskText(mask), text) << mask;
}

TEST(LogConfiguration, MessagesNameTheOutputsTheMaskAndTheProcess) {
    const std::string dir = qxtest::makeTempDir("logconf");
    const std::string odd = dir + "/a\"b>c&d<e.txt";
    struct Case {
        uint32_t outputs;
        const char* file;
        std::string expected;
    };
    const Case cases[] = {
        // The debug output is named with the sink that really takes it (a file here).
        {0x2, nullptr, "system debug output (file)"},
        {0x3, nullptr, "standard out, system debug output (file)"},
        {0x6, "plain.txt", "system debug output (file), file(" + dir + "/plain.txt)"},
#if !defined(_WIN32) // names with '"', '<' and '>' cannot exist there
        // The file keeps its name; the message shows '#' for the characters viewers trip on.
        {0x2, "a\"b>c&d<e.txt", "system debug output (file), file(" + dir + "/a#b#c#d<e.txt)"},
#endif
    };
    for (const Case& c : cases) {
        LogCapture log;
        LogMsgWriter w;
        w.setLevelMask(0x8000000Eu);
        w.setOutputMask(c.outputs & ~LogMsgWriter::kOutStdOut);
        if (c.file) w.setOutputToFile((dir + "/" + c.file).c_str(), "none", qx::lffText, true);
        if (c.outputs & LogMsgWriter::kOutStdOut) w.setOutputMask(w.outputMask() | LogMsgWriter::kOutStdOut);
        log.clear();
        std::fflush(stdout);
        const int saved = ::dup(1);
#if defined(_WIN32)
        const int devnull = ::open("NUL", O_WRONLY);
#else
        const int devnull = ::open("/dev/null", O_WRONLY);
#endif
        ::dup2(devnull, 1);
        w.logCurrentConfiguration();
        std::fflush(stdout);
        w.setOutputMask(w.outputMask() & ~LogMsgWriter::kOutStdOut);
        ::dup2(saved, 1);
        ::close(devnull);
        ::close(saved);
        char connected[128];
        std::snprintf(connected, sizeof connected,
                      "LogMsgWriter::logCurrentConfiguration: Process %d connected to logger "
                      "qxPropHandling.\n",
                      static_cast<int>(::getpid()));
        EXPECT_EQ(log.text(), connected + ("LogMsgWriter::logCurrentConfiguration: output set to " +
                                           c.expected +
                                           ", bitmask set to 10000000 00000000 00000000 00001110.\n"));
    }
#if !defined(_WIN32)
    EXPECT_TRUE(exists(odd));
#else
    (void)odd;
#endif
    LogCapture log;
    { LogMsgWriter w; w.setLevelMask(0x80000002u); log.clear(); }
    char disconnected[128];
    std::snprintf(disconnected, sizeof disconnected,
                  "LogMsgWriter::~LogMsgWriter: Process %d disconnected from logger qxPropHandling.\n",
                  static_cast<int>(::getpid()));
    EXPECT_EQ(log.text(), disconnected);
}

// ---- files --------------------------------------------------------------------------------------

TEST(LogFile, EachFormatWritesItsRecordsAndFrame) {
    const std::string dir = qxtest::makeTempDir("logformats");
    const std::string pid = std::to_string(::getpid());
    struct Case {
        uint32_t format;
        const char* name;
        const char* stylesheet;
        std::string head, tail;
    };
    const Case cases[] = {
        {qx::lffXML, "a.xml", "TelquinLogFile.xsl",
         std::string(kHeader0) + "<?xml-stylesheet href=\"TelquinLogFile.xsl\" type=\"text/xsl\"?>\n"
                                 "<TelquinLogFile name=\"" + dir + "/a.xml\">\n",
         "</TelquinLogFile>"},
        {qx::lffXML, "b.xml", "none", std::string(kHeader0) + "<TelquinLogFile name=\"" + dir + "/b.xml\">\n",
         "</TelquinLogFile>"},
        {qx::lffXML, "c.xml", nullptr, std::string(kHeader0) + "<TelquinLogFile name=\"" + dir + "/c.xml\">\n",
         "</TelquinLogFile>"},
        {qx::lffText, "d.txt", "TelquinLogFile.xsl", "", ""},
        {qx::lffQxLog, "e.qxlog", "TelquinLogFile.xsl", "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        auto w = fileWriter(path, c.format, true, c.stylesheet);
        ASSERT_EQ(w->outputMask(), LogMsgWriter::kOutFile) << c.name;
        w->write(qx::llWarning, "%s: WARNING!!! \"q\" <a> & b\n", "t");
        w->write(qx::llImportant, "second\n");
        w.reset();
        const std::string content = readFile(path);
        ASSERT_EQ(content.compare(0, c.head.size(), c.head), 0) << content;
        ASSERT_GE(content.size(), c.head.size() + c.tail.size());
        EXPECT_EQ(content.substr(content.size() - c.tail.size()), c.tail) << content;
        const std::string body =
            content.substr(c.head.size(), content.size() - c.head.size() - c.tail.size());
        if (c.format == qx::lffText) {
            static const std::regex shape(
                R"re(ts="[ 0-9]{10}" td="         0" procId="[ 0-9]{10}" df=" 2":t: WARNING!!! "q" <a> & b
ts="[ 0-9]{10}" td="[ 0-9]{10}" procId="[ 0-9]{10}" df="31":second
)re");
            EXPECT_TRUE(std::regex_match(body, shape)) << body;
            EXPECT_NE(body.find("procId=\"" + std::string(10 - pid.size(), ' ') + pid + "\""),
                      std::string::npos);
        } else {
            static const std::regex shape(
                R"re(<logmsg ts="[0-9]+" td="0" procId="[0-9]+" df="2" msg="t: WARNING!!! &quot;q&quot; &lt;a&gt; &amp; b
" />
<logmsg ts="[0-9]+" td="[0-9]+" procId="[0-9]+" df="31" msg="second
" />
)re");
            EXPECT_TRUE(std::regex_match(body, shape)) << body;
            XmlLog log;
            std::string why;
            const std::string doc = c.format == qx::lffXML ? content : "<r>" + content + "</r>";
            ASSERT_TRUE(parseXml(doc, log, &why)) << why << "\n" << content;
            ASSERT_EQ(log.records.size(), 2u);
            EXPECT_EQ(log.records[0].msg, "t: WARNING!!! \"q\" <a> & b "); // the parser's view
            EXPECT_EQ(log.records[0].pid, ::getpid());
        }
    }
}

// Each record is its prefix, the message (escaped in XML) and its end, byte for byte, at every
// length: short ones, ones that fill the message buffer or make it grow, with and without
// characters that XML must escape.
TEST(LogFile, RecordsAreWholeAtEveryLength) {
    const std::string dir = qxtest::makeTempDir("loglengths");
    auto escaped = [](const std::string& text) {
        std::string out;
        for (const char c : text) {
            switch (c) {
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out += c >= 0 && c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : c;
            }
        }
        return out;
    };
    std::vector<std::string> messages;
    for (const size_t length : {2u, 200u, 255u, 256u, 300u, 5000u})
        for (const char* odd : {"", "&", "\"<q>\""})
            messages.push_back(odd + std::string(length - 1, 'a') + "\n");
    // Each character that XML replaces, and a control character it keeps, at every place of
    // an eight-byte word and in the bytes after the last whole word.
    for (const char odd : {'"', '<', '>', '&', '\x01', '\x1f', '\t'})
        for (size_t at = 0; at < 18; ++at) {
            std::string m(18, 'b');
            m[at] = odd;
            messages.push_back(m + "\n");
        }
    for (const uint32_t format : {qx::lffText, qx::lffXML}) {
        SCOPED_TRACE("format " + std::to_string(format));
        const std::string path = dir + "/lengths" + LogMsgWriter::extension(format);
        auto w = fileWriter(path, format, true, "none");
        for (const std::string& m : messages) w->write(qx::llError, "%s", m.c_str());
        w->closeLogFile();
        std::string content = readFile(path);
        std::vector<Record> records;
        if (format == qx::lffText) {
            ASSERT_TRUE(parseText(content, records)) << content.substr(0, 400);
        } else {
            XmlLog log;
            std::string why;
            ASSERT_TRUE(parseXml(content, log, &why)) << why;
            records = log.records;
        }
        ASSERT_EQ(records.size(), messages.size());
        std::string expected;
        for (size_t i = 0; i < messages.size(); ++i) {
            const Record& r = records[i];
            char prefix[128];
            if (format == qx::lffText) {
                std::snprintf(prefix, sizeof prefix, "ts=\"%10u\" td=\"%10u\" procId=\"%10d\" df=\"%2d\":",
                              r.ts, r.td, r.pid, r.df);
                expected += prefix + messages[i];
            } else {
                std::snprintf(prefix, sizeof prefix, "<logmsg ts=\"%u\" td=\"%u\" procId=\"%d\" df=\"%d\" msg=\"",
                              r.ts, r.td, r.pid, r.df);
                expected += prefix + escaped(messages[i]) + "\" />\n";
            }
            EXPECT_EQ(r.df, 3);
            EXPECT_EQ(r.pid, ::getpid());
        }
        if (format == qx::lffXML) {
            const std::string head = std::string(kHeader0) + "<TelquinLogFile name=\"" + path + "\">\n";
            ASSERT_EQ(content.compare(0, head.size(), head), 0) << content.substr(0, 200);
            content = content.substr(head.size(), content.size() - head.size() - 17);
        }
        EXPECT_EQ(content, expected);
    }
}

TEST(LogFile, ReopeningKeepsTheOldMessagesUnderOneHeaderAndMeasuresFromTheLastOne) {
    const std::string dir = qxtest::makeTempDir("logreopen");
    for (const uint32_t format : {qx::lffXML, qx::lffText}) {
        const std::string path = dir + (format == qx::lffXML ? "/r.xml" : "/r.txt");
        {
            auto w = fileWriter(path, format, true);
            w->write(qx::llError, "old one\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            w->write(qx::llError, "old two\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto w = fileWriter(path, format, false);
        w->write(qx::llError, "new\n");
        w.reset();
        const std::string content = readFile(path);
        std::vector<Record> records;
        if (format == qx::lffXML) {
            XmlLog log;
            std::string why;
            ASSERT_TRUE(parseXml(content, log, &why)) << why << "\n" << content;
            records = log.records;
            EXPECT_EQ(count(content, "<?xml version"), 1u) << content;
            EXPECT_EQ(count(content, "<TelquinLogFile"), 1u) << content;
            EXPECT_EQ(count(content, "</TelquinLogFile>"), 1u) << content;
        } else {
            ASSERT_TRUE(parseText(content, records)) << content;
        }
        ASSERT_EQ(records.size(), 3u) << content;
        EXPECT_EQ(records[0].msg.substr(0, 7), "old one");
        EXPECT_EQ(records[2].msg.substr(0, 3), "new");
        EXPECT_GE(records[2].td, 25u) << content;
        EXPECT_EQ(records[2].td, records[2].ts - records[1].ts) << content;
    }
}

TEST(LogFile, ClearFileTruncatesOnlyAFileNoOtherHolderWrites) {
    const std::string dir = qxtest::makeTempDir("logclear");
    const std::string path = dir + "/shared.xml";
    writeFile(path, "stale content\n");
    auto first = fileWriter(path, qx::lffXML, true); // alone: truncates, writes the header
    first->write(qx::llError, "m1\n");
    auto second = fileWriter(path, qx::lffXML, true); // held by first: appends
    second->write(qx::llError, "m2\n");
    // first opened the file with "w": its next record still goes after second's.
    first->write(qx::llError, "m3\n");
    second.reset(); // not the last holder: no closing tag yet
    EXPECT_EQ(count(readFile(path), "</TelquinLogFile>"), 0u);
    first->write(qx::llError, "m4\n");
    first.reset(); // the last holder closes the document
    std::string content = readFile(path);
    XmlLog log;
    std::string why;
    ASSERT_TRUE(parseXml(content, log, &why)) << why << "\n" << content;
    ASSERT_EQ(log.records.size(), 4u) << content;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(log.records[i].msg, "m" + std::to_string(i + 1) + " ");
    EXPECT_EQ(content.find("stale"), std::string::npos);
    EXPECT_EQ(count(content, "<?xml version"), 1u);
    EXPECT_EQ(content.substr(content.size() - 17), "</TelquinLogFile>");

    // Nobody holds it now: clearFile truncates again.
    auto again = fileWriter(path, qx::lffXML, true);
    again.reset();
    content = readFile(path);
    EXPECT_EQ(content.find("m1"), std::string::npos) << content;
    EXPECT_EQ(count(content, "<?xml version"), 1u);
}

TEST(LogFile, BadFileNamesAreRefusedAndLogged) {
    LogCapture log;
    const std::string dir = qxtest::makeTempDir("logbad");
    LogMsgWriter w;
    w.setLevelMask(0x8000000Eu);
    w.setOutputToFile((dir + "/good.txt").c_str(), "none", qx::lffText, true);
    ASSERT_EQ(w.outputMask(), LogMsgWriter::kOutDebug | LogMsgWriter::kOutFile);
    log.clear();
    w.setOutputToFile(nullptr, "none", qx::lffText, true);
    EXPECT_EQ(log.text(), "LogMsgWriter::setOutputToFile: ERROR!!! Invalid fileName(null).\n");
    EXPECT_EQ(w.fileName(), dir + "/good.txt"); // the file output goes on
    EXPECT_EQ(w.outputMask(), LogMsgWriter::kOutDebug | LogMsgWriter::kOutFile);

    log.clear();
    const std::string missing = dir + "/no/such/folder/x.xml";
    w.setOutputToFile(missing.c_str(), "none", qx::lffXML, true);
    EXPECT_EQ(log.text(), "LogMsgWriter::setOutputToFile: ERROR!!! Can't create file '" + missing +
                              "'. Stopping file output\n");
    EXPECT_EQ(w.outputMask(), LogMsgWriter::kOutDebug);
    log.clear();
    w.write(qx::llError, "still logging\n");
    EXPECT_EQ(log.text(), "still logging\n");
    EXPECT_FALSE(exists(missing));
}

// ---- the log file list ----------------------------------------------------------------------------

TEST(LogFileList, QxlogFilesAreListedOnceAndNeverFramed) {
    LogCapture log(0x8000000Eu);
    const std::string dir = qxtest::makeTempDir("loglist");
    const std::string list = dir + "/files.qxloglist";
    auto openQxlog = [&](const std::string& name) {
        auto w = std::make_unique<LogMsgWriter>();
        log.clear(); // its configuration line
        w->setLevelMask(0x8000000Cu);
        w->setLogDirectory(dir);
        w->setOutputToFile((dir + "/" + name).c_str(), "TelquinLogFile.xsl", qx::lffQxLog, true);
        return w;
    };
    auto cam = openQxlog("cam.qxlog");
    EXPECT_EQ(log.text(), "LogMsgWriter::setOutputToFile: WARNING!!! log file list(" + list + ") not found.\n");
    EXPECT_EQ(readFile(list), "<logfiles>\n  <logfile name=\"cam.qxlog\" />\n</logfiles>");
    cam->write(qx::llError, "hello\n");
    auto a = openQxlog("a&b.qxlog");
    cam.reset();
    a.reset();
    EXPECT_EQ(readFile(list), "<logfiles>\n  <logfile name=\"a&amp;b.qxlog\" />\n"
                              "  <logfile name=\"cam.qxlog\" />\n</logfiles>");
    // No header, no closing tag, even for the last holder.
    const std::string content = readFile(dir + "/cam.qxlog");
    EXPECT_EQ(content.rfind("<logmsg ts=\"", 0), 0u) << content;
    EXPECT_EQ(content.substr(content.size() - 5), "\" />\n");

    // Registering again adds no second line; a file another holder writes is not registered.
    writeFile(list, "<logfiles>\n  <logfile name=\"cam.qxlog\" />\n  <odd/>\n</logfiles>");
    auto again = openQxlog("cam.qxlog");
    EXPECT_EQ(log.rawText(), "CLogFileListParser::OnStartElement: Unrecognized XML tag: odd\n");
    EXPECT_EQ(readFile(list), "<logfiles>\n  <logfile name=\"cam.qxlog\" />\n</logfiles>");
    writeFile(list, "<logfiles>\n</logfiles>");
    auto beside = openQxlog("cam.qxlog");
    EXPECT_EQ(readFile(list), "<logfiles>\n</logfiles>");
    beside.reset();
    again.reset();

    // A broken list is reported and replaced.
    writeFile(list, "<logfiles><logfile name=\"x.qxlog\" />");
    auto broken = openQxlog("cam.qxlog");
    EXPECT_EQ(log.text().rfind("LogMsgWriter::setOutputToFile: ERROR!!! XML error: ", 0), 0u) << log.text();
    EXPECT_EQ(readFile(list), "<logfiles>\n  <logfile name=\"cam.qxlog\" />\n"
                              "  <logfile name=\"x.qxlog\" />\n</logfiles>");
}

TEST(LogFileList, WritingTheListCanLeaveOutFilesThatDoNotExist) {
    const std::string dir = qxtest::makeTempDir("loglist2");
    writeFile(dir + "/here.qxlog", "");
    LogMsgWriter w;
    w.writeLogFileList(dir, {dir + "/zz.qxlog", dir + "/here.qxlog", "here.qxlog"}, true);
    EXPECT_EQ(readFile(dir + "/files.qxloglist"), "<logfiles>\n  <logfile name=\"here.qxlog\" />\n</logfiles>");
    w.writeLogFileList(dir, {"b\\z.qxlog", dir + "/zz.qxlog", "a"}, false);
    EXPECT_EQ(readFile(dir + "/files.qxloglist"),
              "<logfiles>\n  <logfile name=\"a\" />\n  <logfile name=\"z.qxlog\" />\n"
              "  <logfile name=\"zz.qxlog\" />\n</logfiles>");
}

TEST(LogFileList, ExpandPathPlacesTheDirectoryAndTheExtension) {
    struct Case {
        uint32_t format;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {qx::lffQxLog, "STDLOGDIR/camera", "/logs/camera.qxlog"},
        {qx::lffXML, "STDLOGDIR/x.xml", "/logs/x.xml"},
        {qx::lffText, "plain", "plain.txt"},
        {qx::lffText, "UPPER.TXT", "UPPER.TXT.txt"},
        {qx::lffXML, "STDLOGDIR/STDLOGDIR", "/logs/STDLOGDIR.xml"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogMsgWriter::expandPath(c.format, "/logs", c.name), c.expected) << c.name;
}

// ---- several processes ------------------------------------------------------------------------------

struct Helper {
    std::string tag;
    int pid = -1;
};

std::vector<std::string> writeArgs(const std::string& dir, const std::string& file, uint32_t format,
                                   const std::string& tag, int clear, long count, long delay) {
    return {"write",
            "file=" + file,
            "format=" + std::to_string(format),
            "clear=" + std::to_string(clear),
            "tag=" + tag,
            "count=" + std::to_string(count),
            "delay=" + std::to_string(delay),
            "ready=" + dir + "/" + tag + ".ready",
            "done=" + dir + "/" + tag + ".done",
            "release=" + dir + "/" + tag + ".release"};
}

// The records of a shared file in any format; fails the test when the file is not well-formed.
std::vector<Record> recordsOf(const std::string& content, uint32_t format) {
    std::vector<Record> records;
    if (format == qx::lffText) {
        std::string bad;
        EXPECT_TRUE(parseText(content, records, &bad)) << "bad line: " << bad;
        return records;
    }
    XmlLog log;
    std::string why;
    EXPECT_TRUE(parseXml(format == qx::lffXML ? content : "<r>" + content + "</r>", log, &why))
        << why << "\n" << content.substr(0, 2000);
    return log.records;
}

// Messages per tag, in file order, checked to be the helper's own numbering.
// The helpers' disconnect lines are counted under "disconnect".
std::map<std::string, std::vector<long>> messagesByTag(const std::vector<Record>& records) {
    static const std::regex shape(R"re((\w+) message (\d+): "quoted" <angle> & more\s)re");
    static const std::regex disconnect(
        R"re(LogMsgWriter::~LogMsgWriter: Process (\d+) disconnected from logger qxPropHandling.\s)re");
    std::map<std::string, std::vector<long>> byTag;
    for (const Record& r : records) {
        std::smatch d;
        if (std::regex_match(r.msg, d, disconnect)) {
            EXPECT_EQ(std::stol(d[1]), r.pid);
            byTag["disconnect"].push_back(r.pid);
            continue;
        }
        std::smatch m;
        EXPECT_TRUE(std::regex_match(r.msg, m, shape)) << r.msg;
        if (!m.empty()) byTag[m[1]].push_back(std::stol(m[2]));
    }
    return byTag;
}

void expectNumbered(const std::vector<long>& numbers, long expected, const std::string& tag) {
    ASSERT_EQ(static_cast<long>(numbers.size()), expected) << tag;
    for (long i = 0; i < expected; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i)], i) << tag;
}

TEST(LogProcesses, AKilledWriterLeavesAWellFormedFileClosedByTheLastSurvivor) {
    for (const uint32_t format : {qx::lffXML, qx::lffText, qx::lffQxLog}) {
        SCOPED_TRACE("format " + std::to_string(format));
        const std::string dir = qxtest::makeTempDir("logkill");
        const std::string file = dir + "/shared" + LogMsgWriter::extension(format);
        // The victim opens first and so writes the header; it writes until it is killed.
        const int victim = qxtest::spawnHelper("helper_log", writeArgs(dir, file, format, "K", 1, -1, 300));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/K.ready"));
        const int a = qxtest::spawnHelper("helper_log", writeArgs(dir, file, format, "A", 1, 150, 400));
        const int b = qxtest::spawnHelper("helper_log", writeArgs(dir, file, format, "B", 0, 150, 400));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/A.ready"));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/B.ready"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qxtest::killChild(victim, SIGKILL);
        EXPECT_EQ(qxtest::waitChild(victim), -SIGKILL);
        ASSERT_TRUE(qxtest::waitForFile(dir + "/A.done"));
        ASSERT_TRUE(qxtest::waitForFile(dir + "/B.done"));
        EXPECT_EQ(count(readFile(file), "</TelquinLogFile>"), 0u); // two holders still write
        writeFile(dir + "/A.release", "");
        EXPECT_EQ(qxtest::waitChild(a), 0);
        EXPECT_EQ(count(readFile(file), "</TelquinLogFile>"), 0u);
        writeFile(dir + "/B.release", "");
        EXPECT_EQ(qxtest::waitChild(b), 0);

        const std::string content = readFile(file);
        const size_t headers = count(content, "<?xml version"), tags = count(content, "</TelquinLogFile>");
        EXPECT_EQ(headers, format == qx::lffXML ? 1u : 0u);
        EXPECT_EQ(tags, format == qx::lffXML ? 1u : 0u);
        if (format == qx::lffXML) {
            EXPECT_EQ(content.substr(content.size() - 17), "</TelquinLogFile>");
        }
        std::map<std::string, std::vector<long>> byTag = messagesByTag(recordsOf(content, format));
        expectNumbered(byTag["A"], 150, "A");
        expectNumbered(byTag["B"], 150, "B");
        ASSERT_FALSE(byTag["K"].empty());
        expectNumbered(byTag["K"], static_cast<long>(byTag["K"].size()), "K"); // complete up to the kill
        EXPECT_EQ(byTag["disconnect"].size(), 2u); // the victim never got to say goodbye
        EXPECT_EQ(byTag.size(), 4u);
    }
}

TEST(LogProcesses, LocksOfAKilledProcessDoNotStopTheOthers) {
    const std::string dir = qxtest::makeTempDir("logabandon");
    const std::string file = dir + "/held.xml";
    std::vector<std::string> args = writeArgs(dir, file, qx::lffXML, "K", 1, 3, 0);
    args[0] = "hold-locks";
    args.push_back("ready2=" + dir + "/K.locked");
    const int victim = qxtest::spawnHelper("helper_log", args);
    ASSERT_TRUE(qxtest::waitForFile(dir + "/K.locked"));
    const int w = qxtest::spawnHelper("helper_log", writeArgs(dir, file, qx::lffXML, "W", 0, 5, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(exists(dir + "/W.ready")); // waits for the file lock the victim holds
    qxtest::killChild(victim, SIGKILL);
    EXPECT_EQ(qxtest::waitChild(victim), -SIGKILL);
    writeFile(dir + "/W.release", "");
    EXPECT_EQ(qxtest::waitChild(w), 0);
    // The victim's header and messages stay (its unit went with it, the writer appended) and
    // the survivor, now the last holder, closed the document.
    const std::string content = readFile(file);
    std::map<std::string, std::vector<long>> byTag = messagesByTag(recordsOf(content, qx::lffXML));
    expectNumbered(byTag["K"], 3, "K");
    expectNumbered(byTag["W"], 5, "W");
    EXPECT_EQ(byTag["disconnect"].size(), 1u);
    EXPECT_EQ(count(content, "<?xml version"), 1u);
    EXPECT_EQ(count(content, "</TelquinLogFile>"), 1u);
}

// A record takes the process-shared locks of its outputs only: the file lock for the file, the
// output lock for standard out and the debug output, both when it goes to both. It never waits
// for a lock its outputs do not need, and waits for one they need until its holder is killed.
TEST(LogProcesses, ARecordWaitsOnlyForTheLocksOfItsOutputs) {
    struct Case {
        const char* held;
        uint32_t outputs;
        bool waits;
    };
    const Case cases[] = {
        {"output", LogMsgWriter::kOutFile, false},
        {"output", LogMsgWriter::kOutDebug, true},
        {"output", LogMsgWriter::kOutDebug | LogMsgWriter::kOutFile, true},
        {"file", LogMsgWriter::kOutDebug, false},
        {"file", LogMsgWriter::kOutFile, true},
        {"file", LogMsgWriter::kOutDebug | LogMsgWriter::kOutFile, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " lock held, outputs " + std::to_string(c.outputs));
        const std::string dir = qxtest::makeTempDir("loglocks");
        const std::string file = dir + "/shared.txt";
        // The writer opens the file before the locks are taken, and writes once told to.
        std::vector<std::string> args = writeArgs(dir, file, qx::lffText, "W", 1, 5, 0);
        args.push_back("outputs=" + std::to_string(c.outputs));
        args.push_back("go=" + dir + "/go");
        const int writer = qxtest::spawnHelper("helper_log", args);
        ASSERT_TRUE(qxtest::waitForFile(dir + "/W.ready"));
        std::vector<std::string> hold = writeArgs(dir, file, qx::lffText, "K", 0, 0, 0);
        hold[0] = "hold-locks";
        hold.push_back(std::string("hold=") + c.held);
        hold.push_back("ready2=" + dir + "/K.locked");
        const int holder = qxtest::spawnHelper("helper_log", hold);
        ASSERT_TRUE(qxtest::waitForFile(dir + "/K.locked"));
        writeFile(dir + "/go", "");
        if (c.waits) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_FALSE(exists(dir + "/W.done"));
            qxtest::killChild(holder, SIGKILL);
            EXPECT_EQ(qxtest::waitChild(holder), -SIGKILL);
            EXPECT_TRUE(qxtest::waitForFile(dir + "/W.done"));
        } else {
            EXPECT_TRUE(qxtest::waitForFile(dir + "/W.done"));
            qxtest::killChild(holder, SIGKILL);
            EXPECT_EQ(qxtest::waitChild(holder), -SIGKILL);
        }
        writeFile(dir + "/W.release", "");
        EXPECT_EQ(qxtest::waitChild(writer), 0);
        if (c.outputs & LogMsgWriter::kOutFile) {
            std::map<std::string, std::vector<long>> byTag =
                messagesByTag(recordsOf(readFile(file), qx::lffText));
            expectNumbered(byTag["W"], 5, "W");
        }
    }
}

TEST(LogProcesses, ProcessesStartingTogetherWithClearFileTruncateOnce) {
    for (const uint32_t format : {qx::lffXML, qx::lffText}) {
        SCOPED_TRACE("format " + std::to_string(format));
        const std::string dir = qxtest::makeTempDir("lograce");
        const std::string file = dir + "/race" + LogMsgWriter::extension(format);
        writeFile(file, "stale line\n");
        std::vector<int> pids;
        const int n = 6;
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> args =
                writeArgs(dir, file, format, "P" + std::to_string(i), 1, 20, 0);
            args.push_back("start=" + dir + "/go");
            args[9] = "release=" + dir + "/all.release"; // all hold the file until the end
            pids.push_back(qxtest::spawnHelper("helper_log", args));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeFile(dir + "/go", "");
        for (int i = 0; i < n; ++i) ASSERT_TRUE(qxtest::waitForFile(dir + "/P" + std::to_string(i) + ".done"));
        writeFile(dir + "/all.release", "");
        for (int pid : pids) EXPECT_EQ(qxtest::waitChild(pid), 0);
        const std::string content = readFile(file);
        EXPECT_EQ(content.find("stale"), std::string::npos);
        EXPECT_EQ(count(content, "<?xml version"), format == qx::lffXML ? 1u : 0u);
        EXPECT_EQ(count(content, "</TelquinLogFile>"), format == qx::lffXML ? 1u : 0u);
        std::map<std::string, std::vector<long>> byTag = messagesByTag(recordsOf(content, format));
        EXPECT_EQ(byTag["disconnect"].size(), static_cast<size_t>(n));
        EXPECT_EQ(byTag.size(), static_cast<size_t>(n + 1));
        for (int i = 0; i < n; ++i) expectNumbered(byTag["P" + std::to_string(i)], 20, "P" + std::to_string(i));
    }
}

} // namespace

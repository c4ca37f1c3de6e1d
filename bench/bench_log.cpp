// The logger beside its floors: a level that is off beside an empty loop, and file messages beside
// fprintf + fflush of the very bytes they put into the file:
//   - a message written through a writer of its own (text and XML);
//   - the library's own path: a refused qxPropSetVal whose error goes to a text or an XML log
//     file, and the same error line through writeError, each beside fprintf + fflush of the
//     record it wrote.
//
// A second thread is started (and kept alive) before anything is timed: glibc's locks, stdio's
// among them, take another path once a process has had a second thread, and the library always
// runs in such a process, so the floors are measured in that state too.
#include "BenchRatio.h"

#include "log/LogMsgWriter.h"
#include "qxPropHandling.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

std::string benchFile(const char* name) {
    return "/tmp/qxprop-bench-log-" + std::to_string(::getpid()) + "-" + name;
}

// Every side empties its file (untimed) every few thousand records, so that none of them pays for
// a page cache hundreds of megabytes large, or for the flushing of another one's file.
constexpr long kRecordsPerFile = 4096;

template <class Empty>
void emptyNowAndThen(benchmark::State& state, long& written, Empty&& empty) {
    if (++written % kRecordsPerFile != 0) return;
    state.PauseTiming();
    empty();
    state.ResumeTiming();
}

void emptyFile(const std::string& path) {
    if (::truncate(path.c_str(), 0) != 0) std::perror(path.c_str());
}

void BM_Floor_EmptyLoop(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(i);
        ++i;
    }
}
BENCHMARK(BM_Floor_EmptyLoop);

void BM_DisabledLevel(benchmark::State& state) {
    qx::LogMsgWriter* w = qx::logWriter();
    const uint32_t saved = w->levelMask();
    w->setLevelMask(qx::kLogImportantBit);
    int i = 0;
    for (auto _ : state) {
        qx::writeInfo("%s: value %d\n", "bench", i);
        benchmark::DoNotOptimize(i);
        ++i;
    }
    w->setLevelMask(saved);
}
BENCHMARK(BM_DisabledLevel);

// The bytes one message of the given format puts into the file.
std::string sampleRecord(uint32_t format) {
    char record[256];
    if (format == qx::lffText)
        std::snprintf(record, sizeof record,
                      "ts=\"%10u\" td=\"%10u\" procId=\"%10d\" df=\"%2d\":%s: value %d\n", 12345678u,
                      3u, 4242, 1, "bench", 17);
    else
        std::snprintf(record, sizeof record,
                      "<logmsg ts=\"%u\" td=\"%u\" procId=\"%d\" df=\"%d\" msg=\"%s: value %d\n\" />\n",
                      12345678u, 3u, 4242, 1, "bench", 17);
    return record;
}

void floorFprintf(benchmark::State& state, const std::string& record) {
    const std::string path = benchFile("floor");
    FILE* f = std::fopen(path.c_str(), "w");
    long written = 0;
    for (auto _ : state) {
        std::fprintf(f, "%s", record.c_str());
        std::fflush(f);
        emptyNowAndThen(state, written, [&] {
            emptyFile(path);
            std::rewind(f);
        });
    }
    std::fclose(f);
    std::remove(path.c_str());
}

void fileMessage(benchmark::State& state, uint32_t format) {
    const std::string path = benchFile(format == qx::lffText ? "log.txt" : "log.xml");
    qx::LogMsgWriter w;
    w.setLevelMask(0x8000000Eu);
    w.setOutputMask(0);
    w.setOutputToFile(path.c_str(), "none", format, true);
    int i = 0;
    long written = 0;
    for (auto _ : state) {
        w.write(qx::llInfo, "%s: value %d\n", "bench", i);
        ++i;
        emptyNowAndThen(state, written, [&] { emptyFile(path); });
    }
    w.setLevelMask(qx::kLogImportantBit);
    w.closeLogFile();
    std::remove(path.c_str());
}

void BM_Floor_FprintfFlushText(benchmark::State& state) { floorFprintf(state, sampleRecord(qx::lffText)); }
void BM_Floor_FprintfFlushXml(benchmark::State& state) { floorFprintf(state, sampleRecord(qx::lffXML)); }
void BM_FileMessageText(benchmark::State& state) { fileMessage(state, qx::lffText); }
void BM_FileMessageXml(benchmark::State& state) { fileMessage(state, qx::lffXML); }
BENCHMARK(BM_Floor_FprintfFlushText);
BENCHMARK(BM_FileMessageText);
BENCHMARK(BM_Floor_FprintfFlushXml);
BENCHMARK(BM_FileMessageXml);

// ---- the library's own path ----------------------------------------------------------------------

// The process's writer sending errors to a file only, as a debug-flags file with flags="1000"
// outputmask="100" (and fileFormat="text" for text) sets it up; the old state comes back after.
class ProcessLogToFile {
public:
    explicit ProcessLogToFile(const std::string& path, uint32_t format = qx::lffText)
        : w_(qx::logWriter()), path_(path), format_(format) {
        levels_ = w_->levelMask();
        outputs_ = w_->outputMask();
        w_->setLevelMask(qx::kLogImportantBit | qx::kLogErrorBit);
        w_->setOutputMask(0);
        w_->setOutputToFile(path.c_str(), "none", format, true);
    }
    ~ProcessLogToFile() {
        w_->closeLogFile();
        w_->setLevelMask(levels_);
        w_->setOutputMask(outputs_);
        std::remove(path_.c_str());
    }
    bool on() const { return (w_->outputMask() & qx::LogMsgWriter::kOutFile) != 0; }
    // The file's last record: its last line, or in an XML log (which gets its closing tag only
    // when it is closed) everything from the last <logmsg on, line ends in the message included.
    std::string lastRecord() const {
        std::string content;
        if (FILE* f = std::fopen(path_.c_str(), "r")) {
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
            std::fclose(f);
        }
        if (format_ == qx::lffXML) {
            const size_t start = content.rfind("<logmsg ");
            return start == std::string::npos ? std::string() : content.substr(start);
        }
        if (!content.empty() && content.back() == '\n') content.pop_back();
        const size_t start = content.rfind('\n');
        return (start == std::string::npos ? content : content.substr(start + 1)) + "\n";
    }

private:
    qx::LogMsgWriter* w_;
    std::string path_;
    uint32_t format_;
    uint32_t levels_ = 0, outputs_ = 0;
};

// A camera list with an int32 Width of at most 2048, in a list of the root.
struct Camera {
    ComponentHandle list = 0, width = 0xFFFF;
    int32_t tooLarge = 4096;
    ValArray refused{vtInt, 0, 1, &tooLarge};
    Camera() {
        qxPropListCreate(&list, "camera", 0, 3);
        qxPropListRegisterProp(list, "Width", vtInt, 1, 3, nullptr, &width);
        int32_t max = 2048;
        ValArray a{vtInt, 0, 1, &max};
        qxPropSetVal(width, &a, -1, QXPROP_SETVAL_VALUES, nullptr, 0, 0);
    }
    ~Camera() { qxPropListDelete(list); }
    int refuse() const { return qxPropSetVal(width, &refused, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0); }
};

// The error line the exported-call frame writes for that refusal, through writeError itself.
void writeRefusalLine() {
    qx::writeError("%s(%d): %s(%d(%s))%s\n", "qxPropSetVal", 78,
                   "The assigned value at index 0(4096) is higher than the max. value(2048) for "
                   "property Width",
                   PROPHANDLING_PROP_VAL_TOO_LARGE, "PROPHANDLING_PROP_VAL_TOO_LARGE",
                   ". Full feature path: 'camera/Width'");
}

// The record that one refused write puts into a file of the format, taken from a file written
// by it.
std::string refusedRecordOf(uint32_t format) {
    Camera camera;
    ProcessLogToFile log(benchFile(format == qx::lffText ? "record.txt" : "record.xml"), format);
    camera.refuse();
    return log.lastRecord();
}

const std::string& refusedRecord() {
    static const std::string record = refusedRecordOf(qx::lffText);
    return record;
}

const std::string& refusedRecordXml() {
    static const std::string record = refusedRecordOf(qx::lffXML);
    return record;
}

const std::string& writeErrorRecord() {
    static const std::string record = [] {
        ProcessLogToFile log(benchFile("record.txt"));
        writeRefusalLine();
        return log.lastRecord();
    }();
    return record;
}

void BM_Floor_FprintfFlushRefusal(benchmark::State& state) { floorFprintf(state, refusedRecord()); }
BENCHMARK(BM_Floor_FprintfFlushRefusal);

void refusedWriteLogged(benchmark::State& state, uint32_t format) {
    Camera camera;
    const std::string path = benchFile(format == qx::lffText ? "refused.txt" : "refused.xml");
    ProcessLogToFile log(path, format);
    if (!log.on() || camera.refuse() != PROPHANDLING_PROP_VAL_TOO_LARGE) {
        state.SkipWithError("no refusal logged to the file");
        return;
    }
    long written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera.refuse());
        emptyNowAndThen(state, written, [&] { emptyFile(path); });
    }
}
void BM_RefusedWriteLoggedText(benchmark::State& state) { refusedWriteLogged(state, qx::lffText); }
BENCHMARK(BM_RefusedWriteLoggedText);

// The same in the default format of a log file, whose records are escaped where they need it.
void BM_Floor_FprintfFlushRefusalXml(benchmark::State& state) { floorFprintf(state, refusedRecordXml()); }
BENCHMARK(BM_Floor_FprintfFlushRefusalXml);
void BM_RefusedWriteLoggedXml(benchmark::State& state) { refusedWriteLogged(state, qx::lffXML); }
BENCHMARK(BM_RefusedWriteLoggedXml);

void BM_Floor_FprintfFlushErrorLine(benchmark::State& state) { floorFprintf(state, writeErrorRecord()); }
BENCHMARK(BM_Floor_FprintfFlushErrorLine);

void BM_WriteErrorText(benchmark::State& state) {
    const std::string path = benchFile("error.txt");
    ProcessLogToFile log(path);
    if (!log.on()) {
        state.SkipWithError("no file output");
        return;
    }
    long written = 0;
    for (auto _ : state) {
        writeRefusalLine();
        emptyNowAndThen(state, written, [&] { emptyFile(path); });
    }
}
BENCHMARK(BM_WriteErrorText);

// Parked for the whole run, so that every timing happens in a process that has two threads.
class SecondThread {
public:
    SecondThread()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(m_);
              cv_.wait(lock, [this] { return done_; });
          }) {}
    ~SecondThread() {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    SecondThread second;
    std::printf("A second thread runs from before the first timing to the end.\n");
    const std::string& refused = refusedRecord();
    std::printf("Record of a refused write (%zu bytes): %s", refused.size(), refused.c_str());
    const std::string& refusedXml = refusedRecordXml();
    std::printf("The same in an XML log (%zu bytes): %s", refusedXml.size(), refusedXml.c_str());
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_DisabledLevel", "BM_Floor_EmptyLoop"},
                                   {"BM_FileMessageText", "BM_Floor_FprintfFlushText"},
                                   {"BM_FileMessageXml", "BM_Floor_FprintfFlushXml"},
                                   {"BM_RefusedWriteLoggedText", "BM_Floor_FprintfFlushRefusal"},
                                   {"BM_RefusedWriteLoggedXml", "BM_Floor_FprintfFlushRefusalXml"},
                                   {"BM_WriteErrorText", "BM_Floor_FprintfFlushErrorLine"}});
}

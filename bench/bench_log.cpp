// The logger beside its floors: a level that is off beside an empty loop, and a file message
// beside fprintf + fflush of the same bytes.
#include "BenchRatio.h"

#include "log/LogMsgWriter.h"

#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

std::string benchFile(const char* name) {
    return "/tmp/qxprop-bench-log-" + std::to_string(::getpid()) + "-" + name;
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

void floorFprintf(benchmark::State& state, uint32_t format) {
    const std::string path = benchFile("floor");
    FILE* f = std::fopen(path.c_str(), "w");
    const std::string record = sampleRecord(format);
    for (auto _ : state) {
        std::fprintf(f, "%s", record.c_str());
        std::fflush(f);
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
    for (auto _ : state) {
        w.write(qx::llInfo, "%s: value %d\n", "bench", i);
        ++i;
    }
    w.setLevelMask(qx::kLogImportantBit);
    w.closeLogFile();
    std::remove(path.c_str());
}

void BM_Floor_FprintfFlushText(benchmark::State& state) { floorFprintf(state, qx::lffText); }
void BM_Floor_FprintfFlushXml(benchmark::State& state) { floorFprintf(state, qx::lffXML); }
void BM_FileMessageText(benchmark::State& state) { fileMessage(state, qx::lffText); }
void BM_FileMessageXml(benchmark::State& state) { fileMessage(state, qx::lffXML); }
BENCHMARK(BM_Floor_FprintfFlushText);
BENCHMARK(BM_FileMessageText);
BENCHMARK(BM_Floor_FprintfFlushXml);
BENCHMARK(BM_FileMessageXml);

} // namespace

int main(int argc, char** argv) {
    return qxbench::runWithRatios(argc, argv,
                                  {{"BM_DisabledLevel", "BM_Floor_EmptyLoop"},
                                   {"BM_FileMessageText", "BM_Floor_FprintfFlushText"},
                                   {"BM_FileMessageXml", "BM_Floor_FprintfFlushXml"}});
}

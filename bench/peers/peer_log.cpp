// Logging: the library's logger writing its text format to a file beside spdlog's file sink, each
// flushing every message, and fprintf + fflush of the same bytes as the floor of both.
//
// Same message ("bench: value N"), same information around it: time stamp, time since the last
// message, process ID and level (spdlog pattern ts="%E" td="%o" procId="%P" df="%l":%v). Neither
// side calls fsync: a message is in the kernel's page cache when the call returns. Beyond spdlog,
// the logger takes its lock shared between processes for each message and appends at the file's
// end, where other processes may have written since (spdlog's file sink is for one process).
// Both loggers are thread-safe (spdlog's _mt sink).
#include "PeerRatio.h"

#include "log/LogMsgWriter.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

std::string benchFile(const char* name) {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/qxprop-peer-log-" + std::to_string(::getpid()) +
           "-" + name;
}

void BM_QxProp_FileMessageText(benchmark::State& state) {
    const std::string path = benchFile("log.txt");
    qx::LogMsgWriter w;
    w.setLevelMask(qx::kLogImportantBit | qx::kLogErrorBit | qx::kLogWarningBit | qx::kLogInfoBit);
    w.setOutputMask(0);
    w.setOutputToFile(path.c_str(), "none", qx::lffText, true);
    int i = 0;
    for (auto _ : state) w.write(qx::llInfo, "%s: value %d\n", "bench", i++);
    w.setLevelMask(qx::kLogImportantBit);
    w.closeLogFile();
    std::remove(path.c_str());
}

void BM_Spdlog_FileMessage(benchmark::State& state) {
    const std::string path = benchFile("spdlog.txt");
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    spdlog::logger log("bench", sink);
    log.set_pattern("ts=\"%E\" td=\"%o\" procId=\"%P\" df=\"%l\":%v");
    log.set_level(spdlog::level::trace);
    log.flush_on(spdlog::level::trace);
    int i = 0;
    for (auto _ : state) log.info("{}: value {}", "bench", i++);
    log.flush();
    std::remove(path.c_str());
}

// The bytes of one record of the text format, written and flushed.
void BM_Floor_FprintfFlush(benchmark::State& state) {
    const std::string path = benchFile("floor.txt");
    FILE* f = std::fopen(path.c_str(), "w");
    char record[160];
    std::snprintf(record, sizeof record,
                  "ts=\"%10u\" td=\"%10u\" procId=\"%10d\" df=\"%2d\":%s: value %d\n", 12345678u, 3u,
                  4242, 1, "bench", 17);
    for (auto _ : state) {
        std::fputs(record, f);
        std::fflush(f);
    }
    std::fclose(f);
    std::remove(path.c_str());
}

BENCHMARK(BM_QxProp_FileMessageText);
BENCHMARK(BM_Spdlog_FileMessage);
BENCHMARK(BM_Floor_FprintfFlush);

} // namespace

int main(int argc, char** argv) {
    return qxpeers::runPairs(argc, argv,
                             {{"BM_QxProp_FileMessageText", "BM_Spdlog_FileMessage"},
                              {"BM_QxProp_FileMessageText", "BM_Floor_FprintfFlush"},
                              {"BM_Spdlog_FileMessage", "BM_Floor_FprintfFlush"}});
}

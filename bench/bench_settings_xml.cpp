// Setting export and import of a large tree beside their floors: fwrite of the same bytes (and
// the same with the flush to disk and rename a safe replacement needs), and Expat parsing the same
// file with empty handlers. QXPROP_BENCH_PROPS sets the number of properties (default 30000; the
// full size is 300000), in lists of 100.
#include "BenchRatio.h"

#include "qxPropHandling.h"

#include <expat.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

size_t propCount() {
    const char* n = std::getenv("QXPROP_BENCH_PROPS");
    return n && *n ? std::strtoul(n, nullptr, 10) : 30000;
}

std::string dir() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/qxprop-bench-xml-" + std::to_string(::getpid());
}

struct Tree {
    ComponentHandle root = QXPROP_INVALID_HANDLE;
    std::string base, file, bytes;

    Tree() {
        ::mkdir(dir().c_str(), 0700);
        base = dir() + "/tree";
        file = base + ".xml";
        qxPropListCreate(&root, "Tree", 0, 3);
        const size_t n = propCount();
        for (size_t l = 0; l * 100 < n; ++l) {
            ComponentHandle sub = 0, entry = 0xFFFF;
            qxPropListCreate(&sub, ("List" + std::to_string(l)).c_str(), 0, 3);
            qxPropListRegisterList(root, sub, &entry);
            for (size_t i = 0; i < 100 && l * 100 + i < n; ++i) {
                ComponentHandle h = 0xFFFF;
                const unsigned type = i % 3 == 0 ? vtInt : i % 3 == 1 ? vtDouble : vtString;
                qxPropListRegisterProp(sub, ("Property" + std::to_string(i)).c_str(), type, 1, 3,
                                       nullptr, &h);
                std::string text = type == vtString ? "some text " + std::to_string(i)
                                                    : std::to_string(l * 100 + i);
                uint64_t slot = reinterpret_cast<uintptr_t>(text.c_str());
                ValArray a{vtString, 0, 1, &slot};
                qxPropSetVal(h, &a, 0, 1, nullptr, 0, 1);
            }
        }
        qxPropListExport(root, base.c_str(), 0, 0);
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_Export(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state)
        if (qxPropListExport(t.root, t.base.c_str(), 0, 0) != 0) state.SkipWithError("export failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}

void writeFloor(benchmark::State& state, bool durable) {
    Tree& t = tree();
    const std::string out = dir() + "/floor.xml", tmp = out + ".tmp";
    for (auto _ : state) {
        FILE* f = std::fopen(durable ? tmp.c_str() : out.c_str(), "w");
        std::fwrite(t.bytes.data(), 1, t.bytes.size(), f);
        if (durable) {
            std::fflush(f);
            ::fsync(::fileno(f));
        }
        std::fclose(f);
        if (durable) std::rename(tmp.c_str(), out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}
void BM_FloorFwrite(benchmark::State& state) { writeFloor(state, false); }
void BM_FloorFwriteFsyncRename(benchmark::State& state) { writeFloor(state, true); }

// Resets the peak resident size of this process and reads it back later (Linux).
void resetPeak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
}
double residentMb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
    return 0;
}

void BM_Import(benchmark::State& state) {
    Tree& t = tree();
    double peakGrowth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        const double before = residentMb("VmRSS:");
        state.ResumeTiming();
        ComponentHandle h = QXPROP_INVALID_HANDLE;
        if (qxPropListImport(&h, t.file.c_str(), 0, 0) != 0) state.SkipWithError("import failed");
        state.PauseTiming();
        peakGrowth = std::max(peakGrowth, residentMb("VmHWM:") - before);
        qxPropListDelete(h);
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = peakGrowth;
    state.counters["file_MB"] = static_cast<double>(t.bytes.size()) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}

void BM_FloorExpat(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        // The file read is part of the floor, as it is of the import.
        std::ifstream in(t.file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string content = ss.str();
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {},
                              [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
        if (XML_Parse(p, content.data(), static_cast<int>(content.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("parse failed");
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorFwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorFwriteFsyncRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorExpat)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const int rc = qxbench::runWithRatios(argc, argv,
                                          {{"BM_Export", "BM_FloorFwrite"},
                                           {"BM_Export", "BM_FloorFwriteFsyncRename"},
                                           {"BM_Import", "BM_FloorExpat"}});
    std::system(("rm -rf " + dir()).c_str());
    return rc;
}

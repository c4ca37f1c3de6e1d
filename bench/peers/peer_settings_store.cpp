// Settings store: a list of 10,000 integer properties exported to and imported from the registry
// store (user hive) beside QSettings in INI format saving and loading the same 10,000 keys and
// values.
//
// What each side does per round:
//   export  one SQLite transaction bringing the setting's keys up to date (each property stores
//           its value and six more values: position, type, flags, default, size, format); only
//           what differs from the stored setting is written. Measured three ways: the same list
//           again, every value changed since the last export, and into an empty hive key (the
//           setting deleted untimed before each round). WAL journal, synchronous=NORMAL: the
//           commit is not flushed to disk (a checkpoint is, later).
//   save    QSettings clear() + setValue() for every key + sync(): the whole file written to a
//           new file that is flushed to disk (fdatasync) and put in place of the old one, under a
//           lock file: the more durable side.
//   import  reads the setting and builds a new list of 10,000 properties (freed untimed).
//   load    a new QSettings object reading the file (its modification time is moved first, so
//           that Qt's per-process cache of parsed files does not skip the read) and value() of
//           every key converted to int.
// QXPROP_REGISTRY_DIR must name a scratch folder: this program writes into the hive there.
#include "PeerRatio.h"

#include "qxPropHandling.h"

#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

namespace {

constexpr int kKeys = 10000;
QString g_iniFile;

QString keyName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "Bench/Property%05d", i);
    return QString::fromLatin1(name);
}

ComponentHandle buildList(std::vector<ComponentHandle>* handles = nullptr) {
    ComponentHandle list = 0;
    qxPropListCreate(&list, "Bench", 0, cfReadAccess | cfWriteAccess);
    char name[32];
    for (int i = 0; i < kKeys; ++i) {
        std::snprintf(name, sizeof name, "Property%05d", i);
        ComponentHandle h = QXPROP_POS_APPEND;
        qxPropListRegisterProp(list, name, vtInt, 1, cfReadAccess | cfWriteAccess, nullptr, &h);
        uint64_t v = static_cast<uint32_t>(i * 7);
        ValArray a{vtInt, 0, 1, &v};
        qxPropSetVal(h, &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0);
        if (handles) handles->push_back(h);
    }
    return list;
}

bool saveQSettings() {
    QSettings s(g_iniFile, QSettings::IniFormat);
    s.clear();
    for (int i = 0; i < kKeys; ++i) s.setValue(keyName(i), i * 7);
    s.sync();
    return s.status() == QSettings::NoError;
}

void BM_QxProp_RegistryExport(benchmark::State& state) {
    const ComponentHandle list = buildList();
    for (auto _ : state)
        if (qxPropListExport(list, "PeerBench", sfRegistry, QXPROP_SCOPE_USER) != 0) {
            state.SkipWithError("export failed");
            break;
        }
    qxPropListDelete(list);
}

// Every value differs from the stored one in each round (the writes untimed).
void BM_QxProp_RegistryExportChanged(benchmark::State& state) {
    std::vector<ComponentHandle> props;
    const ComponentHandle list = buildList(&props);
    uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (int i = 0; i < kKeys; ++i) {
            uint64_t v = static_cast<uint32_t>(i * 7) + round;
            ValArray a{vtInt, 0, 1, &v};
            qxPropSetVal(props[static_cast<size_t>(i)], &a, 0, QXPROP_SETVAL_VALUES, nullptr, 0, 0);
        }
        state.ResumeTiming();
        if (qxPropListExport(list, "PeerBench", sfRegistry, QXPROP_SCOPE_USER) != 0) {
            state.SkipWithError("export failed");
            break;
        }
    }
    qxPropListDelete(list);
}

// Into an empty key: the stored setting is deleted (untimed) before each round.
void BM_QxProp_RegistryExportFirst(benchmark::State& state) {
    const ComponentHandle list = buildList();
    for (auto _ : state) {
        state.PauseTiming();
        qxDeleteSetting("PeerBench", sfRegistry, QXPROP_SCOPE_USER);
        state.ResumeTiming();
        if (qxPropListExport(list, "PeerBench", sfRegistry, QXPROP_SCOPE_USER) != 0) {
            state.SkipWithError("export failed");
            break;
        }
    }
    qxPropListDelete(list);
}

void BM_QSettings_Save(benchmark::State& state) {
    for (auto _ : state)
        if (!saveQSettings()) {
            state.SkipWithError("save failed");
            break;
        }
}

void BM_QxProp_RegistryImport(benchmark::State& state) {
    const ComponentHandle list = buildList();
    qxPropListExport(list, "PeerBench", sfRegistry, QXPROP_SCOPE_USER);
    qxPropListDelete(list);
    for (auto _ : state) {
        ComponentHandle back = QXPROP_INVALID_HANDLE;
        if (qxPropListImport(&back, "PeerBench", sfRegistry, QXPROP_SCOPE_USER) != 0) {
            state.SkipWithError("import failed");
            break;
        }
        state.PauseTiming();
        qxPropListDelete(back);
        state.ResumeTiming();
    }
}

// Moves the file's modification time by a second each round: Qt re-reads a file only when its
// size or modification time changed since it parsed it last.
void touch(const std::string& path, long seconds) {
    const struct timeval t[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), t);
}

void BM_QSettings_Load(benchmark::State& state) {
    saveQSettings();
    const std::string path = g_iniFile.toStdString();
    long stamp = 1000000000;
    for (auto _ : state) {
        state.PauseTiming();
        touch(path, ++stamp);
        state.ResumeTiming();
        auto s = std::make_unique<QSettings>(g_iniFile, QSettings::IniFormat);
        int64_t sum = 0;
        for (int i = 0; i < kKeys; ++i) sum += s->value(keyName(i)).toInt();
        if (sum != int64_t{7} * kKeys * (kKeys - 1) / 2) { state.SkipWithError("wrong values"); break; }
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_QxProp_RegistryExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxProp_RegistryExportChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxProp_RegistryExportFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSettings_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QxProp_RegistryImport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QSettings_Load)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const char* reg = std::getenv("QXPROP_REGISTRY_DIR");
    if (!reg || !*reg) {
        std::fprintf(stderr, "set QXPROP_REGISTRY_DIR to a scratch folder (scripts/run-peer-bench.sh does)\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_iniFile = dir.path() + "/bench.ini";
    const int rc = qxpeers::runPairs(argc, argv,
                                     {{"BM_QxProp_RegistryExport", "BM_QSettings_Save"},
                                      {"BM_QxProp_RegistryExportChanged", "BM_QSettings_Save"},
                                      {"BM_QxProp_RegistryExportFirst", "BM_QSettings_Save"},
                                      {"BM_QxProp_RegistryImport", "BM_QSettings_Load"}});
    qxDeleteSetting("PeerBench", sfRegistry, QXPROP_SCOPE_USER);
    return rc;
}

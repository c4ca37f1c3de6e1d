// Registry settings: export and import of a list of 10,000 properties to the user hive, beside raw
// SQLite writing and reading one row per key and one per value in one transaction (what the store
// wrote before it kept a key's values in the key's row). The export is measured as a
// re-export of the same list, as one where every value changed, and into an empty key.
#include "BenchRatio.h"

#include "platform/Registry.h"
#include "qxPropHandling.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr int kProps = 10000;
// The values one property stores: position, type, flags, default, size, data, formatString.
constexpr int kValuesPerProp = 7;

std::string g_dir;

ComponentHandle buildList() {
    ComponentHandle list = 0;
    qxPropListCreate(&list, "Bench", 0, 3);
    char name[32];
    for (int i = 0; i < kProps; ++i) {
        std::snprintf(name, sizeof name, "Property%05d", i);
        ComponentHandle h = 0xFFFF;
        qxPropListRegisterProp(list, name, vtInt, 1, 3, nullptr, &h);
        int64_t v = i * 7;
        ValArray a{vtInt, 0, 1, &v};
        qxPropSetVal(h, &a, 0, 1, nullptr, 0, 0);
    }
    return list;
}

void BM_RegistryExport(benchmark::State& state) {
    const ComponentHandle list = buildList();
    for (auto _ : state) qxPropListExport(list, "bench", sfRegistry, QXPROP_SCOPE_USER);
    qxPropListDelete(list);
}
BENCHMARK(BM_RegistryExport)->Unit(benchmark::kMillisecond);

// A re-export in which every value differs from the stored one.
void BM_RegistryExportChanged(benchmark::State& state) {
    const ComponentHandle list = buildList();
    qxPropListExport(list, "bench", sfRegistry, QXPROP_SCOPE_USER);
    int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        for (int i = 0; i < kProps; ++i) {
            int64_t v = i * 7 + round;
            ValArray a{vtInt, 0, 1, &v};
            qxPropSetVal((list & 0xFFFF0000u) | static_cast<unsigned>(i), &a, 0, 1, nullptr, 0, 0);
        }
        state.ResumeTiming();
        qxPropListExport(list, "bench", sfRegistry, QXPROP_SCOPE_USER);
    }
    qxPropListDelete(list);
}
BENCHMARK(BM_RegistryExportChanged)->Unit(benchmark::kMillisecond);

// An export where no setting of that name is stored.
void BM_RegistryExportFirst(benchmark::State& state) {
    const ComponentHandle list = buildList();
    for (auto _ : state) {
        state.PauseTiming();
        qxDeleteSetting("bench", sfRegistry, QXPROP_SCOPE_USER);
        state.ResumeTiming();
        qxPropListExport(list, "bench", sfRegistry, QXPROP_SCOPE_USER);
    }
    qxPropListDelete(list);
}
BENCHMARK(BM_RegistryExportFirst)->Unit(benchmark::kMillisecond);

void BM_RegistryImport(benchmark::State& state) {
    const ComponentHandle list = buildList();
    qxPropListExport(list, "bench", sfRegistry, QXPROP_SCOPE_USER);
    qxPropListDelete(list);
    for (auto _ : state) {
        ComponentHandle back = 0;
        qxPropListImport(&back, "bench", sfRegistry, QXPROP_SCOPE_USER);
        state.PauseTiming();
        qxPropListDelete(back);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RegistryImport)->Unit(benchmark::kMillisecond);

struct RawDb {
    sqlite3* db = nullptr;
    RawDb() {
        const std::string path = g_dir + "/raw.db";
        ::unlink(path.c_str());
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                         "CREATE TABLE k(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT);"
                         "CREATE TABLE v(key INTEGER, name TEXT, type INTEGER, data BLOB,"
                         " PRIMARY KEY(key, name));",
                     nullptr, nullptr, nullptr);
    }
    ~RawDb() { sqlite3_close(db); }
};

// Writes one key per property and its value rows, as the export does, in the open transaction.
void writeRows(sqlite3* db) {
    sqlite3_stmt *key, *val;
    sqlite3_prepare_v2(db, "INSERT INTO k(parent, name) VALUES(1, ?)", -1, &key, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO v VALUES(?, ?, 4, ?)", -1, &val, nullptr);
    char name[32];
    for (int i = 0; i < kProps; ++i) {
        std::snprintf(name, sizeof name, "Property%05d", i);
        sqlite3_bind_text(key, 1, name, -1, SQLITE_STATIC);
        sqlite3_step(key);
        sqlite3_reset(key);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for (int n = 0; n < kValuesPerProp; ++n) {
            sqlite3_bind_int64(val, 1, id);
            sqlite3_bind_int(val, 2, n);
            sqlite3_bind_int(val, 3, i);
            sqlite3_step(val);
            sqlite3_reset(val);
        }
    }
    sqlite3_finalize(key);
    sqlite3_finalize(val);
}

// Floor of the export: one transaction that replaces the same keys and value rows.
void BM_Floor_SqliteWriteRows(benchmark::State& state) {
    RawDb raw;
    for (auto _ : state) {
        sqlite3_exec(raw.db, "BEGIN IMMEDIATE; DELETE FROM v; DELETE FROM k;", nullptr, nullptr, nullptr);
        writeRows(raw.db);
        sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    }
}
BENCHMARK(BM_Floor_SqliteWriteRows)->Unit(benchmark::kMillisecond);

// Floor of the import: one read transaction over the same rows, key by key.
void BM_Floor_SqliteReadRows(benchmark::State& state) {
    RawDb raw;
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    writeRows(raw.db);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *keys, *vals;
    sqlite3_prepare_v2(raw.db, "SELECT id, name FROM k WHERE parent = 1 ORDER BY name", -1, &keys, nullptr);
    sqlite3_prepare_v2(raw.db, "SELECT name, type, data FROM v WHERE key = ?", -1, &vals, nullptr);
    for (auto _ : state) {
        sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
        int64_t sum = 0;
        while (sqlite3_step(keys) == SQLITE_ROW) {
            sqlite3_bind_int64(vals, 1, sqlite3_column_int64(keys, 0));
            while (sqlite3_step(vals) == SQLITE_ROW) sum += sqlite3_column_int(vals, 2);
            sqlite3_reset(vals);
        }
        sqlite3_reset(keys);
        sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(keys);
    sqlite3_finalize(vals);
}
BENCHMARK(BM_Floor_SqliteReadRows)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/qxprop-bench-registry-XXXXXX";
    g_dir = mkdtemp(tmpl);
    qx::platform::configureRegistry(g_dir.c_str());
    const int rc = qxbench::runWithRatios(argc, argv,
                                          {{"BM_RegistryExport", "BM_Floor_SqliteWriteRows"},
                                           {"BM_RegistryExportChanged", "BM_Floor_SqliteWriteRows"},
                                           {"BM_RegistryExportFirst", "BM_Floor_SqliteWriteRows"},
                                           {"BM_RegistryImport", "BM_Floor_SqliteReadRows"}});
    std::string cleanup = "rm -rf '" + g_dir + "'";
    if (std::system(cleanup.c_str()) != 0) return rc;
    return rc;
}

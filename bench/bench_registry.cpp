// The registry store writing and reading 10,000 REG_SZ values under one key in one transaction,
// beside raw SQLite doing the same rows in one transaction with prepared statements: inserts
// into a table keyed by (key, name), point selects by that key, and one scan of the key's rows.
// Both files live in one temporary folder, in WAL mode with synchronous=NORMAL and the same
// page cache size.
#include "BenchRatio.h"

#include "platform/Registry.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qx::platform;

constexpr int kValues = 10000;
const char* const kSettingPath = "SOFTWARE\\BRELDON\\Settings\\bench";

struct Rows {
    std::vector<std::string> names, texts;
    Rows() {
        for (int i = 0; i < kValues; ++i) {
            names.push_back("property" + std::to_string(i));
            texts.push_back("value text of property " + std::to_string(i));
        }
    }
};

const Rows& rows() {
    static const Rows r;
    return r;
}

std::string& folder() {
    static std::string dir;
    return dir;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench_registry: %s failed\n", what);
        std::exit(1);
    }
}

// ---- raw SQLite --------------------------------------------------------------------------------

struct Floor {
    sqlite3* db = nullptr;
    sqlite3_stmt *begin = nullptr, *beginRead = nullptr, *commit = nullptr, *clear = nullptr,
                 *insert = nullptr, *select = nullptr, *scan = nullptr;

    Floor() {
        check(sqlite3_open((folder() + "/floor.db").c_str(), &db) == SQLITE_OK, "floor open");
        check(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536;"
                           "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT "
                           "NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, "
                           "name));",
                           nullptr, nullptr, nullptr) == SQLITE_OK,
              "floor schema");
        prepare(begin, "BEGIN IMMEDIATE");
        prepare(beginRead, "BEGIN DEFERRED");
        prepare(commit, "COMMIT");
        prepare(clear, "DELETE FROM vals WHERE key=1");
        prepare(insert, "INSERT INTO vals(key, name, type, data) VALUES(1, ?1, 1, ?2)");
        prepare(select, "SELECT type, data FROM vals WHERE key=1 AND name=?1");
        prepare(scan, "SELECT name, type, data FROM vals WHERE key=1 ORDER BY rowid");
    }
    ~Floor() {
        for (sqlite3_stmt* s : {begin, beginRead, commit, clear, insert, select, scan})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    void prepare(sqlite3_stmt*& s, const char* sql) {
        check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK,
              sql);
    }
    static void run(sqlite3_stmt* s) {
        check(sqlite3_step(s) == SQLITE_DONE, sqlite3_sql(s));
        sqlite3_reset(s);
    }

    void write() {
        const Rows& r = rows();
        std::string data;
        run(begin);
        run(clear);
        for (int i = 0; i < kValues; ++i) {
            data.assign(r.texts[i]);
            data += '\0';
            sqlite3_bind_text(insert, 1, r.names[i].data(), static_cast<int>(r.names[i].size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
            run(insert);
        }
        run(commit);
    }
};

Floor& floorDb() {
    static Floor* f = new Floor;
    return *f;
}

void BM_Floor_SqliteInsert10k(benchmark::State& state) {
    Floor& f = floorDb();
    for (auto _ : state) f.write();
}
BENCHMARK(BM_Floor_SqliteInsert10k)->Unit(benchmark::kMillisecond);

void BM_Floor_SqliteSelect10k(benchmark::State& state) {
    Floor& f = floorDb();
    f.write();
    const Rows& r = rows();
    std::string text;
    for (auto _ : state) {
        Floor::run(f.beginRead);
        for (int i = 0; i < kValues; ++i) {
            sqlite3_bind_text(f.select, 1, r.names[i].data(), static_cast<int>(r.names[i].size()),
                              SQLITE_STATIC);
            check(sqlite3_step(f.select) == SQLITE_ROW, "select");
            const auto* p = static_cast<const char*>(sqlite3_column_blob(f.select, 1));
            const int n = sqlite3_column_bytes(f.select, 1);
            text.assign(p, n > 0 ? static_cast<size_t>(n - 1) : 0);
            benchmark::DoNotOptimize(text.data());
            sqlite3_reset(f.select);
        }
        Floor::run(f.commit);
    }
}
BENCHMARK(BM_Floor_SqliteSelect10k)->Unit(benchmark::kMillisecond);

void BM_Floor_SqliteScan10k(benchmark::State& state) {
    Floor& f = floorDb();
    f.write();
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> out;
        Floor::run(f.beginRead);
        while (sqlite3_step(f.scan) == SQLITE_ROW) {
            const auto* name = static_cast<const char*>(sqlite3_column_blob(f.scan, 0));
            const auto* data = static_cast<const char*>(sqlite3_column_blob(f.scan, 2));
            out.emplace_back(std::string(name, sqlite3_column_bytes(f.scan, 0)),
                             std::string(data, sqlite3_column_bytes(f.scan, 2)));
        }
        sqlite3_reset(f.scan);
        Floor::run(f.commit);
        check(out.size() == kValues, "scan");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Floor_SqliteScan10k)->Unit(benchmark::kMillisecond);

// ---- the registry store ----------------------------------------------------------------------

std::shared_ptr<RegistryHive>& hive() {
    static std::shared_ptr<RegistryHive> h = [] {
        std::shared_ptr<RegistryHive> opened;
        check(RegistryHive::open(folder() + "/user.db", RegistryHiveOptions{}, opened) ==
                  kRegSuccess,
              "hive open");
        return opened;
    }();
    return h;
}

void registryWrite() {
    const Rows& r = rows();
    RegistryKey root = hive()->root();
    RegistryTransaction tx(root);
    check(tx.result() == kRegSuccess, "begin");
    const RegResult rc = root.deleteTree(kSettingPath);
    check(rc == kRegSuccess || rc == kRegFileNotFound, "delete");
    RegistryKey list;
    check(root.createKey(std::string(kSettingPath) + "\\list", false, list) == kRegSuccess,
          "create");
    for (int i = 0; i < kValues; ++i)
        check(list.setString(r.names[i], r.texts[i]) == kRegSuccess, "write");
    check(tx.commit() == kRegSuccess, "commit");
}

RegistryKey openList() {
    RegistryKey list;
    check(hive()->root().openKey(std::string(kSettingPath) + "\\list", list) == kRegSuccess,
          "open");
    return list;
}

void BM_RegistryWrite10k(benchmark::State& state) {
    for (auto _ : state) registryWrite();
}
BENCHMARK(BM_RegistryWrite10k)->Unit(benchmark::kMillisecond);

void BM_RegistryRead10k(benchmark::State& state) {
    registryWrite();
    const Rows& r = rows();
    std::string text;
    for (auto _ : state) {
        RegistryKey root = hive()->root();
        RegistryTransaction tx(root, RegistryTransaction::Mode::Read);
        RegistryKey list = openList();
        for (int i = 0; i < kValues; ++i) {
            check(list.getString(r.names[i], text) == kRegSuccess, "read");
            benchmark::DoNotOptimize(text.data());
        }
        tx.commit();
    }
}
BENCHMARK(BM_RegistryRead10k)->Unit(benchmark::kMillisecond);

void BM_RegistryReadAll10k(benchmark::State& state) {
    registryWrite();
    for (auto _ : state) {
        RegistryKey root = hive()->root();
        RegistryTransaction tx(root, RegistryTransaction::Mode::Read);
        std::vector<RegValue> values;
        check(openList().readValues(values) == kRegSuccess && values.size() == kValues, "read all");
        tx.commit();
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_RegistryReadAll10k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/qxprop-bench-registry-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "temporary folder");
    folder() = tmpl;
    const int rc = qxbench::runWithRatios(argc, argv,
                                          {{"BM_RegistryWrite10k", "BM_Floor_SqliteInsert10k"},
                                           {"BM_RegistryRead10k", "BM_Floor_SqliteSelect10k"},
                                           {"BM_RegistryReadAll10k", "BM_Floor_SqliteScan10k"}});
    hive().reset();
    std::filesystem::remove_all(folder());
    return rc;
}

// The hive file and its connection: the schema, opening (with the conversion of the first
// layout), the statements, and the boot identity that volatile keys carry.
#include "platform/PosixRegistryImpl.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <pthread.h>

namespace qx::platform {

namespace hivedb {

namespace {

constexpr int kApplicationId = 0x71785247; // "qxRG"
constexpr int kSchemaVersion = 2;

void onFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

} // namespace

void watchForks() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, onFork); });
}

// ---- result codes ------------------------------------------------------------------------------

RegResult mapSqlite(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return kRegSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return kRegBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return kRegAccessDenied;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
        return kRegNotEnoughMemory;
    case SQLITE_FULL:
        return kRegDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
        return kRegBadDb;
    case SQLITE_CANTOPEN:
        return kRegCantOpen;
    case SQLITE_IOERR:
        switch (rc) {
        case SQLITE_IOERR_READ:
        case SQLITE_IOERR_SHORT_READ:
            return kRegCantRead;
        case SQLITE_IOERR_WRITE:
        case SQLITE_IOERR_FSYNC:
        case SQLITE_IOERR_TRUNCATE:
            return kRegCantWrite;
        default:
            return kRegIoFailed;
        }
    case SQLITE_CONSTRAINT:
        return kRegCantWrite;
    default:
        return kRegIoFailed;
    }
}

// ---- boot identity -------------------------------------------------------------------------------

static std::string readSystemBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
    // Without boot_id, the boot time identifies the boot.
    std::ifstream stat("/proc/stat");
    std::string word;
    while (stat >> word)
        if (word == "btime" && stat >> word) return "btime-" + word;
    return "unknown-boot";
}


const std::string& systemBootId() {
    static const std::string* id = new std::string(readSystemBootId());
    return *id;
}

const char* const kStmtSql[] = {
    "BEGIN IMMEDIATE",
    "BEGIN DEFERRED",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT qx_op",
    "RELEASE qx_op",
    "ROLLBACK TO qx_op",
    "SAVEPOINT qx_tx",
    "RELEASE qx_tx",
    "ROLLBACK TO qx_tx",
    "SELECT id FROM keys WHERE parent=?1 AND fold=?2$L",
    "SELECT boot IS NOT NULL FROM keys WHERE id=?1$L",
    "INSERT INTO keys(parent, fold, name, boot, vals) VALUES(?1, ?2, ?3, ?4, ?5)",
    "SELECT name FROM keys WHERE parent=?1$L ORDER BY fold",
    "SELECT name FROM keys WHERE parent=?1$L ORDER BY fold LIMIT 1 OFFSET ?2",
    "SELECT count(*) FROM keys WHERE parent=?1$L",
    "SELECT vals, boot IS NOT NULL FROM keys WHERE id=?1$L",
    "UPDATE keys SET vals=?2 WHERE id=?1",
    "DELETE FROM keys WHERE id IN (WITH RECURSIVE t(id) AS (SELECT ?1 UNION "
    "SELECT k.id FROM keys k JOIN t ON k.parent=t.id) SELECT id FROM t) AND id<>?2",
    "SELECT id, name, vals, boot IS NOT NULL FROM keys WHERE parent=?1 AND fold>?2$L ORDER BY fold",
    // One probe of the name index per key. Only writers ask, and a read-only connection cannot
    // write: no filter of stale keys.
    "SELECT DISTINCT k.id FROM keys k JOIN keys c ON c.parent=k.id"
    " WHERE k.parent=?1 AND k.fold>?2 AND k.fold<=?3",
    "SELECT name, boot IS NOT NULL FROM keys WHERE id=?1$L",
};
// One text for each statement, in the order of StmtId.
static_assert(std::size(kStmtSql) == kStmtCount);

namespace {

const char* const kSchemaSql =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " fold TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " boot TEXT,"
    " vals BLOB NOT NULL DEFAULT x'');"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);"
    "CREATE INDEX keys_volatile ON keys(boot) WHERE boot IS NOT NULL;"
    "INSERT INTO keys(id, parent, fold, name) VALUES(1, 0, '', '');";

// From the first layout (one row per value in a table of its own, with the same rules): the
// values move into their key's blob by the codec below, in the order of their ids.
const char* const kMigrateAddColumn = "ALTER TABLE keys ADD COLUMN vals BLOB NOT NULL DEFAULT x''";
const char* const kMigrateReadValues = "SELECT key, name, type, data FROM vals ORDER BY key, id";
const char* const kMigrateDropValues = "DROP TABLE vals";

// The subtree of every volatile key of another boot.
const char* const kStaleTree =
    "(WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE boot IS NOT NULL AND boot<>?1 UNION "
    "SELECT k.id FROM keys k JOIN t ON k.parent=t.id) SELECT id FROM t)";

std::string uriEscape(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7F) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

} // namespace hivedb

using namespace hivedb;

sqlite3_stmt* RegistryHive::Impl::prepare(StmtId id, RegResult& rc) {
    std::string sql = kStmtSql[id];
    const size_t mark = sql.find("$L");
    if (mark != std::string::npos)
        sql.replace(mark, 2, filterStale ? " AND (boot IS NULL OR boot=?9)" : "");
    sqlite3_stmt* s = nullptr;
    const int r = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                     SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (r != SQLITE_OK) {
        rc = mapSqlite(r);
        if (rc == kRegSuccess) rc = kRegIoFailed;
        return nullptr;
    }
    // Bindings outlive resets: the boot id is bound once.
    if (filterStale && sqlite3_bind_parameter_count(s) >= 9)
        sqlite3_bind_text(s, 9, bootId.data(), static_cast<int>(bootId.size()), SQLITE_STATIC);
    stmts[id] = s;
    return s;
}

// ---- opening a hive ------------------------------------------------------------------------------

RegResult RegistryHive::Impl::dropStaleVolatileKeys() {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM keys WHERE boot IS NOT NULL AND boot<>?1 LIMIT 1", -1,
                           &s, nullptr) != SQLITE_OK)
        return stepError(sqlite3_errcode(db));
    sqlite3_bind_text(s, 1, bootId.data(), static_cast<int>(bootId.size()), SQLITE_STATIC);
    int r = sqlite3_step(s);
    sqlite3_finalize(s);
    if (r == SQLITE_DONE) return kRegSuccess;
    if (r != SQLITE_ROW) return stepError(r);

    RegResult rc = exec("BEGIN IMMEDIATE");
    if (rc != kRegSuccess) return rc;
    const std::string sql = std::string("DELETE FROM keys WHERE id IN ") + kStaleTree;
    r = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    if (r == SQLITE_OK) {
        sqlite3_bind_text(s, 1, bootId.data(), static_cast<int>(bootId.size()), SQLITE_STATIC);
        r = sqlite3_step(s);
        sqlite3_finalize(s);
    }
    if (r != SQLITE_DONE && r != SQLITE_OK) {
        exec("ROLLBACK");
        return stepError(r);
    }
    rc = exec("COMMIT");
    if (rc != kRegSuccess) exec("ROLLBACK");
    return rc;
}

RegResult RegistryHive::Impl::setUp(const RegistryHiveOptions& options) {
    busyTimeoutMs = options.busyTimeoutMs;
    sqlite3_busy_timeout(db, static_cast<int>(options.busyTimeoutMs));
    sqlite3_extended_result_codes(db, 1);
    RegResult rc = kRegSuccess;
    if (!readOnly) {
        if ((rc = exec("PRAGMA journal_mode=WAL")) != kRegSuccess) return rc;
        if (options.keepLogFiles) {
            int keep = 1;
            sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
            exec("PRAGMA journal_size_limit=1048576");
        }
        if ((rc = exec("PRAGMA synchronous=NORMAL")) != kRegSuccess) return rc;
    }
    // One setting export can touch tens of megabytes; a cache that holds it all saves writing
    // pages to the log twice (SQLite's 2 MB default spills mid-transaction). Memory is taken
    // only as pages are used.
    exec("PRAGMA cache_size=-65536");
    // Statement journals of multi-row deletes stay in memory.
    exec("PRAGMA temp_store=MEMORY");

    int appId = 0, version = 0, objects = 0;
    if ((rc = readHeader(appId, version, objects)) != kRegSuccess) return rc;

    if (appId == 0 && version == 0 && objects == 0) {
        if (readOnly) return kRegCantOpen; // an empty file nobody may initialise
        if ((rc = exec("BEGIN IMMEDIATE")) != kRegSuccess) return rc;
        // Another process may have initialised it meanwhile.
        rc = readHeader(appId, version, objects);
        if (rc == kRegSuccess && objects == 0) {
            char pragmas[96];
            std::snprintf(pragmas, sizeof pragmas,
                          "PRAGMA application_id=%d; PRAGMA user_version=%d;", kApplicationId,
                          kSchemaVersion);
            rc = exec(kSchemaSql);
            if (rc == kRegSuccess) rc = exec(pragmas);
            appId = kApplicationId;
            version = kSchemaVersion;
        }
        if (rc == kRegSuccess) rc = exec("COMMIT");
        if (rc != kRegSuccess) {
            exec("ROLLBACK");
            return rc;
        }
    }
    // Another program's database, or a newer layout than this code knows.
    if (appId != kApplicationId || version < 1 || version > kSchemaVersion) return kRegBadDb;

    if (version < kSchemaVersion && readOnly) {
        // A hive of the first layout that we may not change: converted in a copy in memory,
        // which this connection reads from then on (others' later changes are not seen).
        sqlite3* mem = nullptr;
        if (sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(mem);
            return kRegNotEnoughMemory;
        }
        sqlite3_backup* b = sqlite3_backup_init(mem, "main", db, "main");
        int r = b ? sqlite3_backup_step(b, -1) : sqlite3_errcode(mem);
        if (b) sqlite3_backup_finish(b);
        if (r != SQLITE_DONE) {
            sqlite3_close_v2(mem);
            return stepError(r);
        }
        sqlite3_close_v2(db);
        db = mem;
        sqlite3_extended_result_codes(db, 1);
    }
    if (version < kSchemaVersion && (rc = migrate()) != kRegSuccess) return rc;

    if (readOnly) {
        filterStale = true;
        return kRegSuccess;
    }
    return dropStaleVolatileKeys();
}

RegResult RegistryHive::Impl::readHeader(int& appId, int& version, int& objects) {
    sqlite3_stmt* s = nullptr;
    int r = sqlite3_prepare_v2(db,
                               "SELECT (SELECT application_id FROM pragma_application_id),"
                               " (SELECT user_version FROM pragma_user_version),"
                               " (SELECT count(*) FROM sqlite_schema)",
                               -1, &s, nullptr);
    if (r == SQLITE_OK) {
        r = sqlite3_step(s);
        if (r == SQLITE_ROW) {
            appId = sqlite3_column_int(s, 0);
            version = sqlite3_column_int(s, 1);
            objects = sqlite3_column_int(s, 2);
        }
    }
    sqlite3_finalize(s);
    return r == SQLITE_ROW ? kRegSuccess : stepError(r);
}

// The first layout to this one, in one transaction: a killed process leaves the old layout.
RegResult RegistryHive::Impl::migrate() {
    RegResult rc = exec("BEGIN IMMEDIATE");
    if (rc != kRegSuccess) return rc;
    int appId = 0, version = 0, objects = 0;
    // Another process may have converted it meanwhile.
    rc = readHeader(appId, version, objects);
    if (rc == kRegSuccess && version == 1) {
        rc = exec(kMigrateAddColumn);
        sqlite3_stmt* read = nullptr;
        sqlite3_stmt* write = nullptr;
        if (rc == kRegSuccess &&
            (sqlite3_prepare_v2(db, kMigrateReadValues, -1, &read, nullptr) != SQLITE_OK ||
             sqlite3_prepare_v2(db, "UPDATE keys SET vals=?2 WHERE id=?1", -1, &write, nullptr) !=
                 SQLITE_OK))
            rc = stepError(sqlite3_errcode(db));
        int64_t key = 0;
        std::string blob;
        auto flush = [&]() -> RegResult {
            if (key == 0) return kRegSuccess;
            sqlite3_bind_int64(write, 1, key);
            sqlite3_bind_blob64(write, 2, blob.data(), blob.size(), SQLITE_STATIC);
            const int w = sqlite3_step(write);
            sqlite3_reset(write);
            return w == SQLITE_DONE ? kRegSuccess : stepError(w);
        };
        int r = SQLITE_DONE;
        while (rc == kRegSuccess && (r = sqlite3_step(read)) == SQLITE_ROW) {
            const int64_t k = sqlite3_column_int64(read, 0);
            if (k != key) {
                rc = flush();
                key = k;
                blob.clear();
            }
            auto column = [read](int c) {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(read, c));
                return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(read, c)));
            };
            appendEntry(blob, column(1), static_cast<RegType>(sqlite3_column_int64(read, 2)), column(3));
        }
        if (rc == kRegSuccess && r != SQLITE_DONE) rc = stepError(r);
        if (rc == kRegSuccess) rc = flush();
        sqlite3_finalize(read);
        sqlite3_finalize(write);
        char pragma[48];
        std::snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", kSchemaVersion);
        if (rc == kRegSuccess) rc = exec(kMigrateDropValues);
        if (rc == kRegSuccess) rc = exec(pragma);
    }
    if (rc == kRegSuccess) rc = exec("COMMIT");
    if (rc != kRegSuccess) exec("ROLLBACK");
    return rc;
}

RegistryHive::RegistryHive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryHive::~RegistryHive() = default;

namespace {

// One attempt at opening path; impl keeps the connection on success.
RegResult openOnce(Impl& impl, const RegistryHiveOptions& options) {
    const int base = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int r = sqlite3_open_v2(impl.path.c_str(), &impl.db,
                            base | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (r != SQLITE_OK) {
        const int err = impl.db ? sqlite3_system_errno(impl.db) : 0;
        if (err == EACCES || err == EPERM) return kRegAccessDenied;
        const RegResult rc = mapSqlite(r);
        return rc == kRegSuccess ? kRegCantOpen : rc;
    }
    // A file we may only read is opened read-only by SQLite itself.
    impl.readOnly = sqlite3_db_readonly(impl.db, "main") == 1;
    RegResult rc = impl.setUp(options);
    if (rc != kRegSuccess && rc != kRegBadDb && rc != kRegBusy && impl.readOnly) {
        // A read-only WAL hive whose shared-memory file we may not create: read the file as it
        // is (the last checkpointed state).
        sqlite3_close_v2(impl.db);
        impl.db = nullptr;
        const std::string uri = "file:" + uriEscape(impl.path) + "?immutable=1";
        r = sqlite3_open_v2(uri.c_str(), &impl.db, base | SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            nullptr);
        rc = r == SQLITE_OK ? impl.setUp(options) : kRegCantOpen;
    }
    return rc;
}

} // namespace

RegResult RegistryHive::open(const std::string& path, const RegistryHiveOptions& options,
                             std::shared_ptr<RegistryHive>& out) {
    watchForks();
    out.reset();
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->bootId = options.bootId.empty() ? systemBootId() : options.bootId;
    impl->forkGeneration = g_forkGeneration.load(std::memory_order_relaxed);

    // Processes that open a new hive together meet locks that SQLite does not wait for (the
    // switch to WAL mode, the first schema): try again until the busy timeout is used up.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busyTimeoutMs);
    RegResult rc;
    for (int attempt = 0;; ++attempt) {
        rc = openOnce(*impl, options);
        if (rc == kRegSuccess) break;
        if (impl->db) sqlite3_close_v2(impl->db);
        impl->db = nullptr;
        if (rc != kRegBusy || std::chrono::steady_clock::now() >= deadline) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 10));
    }
    out.reset(new RegistryHive(std::move(impl)));
    return kRegSuccess;
}

RegistryKey RegistryHive::root() { return RegistryKey(shared_from_this(), kRootId, RegAccess::All); }
const std::string& RegistryHive::path() const { return impl_->path; }
bool RegistryHive::readOnly() const { return impl_->readOnly; }
const std::string& RegistryHive::bootId() const { return impl_->bootId; }

} // namespace qx::platform

// The registry on SQLite: one database file per hive.
//
// Schema: keys(id, parent, fold, name, boot, vals). `fold` is the name with ASCII letters in
// capitals: the unique index on (parent, fold) gives case-blind lookups and enumerates subkeys in
// Windows order straight from the b-tree. `vals` holds all values of the key in one blob, in the
// order of their first write (see the value codec below): a key with its values is one row, so
// writing or reading a setting touches one row and one index entry per key. `boot` is NULL for a
// persistent key and the boot id for a volatile one; keys of earlier boots are dropped when a
// connection opens the hive. The hive root is the key with id 1. Hives of the first layout (a
// table of one row per value) are converted when first opened.
//
// Concurrency: WAL mode and a busy timeout between processes; one recursive mutex per connection
// between threads. Writes that take several statements run inside the caller's transaction as a
// savepoint, or else in their own BEGIN IMMEDIATE transaction, so a killed process never leaves
// half of one behind.
#include "platform/Registry.h"

#include "platform/Platform.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

namespace {

constexpr int64_t kRootId = 1;
constexpr int kApplicationId = 0x71785247; // "qxRG"
constexpr int kSchemaVersion = 2;

// ---- fork detection: a connection must not be used (or closed) in a forked child ----------------

std::atomic<unsigned> g_forkGeneration{0};

void onFork() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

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

// ---- names ---------------------------------------------------------------------------------------

// A name with ASCII letters in capitals: the key of every comparison. Names of keys fit the
// inline buffer; long value names spill into a string.
class Folded {
public:
    explicit Folded(std::string_view name) : size_(name.size()) {
        char* out = small_;
        if (name.size() > sizeof small_) {
            big_.resize(name.size());
            out = big_.data();
        }
        for (size_t i = 0; i < name.size(); ++i) {
            const char c = name[i];
            out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        data_ = out;
    }
    Folded(const Folded&) = delete;
    Folded& operator=(const Folded&) = delete;
    const char* data() const { return data_; }
    int size() const { return static_cast<int>(size_); }

private:
    char small_[kRegMaxKeyName + 1];
    std::string big_;
    const char* data_ = nullptr;
    size_t size_;
};

bool validKeyName(std::string_view name) {
    return !name.empty() && name.size() <= kRegMaxKeyName &&
           name.find('\0') == std::string_view::npos;
}

bool validValueName(std::string_view name) {
    return name.size() <= kRegMaxValueName && name.find('\0') == std::string_view::npos;
}

constexpr size_t kMaxPathDepth = 512;

// Splits a key path at its backslashes; empty names (doubled, leading or trailing separators)
// are skipped. False when a name is not valid.
bool splitPath(std::string_view path, std::vector<std::string_view>& names) {
    names.clear();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(start, end - start);
        if (!name.empty()) {
            if (!validKeyName(name) || names.size() >= kMaxPathDepth) return false;
            names.push_back(name);
        }
        start = end + 1;
    }
    return true;
}

// ---- boot identity -------------------------------------------------------------------------------

std::string readSystemBootId() {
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

// ---- statements ------------------------------------------------------------------------------------

enum StmtId {
    kBeginImmediate,
    kBeginDeferred,
    kCommit,
    kRollback,
    kSavepointOp,
    kReleaseOp,
    kRollbackToOp,
    kSavepointTx,
    kReleaseTx,
    kRollbackToTx,
    kLookupKey,
    kKeyRow,
    kInsertKey,
    kSubkeyNames,
    kSubkeyAt,
    kCountSubkeys,
    kKeyValues,
    kSetValues,
    kDeleteTreeKeys,
    kSubkeyIds,
    kSubkeysWithValues,
    kSubkeysWithChildren,
    kKeyName,
    kStmtCount
};

// "$L" marks where a read-only connection, which cannot drop the volatile keys of earlier boots,
// filters them out instead (?9 is the boot id).
const char* const kStmtSql[kStmtCount] = {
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
    "SELECT id, name FROM keys WHERE parent=?1$L ORDER BY fold",
    "SELECT id, name, vals, boot IS NOT NULL FROM keys WHERE parent=?1 AND fold>?2$L ORDER BY fold",
    // One probe of the name index per key. Only writers ask, and a read-only connection cannot
    // write: no filter of stale keys.
    "SELECT DISTINCT k.id FROM keys k JOIN keys c ON c.parent=k.id"
    " WHERE k.parent=?1 AND k.fold>?2 AND k.fold<=?3",
    "SELECT name, boot IS NOT NULL FROM keys WHERE id=?1$L",
};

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

// ---- the value codec ------------------------------------------------------------------------------
//
// A key's values, one after another in the order of their first write: a header of three 32-bit
// little-endian numbers (name size, type, data size), the name, a zero byte, the data, a zero
// byte. The zero bytes let readers hand out views of the data as C strings.

constexpr size_t kEntryHeader = 12;

void putU32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.append(b, 4);
}

uint32_t getU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

void appendEntry(std::string& blob, std::string_view name, RegType type, std::string_view data) {
    putU32(blob, static_cast<uint32_t>(name.size()));
    putU32(blob, static_cast<uint32_t>(type));
    putU32(blob, static_cast<uint32_t>(data.size()));
    blob.append(name);
    blob += '\0';
    blob.append(data);
    blob += '\0';
}

// The entry at blob[at]; false when it does not fit the blob as it should (a damaged hive).
bool entryAt(std::string_view blob, size_t at, RegValueView& v, size_t& size) {
    if (blob.size() - at < kEntryHeader) return false;
    const char* p = blob.data() + at;
    const uint64_t nameSize = getU32(p), dataSize = getU32(p + 8);
    size = kEntryHeader + nameSize + dataSize + 2;
    if (blob.size() - at < size || p[kEntryHeader + nameSize] != '\0' || p[size - 1] != '\0')
        return false;
    v.name = std::string_view(p + kEntryHeader, nameSize);
    v.type = static_cast<RegType>(getU32(p + 4));
    v.data = std::string_view(p + kEntryHeader + nameSize + 1, dataSize);
    return true;
}

// Appends the values of blob to out; false when the blob is damaged.
bool decodeValues(std::string_view blob, std::vector<RegValueView>& out) {
    size_t size = 0;
    for (size_t at = 0; at < blob.size(); at += size) {
        RegValueView v;
        if (!entryAt(blob, at, v, size)) return false;
        out.push_back(v);
    }
    return true;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x == y) continue;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

enum class Found { Yes, No, Damaged };

// The entry of the value named name (compared ignoring case): where it starts and its size. The
// whole blob is checked: a damaged key is one, whichever value is asked for.
Found findEntry(std::string_view blob, std::string_view name, RegValueView& v, size_t& at,
                size_t& size) {
    Found found = Found::No;
    RegValueView e;
    size_t n = 0;
    for (size_t p = 0; p < blob.size(); p += n) {
        if (!entryAt(blob, p, e, n)) return Found::Damaged;
        if (found == Found::No && sameName(e.name, name)) {
            found = Found::Yes;
            v = e;
            at = p;
            size = n;
        }
    }
    return found;
}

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

// ---- the connection ------------------------------------------------------------------------------

struct RegistryHive::Impl {
    sqlite3* db = nullptr;
    std::string path;
    std::string bootId;
    bool readOnly = false;
    bool filterStale = false;
    unsigned forkGeneration = 0;
    // Every wait for it ends after busyTimeoutMs (lockFor): a thread that holds it may be waiting
    // for another that waits for it (a caller's callback during an import).
    std::recursive_mutex mutex;
    uint32_t busyTimeoutMs = 0;
    int txDepth = 0;
    sqlite3_stmt* stmts[kStmtCount] = {};
    std::string scratch; // string data with its zero byte, under the mutex
    // The last two keys found to exist in the open transaction, and whether they are volatile:
    // writing many keys below one key, or many values into one, checks it once. Only this
    // connection can delete them before the transaction ends, so deletes and every transaction
    // or savepoint statement forget them.
    struct Known {
        int64_t id = 0;
        bool isVolatile = false;
    } known[2];
    // The values blob of one key as the open transaction holds it (valsKey 0: none): read once,
    // then changed here. Single writes only change it here (valsDirty) and the row is written
    // once, before the next statement that could see or undo it (flushValues): writing many
    // values into one key costs each of them its own bytes, not the whole blob again.
    int64_t valsKey = 0;
    std::string vals;
    bool valsDirty = false;
    // For a blob of many values: the offset of each entry by folded name.
    std::unordered_map<std::string, size_t> valsIndex;
    bool valsIndexed = false;
    std::string nextVals; // the blob being built
    std::string folded;   // scratch of the index

    // Drops what was checked or read; pending values with it (callers flush first where they
    // must be kept).
    void forget() {
        known[0] = known[1] = Known{};
        dropValues();
    }
    void dropValues() {
        valsKey = 0;
        valsDirty = false;
        valsIndexed = false;
    }
    RegResult flushValues();
    void know(int64_t id, bool isVolatile) {
        if (known[0].id != id) known[1] = known[0];
        known[0] = Known{id, isVolatile};
    }

    ~Impl() {
        // In a forked child the connection belongs to the parent: leave it alone.
        if (forkGeneration != g_forkGeneration.load(std::memory_order_relaxed)) return;
        for (sqlite3_stmt*& s : stmts)
            if (s) sqlite3_finalize(s);
        if (db) sqlite3_close_v2(db);
    }

    bool forked() const {
        return forkGeneration != g_forkGeneration.load(std::memory_order_relaxed);
    }

    sqlite3_stmt* stmt(StmtId id, RegResult& rc) {
        if (sqlite3_stmt* s = stmts[id]) return s;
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

    // Runs a statement without result rows.
    RegResult run(StmtId id) {
        if (id < kLookupKey) {
            // Transaction control: pending values go first, unless they are to be undone; what
            // was checked may be undone.
            if (id != kRollback && id != kRollbackToOp && id != kRollbackToTx)
                if (RegResult rc = flushValues(); rc != kRegSuccess) return rc;
            forget();
        }
        RegResult rc = kRegSuccess;
        sqlite3_stmt* s = stmt(id, rc);
        if (!s) return rc;
        const int r = sqlite3_step(s);
        sqlite3_reset(s);
        return r == SQLITE_DONE || r == SQLITE_ROW ? kRegSuccess : mapSqlite(r);
    }

    RegResult exec(const char* sql) {
        forget();
        const int r = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        return r == SQLITE_OK ? kRegSuccess : mapSqlite(r);
    }

    RegResult setUp(const RegistryHiveOptions& options);
    RegResult readHeader(int& appId, int& version, int& objects);
    RegResult migrate();
    RegResult dropStaleVolatileKeys();
};

namespace {

// One use of a cached statement: reset when done (the bindings are overwritten by the next use).
class Use {
public:
    Use(RegistryHive::Impl& h, StmtId id) : s_(h.stmt(id, rc_)) {}
    ~Use() {
        if (s_) sqlite3_reset(s_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    bool ok() const { return s_ != nullptr; }
    RegResult error() const { return rc_; }
    sqlite3_stmt* get() const { return s_; }

    void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void bindText(int i, const char* p, int n) { sqlite3_bind_text(s_, i, p, n, SQLITE_STATIC); }
    void bindText(int i, std::string_view t) {
        bindText(i, t.data() ? t.data() : "", static_cast<int>(t.size())); // never NULL
    }
    void bindBlob(int i, const char* p, size_t n) {
        if (n == 0)
            sqlite3_bind_zeroblob(s_, i, 0); // a null pointer would bind NULL
        else
            sqlite3_bind_blob64(s_, i, p, n, SQLITE_STATIC);
    }
    void bindNull(int i) { sqlite3_bind_null(s_, i); }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return sqlite3_step(s_); }

    std::string text(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        return p ? std::string(p, static_cast<size_t>(n)) : std::string();
    }
    int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }

private:
    RegResult rc_ = kRegSuccess;
    sqlite3_stmt* s_;
};

RegResult stepError(int r) {
    const RegResult rc = mapSqlite(r);
    return rc == kRegSuccess ? kRegIoFailed : rc;
}

// Tries until the deadline. The lock is rarely contended (most callers hold the
// component-access lock as well), and tries keep it a plain mutex that every checker knows.
bool lockFor(std::recursive_mutex& m, uint32_t ms) {
    if (m.try_lock()) [[likely]]
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int attempt = 0;; ++attempt) {
        if (attempt < 16)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(attempt < 64 ? 50 : 500));
        if (m.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// ---- fault injection ---------------------------------------------------------------------------

std::atomic<RegFaultHook> g_faultHook{nullptr};
std::atomic<void*> g_faultContext{nullptr};

// What the hook makes of a change about to be made; it may end the open transaction as SQLite
// does after some I/O errors.
RegResult injectedFault(RegistryHive::Impl& h, const char* operation, std::string_view name) {
    const RegFaultHook hook = g_faultHook.load(std::memory_order_acquire);
    if (!hook) [[likely]]
        return kRegSuccess;
    const RegFault f = hook(g_faultContext.load(std::memory_order_relaxed), operation, name);
    if (f.result != kRegSuccess && f.rollsBack && !sqlite3_get_autocommit(h.db)) h.run(kRollback);
    return f.result;
}

// A write of several statements made atomic: a savepoint inside an open transaction, else a
// transaction of its own that takes the write lock first (a deferred one could not wait for it).
class WriteScope {
public:
    WriteScope(RegistryHive::Impl& h, bool needed = true) : h_(h) {
        if (h.txDepth > 0 && sqlite3_get_autocommit(h.db)) {
            // The caller's transaction was rolled back by an error: what follows would be
            // committed on its own, half a change.
            rc_ = kRegCantWrite;
        } else if (sqlite3_get_autocommit(h.db)) {
            rc_ = h.run(kBeginImmediate);
            own_ = rc_ == kRegSuccess;
            fresh_ = own_;
        } else if (needed) {
            rc_ = h.run(kSavepointOp);
            savepoint_ = rc_ == kRegSuccess;
        }
    }
    ~WriteScope() {
        if (own_) {
            if (!sqlite3_get_autocommit(h_.db)) h_.run(kRollback);
        } else if (savepoint_) {
            h_.run(kRollbackToOp);
            h_.run(kReleaseOp);
        }
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    RegResult result() const { return rc_; }
    // True when this scope began the transaction: what was read before it may be out of date.
    bool fresh() const { return fresh_; }

    RegResult commit() {
        RegResult rc = kRegSuccess;
        if (own_) {
            // An error inside may already have rolled the transaction back.
            rc = sqlite3_get_autocommit(h_.db) ? kRegCantWrite : h_.run(kCommit);
            own_ = rc != kRegSuccess && !sqlite3_get_autocommit(h_.db);
        } else if (savepoint_) {
            rc = h_.run(kReleaseOp);
            savepoint_ = rc != kRegSuccess;
        }
        return rc;
    }

private:
    RegistryHive::Impl& h_;
    RegResult rc_ = kRegSuccess;
    bool own_ = false;
    bool fresh_ = false;
    bool savepoint_ = false;
};

// Looks up the child of parent named name; kRegFileNotFound when there is none.
RegResult lookupChild(RegistryHive::Impl& h, int64_t parent, std::string_view name, int64_t& id) {
    Use q(h, kLookupKey);
    if (!q.ok()) return q.error();
    Folded f(name);
    q.bind(1, parent);
    q.bindText(2, f.data(), f.size());
    const int r = q.step();
    if (r == SQLITE_ROW) {
        id = q.integer(0);
        return kRegSuccess;
    }
    return r == SQLITE_DONE ? kRegFileNotFound : stepError(r);
}

// Follows names from start; on kRegFileNotFound, reached is the number of names found.
RegResult walk(RegistryHive::Impl& h, int64_t start, const std::vector<std::string_view>& names,
               int64_t& id, size_t& reached) {
    id = start;
    for (reached = 0; reached < names.size(); ++reached) {
        int64_t next = 0;
        const RegResult rc = lookupChild(h, id, names[reached], next);
        if (rc != kRegSuccess) return rc;
        id = next;
    }
    return kRegSuccess;
}

// Whether the key exists (kRegKeyDeleted when not) and is volatile.
RegResult keyRow(RegistryHive::Impl& h, int64_t id, bool& isVolatile) {
    const bool inTransaction = !sqlite3_get_autocommit(h.db);
    if (inTransaction && id != 0) {
        for (const RegistryHive::Impl::Known& k : h.known)
            if (k.id == id) {
                isVolatile = k.isVolatile;
                return kRegSuccess;
            }
    }
    Use q(h, kKeyRow);
    if (!q.ok()) return q.error();
    q.bind(1, id);
    const int r = q.step();
    if (r == SQLITE_ROW) {
        isVolatile = q.integer(0) != 0;
        if (inTransaction) h.know(id, isVolatile);
        return kRegSuccess;
    }
    return r == SQLITE_DONE ? kRegKeyDeleted : stepError(r);
}

constexpr size_t kIndexedFrom = 16; // values of a key from which lookups go through an index

void foldName(std::string_view name, std::string& out) {
    out.assign(name.data(), name.size());
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Indexes the cached blob when it holds many values; a damaged blob is left unindexed (its
// lookups find the damage).
void indexValues(RegistryHive::Impl& h) {
    h.valsIndexed = false;
    h.valsIndex.clear();
    size_t count = 0, size = 0;
    RegValueView v;
    for (size_t at = 0; at < h.vals.size(); at += size, ++count)
        if (!entryAt(h.vals, at, v, size)) return;
    if (count < kIndexedFrom) return;
    h.valsIndex.reserve(count * 2);
    for (size_t at = 0; at < h.vals.size(); at += size) {
        entryAt(h.vals, at, v, size);
        foldName(v.name, h.folded);
        h.valsIndex.emplace(h.folded, at);
    }
    h.valsIndexed = true;
}

// findEntry in the cached blob, through its index when it has one.
Found findCached(RegistryHive::Impl& h, std::string_view name, RegValueView& v, size_t& at, size_t& size) {
    if (!h.valsIndexed) return findEntry(h.vals, name, v, at, size);
    foldName(name, h.folded);
    const auto found = h.valsIndex.find(h.folded);
    if (found == h.valsIndex.end()) return Found::No;
    at = found->second;
    return entryAt(h.vals, at, v, size) ? Found::Yes : Found::Damaged;
}

} // namespace

RegResult RegistryHive::Impl::flushValues() {
    if (!valsDirty) return kRegSuccess;
    valsDirty = false;
    // Without a transaction the one these values belong to is gone (an error rolled it back).
    if (sqlite3_get_autocommit(db)) {
        dropValues();
        return kRegSuccess;
    }
    Use q(*this, kSetValues);
    RegResult rc = q.ok() ? kRegSuccess : q.error();
    if (rc == kRegSuccess) {
        q.bind(1, valsKey);
        q.bindBlob(2, vals.data(), vals.size());
        const int r = q.step();
        rc = r != SQLITE_DONE ? stepError(r) : sqlite3_changes(db) == 0 ? kRegKeyDeleted : kRegSuccess;
    }
    if (rc != kRegSuccess) {
        // Writes already reported as done are lost: the whole transaction goes, so that its
        // commit fails rather than keep the rest.
        run(kRollback);
        dropValues();
    }
    return rc;
}

namespace {

// The values blob of a key (kRegKeyDeleted when the key is gone), valid until the next call. In
// a transaction it is read once and kept for the writes that follow.
RegResult loadValues(RegistryHive::Impl& h, int64_t key, const std::string*& out) {
    const bool inTransaction = !sqlite3_get_autocommit(h.db);
    if (inTransaction && key == h.valsKey && key != 0) {
        out = &h.vals;
        return kRegSuccess;
    }
    // The cache holds one key: pending values of another go first.
    if (RegResult rc = h.flushValues(); rc != kRegSuccess) return rc;
    h.dropValues();
    Use q(h, kKeyValues);
    if (!q.ok()) return q.error();
    q.bind(1, key);
    const int r = q.step();
    if (r != SQLITE_ROW) return r == SQLITE_DONE ? kRegKeyDeleted : stepError(r);
    const auto* p = static_cast<const char*>(sqlite3_column_blob(q.get(), 0));
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(q.get(), 0));
    h.vals.assign(p ? p : "", n);
    if (inTransaction) {
        h.valsKey = key;
        h.know(key, q.integer(1) != 0);
        indexValues(h);
    }
    out = &h.vals;
    return kRegSuccess;
}

// Stores h.nextVals as the key's values at once and keeps it as the transaction's state of them.
RegResult storeValues(RegistryHive::Impl& h, int64_t key) {
    if (h.valsKey != key)
        if (RegResult rc = h.flushValues(); rc != kRegSuccess) return rc;
    h.dropValues();
    Use q(h, kSetValues);
    if (!q.ok()) return q.error();
    q.bind(1, key);
    q.bindBlob(2, h.nextVals.data(), h.nextVals.size());
    const int r = q.step();
    if (r != SQLITE_DONE) return stepError(r);
    if (sqlite3_changes(h.db) == 0) return kRegKeyDeleted;
    h.vals.swap(h.nextVals);
    if (!sqlite3_get_autocommit(h.db)) {
        h.valsKey = key;
        indexValues(h);
    }
    return kRegSuccess;
}

// The cached blob of key, changed: written at the next flush.
void changedValues(RegistryHive::Impl& h, int64_t key) {
    h.valsKey = key;
    h.valsDirty = true;
}

// Whether the values can be stored; failed is the first that cannot (count when all can).
RegResult checkValues(const RegValueView* values, size_t count, size_t& failed) {
    for (failed = 0; failed < count; ++failed) {
        if (!validValueName(values[failed].name)) return kRegInvalidParameter;
        if (values[failed].data.size() > 0xFFFFFFFFu) return kRegNotEnoughMemory;
    }
    return kRegSuccess;
}

// The blob of the values into h.nextVals, each one a write asked of the fault hook. A later
// value of a name given before takes that one's place: each entry gets the data of the last
// value of its name (keys hold few values, so the names are compared pair by pair).
RegResult buildValues(RegistryHive::Impl& h, const RegValueView* values, size_t count, size_t& failed) {
    RegResult rc = kRegSuccess;
    for (failed = 0; failed < count; ++failed)
        if ((rc = injectedFault(h, "setValue", values[failed].name)) != kRegSuccess) return rc;
    std::string& next = h.nextVals;
    next.clear();
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += kEntryHeader + values[i].name.size() + values[i].data.size() + 2;
    next.reserve(bytes);
    for (size_t i = 0; i < count; ++i) {
        bool earlier = false;
        for (size_t j = 0; j < i && !earlier; ++j) earlier = sameName(values[j].name, values[i].name);
        if (earlier) continue;
        size_t last = i;
        for (size_t j = i + 1; j < count; ++j)
            if (sameName(values[j].name, values[i].name)) last = j;
        appendEntry(next, values[i].name, values[last].type, values[last].data);
    }
    return kRegSuccess;
}

RegResult writeValues(RegistryHive::Impl& h, int64_t key, const RegValueView* values, size_t count,
                      size_t& failed) {
    if (RegResult rc = checkValues(values, count, failed); rc != kRegSuccess) return rc;
    WriteScope scope(h, false);
    RegResult rc = scope.result();
    if (rc != kRegSuccess) return rc;
    if ((rc = buildValues(h, values, count, failed)) != kRegSuccess) return rc;
    if ((rc = storeValues(h, key)) != kRegSuccess) return rc;
    return scope.commit();
}

RegResult readValue(RegistryHive::Impl& h, int64_t key, std::string_view name, RegValueView& v) {
    if (!validValueName(name)) return kRegInvalidParameter;
    const std::string* blob = nullptr;
    const RegResult rc = loadValues(h, key, blob);
    if (rc != kRegSuccess) return rc == kRegKeyDeleted ? kRegFileNotFound : rc;
    size_t at = 0, size = 0;
    switch (findCached(h, name, v, at, size)) {
    case Found::Yes: return kRegSuccess;
    case Found::No: return kRegFileNotFound;
    default: return kRegBadDb;
    }
}

} // namespace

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
RegResult openOnce(RegistryHive::Impl& impl, const RegistryHiveOptions& options) {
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

// ---- the process's hives -------------------------------------------------------------------------

namespace {

struct ProcessHives {
    std::mutex mutex;
    bool configured = false;
    std::string dir; // QXPROP_REGISTRY_DIR; empty for the platform's places
    std::shared_ptr<RegistryHive> hives[2];
    std::string reported[2]; // last failure sent to the debug output, to say it once
};

ProcessHives& processHives() {
    // Never destroyed: keys may still be used while other globals are torn down.
    static ProcessHives* p = new ProcessHives;
    return *p;
}

void configureLocked(ProcessHives& p, const char* dir) {
    if (!dir) dir = std::getenv("QXPROP_REGISTRY_DIR");
    p.dir = dir ? dir : "";
    p.configured = true;
    p.hives[0].reset();
    p.hives[1].reset();
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::string();
}

std::string hiveFolder(const ProcessHives& p, RegHive hive) {
    if (!p.dir.empty()) return p.dir;
    if (hive == RegHive::LocalMachine) return "/var/lib/qxPropHandling";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/qxPropHandling";
    return homeDir() + "/.config/qxPropHandling";
}

std::string hiveFile(RegHive hive) { return hive == RegHive::LocalMachine ? "machine.db" : "user.db"; }

// Creates the folder and its missing parents; failures show when the hive is opened.
void makeFolders(const std::string& dir, mode_t mode) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), mode);
}

} // namespace

std::string registryHivePath(RegHive hive) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.configured) configureLocked(p, nullptr);
    return hiveFolder(p, hive) + "/" + hiveFile(hive);
}

void configureRegistry(const char* dir) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    configureLocked(p, dir);
}

RegistryKey RegistryKey::root(RegHive hive) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.configured) configureLocked(p, nullptr);
    const int i = hive == RegHive::LocalMachine ? 0 : 1;
    if (p.hives[i] && !p.hives[i]->impl().forked()) return p.hives[i]->root();
    p.hives[i].reset();

    const std::string folder = hiveFolder(p, hive);
    const bool machine = hive == RegHive::LocalMachine;
    makeFolders(folder, machine && p.dir.empty() ? 0755 : 0700);
    const std::string path = folder + "/" + hiveFile(hive);
    RegistryHiveOptions options;
    options.keepLogFiles = machine; // readers of the machine hive may lack write access
    std::shared_ptr<RegistryHive> opened;
    const RegResult rc = RegistryHive::open(path, options, opened);
    if (rc != kRegSuccess) {
        const std::string why = path + " " + std::to_string(rc);
        if (p.reported[i] != why) {
            p.reported[i] = why;
            debugOutput("qx::platform::RegistryKey::root: ERROR!!! Can't open registry hive " +
                        path + " (error " + std::to_string(rc) + ").\n");
        }
        RegistryKey failed;
        failed.error_ = rc;
        return failed;
    }
    p.reported[i].clear();
    p.hives[i] = opened;
    return opened->root();
}

// ---- key operations ------------------------------------------------------------------------------

namespace {

// The prologue of every key operation: the hive, not forked away, locked for this thread.
class Op {
public:
    Op(const std::shared_ptr<RegistryHive>& hive, RegResult closedError)
        : impl_(hive ? &hive->impl() : nullptr) {
        if (!impl_) {
            rc_ = closedError;
            return;
        }
        if (impl_->forked()) {
            rc_ = kRegInvalidHandle;
            impl_ = nullptr;
            return;
        }
        if (!lockFor(impl_->mutex, impl_->busyTimeoutMs)) {
            rc_ = kRegBusy;
            impl_ = nullptr;
        }
    }
    ~Op() {
        if (impl_) impl_->mutex.unlock();
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    RegResult result() const { return rc_; }
    RegistryHive::Impl& h() const { return *impl_; }

private:
    RegistryHive::Impl* impl_;
    RegResult rc_ = kRegSuccess;
};

// Runs a statement over the rows of one key (?1) and collects what row() makes of each.
template <class T, class Row>
RegResult collectRows(const std::shared_ptr<RegistryHive>& hive, RegResult closedError, int64_t key,
                      StmtId stmt, std::vector<T>& out, Row row) {
    out.clear();
    Op op(hive, closedError);
    if (op.result() != kRegSuccess) return op.result();
    Use q(op.h(), stmt);
    if (!q.ok()) return q.error();
    q.bind(1, key);
    int r;
    while ((r = q.step()) == SQLITE_ROW) out.push_back(row(q));
    if (r != SQLITE_DONE) {
        out.clear();
        return stepError(r);
    }
    return kRegSuccess;
}

} // namespace

void RegistryKey::close() {
    hive_.reset();
    id_ = 0;
    error_ = kRegInvalidHandle;
}

RegResult RegistryKey::createKey(std::string_view path, bool isVolatile, RegistryKey& out,
                                 bool* created) const {
    return createKeyWith(path, isVolatile, nullptr, 0, out, created, nullptr);
}

RegResult RegistryKey::createKeyWithValues(std::string_view path, bool isVolatile,
                                           const RegValueView* values, size_t count, RegistryKey& out,
                                           bool* created, size_t* failed) const {
    size_t at = count;
    const RegResult rc = createKeyWith(path, isVolatile, values, count, out, created, &at);
    if (failed) *failed = rc == kRegSuccess ? count : at;
    return rc;
}

RegResult RegistryKey::createKeyWith(std::string_view path, bool isVolatile,
                                     const RegValueView* values, size_t count, RegistryKey& out,
                                     bool* created, size_t* failed) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    if (access_ != RegAccess::All || h.readOnly) return kRegAccessDenied;
    std::vector<std::string_view> names;
    if (!splitPath(path, names)) return kRegInvalidParameter;
    size_t unused = 0;
    if (!failed) failed = &unused;
    RegResult rc = checkValues(values, count, *failed);
    if (rc != kRegSuccess) return rc;
    *failed = count;

    // An existing key is opened as it is; given values replace its own.
    auto existing = [&](int64_t id) -> RegResult {
        if (values) {
            if (RegResult r = writeValues(h, id, values, count, *failed); r != kRegSuccess) return r;
        }
        out = RegistryKey(hive_, id, RegAccess::All);
        if (created) *created = false;
        return kRegSuccess;
    };
    int64_t id = 0;
    size_t reached = 0;
    rc = walk(h, id_, names, id, reached);
    if (rc == kRegSuccess) {
        bool vol = false;
        if (names.empty() && (rc = keyRow(h, id, vol)) != kRegSuccess) return rc;
        return existing(id);
    }
    if (rc != kRegFileNotFound) return rc;

    WriteScope scope(h, names.size() - reached > 1);
    if ((rc = scope.result()) != kRegSuccess) return rc;
    if (scope.fresh()) {
        // Looked up before the write lock was ours: look again.
        rc = walk(h, id_, names, id, reached);
        if (rc == kRegSuccess) {
            if ((rc = existing(id)) != kRegSuccess) return rc;
            return scope.commit();
        }
        if (rc != kRegFileNotFound) return rc;
    }
    bool parentVolatile = false;
    if ((rc = keyRow(h, id, parentVolatile)) != kRegSuccess) return rc;
    if (parentVolatile && !isVolatile) return kRegChildMustBeVolatile;
    if ((rc = injectedFault(h, "createKey", path)) != kRegSuccess) return rc;
    // The new key's values go into its row as it is inserted.
    h.nextVals.clear();
    if (values && (rc = buildValues(h, values, count, *failed)) != kRegSuccess) return rc;
    *failed = count;
    for (; reached < names.size(); ++reached) {
        Use q(h, kInsertKey);
        if (!q.ok()) return q.error();
        Folded f(names[reached]);
        q.bind(1, id);
        q.bindText(2, f.data(), f.size());
        q.bindText(3, names[reached]);
        if (isVolatile)
            q.bindText(4, h.bootId);
        else
            q.bindNull(4);
        if (reached + 1 == names.size())
            q.bindBlob(5, h.nextVals.data(), h.nextVals.size());
        else
            q.bindBlob(5, nullptr, 0);
        const int r = q.step();
        if (r != SQLITE_DONE) return stepError(r);
        id = sqlite3_last_insert_rowid(h.db);
        h.know(id, isVolatile);
    }
    if ((rc = scope.commit()) != kRegSuccess) return rc;
    out = RegistryKey(hive_, id, RegAccess::All);
    if (created) *created = true;
    return kRegSuccess;
}

RegResult RegistryKey::openKey(std::string_view path, RegistryKey& out, RegAccess access) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    if (access == RegAccess::All && h.readOnly) return kRegAccessDenied;
    std::vector<std::string_view> names;
    if (!splitPath(path, names)) return kRegInvalidParameter;
    int64_t id = 0;
    size_t reached = 0;
    RegResult rc = walk(h, id_, names, id, reached);
    if (rc != kRegSuccess) return rc;
    if (names.empty()) {
        bool vol = false;
        if ((rc = keyRow(h, id, vol)) != kRegSuccess) return rc;
    }
    out = RegistryKey(hive_, id, access);
    return kRegSuccess;
}

RegResult RegistryKey::deleteTree(std::string_view path) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    if (access_ != RegAccess::All || h.readOnly) return kRegAccessDenied;
    std::vector<std::string_view> names;
    if (!splitPath(path, names)) return kRegInvalidParameter;

    WriteScope scope(h);
    RegResult rc = scope.result();
    if (rc != kRegSuccess) return rc;
    int64_t id = 0;
    size_t reached = 0;
    if ((rc = walk(h, id_, names, id, reached)) != kRegSuccess) return rc;
    if (names.empty()) {
        bool vol = false;
        if ((rc = keyRow(h, id, vol)) != kRegSuccess) return rc;
    }
    if ((rc = injectedFault(h, "deleteTree", path)) != kRegSuccess) return rc;
    if ((rc = h.flushValues()) != kRegSuccess) return rc;
    h.forget();
    if (names.empty()) {
        // The key stays, without its values.
        h.nextVals.clear();
        if ((rc = storeValues(h, id)) != kRegSuccess) return rc;
    }
    {
        Use q(h, kDeleteTreeKeys);
        if (!q.ok()) return q.error();
        q.bind(1, id);
        q.bind(2, names.empty() ? id : -1); // an empty path keeps the key itself
        const int r = q.step();
        if (r != SQLITE_DONE) return stepError(r);
    }
    return scope.commit();
}

RegResult RegistryKey::deleteValue(std::string_view name) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    if (access_ != RegAccess::All || h.readOnly) return kRegAccessDenied;
    if (!validValueName(name)) return kRegInvalidParameter;
    RegResult rc = injectedFault(h, "deleteValue", name);
    if (rc != kRegSuccess) return rc;
    WriteScope scope(h, false);
    if ((rc = scope.result()) != kRegSuccess) return rc;
    const std::string* blob = nullptr;
    if ((rc = loadValues(h, id_, blob)) != kRegSuccess) return rc == kRegKeyDeleted ? kRegFileNotFound : rc;
    RegValueView v;
    size_t at = 0, size = 0;
    switch (findCached(h, name, v, at, size)) {
    case Found::Yes: break;
    case Found::No: return kRegFileNotFound;
    default: return kRegBadDb;
    }
    h.vals.erase(at, size);
    if (h.valsIndexed) indexValues(h);
    changedValues(h, id_);
    return scope.commit();
}

RegResult RegistryKey::subkeyName(uint32_t index, std::string& name) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    Use q(op.h(), kSubkeyAt);
    if (!q.ok()) return q.error();
    q.bind(1, id_);
    q.bind(2, index);
    const int r = q.step();
    if (r == SQLITE_ROW) {
        name = q.text(0);
        return kRegSuccess;
    }
    return r == SQLITE_DONE ? kRegNoMoreItems : stepError(r);
}

RegResult RegistryKey::enumSubkeys(std::vector<std::string>& names) const {
    return collectRows(hive_, error_, id_, kSubkeyNames, names,
                       [&](const Use& q) { return q.text(0); });
}

RegResult RegistryKey::openSubkeys(std::vector<std::pair<std::string, RegistryKey>>& keys) const {
    return collectRows(hive_, error_, id_, kSubkeyIds, keys,
                       [&](const Use& q) { return std::make_pair(q.text(1), RegistryKey(hive_, q.integer(0), RegAccess::Read)); });
}

RegResult RegistryKey::readSubkeys(RegLevel& level, size_t maxKeys) const {
    return readLevel(level, maxKeys, false);
}

RegResult RegistryKey::readSubkeysForWrite(RegLevel& level, size_t maxKeys) const {
    if (hive_ && access_ != RegAccess::All) {
        level.subkeys.clear();
        level.values.clear();
        level.bytes.clear();
        level.more = false;
        return kRegAccessDenied;
    }
    return readLevel(level, maxKeys, true);
}

RegResult RegistryKey::readLevel(RegLevel& level, size_t maxKeys, bool forWrite) const {
    level.subkeys.clear();
    level.values.clear();
    level.bytes.clear();
    level.places.clear();
    level.ids.clear();
    const bool first = !level.more;
    level.more = false;
    if (maxKeys == 0) maxKeys = 1;
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    if (forWrite && h.readOnly) return kRegAccessDenied;
    const RegAccess access = forWrite ? RegAccess::All : RegAccess::Read;
    const std::string_view after = first ? std::string_view() : std::string_view(level.after);
    auto fail = [&level](RegResult rc) {
        level.subkeys.clear();
        level.values.clear();
        level.bytes.clear();
        level.more = false;
        return rc;
    };

    // One row per key, its values in its blob: the rows' bytes are kept whole and the views
    // point into them once they no longer move.
    std::string& bytes = level.bytes;
    std::vector<size_t>& places = level.places; // per key: name, blob, blob size
    if (RegResult rc = h.flushValues(); rc != kRegSuccess) return fail(rc);
    {
        Use q(h, kSubkeysWithValues);
        if (!q.ok()) return q.error();
        q.bind(1, id_);
        q.bindText(2, after);
        sqlite3_stmt* s = q.get();
        int r;
        while ((r = q.step()) == SQLITE_ROW) {
            if (level.subkeys.size() == maxKeys) {
                level.more = true;
                break;
            }
            const void* name = sqlite3_column_blob(s, 1);
            const size_t nameSize = static_cast<size_t>(sqlite3_column_bytes(s, 1));
            places.push_back(bytes.size());
            if (nameSize) bytes.append(static_cast<const char*>(name), nameSize);
            bytes += '\0';
            const void* vals = sqlite3_column_blob(s, 2);
            const size_t valsSize = static_cast<size_t>(sqlite3_column_bytes(s, 2));
            places.push_back(bytes.size());
            if (valsSize) bytes.append(static_cast<const char*>(vals), valsSize);
            places.push_back(valsSize);
            level.subkeys.push_back({std::string_view(nullptr, nameSize),
                                     RegistryKey(hive_, sqlite3_column_int64(s, 0), access), 0, 0,
                                     sqlite3_column_int64(s, 3) != 0, false});
        }
        if (r != SQLITE_ROW && r != SQLITE_DONE) return fail(stepError(r));
    }
    const char* base = bytes.data();
    for (size_t i = 0; i < level.subkeys.size(); ++i) {
        RegLevel::Subkey& key = level.subkeys[i];
        key.name = std::string_view(base + places[3 * i], key.name.size());
        key.firstValue = level.values.size();
        if (!decodeValues(std::string_view(base + places[3 * i + 1], places[3 * i + 2]), level.values))
            return fail(kRegBadDb);
        key.valueCount = level.values.size() - key.firstValue;
    }
    if (forWrite && !level.subkeys.empty()) {
        // Which of the keys read have subkeys: ids collected, then looked up by each key.
        const Folded last(level.subkeys.back().name);
        std::vector<int64_t>& parents = level.ids;
        parents.clear();
        {
            Use q(h, kSubkeysWithChildren);
            if (!q.ok()) return q.error();
            q.bind(1, id_);
            q.bindText(2, after);
            q.bindText(3, last.data(), last.size());
            int r;
            while ((r = q.step()) == SQLITE_ROW) parents.push_back(q.integer(0));
            if (r != SQLITE_DONE) return fail(stepError(r));
        }
        if (!parents.empty()) {
            std::sort(parents.begin(), parents.end());
            for (RegLevel::Subkey& key : level.subkeys)
                key.hasSubkeys = std::binary_search(parents.begin(), parents.end(), key.key.id_);
        }
    }
    if (level.more) {
        const Folded last(level.subkeys.back().name);
        level.after.assign(last.data(), static_cast<size_t>(last.size()));
    }
    return kRegSuccess;
}

RegResult RegistryKey::countSubkeys(uint32_t& count) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    Use q(op.h(), kCountSubkeys);
    if (!q.ok()) return q.error();
    q.bind(1, id_);
    const int r = q.step();
    if (r != SQLITE_ROW) return stepError(r);
    count = static_cast<uint32_t>(q.integer(0));
    return kRegSuccess;
}

RegResult RegistryKey::queryInfo(RegKeyInfo& info) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    bool vol = false;
    RegResult rc = keyRow(h, id_, vol);
    if (rc != kRegSuccess) return rc;
    uint32_t subkeys = 0;
    if ((rc = countSubkeys(subkeys)) != kRegSuccess) return rc;
    const std::string* blob = nullptr;
    if ((rc = loadValues(h, id_, blob)) != kRegSuccess) return rc;
    std::vector<RegValueView> values;
    if (!decodeValues(*blob, values)) return kRegBadDb;
    info.subkeys = subkeys;
    info.values = static_cast<uint32_t>(values.size());
    info.isVolatile = vol;
    return kRegSuccess;
}

RegResult RegistryKey::queryName(std::string& name, bool& isVolatile) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    Use q(op.h(), kKeyName);
    if (!q.ok()) return q.error();
    q.bind(1, id_);
    const int r = q.step();
    if (r != SQLITE_ROW) return r == SQLITE_DONE ? kRegKeyDeleted : stepError(r);
    name = q.text(0);
    isVolatile = q.integer(1) != 0;
    return kRegSuccess;
}

namespace {

// Every value of a key, each made into a T by make.
template <class T, class Make>
RegResult collectValues(const std::shared_ptr<RegistryHive>& hive, RegResult closedError, int64_t key,
                        std::vector<T>& out, Make make) {
    out.clear();
    Op op(hive, closedError);
    if (op.result() != kRegSuccess) return op.result();
    const std::string* blob = nullptr;
    RegResult rc = loadValues(op.h(), key, blob);
    // A key deleted meanwhile has no values (as the first layout answered).
    if (rc == kRegKeyDeleted) return kRegSuccess;
    if (rc != kRegSuccess) return rc;
    std::vector<RegValueView> views;
    if (!decodeValues(*blob, views)) return kRegBadDb;
    out.reserve(views.size());
    for (const RegValueView& v : views) out.push_back(make(v));
    return kRegSuccess;
}

} // namespace

RegResult RegistryKey::enumValues(std::vector<RegValueInfo>& values) const {
    return collectValues(hive_, error_, id_, values, [](const RegValueView& v) {
        return RegValueInfo{std::string(v.name), v.type, static_cast<uint32_t>(v.data.size())};
    });
}

RegResult RegistryKey::readValues(std::vector<RegValue>& values) const {
    return collectValues(hive_, error_, id_, values, [](const RegValueView& v) {
        return RegValue{std::string(v.name), v.type, std::string(v.data)};
    });
}

RegResult RegistryKey::queryValueInfo(std::string_view name, RegType& type, uint32_t& size) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegValueView v;
    const RegResult rc = readValue(op.h(), id_, name, v);
    if (rc != kRegSuccess) return rc;
    type = v.type;
    size = static_cast<uint32_t>(v.data.size());
    return kRegSuccess;
}

RegResult RegistryKey::queryValue(std::string_view name, RegType& type, std::string& data) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    RegValueView v;
    const RegResult rc = readValue(op.h(), id_, name, v);
    if (rc != kRegSuccess) return rc;
    type = v.type;
    data.assign(v.data.data(), v.data.size());
    return kRegSuccess;
}

namespace {

RegResult writeValue(RegistryHive::Impl& h, int64_t key, std::string_view name, RegType type,
                     const char* data, size_t size) {
    if (!validValueName(name)) return kRegInvalidParameter;
    if (size > 0xFFFFFFFFu) return kRegNotEnoughMemory;
    // The read and the write are one transaction: nobody can change the key in between.
    WriteScope scope(h, false);
    RegResult rc = scope.result();
    if (rc != kRegSuccess) return rc;
    const std::string* blob = nullptr;
    if ((rc = loadValues(h, key, blob)) != kRegSuccess) return rc;
    if ((rc = injectedFault(h, "setValue", name)) != kRegSuccess) return rc;
    // In a transaction (the scope's or the caller's) blob is the cache of the key's values.
    RegValueView old;
    size_t at = 0, oldSize = 0;
    const Found found = findCached(h, name, old, at, oldSize);
    if (found == Found::Damaged) return kRegBadDb;
    const std::string_view value(data ? data : "", size);
    std::string& vals = h.vals;
    if (found == Found::Yes && old.data.size() == size) {
        // Overwriting keeps the place, and the name as first written; same size: in place.
        const uint32_t t = static_cast<uint32_t>(type);
        for (int i = 0; i < 4; ++i) vals[at + 4 + i] = static_cast<char>((t >> (8 * i)) & 0xFF);
        if (size) vals.replace(at + kEntryHeader + old.name.size() + 1, size, value.data(), size);
    } else if (found == Found::Yes) {
        std::string& next = h.nextVals;
        next.clear();
        next.reserve(vals.size() - oldSize + kEntryHeader + old.name.size() + size + 2);
        next.assign(vals, 0, at);
        appendEntry(next, old.name, type, value);
        next.append(vals, at + oldSize, std::string::npos);
        vals.swap(next);
        if (h.valsIndexed) indexValues(h); // the entries after it moved
    } else {
        const size_t end = vals.size();
        appendEntry(vals, name, type, value);
        if (h.valsIndexed) {
            foldName(name, h.folded);
            h.valsIndex.emplace(h.folded, end);
        } else if (vals.size() > 64 * kIndexedFrom) {
            indexValues(h);
        }
    }
    changedValues(h, key);
    return scope.commit();
}


} // namespace

RegResult RegistryKey::setValue(std::string_view name, RegType type, std::string_view data) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    if (access_ != RegAccess::All || op.h().readOnly) return kRegAccessDenied;
    return writeValue(op.h(), id_, name, type, data.data(), data.size());
}

RegResult RegistryKey::setValues(const RegValueView* values, size_t count, size_t* failed) const {
    size_t at = count;
    RegResult rc;
    {
        Op op(hive_, error_);
        rc = op.result();
        if (rc == kRegSuccess) {
            if (access_ != RegAccess::All || op.h().readOnly)
                rc = kRegAccessDenied;
            else
                rc = writeValues(op.h(), id_, values, count, at);
        }
    }
    if (failed) *failed = rc == kRegSuccess ? count : at;
    return rc;
}

namespace {

RegResult writeString(const std::shared_ptr<RegistryHive>& hive, RegResult closedError,
                      RegAccess access, int64_t key, std::string_view name, RegType type,
                      std::string_view text) {
    Op op(hive, closedError);
    if (op.result() != kRegSuccess) return op.result();
    RegistryHive::Impl& h = op.h();
    if (access != RegAccess::All || h.readOnly) return kRegAccessDenied;
    h.scratch.assign(text.data(), text.size());
    h.scratch += '\0';
    return writeValue(h, key, name, type, h.scratch.data(), h.scratch.size());
}

} // namespace

RegResult RegistryKey::setString(std::string_view name, std::string_view text) const {
    return writeString(hive_, error_, access_, id_, name, RegType::Sz, text);
}

RegResult RegistryKey::setExpandString(std::string_view name, std::string_view text) const {
    return writeString(hive_, error_, access_, id_, name, RegType::ExpandSz, text);
}

void setRegistryFaultHook(RegFaultHook hook, void* context) {
    g_faultContext.store(context, std::memory_order_relaxed);
    g_faultHook.store(hook, std::memory_order_release);
}

// ---- transactions ----------------------------------------------------------------------------------

RegistryTransaction::RegistryTransaction(const RegistryKey& key, Mode mode)
    : RegistryTransaction(key, mode, kWaitAsConfigured) {}

RegistryTransaction::RegistryTransaction(const RegistryKey& key, Mode mode, uint32_t waitMs) {
    if (!key.hive_) {
        result_ = key.error_;
        return;
    }
    RegistryHive::Impl& h = key.hive_->impl();
    if (h.forked()) {
        result_ = kRegInvalidHandle;
        return;
    }
    if (waitMs == kWaitAsConfigured) waitMs = h.busyTimeoutMs;
    if (!lockFor(h.mutex, waitMs)) {
        result_ = kRegBusy;
        return;
    }
    outermost_ = h.txDepth == 0 && sqlite3_get_autocommit(h.db);
    if (outermost_) {
        const bool write = mode == Mode::Write && !h.readOnly;
        if (write && waitMs != h.busyTimeoutMs) sqlite3_busy_timeout(h.db, static_cast<int>(waitMs));
        result_ = h.run(write ? kBeginImmediate : kBeginDeferred);
        if (write && waitMs != h.busyTimeoutMs)
            sqlite3_busy_timeout(h.db, static_cast<int>(h.busyTimeoutMs));
    } else if (h.txDepth > 0 && sqlite3_get_autocommit(h.db)) {
        result_ = kRegCantWrite; // the outer transaction was rolled back by an error
    } else {
        result_ = h.run(kSavepointTx);
    }
    if (result_ != kRegSuccess) {
        h.mutex.unlock();
        return;
    }
    ++h.txDepth;
    hive_ = key.hive_;
    active_ = true;
}

RegistryTransaction::~RegistryTransaction() { rollback(); }

RegResult RegistryTransaction::commit() {
    if (!active_) return result_ != kRegSuccess ? result_ : kRegInvalidHandle;
    RegistryHive::Impl& h = hive_->impl();
    RegResult rc;
    if (outermost_) {
        // An error inside (a full disk, say) may have rolled everything back already.
        rc = sqlite3_get_autocommit(h.db) ? kRegCantWrite : h.run(kCommit);
        if (rc != kRegSuccess && !sqlite3_get_autocommit(h.db)) h.run(kRollback);
    } else {
        rc = h.run(kReleaseTx);
    }
    --h.txDepth;
    active_ = false;
    result_ = rc;
    h.mutex.unlock();
    hive_.reset();
    return rc;
}

void RegistryTransaction::rollback() {
    if (!active_) return;
    RegistryHive::Impl& h = hive_->impl();
    if (outermost_) {
        if (!sqlite3_get_autocommit(h.db)) h.run(kRollback);
    } else {
        h.run(kRollbackToTx);
        h.run(kReleaseTx);
    }
    --h.txDepth;
    active_ = false;
    h.mutex.unlock();
    hive_.reset();
}

} // namespace qx::platform

// What the files of the SQLite registry share: the connection (RegistryHive::Impl), its cached
// statements, the scopes that lock and write, and the value codec. Only PosixRegistry*.cpp include it.
//
//
// Schema: keys(id, parent, fold, name, boot, vals). `fold` is the name with ASCII letters in
// capitals: the unique index on (parent, fold) gives case-blind lookups and enumerates subkeys in
// Windows order straight from the b-tree. `vals` holds all values of the key in one blob, in the
// order of their first write (see the value codec): a key with its values is one row, so
// writing or reading a setting touches one row and one index entry per key. `boot` is NULL for a
// persistent key and the boot id for a volatile one; keys of earlier boots are dropped when a
// connection opens the hive. The hive root is the key with id 1. Hives of the first layout (a
// table of one row per value) are converted when first opened.
//
// Concurrency: WAL mode and a busy timeout between processes; one recursive mutex per connection
// between threads. Writes that take several statements run inside the caller's transaction as a
// savepoint, or else in their own BEGIN IMMEDIATE transaction, so a killed process never leaves
#pragma once

#include "platform/Registry.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qx::platform {

namespace hivedb {

constexpr int64_t kRootId = 1;

// Counts the forks of this process: a connection must not be used (or closed) in a forked child.
inline std::atomic<unsigned> g_forkGeneration{0};
void watchForks();

// ---- result codes ------------------------------------------------------------------------------

RegResult mapSqlite(int rc);

inline RegResult stepError(int r) {
    const RegResult rc = mapSqlite(r);
    return rc == kRegSuccess ? kRegIoFailed : rc;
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
            out[i] = foldAscii(c);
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

inline bool validKeyName(std::string_view name) {
    return !name.empty() && name.size() <= kRegMaxKeyName &&
           name.find('\0') == std::string_view::npos;
}

inline bool validValueName(std::string_view name) {
    return name.size() <= kRegMaxValueName && name.find('\0') == std::string_view::npos;
}

// Splits a key path at its backslashes; empty names (doubled, leading or trailing separators)
// are skipped. False when a name is not valid.
bool splitPath(std::string_view path, std::vector<std::string_view>& names);

// The identity of the running boot.
const std::string& systemBootId();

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
    kSubkeysWithValues,
    kSubkeysWithChildren,
    kKeyName,
    kStmtCount
};

// "$L" marks where a read-only connection, which cannot drop the volatile keys of earlier boots,
// filters them out instead (?9 is the boot id).

// The SQL of each statement. "$L" marks where a read-only connection, which cannot drop the
// volatile keys of earlier boots, filters them out instead (?9 is the boot id).
extern const char* const kStmtSql[];

// ---- the value codec ------------------------------------------------------------------------------
//
// A key's values, one after another in the order of their first write: a header of three 32-bit
// little-endian numbers (name size, type, data size), the name, a zero byte, the data, a zero
// byte. The zero bytes let readers hand out views of the data as C strings.

constexpr size_t kEntryHeader = 12;

inline void appendEntry(std::string& blob, std::string_view name, RegType type, std::string_view data) {
    char header[kEntryHeader];
    storeLittleEndian(header, name.size(), 4);
    storeLittleEndian(header + 4, static_cast<uint32_t>(type), 4);
    storeLittleEndian(header + 8, data.size(), 4);
    blob.append(header, kEntryHeader);
    blob.append(name);
    blob += '\0';
    blob.append(data);
    blob += '\0';
}

// The entry at blob[at]; false when it does not fit the blob as it should (a damaged hive).
inline bool entryAt(std::string_view blob, size_t at, RegValueView& v, size_t& size) {
    if (blob.size() - at < kEntryHeader) return false;
    const char* p = blob.data() + at;
    auto u32 = [p](size_t at) { return readLittleEndian(std::string_view(p + at, 4)); };
    const uint64_t nameSize = u32(0), dataSize = u32(8);
    size = kEntryHeader + nameSize + dataSize + 2;
    if (blob.size() - at < size || p[kEntryHeader + nameSize] != '\0' || p[size - 1] != '\0')
        return false;
    v.name = std::string_view(p + kEntryHeader, nameSize);
    v.type = static_cast<RegType>(u32(4));
    v.data = std::string_view(p + kEntryHeader + nameSize + 1, dataSize);
    return true;
}

// Appends the values of blob to out; false when the blob is damaged.
inline bool decodeValues(std::string_view blob, std::vector<RegValueView>& out) {
    size_t size = 0;
    for (size_t at = 0; at < blob.size(); at += size) {
        RegValueView v;
        if (!entryAt(blob, at, v, size)) return false;
        out.push_back(v);
    }
    return true;
}

enum class Found { Yes, No, Damaged };

// The entry of the value named name (compared ignoring case): where it starts and its size. The
// whole blob is checked: a damaged key is one, whichever value is asked for.
Found findEntry(std::string_view blob, std::string_view name, RegValueView& v, size_t& at,
                size_t& size);

} // namespace hivedb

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
    sqlite3_stmt* stmts[hivedb::kStmtCount] = {};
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
        if (forkGeneration != hivedb::g_forkGeneration.load(std::memory_order_relaxed)) return;
        for (sqlite3_stmt*& s : stmts)
            if (s) sqlite3_finalize(s);
        if (db) sqlite3_close_v2(db);
    }

    bool forked() const {
        return forkGeneration != hivedb::g_forkGeneration.load(std::memory_order_relaxed);
    }

    // The cached statement, prepared on first use.
    sqlite3_stmt* stmt(hivedb::StmtId id, RegResult& rc) {
        if (sqlite3_stmt* s = stmts[id]) [[likely]]
            return s;
        return prepare(id, rc);
    }
    sqlite3_stmt* prepare(hivedb::StmtId id, RegResult& rc);

    // Runs a statement without result rows.
    RegResult run(hivedb::StmtId id) {
        if (id < hivedb::kLookupKey) {
            // Transaction control: pending values go first, unless they are to be undone; what
            // was checked may be undone.
            if (id != hivedb::kRollback && id != hivedb::kRollbackToOp && id != hivedb::kRollbackToTx)
                if (RegResult rc = flushValues(); rc != kRegSuccess) return rc;
            forget();
        }
        RegResult rc = kRegSuccess;
        sqlite3_stmt* s = stmt(id, rc);
        if (!s) return rc;
        const int r = sqlite3_step(s);
        sqlite3_reset(s);
        return r == SQLITE_DONE || r == SQLITE_ROW ? kRegSuccess : hivedb::mapSqlite(r);
    }

    RegResult exec(const char* sql) {
        forget();
        const int r = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        return r == SQLITE_OK ? kRegSuccess : hivedb::mapSqlite(r);
    }

    RegResult setUp(const RegistryHiveOptions& options);
    RegResult readHeader(int& appId, int& version, int& objects);
    RegResult migrate();
    RegResult dropStaleVolatileKeys();
};

namespace hivedb {

using Impl = RegistryHive::Impl;

// One use of a cached statement: reset when done (the bindings are overwritten by the next use).
class Use {
public:
    Use(Impl& h, StmtId id) : s_(h.stmt(id, rc_)) {}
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
// Tries until the deadline. The lock is rarely contended (most callers hold the
// component-access lock as well), and tries keep it a plain mutex that every checker knows.
bool lockSlowly(std::recursive_mutex& m, uint32_t ms);
inline bool lockFor(std::recursive_mutex& m, uint32_t ms) {
    if (m.try_lock()) [[likely]]
        return true;
    return lockSlowly(m, ms);
}

// ---- fault injection ---------------------------------------------------------------------------

// What the hook makes of a change about to be made; it may end the open transaction as SQLite
// does after some I/O errors.
inline RegResult injectedFault(Impl& h, const char* operation, std::string_view name) {
    const RegFault f = registryFault(operation, name);
    if (f.result != kRegSuccess && f.rollsBack && !sqlite3_get_autocommit(h.db)) h.run(kRollback);
    return f.result;
}

// A write of several statements made atomic: a savepoint inside an open transaction, else a

// transaction of its own that takes the write lock first (a deferred one could not wait for it).
class WriteScope {
public:
    WriteScope(Impl& h, bool needed = true) : h_(h) {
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
    Impl& h_;
    RegResult rc_ = kRegSuccess;
    bool own_ = false;
    bool fresh_ = false;
    bool savepoint_ = false;
};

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
    // The prologue of a change: kRegAccessDenied as well through a key opened for reading or on
    // a read-only hive.
    Op(const std::shared_ptr<RegistryHive>& hive, RegResult closedError, RegAccess access)
        : Op(hive, closedError) {
        if (impl_ && (access != RegAccess::All || impl_->readOnly)) {
            impl_->mutex.unlock();
            impl_ = nullptr;
            rc_ = kRegAccessDenied;
        }
    }
    ~Op() {
        if (impl_) impl_->mutex.unlock();
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    RegResult result() const { return rc_; }
    Impl& h() const { return *impl_; }

private:
    RegistryHive::Impl* impl_;
    RegResult rc_ = kRegSuccess;
};

// ---- keys ------------------------------------------------------------------------------------------

// Looks up the child of parent named name; kRegFileNotFound when there is none.
RegResult lookupChild(Impl& h, int64_t parent, std::string_view name, int64_t& id);
// Follows names from start; on kRegFileNotFound, reached is the number of names found.
RegResult walk(Impl& h, int64_t start, const std::vector<std::string_view>& names, int64_t& id,
               size_t& reached);
// Whether the key exists (kRegKeyDeleted when not) and is volatile.
RegResult keyRow(Impl& h, int64_t id, bool& isVolatile);

// ---- the values of a key, cached for the open transaction --------------------------------------------

constexpr size_t kIndexedFrom = 16; // values of a key from which lookups go through an index

// Indexes the cached blob when it holds many values; a damaged blob is left unindexed (its
// lookups find the damage).
void indexValues(Impl& h);
// findEntry in the cached blob, through its index when it has one.
Found findCached(Impl& h, std::string_view name, RegValueView& v, size_t& at, size_t& size);
// The values blob of a key (kRegKeyDeleted when the key is gone), valid until the next call. In
// a transaction it is read once and kept for the writes that follow.
RegResult loadValues(Impl& h, int64_t key, const std::string*& out);
// Stores h.nextVals as the key's values at once and keeps it as the transaction's state of them.
RegResult storeValues(Impl& h, int64_t key);
// The cached blob of key, changed: written at the next flush.
inline void changedValues(Impl& h, int64_t key) {
    h.valsKey = key;
    h.valsDirty = true;
}
// Whether the values can be stored; failed is the first that cannot (count when all can).
RegResult checkValues(const RegValueView* values, size_t count, size_t& failed);
// The blob of the values into h.nextVals, each one a write asked of the fault hook. A later
// value of a name given before takes that one's place.
RegResult buildValues(Impl& h, const RegValueView* values, size_t count, size_t& failed);
RegResult writeValues(Impl& h, int64_t key, const RegValueView* values, size_t count, size_t& failed);
RegResult writeValue(Impl& h, int64_t key, std::string_view name, RegType type, const char* data,
                     size_t size);
RegResult readValue(Impl& h, int64_t key, std::string_view name, RegValueView& v);

} // namespace hivedb

} // namespace qx::platform

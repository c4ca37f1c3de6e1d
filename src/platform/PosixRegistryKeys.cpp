// Key operations: paths, creating, opening, deleting, enumerating, and the values of one key.
#include "platform/PosixRegistryImpl.h"

namespace qx::platform {

namespace hivedb {

constexpr size_t kMaxPathDepth = 512;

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

RegResult lookupChild(Impl& h, int64_t parent, std::string_view name, int64_t& id) {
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

RegResult walk(Impl& h, int64_t start, const std::vector<std::string_view>& names,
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

RegResult keyRow(Impl& h, int64_t id, bool& isVolatile) {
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

} // namespace hivedb

using namespace hivedb;

namespace {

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

// Runs a statement on one key (?1) and hands its row to row(); missing when there is none.
template <class Row>
RegResult readRow(const std::shared_ptr<RegistryHive>& hive, RegResult closedError, int64_t key,
                  StmtId stmt, RegResult missing, Row row) {
    Op op(hive, closedError);
    if (op.result() != kRegSuccess) return op.result();
    Use q(op.h(), stmt);
    if (!q.ok()) return q.error();
    q.bind(1, key);
    const int r = q.step();
    if (r == SQLITE_DONE) return missing;
    if (r != SQLITE_ROW) return stepError(r);
    row(q);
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
    Op op(hive_, error_, access_);
    if (op.result() != kRegSuccess) return op.result();
    Impl& h = op.h();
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
    Impl& h = op.h();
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
    Op op(hive_, error_, access_);
    if (op.result() != kRegSuccess) return op.result();
    Impl& h = op.h();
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
    Op op(hive_, error_, access_);
    if (op.result() != kRegSuccess) return op.result();
    Impl& h = op.h();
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

RegResult RegistryKey::countSubkeys(uint32_t& count) const {
    return readRow(hive_, error_, id_, kCountSubkeys, kRegIoFailed,
                   [&](const Use& q) { count = static_cast<uint32_t>(q.integer(0)); });
}

RegResult RegistryKey::queryInfo(RegKeyInfo& info) const {
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    Impl& h = op.h();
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
    return readRow(hive_, error_, id_, kKeyName, kRegKeyDeleted, [&](const Use& q) {
        name = q.text(0);
        isVolatile = q.integer(1) != 0;
    });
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

namespace {

// The value named name of a key, handed to use() while the hive is locked.
template <class UseValue>
RegResult withValue(const std::shared_ptr<RegistryHive>& hive, RegResult closedError, int64_t key,
                    std::string_view name, UseValue use) {
    Op op(hive, closedError);
    if (op.result() != kRegSuccess) return op.result();
    RegValueView v;
    const RegResult rc = readValue(op.h(), key, name, v);
    if (rc == kRegSuccess) use(v);
    return rc;
}

} // namespace

RegResult RegistryKey::queryValueInfo(std::string_view name, RegType& type, uint32_t& size) const {
    return withValue(hive_, error_, id_, name, [&](const RegValueView& v) {
        type = v.type;
        size = static_cast<uint32_t>(v.data.size());
    });
}

RegResult RegistryKey::queryValue(std::string_view name, RegType& type, std::string& data) const {
    return withValue(hive_, error_, id_, name, [&](const RegValueView& v) {
        type = v.type;
        data.assign(v.data.data(), v.data.size());
    });
}

RegResult RegistryKey::setValue(std::string_view name, RegType type, std::string_view data) const {
    Op op(hive_, error_, access_);
    if (op.result() != kRegSuccess) return op.result();
    return writeValue(op.h(), id_, name, type, data.data(), data.size());
}

RegResult RegistryKey::setValues(const RegValueView* values, size_t count, size_t* failed) const {
    size_t at = count;
    RegResult rc;
    {
        Op op(hive_, error_, access_);
        rc = op.result();
        if (rc == kRegSuccess) rc = writeValues(op.h(), id_, values, count, at);
    }
    if (failed) *failed = rc == kRegSuccess ? count : at;
    return rc;
}

namespace {

RegResult writeString(const std::shared_ptr<RegistryHive>& hive, RegResult closedError,
                      RegAccess access, int64_t key, std::string_view name, RegType type,
                      std::string_view text) {
    Op op(hive, closedError, access);
    if (op.result() != kRegSuccess) return op.result();
    Impl& h = op.h();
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

} // namespace qx::platform

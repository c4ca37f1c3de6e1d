// The values of a key: the codec of its blob, and the blob cached for the open transaction.
#include "platform/PosixRegistryImpl.h"

namespace qx::platform {

namespace hivedb {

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

void indexValues(Impl& h) {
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

Found findCached(Impl& h, std::string_view name, RegValueView& v, size_t& at, size_t& size) {
    if (!h.valsIndexed) return findEntry(h.vals, name, v, at, size);
    foldName(name, h.folded);
    const auto found = h.valsIndex.find(h.folded);
    if (found == h.valsIndex.end()) return Found::No;
    at = found->second;
    return entryAt(h.vals, at, v, size) ? Found::Yes : Found::Damaged;
}

} // namespace hivedb

using namespace hivedb;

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

namespace hivedb {

RegResult loadValues(Impl& h, int64_t key, const std::string*& out) {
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

RegResult storeValues(Impl& h, int64_t key) {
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

RegResult checkValues(const RegValueView* values, size_t count, size_t& failed) {
    for (failed = 0; failed < count; ++failed) {
        if (!validValueName(values[failed].name)) return kRegInvalidParameter;
        if (values[failed].data.size() > 0xFFFFFFFFu) return kRegNotEnoughMemory;
    }
    return kRegSuccess;
}

// Each entry gets the data of the last value of its name (keys hold few values, so the names
// are compared pair by pair).
RegResult buildValues(Impl& h, const RegValueView* values, size_t count, size_t& failed) {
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

RegResult writeValues(Impl& h, int64_t key, const RegValueView* values, size_t count,
                      size_t& failed) {
    if (RegResult rc = checkValues(values, count, failed); rc != kRegSuccess) return rc;
    WriteScope scope(h, false);
    RegResult rc = scope.result();
    if (rc != kRegSuccess) return rc;
    if ((rc = buildValues(h, values, count, failed)) != kRegSuccess) return rc;
    if ((rc = storeValues(h, key)) != kRegSuccess) return rc;
    return scope.commit();
}

RegResult readValue(Impl& h, int64_t key, std::string_view name, RegValueView& v) {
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

RegResult writeValue(Impl& h, int64_t key, std::string_view name, RegType type,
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
        storeLittleEndian(vals.data() + at + 4, t, 4);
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


} // namespace hivedb

} // namespace qx::platform

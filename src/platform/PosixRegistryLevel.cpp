// The batch reader: a level of subkeys with all their values in one query.
#include "platform/PosixRegistryImpl.h"

#include <algorithm>

namespace qx::platform {

using namespace hivedb;

namespace {

// The rows of up to maxKeys subkeys of parent whose folded names follow after, each row's name
// and values blob copied into level.bytes. level.more tells that another row follows.
RegResult readRows(Impl& h, int64_t parent, std::string_view after, size_t maxKeys, RegLevel& level) {
    Use q(h, kSubkeysWithValues);
    if (!q.ok()) return q.error();
    q.bind(1, parent);
    q.bindText(2, after);
    sqlite3_stmt* s = q.get();
    auto column = [s](int c) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c)); // before its size
        return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, c)));
    };
    std::string& bytes = level.bytes;
    int r;
    while ((r = q.step()) == SQLITE_ROW) {
        if (level.rows.size() == maxKeys) {
            level.more = true;
            return kRegSuccess;
        }
        RegLevel::Row row{};
        row.id = sqlite3_column_int64(s, 0);
        row.isVolatile = sqlite3_column_int64(s, 3) != 0;
        const std::string_view name = column(1);
        row.name = bytes.size();
        row.nameSize = name.size();
        if (!name.empty()) bytes.append(name);
        bytes += '\0';
        const std::string_view vals = column(2);
        row.vals = bytes.size();
        row.valsSize = vals.size();
        if (!vals.empty()) bytes.append(vals);
        level.rows.push_back(row);
    }
    return r == SQLITE_DONE ? kRegSuccess : stepError(r);
}

// Sets hasSubkeys of the keys read (between after and the last of them): their ids are looked up
// in one query, then each key in them.
RegResult markParents(Impl& h, int64_t parent, std::string_view after, RegLevel& level) {
    const Folded last(level.subkeys.back().name);
    std::vector<int64_t>& parents = level.ids;
    {
        Use q(h, kSubkeysWithChildren);
        if (!q.ok()) return q.error();
        q.bind(1, parent);
        q.bindText(2, after);
        q.bindText(3, last.data(), last.size());
        int r;
        while ((r = q.step()) == SQLITE_ROW) parents.push_back(q.integer(0));
        if (r != SQLITE_DONE) return stepError(r);
    }
    if (parents.empty()) return kRegSuccess;
    std::sort(parents.begin(), parents.end());
    for (size_t i = 0; i < level.subkeys.size(); ++i)
        level.subkeys[i].hasSubkeys = std::binary_search(parents.begin(), parents.end(), level.rows[i].id);
    return kRegSuccess;
}

} // namespace

RegResult RegistryKey::readSubkeys(RegLevel& level, size_t maxKeys) const {
    return readLevel(level, maxKeys, false);
}

RegResult RegistryKey::readSubkeysForWrite(RegLevel& level, size_t maxKeys) const {
    if (hive_ && access_ != RegAccess::All) {
        level.clear();
        return kRegAccessDenied;
    }
    return readLevel(level, maxKeys, true);
}

RegResult RegistryKey::readLevel(RegLevel& level, size_t maxKeys, bool forWrite) const {
    const bool resume = level.more;
    level.clear();
    level.rows.clear();
    level.ids.clear();
    Op op(hive_, error_);
    if (op.result() != kRegSuccess) return op.result();
    Impl& h = op.h();
    if (forWrite && h.readOnly) return kRegAccessDenied;
    const std::string_view after = resume ? std::string_view(level.after) : std::string_view();
    auto fail = [&level](RegResult rc) {
        level.clear();
        return rc;
    };

    // One row per key, its values in its blob: pending values of this connection go in first.
    RegResult rc = h.flushValues();
    if (rc == kRegSuccess) rc = readRows(h, id_, after, std::max<size_t>(maxKeys, 1), level);
    if (rc != kRegSuccess) return fail(rc);
    const RegAccess access = forWrite ? RegAccess::All : RegAccess::Read;
    for (const RegLevel::Row& row : level.rows) {
        const size_t firstValue = level.values.size();
        if (!decodeValues(level.valsOf(row), level.values)) return fail(kRegBadDb);
        level.subkeys.push_back({level.nameOf(row), RegistryKey(hive_, row.id, access), firstValue,
                                 level.values.size() - firstValue, row.isVolatile, false});
    }
    if (forWrite && !level.subkeys.empty())
        if ((rc = markParents(h, id_, after, level)) != kRegSuccess) return fail(rc);
    if (level.more) {
        const Folded last(level.subkeys.back().name);
        level.after.assign(last.data(), static_cast<size_t>(last.size()));
    }
    return kRegSuccess;
}

} // namespace qx::platform

// The batch reader: a level of subkeys with all their values in one query.
#include "platform/PosixRegistryImpl.h"

#include <algorithm>

namespace qx::platform {

using namespace hivedb;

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
    Impl& h = op.h();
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

} // namespace qx::platform

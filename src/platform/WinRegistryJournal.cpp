#include "platform/WinRegistryJournal.h"

#include "platform/Platform.h"
#include "platform/WinUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qx::platform {

namespace {

constexpr const char* kJournals = "Software\\qxPropHandling\\Journals\\";
constexpr const char* kOpen = "open";

// Records: one letter, then length-prefixed fields.
//   V path name type data   the value existed: write it back
//   A path name             the value did not exist: delete it
//   K path                  the key did not exist: delete its tree
//   T path keep n           the tree was copied to trees\<n>: put the copy back
void put32(std::string& out, uint32_t v) { appendLittleEndian(out, v, 4); }
void putField(std::string& out, std::string_view s) {
    put32(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool u32(uint32_t& v) {
        if (data_.size() - at_ < 4 || at_ > data_.size()) return false;
        v = static_cast<uint32_t>(readLittleEndian(data_.substr(at_, 4)));
        at_ += 4;
        return true;
    }
    bool field(std::string& s) {
        uint32_t n = 0;
        if (!u32(n) || data_.size() - at_ < n) return false;
        s.assign(data_.substr(at_, n));
        at_ += n;
        return true;
    }

private:
    std::string_view data_;
    size_t at_ = 0;
};

std::string fold(std::string_view s) {
    std::string out;
    foldName(s, out);
    return out;
}

bool within(const std::string& path, const std::string& base) {
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '\\');
}

std::string entryName(size_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%08zu", i);
    return name;
}

// The registry's wide functions with the library's names (Latin-1, see WinRegistry.cpp) and the
// stored bytes as they are: the journal copies data without reading it.
class Wide {
public:
    explicit Wide(const char* s) : null_(s == nullptr), text_(s ? latin1Wide(s) : std::wstring()) {}
    const wchar_t* get() const { return null_ ? nullptr : text_.c_str(); }

private:
    bool null_;
    std::wstring text_;
};

LONG wOpenKeyEx(HKEY h, const char* sub, DWORD options, REGSAM sam, PHKEY out) {
    return RegOpenKeyExW(h, Wide(sub).get(), options, sam, out);
}
LONG wCreateKeyEx(HKEY h, const char* sub, DWORD, char*, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY out,
                  LPDWORD disposition) {
    return RegCreateKeyExW(h, Wide(sub).get(), 0, nullptr, options, sam, sa, out, disposition);
}
LONG wSetValueEx(HKEY h, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    // Not followed by a zero unit, which the system would count as a forgotten terminator.
    std::string copy(reinterpret_cast<const char*>(data), size);
    copy.append(sizeof(wchar_t), '\xFF');
    return RegSetValueExW(h, Wide(name).get(), 0, type, reinterpret_cast<const BYTE*>(copy.data()), size);
}
LONG wQueryValueEx(HKEY h, const char* name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    return RegQueryValueExW(h, Wide(name).get(), nullptr, type, data, size);
}
LONG wDeleteValue(HKEY h, const char* name) { return RegDeleteValueW(h, Wide(name).get()); }
LONG wDeleteTree(HKEY h, const char* sub) { return RegDeleteTreeW(h, Wide(sub).get()); }
LONG wDeleteKey(HKEY h, const char* sub) { return RegDeleteKeyW(h, Wide(sub).get()); }

// Reads every value of h with its data.
LONG allValues(HKEY h, std::vector<RegValue>& values) {
    values.clear();
    DWORD maxName = 0, maxData = 0;
    LONG rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                               nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::wstring name(maxName + 2, L'\0');
    std::string data(maxData + 2, '\0');
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size()), size = static_cast<DWORD>(data.size()), type = 0;
        rc = RegEnumValueW(h, i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        values.push_back(RegValue{latin1Bytes(std::wstring_view(name.data(), nameLen)), static_cast<RegType>(type),
                                  data.substr(0, size)});
    }
}

LONG allSubkeys(HKEY h, std::vector<std::string>& names) {
    names.clear();
    wchar_t name[kRegMaxKeyName + 1];
    for (DWORD i = 0;; ++i) {
        DWORD len = kRegMaxKeyName + 1;
        const LONG rc = RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        names.push_back(latin1Bytes(std::wstring_view(name, len)));
    }
}

bool isVolatileKey(HKEY h) {
    HKEY probe = nullptr;
    DWORD disposition = 0;
    constexpr const char* kProbe = "qxPropHandling volatility probe {5B0E}";
    const LONG rc = wCreateKeyEx(h, kProbe, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &probe,
                                    &disposition);
    if (rc == ERROR_CHILD_MUST_BE_VOLATILE) return true;
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(probe);
        if (disposition == REG_CREATED_NEW_KEY) wDeleteKey(h, kProbe);
    }
    return false;
}

// A copy of a tree: node holds "volatile", the values in node\values, each subkey in node\keys.
LONG copyOut(HKEY src, HKEY node) {
    const DWORD vol = isVolatileKey(src) ? 1 : 0;
    LONG rc = wSetValueEx(node, "volatile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&vol), sizeof vol);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY values = nullptr, keys = nullptr;
    if ((rc = wCreateKeyEx(node, "values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &values, nullptr)) != ERROR_SUCCESS)
        return rc;
    std::vector<RegValue> all;
    rc = allValues(src, all);
    for (size_t i = 0; rc == ERROR_SUCCESS && i < all.size(); ++i)
        rc = wSetValueEx(values, all[i].name.c_str(), 0, static_cast<DWORD>(all[i].type),
                            reinterpret_cast<const BYTE*>(all[i].data.data()), static_cast<DWORD>(all[i].data.size()));
    RegCloseKey(values);
    if (rc != ERROR_SUCCESS) return rc;
    if ((rc = wCreateKeyEx(node, "keys", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &keys, nullptr)) != ERROR_SUCCESS)
        return rc;
    std::vector<std::string> names;
    rc = allSubkeys(src, names);
    for (size_t i = 0; rc == ERROR_SUCCESS && i < names.size(); ++i) {
        HKEY child = nullptr, childNode = nullptr;
        if ((rc = wOpenKeyEx(src, names[i].c_str(), 0, KEY_ALL_ACCESS, &child)) != ERROR_SUCCESS) break;
        rc = wCreateKeyEx(keys, names[i].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &childNode, nullptr);
        if (rc == ERROR_SUCCESS) {
            rc = copyOut(child, childNode);
            RegCloseKey(childNode);
        }
        RegCloseKey(child);
    }
    RegCloseKey(keys);
    return rc;
}

// Puts a copy back at path (below root); the key there is created when missing.
LONG copyIn(HKEY root, const std::string& path, HKEY node) {
    DWORD vol = 0, size = sizeof vol;
    wQueryValueEx(node, "volatile", nullptr, nullptr, reinterpret_cast<BYTE*>(&vol), &size);
    HKEY target = nullptr;
    LONG rc = wCreateKeyEx(root, path.empty() ? nullptr : path.c_str(), 0, nullptr,
                              vol ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &target,
                              nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    HKEY values = nullptr, keys = nullptr;
    if (wOpenKeyEx(node, "values", 0, KEY_READ, &values) == ERROR_SUCCESS) {
        std::vector<RegValue> all;
        rc = allValues(values, all);
        for (size_t i = 0; rc == ERROR_SUCCESS && i < all.size(); ++i)
            rc = wSetValueEx(target, all[i].name.c_str(), 0, static_cast<DWORD>(all[i].type),
                                reinterpret_cast<const BYTE*>(all[i].data.data()),
                                static_cast<DWORD>(all[i].data.size()));
        RegCloseKey(values);
    }
    RegCloseKey(target);
    if (rc == ERROR_SUCCESS && wOpenKeyEx(node, "keys", 0, KEY_READ, &keys) == ERROR_SUCCESS) {
        std::vector<std::string> names;
        rc = allSubkeys(keys, names);
        for (size_t i = 0; rc == ERROR_SUCCESS && i < names.size(); ++i) {
            HKEY child = nullptr;
            if ((rc = wOpenKeyEx(keys, names[i].c_str(), 0, KEY_READ, &child)) != ERROR_SUCCESS) break;
            rc = copyIn(root, path.empty() ? names[i] : path + "\\" + names[i], child);
            RegCloseKey(child);
        }
        RegCloseKey(keys);
    }
    return rc;
}

} // namespace

RegistryJournal::~RegistryJournal() {
    if (journal_) RegCloseKey(journal_);
}

void RegistryJournal::attach(HKEY root, const std::string& name) {
    root_ = root;
    std::string escaped = name;
    for (char& c : escaped)
        if (c == '\\' || c == '/' || c == ':') c = '#';
    if (escaped.size() > 200) escaped = objectFileName(name);
    journalPath_ = kJournals + escaped;
}

bool RegistryJournal::covered(const std::string& path) const {
    const std::string f = fold(path);
    for (const std::string& base : coveredPaths_)
        if (within(f, base)) return true;
    return false;
}

RegResult RegistryJournal::append(const std::string& record) {
    const std::string name = entryName(count_);
    const LONG rc = wSetValueEx(journal_, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(record.data()),
                                   static_cast<DWORD>(record.size()));
    if (rc == ERROR_SUCCESS) ++count_;
    return rc;
}

RegResult RegistryJournal::begin() {
    if (journal_) {
        RegCloseKey(journal_);
        journal_ = nullptr;
    }
    wDeleteTree(HKEY_CURRENT_USER, journalPath_.c_str());
    LONG rc = wCreateKeyEx(HKEY_CURRENT_USER, journalPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &journal_, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const DWORD pid = GetCurrentProcessId();
    rc = wSetValueEx(journal_, kOpen, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
    if (rc != ERROR_SUCCESS) return rc;
    active_ = true;
    count_ = 0;
    marks_.clear();
    coveredPaths_.clear();
    notedValues_.clear();
    return kRegSuccess;
}

RegResult RegistryJournal::commit() {
    if (!active_) return kRegSuccess;
    active_ = false;
    // Deleting "open" is the commit; the records left after it are ignored and cleared.
    const LONG rc = wDeleteValue(journal_, kOpen);
    RegCloseKey(journal_);
    journal_ = nullptr;
    wDeleteTree(HKEY_CURRENT_USER, journalPath_.c_str());
    return rc;
}

void RegistryJournal::rollback() {
    if (!active_) return;
    undoFrom(0);
    commit();
}

void RegistryJournal::mark() {
    marks_.push_back(count_);
    // Writes after the mark are recorded in full, so that the mark can be rolled back to.
    coveredPaths_.clear();
    notedValues_.clear();
}

void RegistryJournal::unmark() {
    if (!marks_.empty()) marks_.pop_back();
}

void RegistryJournal::rollbackToMark() {
    if (marks_.empty()) return;
    const size_t first = marks_.back();
    marks_.pop_back();
    undoFrom(first);
    for (size_t i = first; i < count_; ++i) wDeleteValue(journal_, entryName(i).c_str());
    count_ = first;
    coveredPaths_.clear();
    notedValues_.clear();
}

RegResult RegistryJournal::noteValue(HKEY key, const std::string& keyPath, const std::string& name) {
    if (covered(keyPath)) return kRegSuccess;
    std::string noted = fold(keyPath) + "\n" + fold(name);
    if (std::find(notedValues_.begin(), notedValues_.end(), noted) != notedValues_.end()) return kRegSuccess;
    DWORD type = 0, size = 0;
    LONG rc = wQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, &size);
    std::string record;
    if (rc == ERROR_FILE_NOT_FOUND) {
        record = "A";
        putField(record, keyPath);
        putField(record, name);
    } else if (rc == ERROR_SUCCESS) {
        std::string data(size, '\0');
        rc = wQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc != ERROR_SUCCESS) return rc;
        data.resize(size);
        record = "V";
        putField(record, keyPath);
        putField(record, name);
        put32(record, type);
        putField(record, data);
    } else {
        return rc;
    }
    if ((rc = append(record)) != kRegSuccess) return rc;
    notedValues_.push_back(std::move(noted));
    return kRegSuccess;
}

RegResult RegistryJournal::noteNewKey(const std::string& path) {
    if (covered(path)) return kRegSuccess;
    std::string record = "K";
    putField(record, path);
    const RegResult rc = append(record);
    if (rc == kRegSuccess) coveredPaths_.push_back(fold(path));
    return rc;
}

RegResult RegistryJournal::noteDeleteTree(const std::string& path, bool keepKey) {
    if (covered(path)) return kRegSuccess;
    HKEY src = nullptr;
    LONG rc = wOpenKeyEx(root_, path.empty() ? nullptr : path.c_str(), 0, KEY_ALL_ACCESS, &src);
    if (rc == ERROR_FILE_NOT_FOUND) return kRegSuccess; // the delete will fail and change nothing
    if (rc != ERROR_SUCCESS) return rc;
    const std::string nodePath = "trees\\" + std::to_string(count_);
    HKEY node = nullptr;
    rc = wCreateKeyEx(journal_, nodePath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &node, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = copyOut(src, node);
        RegCloseKey(node);
    }
    RegCloseKey(src);
    if (rc != ERROR_SUCCESS) return rc;
    std::string record = "T";
    putField(record, path);
    put32(record, keepKey ? 1 : 0);
    putField(record, nodePath);
    if ((rc = append(record)) != kRegSuccess) return rc;
    coveredPaths_.push_back(fold(path));
    return kRegSuccess;
}

RegResult RegistryJournal::undoFrom(size_t first) {
    RegResult result = kRegSuccess;
    for (size_t i = count_; i-- > first;) {
        const std::string name = entryName(i);
        DWORD type = 0, size = 0;
        if (wQueryValueEx(journal_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) continue;
        std::string record(size, '\0');
        if (wQueryValueEx(journal_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(record.data()), &size) !=
                ERROR_SUCCESS ||
            record.empty())
            continue;
        Reader in(std::string_view(record).substr(1));
        std::string path, value, data;
        uint32_t valueType = 0, keep = 0;
        LONG rc = ERROR_SUCCESS;
        switch (record[0]) {
        case 'V':
        case 'A': {
            if (!in.field(path) || !in.field(value)) break;
            if (record[0] == 'V' && (!in.u32(valueType) || !in.field(data))) break;
            HKEY key = nullptr;
            rc = wOpenKeyEx(root_, path.empty() ? nullptr : path.c_str(), 0, KEY_ALL_ACCESS, &key);
            if (rc != ERROR_SUCCESS) break;
            if (record[0] == 'V')
                rc = wSetValueEx(key, value.c_str(), 0, valueType, reinterpret_cast<const BYTE*>(data.data()),
                                    static_cast<DWORD>(data.size()));
            else if ((rc = wDeleteValue(key, value.c_str())) == ERROR_FILE_NOT_FOUND)
                rc = ERROR_SUCCESS;
            RegCloseKey(key);
            break;
        }
        case 'K':
            if (!in.field(path)) break;
            if ((rc = wDeleteTree(root_, path.c_str())) == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
            break;
        case 'T': {
            if (!in.field(path) || !in.u32(keep) || !in.field(data)) break;
            if (keep) {
                HKEY key = nullptr;
                if (wOpenKeyEx(root_, path.empty() ? nullptr : path.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
                    wDeleteTree(key, nullptr);
                    RegCloseKey(key);
                }
            } else {
                wDeleteTree(root_, path.c_str());
            }
            HKEY node = nullptr;
            if ((rc = wOpenKeyEx(journal_, data.c_str(), 0, KEY_READ, &node)) != ERROR_SUCCESS) break;
            rc = copyIn(root_, path, node);
            RegCloseKey(node);
            break;
        }
        default:
            break;
        }
        if (rc != ERROR_SUCCESS) {
            result = rc;
            debugOutput("qx::platform::RegistryJournal: ERROR!!! Couldn't undo a change of '" + path +
                        "' (WinApi code: " + std::to_string(rc) + ").\n");
        }
    }
    return result;
}

RegResult RegistryJournal::recover() {
    HKEY journal = nullptr;
    LONG rc = wOpenKeyEx(HKEY_CURRENT_USER, journalPath_.c_str(), 0, KEY_ALL_ACCESS, &journal);
    if (rc == ERROR_FILE_NOT_FOUND) return kRegSuccess;
    if (rc != ERROR_SUCCESS) return rc;
    const bool open = wQueryValueEx(journal, kOpen, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    if (open) {
        // The records are numbered from 0 without gaps but the last may be missing.
        size_t n = 0;
        while (wQueryValueEx(journal, entryName(n).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) ++n;
        journal_ = journal;
        count_ = n;
        rc = undoFrom(0);
        debugOutput("qx::platform::RegistryJournal: a registry transaction of a process that ended was rolled back (" +
                    std::to_string(n) + " changes).\n");
        journal_ = nullptr;
        count_ = 0;
    }
    RegCloseKey(journal);
    wDeleteTree(HKEY_CURRENT_USER, journalPath_.c_str());
    return rc == ERROR_SUCCESS ? kRegSuccess : rc;
}

} // namespace qx::platform

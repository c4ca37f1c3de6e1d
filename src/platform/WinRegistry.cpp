// The registry on Windows: the system's own, through advapi32. Names and string data are the
// library's bytes, one UTF-16 unit each (Latin-1), so that what is stored is read back byte for
// byte and sizes are the library's: the ANSI functions depend on the code page and, under Wine,
// add a terminator to long strings stored without one. Characters beyond Latin-1 written by
// other programs read as '?'.
//
// Where the system differs from the library's rules it is brought in line here: subkeys are
// listed sorted ignoring case whatever order the system keeps; a key's volatility, which the API
// does not report, is found by trying to create a non-volatile child (refused below a volatile
// key, otherwise created and deleted again at once). Values come in the system's order (write
// order on Windows, name order under Wine): an order kept beside them would be one more value in
// every key, seen by every other program that reads the keys and wrong once one of them writes.
//
// Transactions: Windows offers registry transactions, Wine does not, and neither keeps readers of
// the raw registry from seeing a write half done. A transaction here is the hive's named mutex,
// which every reader and writer of the library takes, plus an undo journal (WinRegistryJournal)
// that puts the old state back on rollback, and after a writer was killed, on the next access.
#include "platform/Registry.h"

#include "platform/Platform.h"
#include "platform/WinRegistryJournal.h"
#include "platform/WinUtil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qx::platform {

struct WinKey {
    HKEY h = nullptr;
    bool owned = false;
    std::string path; // below the hive's root, as opened ("" for the root)
    ~WinKey() {
        if (owned && h) RegCloseKey(h);
    }
};

struct RegistryHive::Impl {
    HKEY root = nullptr;
    bool ownsRoot = false;
    std::string path;
    std::string bootId;
    bool readOnly = false;
    HANDLE lock = nullptr; // the hive's named mutex: one transaction at a time
    // Timed: a thread that holds it may wait for another that waits for it (a caller's callback
    // during an import), so every wait ends after busyTimeoutMs.
    std::recursive_timed_mutex mutex;
    uint32_t busyTimeoutMs = kRegDefaultBusyTimeoutMs;
    bool brokenTx = false; // the open transaction was rolled back by an injected fault
    int txDepth = 0;
    std::atomic<bool> checked{false}; // the journal was looked at since the hive was opened
    RegistryJournal journal;
    ~Impl() {
        if (lock) CloseHandle(lock);
        if (ownsRoot && root) RegCloseKey(root);
    }
};

namespace {

constexpr const wchar_t* kVolatilityProbe = L"qxPropHandling volatility probe {5B0E}";
constexpr const char* kPrivateHives = "Software\\qxPropHandling\\Hives";

std::string systemHiveName(RegHive hive) {
    return hive == RegHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

bool lockFor(std::recursive_timed_mutex& m, uint32_t ms) {
    return m.try_lock() || m.try_lock_for(std::chrono::milliseconds(ms));
}

// What the test hook makes of a change about to be made; it may end the open transaction, as an
// I/O error ends SQLite's.
RegResult injectedFault(RegistryHive::Impl& h, const char* operation, std::string_view name) {
    if (h.txDepth > 0 && h.brokenTx) return kRegCantWrite; // the rest would commit half a change
    const RegFault f = registryFault(operation, name);
    if (f.result != kRegSuccess && f.rollsBack && h.journal.active()) {
        h.journal.rollback();
        h.brokenTx = true;
    }
    return f.result;
}

bool validKeyName(std::string_view name) {
    return !name.empty() && name.size() <= kRegMaxKeyName && name.find('\0') == std::string_view::npos;
}

bool validValueName(std::string_view name) {
    return name.size() <= kRegMaxValueName && name.find('\0') == std::string_view::npos;
}

// The path with empty names dropped, as the library's store reads it. False for a bad name.
bool normalPath(std::string_view path, std::string& out) {
    out.clear();
    size_t start = 0;
    size_t depth = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (!name.empty()) {
            if (!validKeyName(name) || ++depth > 512) return false;
            if (!out.empty()) out += '\\';
            out.append(name);
        }
        start = end + 1;
    }
    return true;
}

std::string joinPath(const std::string& base, const std::string& rest) {
    if (base.empty()) return rest;
    if (rest.empty()) return base;
    return base + "\\" + rest;
}

// Subkey order: letters folded to capitals, then byte order.
bool foldedLess(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(foldAscii(a[i]));
        const auto y = static_cast<unsigned char>(foldAscii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// What the registry stores for the library's data, and back.
std::string storedData(DWORD type, std::string_view data) {
    if (!isStringType(type)) return std::string(data);
    const std::wstring wide = latin1Wide(data);
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

std::string libraryData(DWORD type, std::string raw) {
    if (!isStringType(type)) return raw;
    std::wstring wide(raw.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), raw.data(), wide.size() * sizeof(wchar_t));
    return latin1Bytes(wide);
}

REGSAM samOf(RegAccess access) { return access == RegAccess::All ? KEY_ALL_ACCESS : KEY_READ; }

RegResult listSubkeys(HKEY h, std::vector<std::string>& names) {
    names.clear();
    wchar_t name[kRegMaxKeyName + 1];
    for (DWORD i = 0;; ++i) {
        DWORD len = kRegMaxKeyName + 1;
        const LONG rc = RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        names.push_back(latin1Bytes(std::wstring_view(name, len)));
    }
    std::sort(names.begin(), names.end(), foldedLess);
    return kRegSuccess;
}

RegResult listValues(HKEY h, std::vector<RegValue>& values, bool withData) {
    values.clear();
    DWORD maxName = 0;
    LONG rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr,
                               nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::wstring name(maxName + 2, L'\0');
    std::string raw;
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        DWORD type = 0, size = 0;
        // Names and types from the listing, the data by name: Wine's listing gives long strings
        // one unit more than was stored.
        rc = RegEnumValueW(h, i, name.data(), &nameLen, nullptr, &type, nullptr, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) {
            name.resize(kRegMaxValueName + 2);
            --i;
            continue;
        }
        if (rc != ERROR_SUCCESS) return rc;
        const std::wstring_view wideName(name.data(), nameLen);
        if (withData) {
            const std::wstring terminated(wideName);
            for (;;) {
                size = 0;
                rc = RegQueryValueExW(h, terminated.c_str(), nullptr, &type, nullptr, &size);
                if (rc != ERROR_SUCCESS) break;
                raw.resize(size);
                rc = RegQueryValueExW(h, terminated.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &size);
                if (rc != ERROR_MORE_DATA) break;
            }
            if (rc == ERROR_FILE_NOT_FOUND) continue; // deleted meanwhile
            if (rc != ERROR_SUCCESS) return rc;
            raw.resize(size);
        }
        const DWORD librarySize = isStringType(type) ? size / sizeof(wchar_t) : size;
        values.push_back(RegValue{latin1Bytes(wideName), static_cast<RegType>(type),
                                  withData ? libraryData(type, raw) : std::string(librarySize, '\0')});
    }
    return kRegSuccess;
}

bool probeVolatile(HKEY h, bool& isVolatile) {
    HKEY probe = nullptr;
    DWORD disposition = 0;
    const LONG rc = RegCreateKeyExW(h, kVolatilityProbe, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr,
                                    &probe, &disposition);
    if (rc == ERROR_CHILD_MUST_BE_VOLATILE) {
        isVolatile = true;
        return true;
    }
    if (rc != ERROR_SUCCESS) return false;
    RegCloseKey(probe);
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyW(h, kVolatilityProbe);
    isVolatile = false;
    return true;
}

struct ProcessHives {
    std::mutex mutex;
    bool configured = false;
    std::string dir; // QXPROP_REGISTRY_DIR or configureRegistry's: private hives named after it
    std::shared_ptr<RegistryHive> hives[2];
};

ProcessHives& processHives() {
    // Never destroyed: keys may still be used while other globals are torn down.
    static ProcessHives* p = new ProcessHives;
    return *p;
}

std::wstring lockNameOf(const std::string& hivePath) {
    std::string name = "qxPropHandling registry " + hivePath;
    for (char& c : name)
        if (c == '\\') c = '/';
    return kernelObjectName(name);
}

RegResult makeHive(HKEY root, bool ownsRoot, const std::string& path, std::unique_ptr<RegistryHive::Impl>& impl) {
    impl = std::make_unique<RegistryHive::Impl>();
    impl->root = root;
    impl->ownsRoot = ownsRoot;
    impl->path = path;
    impl->lock = CreateMutexW(nullptr, FALSE, lockNameOf(path).c_str());
    if (!impl->lock) return static_cast<RegResult>(GetLastError());
    impl->journal.attach(root, path);
    return kRegSuccess;
}

} // namespace

// ---- hives ------------------------------------------------------------------------------------

RegistryHive::RegistryHive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryHive::~RegistryHive() = default;

// "HKEY_LOCAL_MACHINE" and "HKEY_CURRENT_USER" are the system's hives; any other path names a
// private hive, a key of the user's registry named after path, which tools and tests use to work
// beside the real ones.
RegResult RegistryHive::open(const std::string& path, const RegistryHiveOptions& options,
                             std::shared_ptr<RegistryHive>& out) {
    HKEY root = nullptr;
    bool owned = false;
    if (path == systemHiveName(RegHive::LocalMachine)) {
        root = HKEY_LOCAL_MACHINE;
    } else if (path == systemHiveName(RegHive::CurrentUser)) {
        root = HKEY_CURRENT_USER;
    } else {
        std::string escaped = path;
        for (char& c : escaped)
            if (c == '\\' || c == '/' || c == ':') c = '#';
        if (escaped.size() > 200) escaped = objectFileName(path);
        if (escaped.empty()) return kRegInvalidParameter;
        const LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, latin1Wide(std::string(kPrivateHives) + "\\" + escaped).c_str(),
                                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        owned = true;
    }
    std::unique_ptr<Impl> impl;
    const RegResult made = makeHive(root, owned, path, impl);
    if (made != kRegSuccess) {
        if (owned) RegCloseKey(root);
        return made;
    }
    impl->bootId = options.bootId;
    impl->busyTimeoutMs = options.busyTimeoutMs;
    out.reset(new RegistryHive(std::move(impl)));
    return kRegSuccess;
}

RegistryKey RegistryHive::root() {
    auto key = std::make_shared<WinKey>();
    key->h = impl_->root;
    return RegistryKey(shared_from_this(), std::move(key), RegAccess::All);
}
const std::string& RegistryHive::path() const { return impl_->path; }
bool RegistryHive::readOnly() const { return impl_->readOnly; }
const std::string& RegistryHive::bootId() const { return impl_->bootId; }

namespace {

void configureLocked(ProcessHives& p, const char* dir) {
    if (!dir) dir = std::getenv("QXPROP_REGISTRY_DIR");
    p.dir = dir ? dir : "";
    p.configured = true;
    p.hives[0].reset();
    p.hives[1].reset();
}

std::string hivePathLocked(ProcessHives& p, RegHive hive) {
    if (!p.configured) configureLocked(p, nullptr);
    if (p.dir.empty()) return systemHiveName(hive);
    return p.dir + (hive == RegHive::LocalMachine ? "/machine.db" : "/user.db");
}

} // namespace

std::string registryHivePath(RegHive hive) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    return hivePathLocked(p, hive);
}

// The process's hives are the system's. A folder (QXPROP_REGISTRY_DIR, or the one named here;
// null re-reads the setting) makes them private hives named after it instead (RegistryHive::open):
// keys below HKEY_CURRENT_USER, so that tools and tests can work beside the real registry.
void configureRegistry(const char* dir) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    configureLocked(p, dir);
}

RegistryKey RegistryKey::root(RegHive hive) {
    ProcessHives& p = processHives();
    std::lock_guard<std::mutex> lock(p.mutex);
    const int i = hive == RegHive::LocalMachine ? 0 : 1;
    if (!p.hives[i]) {
        const std::string path = hivePathLocked(p, hive);
        const RegResult rc = RegistryHive::open(path, RegistryHiveOptions{}, p.hives[i]);
        if (rc != kRegSuccess) {
            debugOutput("qx::platform::RegistryKey::root: ERROR!!! Can't open registry hive " + path +
                        " (error " + std::to_string(rc) + ").\n");
            RegistryKey failed;
            failed.error_ = rc;
            return failed;
        }
    }
    return p.hives[i]->root();
}

// ---- keys --------------------------------------------------------------------------------------

namespace {

// Every operation holds the hive's mutex while it runs (re-entrant: inside a transaction it is
// held already), so that it never sees another process's transaction half done. Whoever finds
// the mutex abandoned, or uses the hive for the first time, plays back what a killed writer left.
class HiveAccess {
public:
    explicit HiveAccess(RegistryHive::Impl& h) : h_(h) {
        const DWORD w = WaitForSingleObject(h.lock, h.busyTimeoutMs);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            rc_ = w == WAIT_TIMEOUT ? kRegBusy : kRegIoFailed;
            return;
        }
        held_ = true;
        if (w == WAIT_ABANDONED || !h.checked.load(std::memory_order_acquire)) {
            std::lock_guard<std::recursive_timed_mutex> lock(h.mutex);
            if (!h.journal.active()) rc_ = h.journal.recover();
            h.checked.store(true, std::memory_order_release);
        }
    }
    ~HiveAccess() {
        if (held_) ReleaseMutex(h_.lock);
    }
    HiveAccess(const HiveAccess&) = delete;
    HiveAccess& operator=(const HiveAccess&) = delete;
    RegResult result() const { return rc_; }

private:
    RegistryHive::Impl& h_;
    RegResult rc_ = kRegSuccess;
    bool held_ = false;
};

} // namespace

#define QX_KEY_OR_RETURN()                                                                          \
    if (!hive_) return error_;                                                                      \
    HiveAccess hiveAccess(hive_->impl());                                                           \
    if (hiveAccess.result() != kRegSuccess) return hiveAccess.result()

void RegistryKey::close() {
    hive_.reset();
    key_.reset();
    id_ = 0;
    error_ = kRegInvalidHandle;
}

RegResult RegistryKey::createKey(std::string_view path, bool isVolatile, RegistryKey& out, bool* created) const {
    QX_KEY_OR_RETURN();
    if (access_ != RegAccess::All) return kRegAccessDenied;
    std::string rel;
    if (!normalPath(path, rel)) return kRegInvalidParameter;
    if (rel.empty()) {
        out = *this;
        if (created) *created = false;
        return kRegSuccess;
    }
    RegistryHive::Impl& h = hive_->impl();
    std::lock_guard<std::recursive_timed_mutex> lock(h.mutex);
    if (const RegResult rc = injectedFault(h, "createKey", path); rc != kRegSuccess) return rc;
    const std::string full = joinPath(key_->path, rel);
    // The journal needs to know the first key that a creation adds.
    std::string firstNew;
    if (h.journal.active()) {
        std::string at;
        size_t start = 0;
        while (start <= rel.size()) {
            size_t end = rel.find('\\', start);
            if (end == std::string::npos) end = rel.size();
            at = joinPath(key_->path, rel.substr(0, end));
            HKEY probe = nullptr;
            if (RegOpenKeyExW(h.root, latin1Wide(at).c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
                firstNew = at;
                break;
            }
            RegCloseKey(probe);
            start = end + 1;
        }
        if (!firstNew.empty()) {
            const RegResult rc = h.journal.noteNewKey(firstNew);
            if (rc != kRegSuccess) return rc;
        }
    }
    HKEY hk = nullptr;
    DWORD disposition = 0;
    const LONG rc = RegCreateKeyExW(key_->h, latin1Wide(rel).c_str(), 0, nullptr,
                                    isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                    nullptr, &hk, &disposition);
    if (rc != ERROR_SUCCESS) return rc;
    auto key = std::make_shared<WinKey>();
    key->h = hk;
    key->owned = true;
    key->path = full;
    out = RegistryKey(hive_, std::move(key), RegAccess::All);
    if (created) *created = disposition == REG_CREATED_NEW_KEY;
    return kRegSuccess;
}

RegResult RegistryKey::openKey(std::string_view path, RegistryKey& out, RegAccess access) const {
    QX_KEY_OR_RETURN();
    std::string rel;
    if (!normalPath(path, rel)) return kRegInvalidParameter;
    HKEY hk = nullptr;
    const std::wstring wide = latin1Wide(rel);
    const LONG rc = RegOpenKeyExW(key_->h, rel.empty() ? nullptr : wide.c_str(), 0, samOf(access), &hk);
    if (rc != ERROR_SUCCESS) return rc;
    auto key = std::make_shared<WinKey>();
    key->h = hk;
    key->owned = true;
    key->path = joinPath(key_->path, rel);
    out = RegistryKey(hive_, std::move(key), access);
    return kRegSuccess;
}

RegResult RegistryKey::deleteTree(std::string_view path) const {
    QX_KEY_OR_RETURN();
    if (access_ != RegAccess::All) return kRegAccessDenied;
    std::string rel;
    if (!normalPath(path, rel)) return kRegInvalidParameter;
    RegistryHive::Impl& h = hive_->impl();
    std::lock_guard<std::recursive_timed_mutex> lock(h.mutex);
    if (const RegResult rc = injectedFault(h, "deleteTree", path); rc != kRegSuccess) return rc;
    if (h.journal.active()) {
        const RegResult rc = h.journal.noteDeleteTree(joinPath(key_->path, rel), rel.empty());
        if (rc != kRegSuccess) return rc;
    }
    const std::wstring wide = latin1Wide(rel);
    return RegDeleteTreeW(key_->h, rel.empty() ? nullptr : wide.c_str());
}

RegResult RegistryKey::deleteValue(std::string_view name) const {
    QX_KEY_OR_RETURN();
    if (access_ != RegAccess::All) return kRegAccessDenied;
    if (!validValueName(name)) return kRegInvalidParameter;
    const std::string n(name);
    RegistryHive::Impl& h = hive_->impl();
    std::lock_guard<std::recursive_timed_mutex> lock(h.mutex);
    if (const RegResult rc = injectedFault(h, "deleteValue", name); rc != kRegSuccess) return rc;
    if (h.journal.active()) {
        const RegResult rc = h.journal.noteValue(key_->h, key_->path, n);
        if (rc != kRegSuccess) return rc;
    }
    return RegDeleteValueW(key_->h, latin1Wide(n).c_str());
}

RegResult RegistryKey::subkeyName(uint32_t index, std::string& name) const {
    std::vector<std::string> names;
    const RegResult rc = enumSubkeys(names);
    if (rc != kRegSuccess) return rc;
    if (index >= names.size()) return kRegNoMoreItems;
    name = names[index];
    return kRegSuccess;
}

RegResult RegistryKey::enumSubkeys(std::vector<std::string>& names) const {
    names.clear();
    QX_KEY_OR_RETURN();
    return listSubkeys(key_->h, names);
}

RegResult RegistryKey::readSubkeys(RegLevel& level, size_t maxKeys) const { return readLevel(level, maxKeys, false); }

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
    const bool resume = level.more;
    level.subkeys.clear();
    level.values.clear();
    level.bytes.clear();
    level.more = false;
    QX_KEY_OR_RETURN();
    std::vector<std::string> names;
    RegResult rc = listSubkeys(key_->h, names);
    if (rc != kRegSuccess) return rc;
    size_t first = 0;
    if (resume)
        first = static_cast<size_t>(std::upper_bound(names.begin(), names.end(), level.after, foldedLess) -
                                    names.begin());
    const size_t last = maxKeys == SIZE_MAX ? names.size() : std::min(names.size(), first + maxKeys);

    // Built as offsets first: the views are made once the buffer no longer moves.
    struct Place {
        size_t name, nameLen;
    };
    std::vector<Place> keyNames;
    std::vector<std::pair<Place, Place>> valuePlaces;
    std::vector<RegValue> values;
    for (size_t i = first; i < last; ++i) {
        RegistryKey sub;
        rc = openKey(names[i], sub, forWrite ? RegAccess::All : RegAccess::Read);
        if (rc == kRegFileNotFound) continue;
        if (rc == kRegSuccess) rc = listValues(sub.key_->h, values, true);
        bool isVolatile = false, hasSubkeys = false;
        if (rc == kRegSuccess && forWrite) {
            DWORD subkeys = 0;
            rc = RegQueryInfoKeyW(sub.key_->h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
            hasSubkeys = subkeys > 0;
            if (rc == kRegSuccess && !probeVolatile(sub.key_->h, isVolatile)) rc = kRegAccessDenied;
        } else if (rc == kRegSuccess) {
            // The probe creates: a key read for reading is opened once more for that.
            HKEY probe = nullptr;
            if (RegOpenKeyExW(sub.key_->h, nullptr, 0, KEY_CREATE_SUB_KEY | KEY_READ, &probe) == ERROR_SUCCESS) {
                probeVolatile(probe, isVolatile);
                RegCloseKey(probe);
            }
        }
        if (rc != kRegSuccess) {
            level.subkeys.clear();
            level.values.clear();
            level.bytes.clear();
            return rc;
        }
        keyNames.push_back(Place{level.bytes.size(), names[i].size()});
        level.bytes += names[i];
        level.bytes += '\0';
        level.subkeys.push_back(RegLevel::Subkey{{}, std::move(sub), valuePlaces.size(), values.size(), isVolatile,
                                                 hasSubkeys});
        for (const RegValue& v : values) {
            Place n{level.bytes.size(), v.name.size()};
            level.bytes += v.name;
            level.bytes += '\0';
            Place d{level.bytes.size(), v.data.size()};
            level.bytes += v.data;
            level.bytes += '\0';
            valuePlaces.emplace_back(n, d);
            level.values.push_back(RegLevel::Value{{}, v.type, {}});
        }
    }
    const std::string_view all(level.bytes);
    for (size_t i = 0; i < level.subkeys.size(); ++i)
        level.subkeys[i].name = all.substr(keyNames[i].name, keyNames[i].nameLen);
    for (size_t i = 0; i < level.values.size(); ++i) {
        level.values[i].name = all.substr(valuePlaces[i].first.name, valuePlaces[i].first.nameLen);
        level.values[i].data = all.substr(valuePlaces[i].second.name, valuePlaces[i].second.nameLen);
    }
    if (last < names.size()) {
        level.more = true;
        level.after = names[last - 1];
    }
    return kRegSuccess;
}

RegResult RegistryKey::countSubkeys(uint32_t& count) const {
    QX_KEY_OR_RETURN();
    DWORD n = 0;
    const LONG rc = RegQueryInfoKeyW(key_->h, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) count = n;
    return rc;
}

RegResult RegistryKey::queryInfo(RegKeyInfo& info) const {
    QX_KEY_OR_RETURN();
    DWORD subkeys = 0, values = 0;
    const LONG rc = RegQueryInfoKeyW(key_->h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                     nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    info.subkeys = subkeys;
    info.values = values;
    info.isVolatile = false;
    if (!key_->path.empty()) {
        // The probe needs to create; a read handle opens the key once more for that.
        RegistryKey writable;
        if (openKey("", writable, RegAccess::All) == kRegSuccess) probeVolatile(writable.key_->h, info.isVolatile);
    }
    return kRegSuccess;
}

RegResult RegistryKey::queryName(std::string& name, bool& isVolatile) const {
    QX_KEY_OR_RETURN();
    RegKeyInfo info{};
    const RegResult rc = queryInfo(info);
    if (rc != kRegSuccess) return rc;
    isVolatile = info.isVolatile;
    // The name as stored: the parent's listing has it with the case it was first written with.
    const size_t slash = key_->path.find_last_of('\\');
    name = slash == std::string::npos ? key_->path : key_->path.substr(slash + 1);
    if (!key_->path.empty()) {
        HKEY parent = nullptr;
        const std::string parentPath = slash == std::string::npos ? std::string() : key_->path.substr(0, slash);
        const std::wstring wide = latin1Wide(parentPath);
        if (RegOpenKeyExW(hive_->impl().root, parentPath.empty() ? nullptr : wide.c_str(), 0, KEY_READ, &parent) ==
            ERROR_SUCCESS) {
            std::vector<std::string> names;
            if (listSubkeys(parent, names) == kRegSuccess)
                for (const std::string& n : names)
                    if (_stricmp(n.c_str(), name.c_str()) == 0) name = n;
            RegCloseKey(parent);
        }
    }
    return kRegSuccess;
}

RegResult RegistryKey::enumValues(std::vector<RegValueInfo>& values) const {
    values.clear();
    QX_KEY_OR_RETURN();
    std::vector<RegValue> all;
    const RegResult rc = listValues(key_->h, all, false);
    if (rc != kRegSuccess) return rc;
    for (RegValue& v : all) values.push_back(RegValueInfo{std::move(v.name), v.type, static_cast<uint32_t>(v.data.size())});
    return kRegSuccess;
}

RegResult RegistryKey::readValues(std::vector<RegValue>& values) const {
    values.clear();
    QX_KEY_OR_RETURN();
    return listValues(key_->h, values, true);
}

RegResult RegistryKey::queryValueInfo(std::string_view name, RegType& type, uint32_t& size) const {
    QX_KEY_OR_RETURN();
    if (!validValueName(name)) return kRegInvalidParameter;
    DWORD t = 0, n = 0;
    const LONG rc = RegQueryValueExW(key_->h, latin1Wide(name).c_str(), nullptr, &t, nullptr, &n);
    if (rc != ERROR_SUCCESS) return rc;
    type = static_cast<RegType>(t);
    size = isStringType(t) ? n / static_cast<DWORD>(sizeof(wchar_t)) : n;
    return kRegSuccess;
}

RegResult RegistryKey::queryValue(std::string_view name, RegType& type, std::string& data) const {
    QX_KEY_OR_RETURN();
    if (!validValueName(name)) return kRegInvalidParameter;
    const std::wstring n = latin1Wide(name);
    for (;;) {
        DWORD t = 0, size = 0;
        LONG rc = RegQueryValueExW(key_->h, n.c_str(), nullptr, &t, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        std::string raw(size, '\0');
        rc = RegQueryValueExW(key_->h, n.c_str(), nullptr, &t, reinterpret_cast<BYTE*>(raw.data()), &size);
        if (rc == ERROR_MORE_DATA) continue; // grew meanwhile
        if (rc != ERROR_SUCCESS) return rc;
        raw.resize(size);
        data = libraryData(t, std::move(raw));
        type = static_cast<RegType>(t);
        return kRegSuccess;
    }
}

RegResult RegistryKey::setValue(std::string_view name, RegType type, std::string_view data) const {
    QX_KEY_OR_RETURN();
    if (access_ != RegAccess::All) return kRegAccessDenied;
    if (!validValueName(name)) return kRegInvalidParameter;
    if (data.size() > 0xFFFFFFFFu) return kRegNotEnoughMemory;
    const std::string n(name);
    RegistryHive::Impl& h = hive_->impl();
    std::lock_guard<std::recursive_timed_mutex> lock(h.mutex);
    if (const RegResult rc = injectedFault(h, "setValue", name); rc != kRegSuccess) return rc;
    if (h.journal.active()) {
        const RegResult rc = h.journal.noteValue(key_->h, key_->path, n);
        if (rc != kRegSuccess) return rc;
    }
    std::string stored = storedData(static_cast<DWORD>(type), data);
    if (stored.size() > 0xFFFFFFFFu) return kRegNotEnoughMemory;
    const DWORD size = static_cast<DWORD>(stored.size());
    // A string not ending in a zero unit but followed by one would get it counted (Windows and
    // Wine add the terminator "the caller forgot"): what follows the data is not zero.
    stored.append(sizeof(wchar_t), '\xFF');
    return RegSetValueExW(key_->h, latin1Wide(n).c_str(), 0, static_cast<DWORD>(type),
                          reinterpret_cast<const BYTE*>(stored.data()), size);
}

// The system registry writes values one by one: the old ones are deleted and the new ones
// written in turn; a failure puts the old ones back (and inside a transaction the journal takes
// back whatever that could not).
RegResult RegistryKey::setValues(const RegValueView* values, size_t count, size_t* failed) const {
    if (failed) *failed = count;
    if (access_ != RegAccess::All && hive_) return kRegAccessDenied;
    std::vector<RegValue> old;
    if (const RegResult rc = readValues(old); rc != kRegSuccess) return rc;
    auto restore = [&] {
        std::vector<RegValueInfo> now;
        if (enumValues(now) == kRegSuccess)
            for (const RegValueInfo& v : now) deleteValue(v.name);
        for (const RegValue& v : old) setValue(v.name, v.type, v.data);
    };
    for (const RegValue& v : old) {
        if (const RegResult rc = deleteValue(v.name); rc != kRegSuccess && rc != kRegFileNotFound) {
            restore();
            return rc;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        if (const RegResult rc = setValue(values[i].name, values[i].type, values[i].data); rc != kRegSuccess) {
            if (failed) *failed = i;
            restore();
            return rc;
        }
    }
    return kRegSuccess;
}

RegResult RegistryKey::createKeyWithValues(std::string_view path, bool isVolatile, const RegValueView* values,
                                           size_t count, RegistryKey& out, bool* created, size_t* failed) const {
    bool made = false;
    if (const RegResult rc = createKey(path, isVolatile, out, &made); rc != kRegSuccess) {
        if (failed) *failed = count;
        return rc;
    }
    if (created) *created = made;
    const RegResult rc = out.setValues(values, count, failed);
    if (rc != kRegSuccess && made) deleteTree(path); // a new key goes again with its values
    return rc;
}

RegResult RegistryKey::setString(std::string_view name, std::string_view text) const {
    std::string bytes(text);
    bytes += '\0';
    return setValue(name, RegType::Sz, bytes);
}

RegResult RegistryKey::setExpandString(std::string_view name, std::string_view text) const {
    std::string bytes(text);
    bytes += '\0';
    return setValue(name, RegType::ExpandSz, bytes);
}

// ---- transactions ------------------------------------------------------------------------------

RegistryTransaction::RegistryTransaction(const RegistryKey& key, Mode mode, uint32_t waitMs) {
    if (!key.hive_) {
        result_ = key.error_;
        return;
    }
    RegistryHive::Impl& h = key.hive_->impl();
    if (waitMs == kWaitAsConfigured) waitMs = h.busyTimeoutMs;
    if (!lockFor(h.mutex, waitMs)) {
        result_ = kRegBusy;
        return;
    }
    outermost_ = h.txDepth == 0;
    if (outermost_) {
        h.brokenTx = false;
        const DWORD w = WaitForSingleObject(h.lock, waitMs);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
            result_ = w == WAIT_TIMEOUT ? kRegBusy : kRegIoFailed;
            h.mutex.unlock();
            return;
        }
        // A writer that died inside its transaction left its journal: its changes go first.
        if (w == WAIT_ABANDONED || !h.checked.load(std::memory_order_acquire)) {
            result_ = h.journal.recover();
            h.checked.store(true, std::memory_order_release);
        }
        if (result_ == kRegSuccess && mode == Mode::Write) result_ = h.journal.begin();
        if (result_ != kRegSuccess) {
            ReleaseMutex(h.lock);
            h.mutex.unlock();
            return;
        }
    } else if (h.brokenTx) {
        result_ = kRegCantWrite; // the outer transaction was rolled back
        h.mutex.unlock();
        return;
    } else if (h.journal.active()) {
        h.journal.mark();
    }
    ++h.txDepth;
    hive_ = key.hive_;
    active_ = true;
}

RegistryTransaction::~RegistryTransaction() { rollback(); }

RegResult RegistryTransaction::commit() {
    if (!active_) return result_ != kRegSuccess ? result_ : kRegInvalidHandle;
    RegistryHive::Impl& h = hive_->impl();
    RegResult rc = kRegSuccess;
    if (outermost_) {
        rc = h.brokenTx ? kRegCantWrite : h.journal.commit();
        h.brokenTx = false;
        ReleaseMutex(h.lock);
    } else if (h.brokenTx) {
        rc = kRegCantWrite;
    } else if (h.journal.active()) {
        h.journal.unmark();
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
        h.journal.rollback();
        h.brokenTx = false;
        ReleaseMutex(h.lock);
    } else if (h.journal.active()) {
        h.journal.rollbackToMark();
    }
    --h.txDepth;
    active_ = false;
    h.mutex.unlock();
    hive_.reset();
}

} // namespace qx::platform

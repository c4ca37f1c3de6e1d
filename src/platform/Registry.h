// The registry: a tree of keys with typed values in two hives, as the Windows registry offers it.
// On Linux each hive is one SQLite database file (PosixRegistry*.cpp); on Windows the same
// interface maps onto the system registry (WinRegistry.cpp).
//
// Rules kept from the Windows registry, which the settings code relies on:
// - key and value names are compared ignoring ASCII letter case and keep the case they were
//   first written with; a key path separates its names with backslashes;
// - subkeys enumerate in name order ignoring case (letters folded to capitals, then byte order),
//   values in the order they were first written (overwriting keeps the place); on Windows in
//   the system registry's own order (write order on Windows, name order under Wine), since an
//   order kept beside the values would show in the keys other programs read and write;
// - REG_SZ and REG_EXPAND_SZ data include the terminating zero byte, REG_MULTI_SZ data each
//   string's zero byte and one more at the end, and the sizes count all of them;
// - a value name may be empty (the key's default value);
// - volatile keys are gone after the next boot, and only volatile keys can sit below volatile keys;
// - a handle opened for reading cannot change anything (ERROR_ACCESS_DENIED).
// Names are data only: they never reach a file-system path or SQL text.
//
// Every operation returns a Windows system error code (0 is success). Operations on one hive are
// serialised within the process; several processes share a hive file safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::platform {

// ---- results and types -----------------------------------------------------------------------

using RegResult = long;

constexpr RegResult kRegSuccess = 0;              // ERROR_SUCCESS
constexpr RegResult kRegFileNotFound = 2;         // ERROR_FILE_NOT_FOUND: no such key or value
constexpr RegResult kRegAccessDenied = 5;         // ERROR_ACCESS_DENIED: read handle, read-only hive
constexpr RegResult kRegInvalidHandle = 6;        // ERROR_INVALID_HANDLE: key not open
constexpr RegResult kRegNotEnoughMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
constexpr RegResult kRegInvalidData = 13;         // ERROR_INVALID_DATA: wrong size for the type
constexpr RegResult kRegInvalidParameter = 87;    // ERROR_INVALID_PARAMETER: bad name
constexpr RegResult kRegDiskFull = 112;           // ERROR_DISK_FULL
constexpr RegResult kRegBusy = 170;               // ERROR_BUSY: hive locked past the busy timeout
constexpr RegResult kRegNoMoreItems = 259;        // ERROR_NO_MORE_ITEMS: index past the end
constexpr RegResult kRegBadDb = 1009;             // ERROR_BADDB: the file is no hive or is damaged
constexpr RegResult kRegCantOpen = 1011;          // ERROR_CANTOPEN: the hive file cannot be opened
constexpr RegResult kRegCantRead = 1012;          // ERROR_CANTREAD
constexpr RegResult kRegCantWrite = 1013;         // ERROR_CANTWRITE
constexpr RegResult kRegIoFailed = 1016;          // ERROR_REGISTRY_IO_FAILED
constexpr RegResult kRegKeyDeleted = 1018;        // ERROR_KEY_DELETED: the open key was deleted
constexpr RegResult kRegChildMustBeVolatile = 1021; // ERROR_CHILD_MUST_BE_VOLATILE
constexpr RegResult kRegUnsupportedType = 1630;   // ERROR_UNSUPPORTED_TYPE: value of another type

// How long the process's hives wait for a lock by default.
constexpr uint32_t kRegDefaultBusyTimeoutMs = 2000;

enum class RegType : uint32_t {
    None = 0,
    Sz = 1,        // REG_SZ
    ExpandSz = 2,  // REG_EXPAND_SZ
    Binary = 3,    // REG_BINARY
    Dword = 4,     // REG_DWORD, little-endian
    MultiSz = 7,   // REG_MULTI_SZ
    Qword = 11,    // REG_QWORD, little-endian
};

// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
enum class RegHive { LocalMachine, CurrentUser };
// The settings' scope argument: 0 is the machine, anything else the user.
inline RegHive hiveForScope(long scope) {
    return scope == 0 ? RegHive::LocalMachine : RegHive::CurrentUser;
}

// KEY_READ and KEY_ALL_ACCESS.
enum class RegAccess { Read, All };

// Longest key name (one path component) and value name, in bytes, as on Windows.
constexpr size_t kRegMaxKeyName = 255;
constexpr size_t kRegMaxValueName = 16383;

struct RegValueInfo {
    std::string name;
    RegType type;
    uint32_t size; // bytes of data
};

struct RegValue {
    std::string name;
    RegType type;
    std::string data; // the bytes as stored
};

// A value seen where it is stored (or given to setValues): views of bytes owned elsewhere.
struct RegValueView {
    std::string_view name;
    RegType type;
    std::string_view data;
};

struct RegKeyInfo {
    uint32_t subkeys;
    uint32_t values;
    bool isVolatile;
};

// ---- data helpers ----------------------------------------------------------------------------

// Names compare with ASCII letters folded to capitals, every other byte as it is.
constexpr char foldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline void foldName(std::string_view name, std::string& out) {
    out.assign(name.data(), name.size());
    for (char& c : out) c = foldAscii(c);
}
inline bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

// REG_DWORD and REG_QWORD data, and the stores' own numbers: little-endian on every machine.
inline void storeLittleEndian(char* out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void appendLittleEndian(std::string& out, uint64_t v, size_t bytes) {
    char b[8];
    storeLittleEndian(b, v, bytes);
    out.append(b, bytes);
}
// All of data (at most 8 bytes) as one number.
inline uint64_t readLittleEndian(std::string_view data) {
    uint64_t v = 0;
    for (size_t i = data.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

// The bytes of a REG_MULTI_SZ value: every string with its zero byte, then one more zero byte
// (an empty list is a single zero byte).
std::string encodeMultiString(const std::vector<std::string>& strings);
// The strings of REG_MULTI_SZ data: every zero byte ends one, and the zero byte at the very end
// ends the list, so empty strings keep their places (as .NET reads them; readers that stop at
// the first empty string see only the strings before it). Never reads past the data, and a last
// string without its zero byte still counts.
std::vector<std::string> decodeMultiString(std::string_view data);
// The text of REG_SZ/REG_EXPAND_SZ data: up to the first zero byte, or all of it when it has none.
std::string_view decodeString(std::string_view data);

class RegistryHive;
struct RegLevel;
#if defined(_WIN32)
struct WinKey; // an open HKEY, closed with its last RegistryKey
#endif

// ---- fault injection (tests) -------------------------------------------------------------------

// What a change of the hive is to meet instead of success: the result, and whether the open
// transaction ends with it (SQLite rolls back by itself after some I/O errors).
struct RegFault {
    RegResult result = kRegSuccess;
    bool rollsBack = false;
};
// Asked before every change a key operation makes: "createKey", "deleteTree" (with the path),
// "deleteValue", "setValue" (with the value name; setValues asks for each of its values). Null, the default, asks nothing.
using RegFaultHook = RegFault (*)(void* context, const char* operation, std::string_view name);
void setRegistryFaultHook(RegFaultHook hook, void* context = nullptr);
// The hook's answer for a change about to be made: success while no hook is set.
RegFault registryFault(const char* operation, std::string_view name);

// ---- keys ------------------------------------------------------------------------------------

// An open key (an HKEY). Copies refer to the same key; the hive stays open while a key of it is.
// A default-constructed key is not open; every operation on it gives kRegInvalidHandle.
class RegistryKey {
public:
    RegistryKey() = default;

    // The root of one of this process's hives (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER), with full
    // access. The hive is opened on first use; when it cannot be, this key carries the reason and
    // every operation on it returns it (and the next root() tries again).
    static RegistryKey root(RegHive hive);

    bool isOpen() const { return hive_ != nullptr; }
    RegAccess access() const { return access_; }
    const std::shared_ptr<RegistryHive>& hive() const { return hive_; }
    void close();

    // RegCreateKeyEx: opens path below this key with full access, creating the missing keys on
    // the way, volatile or not. An existing key is opened as it is (its volatility unchanged).
    // An empty path opens this key again. *created tells whether the last key was new.
    RegResult createKey(std::string_view path, bool isVolatile, RegistryKey& out,
                        bool* created = nullptr) const;
    // createKey, then setValues on the key: a new key is written with its values at once. On
    // failure *failed (when given) is as setValues gives it.
    RegResult createKeyWithValues(std::string_view path, bool isVolatile, const RegValueView* values,
                                  size_t count, RegistryKey& out, bool* created = nullptr,
                                  size_t* failed = nullptr) const;
    // RegOpenKeyEx: kRegFileNotFound when a key on the path is missing.
    RegResult openKey(std::string_view path, RegistryKey& out,
                      RegAccess access = RegAccess::Read) const;
    // RegDeleteTree: deletes the key at path with everything below it; an empty path deletes
    // this key's subkeys and values but keeps the key.
    RegResult deleteTree(std::string_view path) const;
    RegResult deleteValue(std::string_view name) const;

    // RegEnumKeyEx: the name of the index-th subkey in enumeration order (kRegNoMoreItems past
    // the end).
    RegResult subkeyName(uint32_t index, std::string& name) const;
    RegResult enumSubkeys(std::vector<std::string>& names) const;
    // The subkeys, opened for reading, with all their values (in enumeration order), up to
    // maxKeys of them in one query. While level.more is set, the next call reads the ones that
    // follow (inside one transaction: one state of the hive); else it starts at the first. A
    // failure leaves the level empty.
    RegResult readSubkeys(RegLevel& level, size_t maxKeys = SIZE_MAX) const;
    // The same with the subkeys opened with full access, their volatility and whether they have
    // subkeys of their own: what a writer needs to bring a level up to date (kRegAccessDenied on a
    // key opened for reading).
    RegResult readSubkeysForWrite(RegLevel& level, size_t maxKeys = SIZE_MAX) const;
    RegResult countSubkeys(uint32_t& count) const;
    RegResult queryInfo(RegKeyInfo& info) const;
    // The key's own name as first written (empty for a hive root) and its volatility.
    RegResult queryName(std::string& name, bool& isVolatile) const;

    // RegEnumValue: every value's name, type and size, in enumeration order.
    RegResult enumValues(std::vector<RegValueInfo>& values) const;
    // Every value with its data, in enumeration order: one query for a whole key.
    RegResult readValues(std::vector<RegValue>& values) const;

    // RegQueryValueEx without and with the data.
    RegResult queryValueInfo(std::string_view name, RegType& type, uint32_t& size) const;
    RegResult queryValue(std::string_view name, RegType& type, std::string& data) const;
    // RegSetValueEx: data stored as given (callers include the zero bytes of string types; the
    // typed setters below do that).
    RegResult setValue(std::string_view name, RegType type, std::string_view data) const;
    // Replaces every value of the key by these, in this order (a later value of a name given
    // before takes that one's place): what deleting them all and setting each in turn gives, in
    // one write. On failure nothing is changed, and *failed (when given) is the index of the
    // value refused, or count when the key itself was.
    RegResult setValues(const RegValueView* values, size_t count, size_t* failed = nullptr) const;

    RegResult setDword(std::string_view name, uint32_t value) const;
    RegResult setQword(std::string_view name, uint64_t value) const;
    RegResult setString(std::string_view name, std::string_view text) const;
    RegResult setExpandString(std::string_view name, std::string_view text) const;
    RegResult setMultiString(std::string_view name, const std::vector<std::string>& strings) const;
    RegResult setBinary(std::string_view name, std::string_view bytes) const;

    // Typed reads: kRegUnsupportedType for a value of another type, kRegInvalidData for a number
    // of the wrong size.
    RegResult getDword(std::string_view name, uint32_t& value) const;
    RegResult getQword(std::string_view name, uint64_t& value) const;
    // REG_SZ or REG_EXPAND_SZ, as stored (not expanded), without the zero byte.
    RegResult getString(std::string_view name, std::string& text, RegType* type = nullptr) const;
    // REG_SZ as it is, REG_EXPAND_SZ with %NAME% expanded from the environment.
    RegResult getExpandedString(std::string_view name, std::string& text) const;
    RegResult getMultiString(std::string_view name, std::vector<std::string>& strings) const;

private:
    friend class RegistryHive;
    friend class RegistryTransaction;
    RegResult readLevel(RegLevel& level, size_t maxKeys, bool forWrite) const;
    RegResult createKeyWith(std::string_view path, bool isVolatile, const RegValueView* values,
                            size_t count, RegistryKey& out, bool* created, size_t* failed) const;
    RegistryKey(std::shared_ptr<RegistryHive> hive, int64_t id, RegAccess access)
        : hive_(std::move(hive)), id_(id), access_(access) {}

#if defined(_WIN32)
    RegistryKey(std::shared_ptr<RegistryHive> hive, std::shared_ptr<WinKey> key, RegAccess access)
        : hive_(std::move(hive)), key_(std::move(key)), access_(access) {}
#endif

    std::shared_ptr<RegistryHive> hive_;
#if defined(_WIN32)
    std::shared_ptr<WinKey> key_;
#endif
    int64_t id_ = 0;
    RegAccess access_ = RegAccess::Read;
    RegResult error_ = kRegInvalidHandle; // what operations return while hive_ is null
};

// A level of subkeys read in one query with all their values. Names and data are views of the
// level's own buffer: valid while the level lives and is not read into again.
struct RegLevel {
    using Value = RegValueView; // data: the bytes as stored, followed by a zero byte
    struct Subkey {
        std::string_view name;
        RegistryKey key; // opened for reading (readSubkeysForWrite: full access)
        size_t firstValue; // its values: values[firstValue, firstValue + valueCount)
        size_t valueCount;
        bool isVolatile;
        bool hasSubkeys; // filled by readSubkeysForWrite only
    };
    std::vector<Subkey> subkeys;
    std::vector<Value> values; // each key's in enumeration order
    std::string bytes;         // what the views show
    bool more = false;         // subkeys follow those read

    // Empties the level; where the next read goes on is kept.
    void clear() {
        subkeys.clear();
        values.clear();
        bytes.clear();
        more = false;
    }

    // The reader's state: where the next read goes on, and its scratch space (kept for reuse).
    std::string after;
    // A subkey as its row was read: its name and its values' blob, as places in bytes (the views
    // are made once bytes no longer grows).
    struct Row {
        int64_t id;
        size_t name, nameSize;
        size_t vals, valsSize;
        bool isVolatile;
    };
    std::vector<Row> rows;
    std::vector<int64_t> ids;
    std::string_view nameOf(const Row& row) const { return std::string_view(bytes).substr(row.name, row.nameSize); }
    std::string_view valsOf(const Row& row) const { return std::string_view(bytes).substr(row.vals, row.valsSize); }
};

// ---- transactions ----------------------------------------------------------------------------

// One transaction on the hive of a key: everything done on that hive (by this thread: others
// wait) until commit() becomes visible to other processes at once, or not at all when the
// transaction is destroyed without commit or the process dies first. Write transactions take the
// hive's write lock at the start (waiting for other processes up to the busy timeout); read
// transactions see one consistent state of the hive throughout. Transactions nest: an inner one
// commits into the outer one or rolls back only its own part.
class RegistryTransaction {
public:
    enum class Mode { Read, Write };
    // The hive's busy timeout, for the write lock and for other threads of this process.
    static constexpr uint32_t kWaitAsConfigured = 0xFFFFFFFFu;
    // Waits at most waitMs for the hive (kRegBusy after).
    explicit RegistryTransaction(const RegistryKey& anyKeyOfTheHive, Mode mode = Mode::Write,
                                 uint32_t waitMs = kWaitAsConfigured);
    ~RegistryTransaction();
    RegistryTransaction(const RegistryTransaction&) = delete;
    RegistryTransaction& operator=(const RegistryTransaction&) = delete;

    // Whether the transaction started; commit() returns this when it did not.
    RegResult result() const { return result_; }
    RegResult commit();
    void rollback();

private:
    std::shared_ptr<RegistryHive> hive_;
    RegResult result_ = kRegSuccess;
    bool active_ = false;
    bool outermost_ = false;
};

// ---- hives -----------------------------------------------------------------------------------

struct RegistryHiveOptions {
    // Identity of the running boot, stored with volatile keys; empty takes the system's
    // (/proc/sys/kernel/random/boot_id). Tests pass their own to fake a reboot.
    std::string bootId;
    // How long an operation waits for other processes holding the hive locked, and for other
    // threads of this one. Callers usually hold the component-access lock meanwhile, so every
    // thread of the program waits as long: a few seconds at most.
    uint32_t busyTimeoutMs = kRegDefaultBusyTimeoutMs;
    // Keeps the write-ahead log files beside the hive when the last connection closes, so that
    // users who may only read the hive file can still open it.
    bool keepLogFiles = false;
};

// One hive file, opened by this process. Thread-safe; not to be used in a forked child (the
// child opens its own).
class RegistryHive : public std::enable_shared_from_this<RegistryHive> {
public:
    // Opens or creates the hive file at path (its folder must exist). A file that can only be
    // read is opened read-only: reads work, writes give kRegAccessDenied.
    static RegResult open(const std::string& path, const RegistryHiveOptions& options,
                          std::shared_ptr<RegistryHive>& out);
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    RegistryKey root();
    const std::string& path() const;
    bool readOnly() const;
    const std::string& bootId() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit RegistryHive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where the process's hive files are: both in QXPROP_REGISTRY_DIR when it is set ("machine.db",
// "user.db"), else the user hive in $XDG_CONFIG_HOME/qxPropHandling (or ~/.config/...) and the
// machine hive in /var/lib/qxPropHandling.
std::string registryHivePath(RegHive hive);
// Chooses the folder as the environment setting would (null re-reads the environment) and lets
// go of the process's open hives; keys still open keep theirs until closed.
void configureRegistry(const char* dir);

} // namespace qx::platform

#include "setting/RegistrySetting.h"

#include "core/Exceptions.h"
#include "core/Library.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "property/Property.h"
#include "setting/Setting.h"
#include "setting/StoreFilter.h"
#include "setting/TreeAccess.h"
#include "tree/ListRef.h"
#include "tree/PropList.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qx {

namespace {

using platform::RegistryKey;
using platform::RegResult;
using platform::RegType;
using platform::kRegSuccess;

// The class part of the function names in log lines, as log readers know them.
constexpr const char* kClass = "qx::CSettingImpl::";
constexpr const char* kSettingsRoot = "SOFTWARE\\BRELDON\\Settings\\";
// The longest REG_SZ "data" value; longer texts go into data_0, data_1, ...
constexpr size_t kMaxSingleData = 0x7FC00;
constexpr size_t kDataPiece = 0x7FBFF;
// Registry names read into buffers of 255 characters.
constexpr size_t kNameBuffer = 255;
constexpr size_t kMaxExpanded = 32768;
// Subkeys read with their values in one query while importing.
constexpr size_t kKeysPerRead = 128;

std::string fn(const char* name) { return std::string(kClass) + name; }

RegistryKey hiveRoot(uint32_t scope) { return RegistryKey::root(platform::hiveForScope(scope)); }

bool hasFlag(uint32_t flags, uint32_t f) { return (flags & f) != 0; }

// Whether a result means that the store itself failed (unreadable, full, read-only, locked),
// rather than that a key or value is missing or holds other data.
bool storeFailed(RegResult rc) {
    switch (rc) {
    case kRegSuccess:
    case platform::kRegFileNotFound:
    case platform::kRegNoMoreItems:
    case platform::kRegKeyDeleted:
    case platform::kRegInvalidData:
    case platform::kRegInvalidParameter:
    case platform::kRegUnsupportedType:
        return false;
    default:
        return true;
    }
}

// A failed read of the store ends the request: what was read so far may be any part of it.
void checkRead(RegResult rc, const char* operation, const std::string& what) {
    if (!storeFailed(rc)) return;
    writeError("%s: ERROR!!! Can't read %s from the registry store (error code: %d).\n",
               fn(operation).c_str(), what.c_str(), static_cast<int>(rc));
    throw ECantAccessData(what);
}

// A setting name or raw path with no key name in it: the store would take the settings root
// (or the hive itself), so a delete or an export would reach every setting.
void refuseRootName(const std::string& name, uint32_t flags, const char* operation) {
    if (name.find_first_not_of('\\') != std::string::npos) return;
    writeError("%s: ERROR!!! The setting name '%s' names no key below the %s.\n", fn(operation).c_str(),
               name.c_str(), hasFlag(flags, sfRawRegistryPath) ? "hive" : "settings root");
    throw EInvalidInputParameter("Invalid setting name '" + name + "'");
}

// The entry flags of a list in its owner (a top-level list has none).
uint32_t entryFlagsOf(const CPropList& list) {
    const CPropList* o = list.owner();
    return o ? o->entryFlags(list.entryIndex()) : 0;
}

// Whether a component takes part: write access by its shared flags, visibility by its entry's.
bool passesFilters(uint32_t sharedFlags, uint32_t entryFlags, uint32_t flags) {
    return StoreFilter(flags).passes(sharedFlags, entryFlags);
}

// ---- export ----------------------------------------------------------------------------------

// A value as the export stores it, and which failure message a failed write of it gets.
struct StoredValue {
    enum class Report { None, Size, Data };
    std::string name;
    RegType type;
    std::string bytes; // as stored: string types with their zero bytes
    Report report;
};

// What goes below a key: a component with its position and default state.
struct Item {
    const CComponent* c;
    uint32_t position;
    bool isDefault;
};

// A name the store takes as one key name: else a write would reach another key (a path, or
// the key itself for an empty name).
bool plainKeyName(const std::string& name) {
    return !name.empty() && name.size() <= platform::kRegMaxKeyName &&
           name.find_first_of(std::string_view("\\\0", 2)) == std::string::npos;
}

// Writes a list below a key. A key that holds an earlier export is brought up to date in place:
// only values whose type or bytes differ are written, and the result is what deleting the key
// and writing it again would give (same keys and names, values in the same order, volatility).
class Exporter {
public:
    Exporter(uint32_t flags, bool isVolatile, std::string settingPath)
        : flags_(flags), volatile_(isVolatile), settingPath_(std::move(settingPath)) {}

    // A change the store refused: the export fails, and its transaction takes back what it
    // wrote (a setting with values left out would read back as another one).
    [[noreturn]] void failed(const char* what, const std::string& name, RegResult rc) const {
        writeError("%s: ERROR!!! Can't %s '%s' of setting %s (error code: %d).\n",
                   fn("exportList").c_str(), what, name.c_str(), settingPath_.c_str(), static_cast<int>(rc));
        throw ECantAccessData(settingPath_);
    }
    void removeTree(const RegistryKey& key, std::string_view path) const {
        const RegResult rc = key.deleteTree(path);
        if (rc != kRegSuccess && rc != platform::kRegFileNotFound) failed("delete key", std::string(path), rc);
    }
    void removeValue(const RegistryKey& key, std::string_view name) const {
        const RegResult rc = key.deleteValue(name);
        if (rc != kRegSuccess && rc != platform::kRegFileNotFound) failed("delete value", std::string(name), rc);
    }

    // The items below a setting key: the list, unless it is filtered out.
    void addTopItem(std::vector<Item>& items, const CPropList& list) const {
        if (passesFilters(list.shared().flags(), entryFlagsOf(list), flags_))
            items.push_back({&list, 0, false});
    }

    // Brings the subkeys of key (an existing key of this volatility) to items; the key's own
    // values are the caller's. False when the key's subkeys cannot be read. With failurePath, a
    // key that cannot be created raises ECantAccessData for it instead of being logged.
    bool syncItems(const RegistryKey& key, const std::vector<Item>& items, size_t depth,
                   const std::string* failurePath = nullptr) {
        Depth& d = depthAt(depth);
        d.byName.clear();
        d.seen.assign(items.size(), 0);
        for (size_t i = 0; i < items.size(); ++i) {
            platform::foldName(items[i].c->name(), d.folded);
            d.byName.emplace(d.folded, i);
        }
        d.level.more = false;
        do {
            if (RegResult rc = key.readSubkeysForWrite(d.level, kKeysPerSync); rc != kRegSuccess) {
                if (storeFailed(rc)) failed("read the keys", "", rc);
                return false;
            }
            for (const platform::RegLevel::Subkey& sub : d.level.subkeys) {
                platform::foldName(sub.name, d.folded);
                const auto found = d.byName.find(d.folded);
                if (found != d.byName.end() && sub.isVolatile == volatile_ && !d.seen[found->second] &&
                    itemAlive(items[found->second]) && sub.name == items[found->second].c->name()) {
                    d.seen[found->second] = 1;
                    const Item& it = items[found->second];
                    // A component that caller code removed meanwhile loses its key.
                    if (!syncComponent(sub.key, d.level.values.data() + sub.firstValue, sub.valueCount,
                                       sub.hasSubkeys, it, depth + 1))
                        removeTree(key, sub.name);
                } else {
                    // Gone, renamed (also in letter case only) or of the other volatility.
                    removeTree(key, sub.name);
                }
            }
        } while (d.level.more);
        for (size_t i = 0; i < items.size(); ++i)
            if (!d.seen[i]) createItem(key, items[i], failurePath);
        return true;
    }

    // Writes items below key, which has no subkeys of their names.
    void storeItems(const RegistryKey& key, const std::vector<Item>& items,
                    const std::string* failurePath = nullptr) {
        for (const Item& it : items) createItem(key, it, failurePath);
    }

    // Whether the entries of list can be brought up to date key by key: every name is one key
    // name and no two of them are the same ignoring case (the store would merge their keys).
    // The list being exported: caller code run by read callbacks may delete it, or any list or
    // component in it, and the walk checks what it holds after each of them.
    void setRoot(const CPropList& list) { root_ = ListRef(&list); }
    bool rootAlive() const { return root_.alive(); }

    // Reads the values of everything the setting stores before the store is touched. Reads run
    // read callbacks, and their caller code must never find a store transaction of ours open:
    // another thread's registry call would wait for it while holding the component-access lock.
    void collect(const CPropList& list) {
        std::vector<Item> top;
        addTopItem(top, list);
        if (top.empty() || !cacheItem(top[0])) return;
        struct Job {
            ListRef list;
            std::vector<Item> items;
            size_t next = 0;
        };
        std::vector<Job> jobs(1);
        jobs[0].list = root_;
        entryItems(list, jobs[0].items);
        uint64_t deletions = listDeletions();
        while (!jobs.empty()) {
            if (deletions != listDeletions()) {
                deletions = listDeletions();
                if (!root_.alive()) break;
                size_t k = 1;
                while (k < jobs.size() && jobs[k].list.alive()) ++k;
                if (k < jobs.size())
                    writeWarning("%s: WARNING!!! A list was deleted while it was exported. It is "
                                 "left out.\n",
                                 fn("exportList").c_str());
                jobs.resize(k);
            }
            Job& j = jobs.back();
            if (j.next >= j.items.size()) {
                jobs.pop_back();
                continue;
            }
            const Item it = j.items[j.next++];
            const CPropList& l = *j.list.get();
            if (it.position >= l.entryCount() || l.componentAt(it.position) != it.c) continue;
            if (!cacheItem(it) || !it.c->isList()) continue;
            const auto& sub = static_cast<const CPropList&>(*it.c);
            Job next;
            next.list = ListRef(&sub);
            entryItems(sub, next.items);
            jobs.push_back(std::move(next)); // j is stale now
        }
        if (!root_.alive()) {
            writeWarning("%s: WARNING!!! The list was deleted while it was exported.\n", fn("exportList").c_str());
            throw EComponentIDInvalid("the list was deleted while it was exported");
        }
    }

    static bool syncable(const std::vector<Item>& items, std::unordered_set<std::string>& names,
                         std::string& folded) {
        names.clear();
        for (const Item& it : items) {
            if (!plainKeyName(it.c->name())) return false;
            platform::foldName(it.c->name(), folded);
            if (!names.insert(folded).second) return false;
        }
        return true;
    }

private:
    static constexpr size_t kKeysPerSync = 256;

    struct Depth {
        platform::RegLevel level;
        std::unordered_map<std::string, size_t> byName;
        std::vector<char> seen;
        std::vector<Item> items;
        std::string folded;
    };

    Depth& depthAt(size_t depth) {
        while (depths_.size() <= depth) depths_.push_back(std::make_unique<Depth>());
        return *depths_[depth];
    }

    // Whether the component of it is still where the walk found it.
    bool itemAlive(const Item& it) const {
        if (path_.empty()) return root_.alive() && root_.get() == it.c;
        const ListRef& l = path_.back();
        return l.alive() && it.position < l->entryCount() && l->componentAt(it.position) == it.c;
    }

    void createItem(const RegistryKey& key, const Item& it, const std::string* failurePath = nullptr) {
        if (!itemAlive(it)) return; // removed by caller code meanwhile
        const std::string name = it.c->name();
        if (!describe(*it.c, it.position, it.isDefault) || !itemAlive(it)) return;
        // The key with its values in one write.
        RegistryKey sub;
        fillViews();
        size_t at = used_;
        if (RegResult rc = key.createKeyWithValues(name, volatile_, views_.data(), views_.size(), sub, nullptr, &at);
            rc != kRegSuccess) {
            if (at < used_) report(want_[at], rc);
            if (failurePath) throw ECantAccessData(*failurePath);
            writeError("%s: ERROR!!! Couldn't create key %s.\n", fn("storeComponent").c_str(), name.c_str());
            // A name the store cannot take as a key is left out; any other failure is the store's.
            if (rc != platform::kRegInvalidParameter) failed("create key", name, rc);
            return;
        }
        if (!storeEntries(sub, it)) removeTree(key, name);
    }

    // storeComponent: the values of c, then for a list its entries, into a key of its own. False
    // when caller code run on the way removed the component.
    bool storeComponent(const RegistryKey& key, const Item& it) {
        if (!describe(*it.c, it.position, it.isDefault) || !itemAlive(it)) return false;
        writeAll(key);
        return storeEntries(key, it);
    }

    // For a list, its entries below its key (which holds its values). False when caller code
    // removed the component meanwhile.
    bool storeEntries(const RegistryKey& key, const Item& it) {
        if (it.c->isList()) {
            const auto& l = static_cast<const CPropList&>(*it.c);
            std::vector<Item> items;
            entryItems(l, items);
            path_.emplace_back(&l);
            storeItems(key, items);
            path_.pop_back();
            return itemAlive(it);
        }
        return true;
    }

    // The same for a key that holds an earlier state of c: values holds its count values.
    bool syncComponent(const RegistryKey& key, const platform::RegLevel::Value* values, size_t count,
                       bool hasSubkeys, const Item& it, size_t depth) {
        const CComponent& c = *it.c;
        Depth& d = depthAt(depth);
        if (c.isList()) entryItems(static_cast<const CPropList&>(c), d.items);
        else d.items.clear();
        if ((hasSubkeys && !c.isList()) || (c.isList() && !syncable(d.items, names_, d.folded)))
            return rewrite(key, it);
        if (!describe(c, it.position, it.isDefault) || !itemAlive(it)) return false;
        // The key's values are written whole (one row) when any name, order, type or byte differs.
        bool same = count == used_;
        for (size_t i = 0; same && i < used_; ++i) {
            const StoredValue& v = want_[i];
            same = values[i].name == v.name && values[i].type == v.type && values[i].data == v.bytes;
        }
        if (!same) writeAll(key);
        if (!c.isList()) return true;
        path_.emplace_back(static_cast<const CPropList*>(&c));
        bool synced = true;
        if (!hasSubkeys)
            storeItems(key, d.items); // nothing to compare with
        else
            synced = syncItems(key, d.items, depth);
        path_.pop_back();
        if (!itemAlive(it)) return false;
        return synced || rewrite(key, it);
    }

    // Clears the key and stores the component into it as into a new key.
    bool rewrite(const RegistryKey& key, const Item& it) {
        removeTree(key, "");
        return storeComponent(key, it);
    }

    void entryItems(const CPropList& list, std::vector<Item>& items) const {
        items.clear();
        for (size_t i = 0; i < list.entryCount(); ++i) {
            const CComponent* c = list.componentAt(i);
            if (!c || c->isMethod()) continue;
            const uint32_t shared = c->shared().flags();
            if (!StoreFilter(flags_).stores(shared, list.entryFlags(i))) continue;
            items.push_back({c, static_cast<uint32_t>(i), entryIsDefault(list, static_cast<uint16_t>(i))});
        }
    }

    // Replaces the key's values by want_[0, used_) in one write.
    void fillViews() {
        views_.clear();
        for (size_t i = 0; i < used_; ++i) views_.push_back({want_[i].name, want_[i].type, want_[i].bytes});
    }
    void writeAll(const RegistryKey& key) {
        fillViews();
        size_t at = used_;
        const RegResult rc = key.setValues(views_.data(), views_.size(), &at);
        if (rc == kRegSuccess) [[likely]]
            return;
        if (at < used_) report(want_[at], rc);
        failed("store values", component_, rc);
    }

    void report(const StoredValue& v, RegResult rc) const {
        if (v.report != StoredValue::Report::None)
            writeError(v.report == StoredValue::Report::Size
                           ? "%s: ERROR!!! While storing '%s' data for '%s' Windows error code: %d\n"
                           : "%s: ERROR!!! While storing '%s' data for '%s' Windows error code: %d.\n",
                       fn("storeComponent").c_str(), v.name.c_str(), component_.c_str(),
                       static_cast<int>(rc));
        failed("store value", component_ + "\\" + v.name, rc);
    }

    StoredValue& add(const char* name, RegType type, StoredValue::Report report) {
        if (used_ == want_.size()) want_.emplace_back();
        StoredValue& v = want_[used_++];
        v.name.assign(name);
        v.type = type;
        v.report = report;
        v.bytes.clear();
        return v;
    }
    void addDword(const char* name, uint32_t value, StoredValue::Report report = StoredValue::Report::None) {
        StoredValue& v = add(name, RegType::Dword, report);
        platform::appendLittleEndian(v.bytes, value, 4);
    }
    void addString(const char* name, std::string_view text, StoredValue::Report report) {
        StoredValue& v = add(name, RegType::Sz, report);
        v.bytes.reserve(text.size() + 1);
        v.bytes.append(text);
        v.bytes += '\0';
    }
    void addMulti(const char* name, const std::vector<std::string>& strings) {
        add(name, RegType::MultiSz, StoredValue::Report::Data).bytes = platform::encodeMultiString(strings);
    }

    // The values of c in the order they are written: position, type, flags, default; for a list
    // size and contentDescriptor; for a property size, data, formatString and the dictionaries.
    // The values of c as collected before the store was touched; false when c was not collected
    // (caller code removed it, or made it after its list was read).
    bool describe(const CComponent& c, uint32_t, bool) {
        const auto found = cache_.find(&c);
        if (found == cache_.end() || found->second.name != c.name()) return false;
        component_ = c.name();
        // A copy: a key that cannot be brought up to date is written again from the same values.
        want_ = found->second.values;
        used_ = want_.size();
        return true;
    }

    // False when caller code run by a read removed c.
    bool describeNow(const CComponent& c, uint32_t position, bool isDefault) {
        used_ = 0;
        component_ = c.name();
        addDword("position", position);
        addDword("type", c.type());
        addDword("flags", c.shared().flags());
        addDword("default", isDefault ? 1 : 0);
        if (c.isList()) {
            const auto& l = static_cast<const CPropList&>(c);
            addDword("size", static_cast<uint32_t>(l.entryCount()));
            if (!l.contentDescriptor().empty())
                addString("contentDescriptor", l.contentDescriptor(), StoredValue::Report::None);
        } else if (c.isProperty()) {
            CComponentWatch watch(&c);
            try {
                describeProperty(const_cast<CProperty&>(static_cast<const CProperty&>(c)));
            } catch (const EComponentIDInvalid&) {
                if (watch.alive()) throw;
                return false;
            }
            return watch.alive();
        }
        return true;
    }

    void describeProperty(CProperty& p) {
        using R = StoredValue::Report;
        addDword("size", static_cast<uint32_t>(p.valCount()), R::Size);
        if (p.valCount() == 1) {
            const std::string text = p.getValAsString(nullptr, 0);
            if (text.size() + 1 <= kMaxSingleData) {
                addString("data", text, R::Data);
            } else {
                // Consecutive pieces of the text and its terminator; only the last piece's
                // failure is reported.
                const std::string all = text + '\0';
                for (size_t at = 0, n = 0; at < all.size(); at += kDataPiece, ++n) {
                    const std::string name = strPrintf("%s_%d", "data", static_cast<int>(n));
                    StoredValue& v = add(name.c_str(), RegType::Sz,
                                         at + kDataPiece >= all.size() ? R::Data : R::None);
                    v.bytes.assign(all, at, kDataPiece);
                }
            }
        } else {
            std::vector<std::string> texts;
            for (uint64_t i = 0; i < p.valCount(); ++i)
                texts.push_back(p.getValAsString(nullptr, static_cast<int32_t>(i)));
            addMulti("data", texts);
        }
        addString("formatString", p.formatString(), R::Data);
        const CPropertySharedData& sd = p.propShared();
        const uint32_t type = p.valueType();
        const char* format = p.formatString().c_str();
        const FormatArg arg = checkFormat(format, type);
        if (hasFlag(flags_, sfTranslationDicts) && sd.translations() && !sd.translations()->empty()) {
            std::vector<std::string> keys, values;
            for (const TranslationEntry& e : *sd.translations()) {
                keys.push_back(e.name);
                values.push_back(valToString(type, e.value, format, arg));
            }
            addMulti("translationDictKeys", keys);
            addMulti("translationDictValues", values);
        }
        if (hasFlag(flags_, sfConstantsDicts) && sd.constants() && !sd.constants()->empty()) {
            std::vector<std::string> keys, values;
            for (const auto& [k, v] : sd.constants()->entries()) {
                keys.push_back(strPrintf("%d", k));
                values.push_back(limitIsByteCount(type, k)
                                     ? strPrintf("%u", static_cast<unsigned>(v))
                                     : valToString(type, v, format, arg));
            }
            addMulti("constantsDictKeys", keys);
            addMulti("constantsDictValues", values);
        }
    }

    uint32_t flags_;
    bool volatile_;
    std::string settingPath_; // for the failure's text
    std::vector<StoredValue> want_; // the values of the component at hand: want_[0, used_)
    std::vector<platform::RegValueView> views_;
    size_t used_ = 0;
    std::string component_;
    std::vector<std::unique_ptr<Depth>> depths_;
    std::unordered_set<std::string> names_;
    ListRef root_;
    std::vector<ListRef> path_; // the lists whose entries are being stored, outermost first
    struct Collected {
        std::string name;
        std::vector<StoredValue> values;
    };
    std::unordered_map<const CComponent*, Collected> cache_;

    bool cacheItem(const Item& it) {
        if (!describeNow(*it.c, it.position, it.isDefault)) return false;
        cache_[it.c] = Collected{it.c->name(), std::vector<StoredValue>(want_.begin(), want_.begin() + used_)};
        return true;
    }
};

// ---- reading ---------------------------------------------------------------------------------

struct Location {
    std::string path;     // key path below the hive
    std::string listName; // name of the stored list
};

// getPathAndName: false (logged) when the stored setting cannot be found.
bool pathAndName(const RegistryKey& root, const std::string& setting, uint32_t flags, Location& out) {
    if (hasFlag(flags, sfRawRegistryPath)) {
        out.path = setting;
        const size_t cut = setting.find_last_of("\\/");
        out.listName = cut == std::string::npos ? setting : setting.substr(cut + 1);
        return true;
    }
    out.path = std::string(kSettingsRoot) + setting;
    RegistryKey key;
    if (RegResult rc = root.openKey(out.path, key); rc != kRegSuccess) {
        checkRead(rc, "getPathAndName", out.path);
        writeWarning("%s: WARNING!!! Can't open key %s.\n", fn("getPathAndName").c_str(), out.path.c_str());
        return false;
    }
    if (RegResult rc = key.subkeyName(0, out.listName); rc != kRegSuccess) {
        checkRead(rc, "getPathAndName", out.path);
        writeWarning("%s: WARNING!!! No stored settings found under %s.\n", fn("getPathAndName").c_str(),
                     out.path.c_str());
        return false;
    }
    return true;
}

// The values of one key, read in one query (or with its whole level): an import reads every value
// of a key anyway.
using Value = platform::RegLevel::Value;

class KeyValues {
public:
    explicit KeyValues(const RegistryKey& key) : rc_(key.readValues(owned_)) {
        views_.reserve(owned_.size());
        for (const platform::RegValue& v : owned_) views_.push_back({v.name, v.type, v.data});
        values_ = views_.data();
        count_ = views_.size();
    }
    // A view of values read elsewhere, which outlive it.
    KeyValues(const Value* values, size_t count) : values_(values), count_(count) {}
    KeyValues(const KeyValues&) = delete;
    KeyValues& operator=(const KeyValues&) = delete;

    // Whether the values could be read.
    RegResult result() const { return rc_; }

    // The value, or null with the reason in rc.
    const Value* lookup(std::string_view name, RegResult& rc) const {
        const Value* v = find(name);
        rc = v ? kRegSuccess : rc_ != kRegSuccess ? rc_ : platform::kRegFileNotFound;
        return v;
    }
    RegResult queryValueInfo(std::string_view name, RegType& type, uint32_t& size) const {
        RegResult rc;
        const Value* v = lookup(name, rc);
        if (!v) return rc;
        type = v->type;
        size = static_cast<uint32_t>(v->data.size());
        return kRegSuccess;
    }
    RegResult queryValue(std::string_view name, RegType& type, std::string& data) const {
        RegResult rc;
        const Value* v = lookup(name, rc);
        if (!v) return rc;
        type = v->type;
        data = v->data;
        return kRegSuccess;
    }
    RegResult getString(std::string_view name, std::string& out) const {
        const Value* v = find(name);
        if (!v) return platform::kRegFileNotFound;
        if (v->type != RegType::Sz && v->type != RegType::ExpandSz) return platform::kRegUnsupportedType;
        out = platform::decodeString(v->data);
        return kRegSuccess;
    }
    RegResult getDword(std::string_view name, uint32_t& out) const {
        const Value* v = find(name);
        return v ? dword(*v, out) : platform::kRegFileNotFound;
    }
    RegResult getQword(std::string_view name, uint64_t& out) const {
        const Value* v = find(name);
        return v ? qword(*v, out) : platform::kRegFileNotFound;
    }
    RegResult getMultiString(std::string_view name, std::vector<std::string>& out) const {
        const Value* v = find(name);
        if (!v) return platform::kRegFileNotFound;
        if (v->type != RegType::MultiSz) return platform::kRegUnsupportedType;
        out = platform::decodeMultiString(v->data);
        return kRegSuccess;
    }

    static RegResult dword(const Value& v, uint32_t& out) {
        if (v.type != RegType::Dword) return platform::kRegUnsupportedType;
        if (v.data.size() != 4) return platform::kRegInvalidData;
        out = static_cast<uint32_t>(platform::readLittleEndian(v.data));
        return kRegSuccess;
    }
    static RegResult qword(const Value& v, uint64_t& out) {
        if (v.type != RegType::Qword) return platform::kRegUnsupportedType;
        if (v.data.size() != 8) return platform::kRegInvalidData;
        out = platform::readLittleEndian(v.data);
        return kRegSuccess;
    }

private:
    // Names compare ignoring ASCII letter case, as the store does; most come as they were written.
    const Value* find(std::string_view name) const {
        for (size_t n = 0; n < count_; ++n) {
            const Value& v = values_[n];
            if (platform::sameName(v.name, name)) return &v;
        }
        return nullptr;
    }

    std::vector<platform::RegValue> owned_;
    std::vector<Value> views_;
    RegResult rc_ = kRegSuccess;
    const Value* values_ = nullptr;
    size_t count_ = 0;
};

class Reader {
public:
    explicit Reader(uint32_t flags) : flags_(flags) {}

    // Whether caller code deleted the list being read into; logged, as the rest of it is skipped.
    static bool lost(const ListRef& list, const char* where) {
        if (list.alive()) return false;
        writeWarning("%s: WARNING!!! A list was deleted while the setting was read into it. The rest "
                     "of its entries is skipped.\n",
                     fn(where).c_str());
        return true;
    }

    // queryStringFromRegistryValue
    bool queryString(const KeyValues& key, const std::string& component, const char* value,
                     std::string& out) {
        RegType type;
        uint32_t size;
        if (key.queryValueInfo(value, type, size) != kRegSuccess) {
            writeError("%s: ERROR!!! Can't query %s value size of %s. No Property created!\n",
                       fn("queryStringFromRegistryValue").c_str(), value, component.c_str());
            return false;
        }
        if (key.getString(value, out) != kRegSuccess) {
            writeError("%s: ERROR!!! Can't query %s value of %s. No Property created!\n",
                       fn("queryStringFromRegistryValue").c_str(), value, component.c_str());
            return false;
        }
        return true;
    }

    bool storedDefault(const KeyValues& key) {
        uint32_t v = 0;
        if (key.getDword("default", v) != kRegSuccess) {
            writeWarning("%s: WARNING!!! Can't query %s value of %p. No new component created!\n",
                         fn("isDefault").c_str(), "default", static_cast<const void*>(&key));
            return false;
        }
        return v == 1;
    }

    // setPropVal: 0 or the store's code when the value cannot be read.
    RegResult setPropVal(const KeyValues& key, const std::string& valueName, CProperty* p) {
        RegResult rc;
        const Value* value = key.lookup(valueName, rc);
        if (!value) return rc;
        const RegType type = value->type;
        const std::string_view data = value->data;
        if (!p) {
            writeWarning("%s( %p, %s, %s ): WARNING!!! Found unsupported type (%d) value in registry! Ignored!\n",
                         fn("setPropVal").c_str(), static_cast<const void*>(&key), valueName.c_str(),
                         "NULL", static_cast<int>(type));
            return kRegSuccess;
        }
        switch (type) {
        case RegType::Sz:
            // Read as a C string (a zero byte follows the data): up to the first zero byte, as
            // decodeString cuts it.
            assignText(*p, data.data(), 0);
            break;
        case RegType::ExpandSz: {
            std::string text = platform::expandEnvironment(std::string(platform::decodeString(data)));
            if (text.size() > kMaxExpanded) text.resize(kMaxExpanded);
            assignText(*p, text.c_str(), 0);
            break;
        }
        case RegType::Dword: {
            uint32_t v = 0;
            KeyValues::dword(*value, v);
            uint64_t slot = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
            assignPropValChecked(*p, ValArray{vtInt, 0, 1, &slot}, 0);
            break;
        }
        case RegType::Qword: {
            uint64_t v = 0;
            KeyValues::qword(*value, v);
            assignPropValChecked(*p, ValArray{vtInt64, 0, 1, &v}, 0);
            break;
        }
        case RegType::MultiSz: {
            const std::vector<std::string> strings = platform::decodeMultiString(data);
            const uint64_t n = strings.size(), m = p->maxValCount();
            if (m < n)
                writeWarning("%s( %p, %s, %s ): WARNING!!! Too many values detected(%d, max.: %d)! Will only process %d\n",
                             fn("setPropVal").c_str(), static_cast<const void*>(&key), valueName.c_str(),
                             p->name().c_str(), static_cast<int>(n), static_cast<int>(m), static_cast<int>(m));
            CComponentWatch watch(p); // each write may run caller code that removes p
            for (uint64_t i = 0; i < std::min(n, m) && watch.alive(); ++i)
                assignText(*p, strings[i].c_str(), static_cast<int32_t>(i));
            break;
        }
        default:
            writeWarning("%s( %p, %s, %s ): WARNING!!! Found unsupported type (%d) value in registry! Ignored!\n",
                         fn("setPropVal").c_str(), static_cast<const void*>(&key), valueName.c_str(),
                         p->name().c_str(), static_cast<int>(type));
            break;
        }
        return kRegSuccess;
    }

    // The values of a property: "data", or the pieces data_0, data_1, ...
    void applyValues(const KeyValues& key, CProperty& p) {
        if (setPropVal(key, "data", &p) == kRegSuccess) return;
        std::string text;
        for (int n = 0;; ++n) {
            const std::string name = strPrintf("%s_%d", "data", n);
            RegType type;
            uint32_t size;
            if (key.queryValueInfo(name, type, size) != kRegSuccess) break;
            std::string piece;
            if (RegResult rc = key.queryValue(name, type, piece); rc != kRegSuccess) {
                writeError("%s: ERROR!!! Found value '%s', but can't read data! Error code: %d.\n",
                           fn("setPropLongVal").c_str(), name.c_str(), static_cast<int>(rc));
                continue;
            }
            text.append(piece);
        }
        // The pieces carry the text and its terminator.
        const size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
        assignText(p, text.c_str(), 0);
    }

    void applyDictionaries(const KeyValues& key, CProperty& p) {
        CPropertySharedData& sd = p.propShared();
        if (sd.client() != &p) return; // only the owner of the shared data may change them
        // Caller code run by the notifications may remove p: nothing more is done with it then.
        CComponentWatch watch(&p);
        if (hasFlag(flags_, sfTranslationDicts)) {
            if (sd.removeTranslationTable(p)) p.notifyChange(true, false, true, false);
            if (!watch.alive()) return;
            std::vector<std::string> keys, values;
            // Unreadable lists leave the dictionary empty; the constants below still apply.
            if (key.getMultiString("translationDictKeys", keys) != kRegSuccess ||
                key.getMultiString("translationDictValues", values) != kRegSuccess)
                keys.clear();
            // Pairs beyond the shorter list are not stored: they are left out.
            for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
                std::vector<uint64_t> parsed;
                p.parseText(values[i].c_str(), parsed);
                if (parsed.empty()) continue;
                try {
                    p.registerTranslationEntry(keys[i], parsed[0]);
                } catch (const EComponent& e) {
                    reportInternal(p, e);
                }
            }
        }
        if (hasFlag(flags_, sfConstantsDicts)) {
            std::vector<std::string> keys, values;
            if (key.getMultiString("constantsDictKeys", keys) != kRegSuccess ||
                key.getMultiString("constantsDictValues", values) != kRegSuccess)
                return;
            StoredLimits limits;
            for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
                std::vector<uint64_t> k;
                parseVals(keys[i].c_str(), vtInt, false, k);
                if (!k.empty()) limits.emplace_back(static_cast<int32_t>(k[0]), values[i]);
            }
            if (watch.alive()) applyStoredLimits(p, limits, "qx::assignPropValChecked");
        }
    }

    // buildAndRegisterComponent: the stored component at key into the list target.
    void buildComponent(const RegistryKey& listKey, const KeyValues& key, const std::string& name,
                        CPropList& target) {
        uint32_t type = 0, position = 0, compFlags = 0, size = 0;
        bool complete = true;
        const char* names[] = {"type", "position", "flags", "size"};
        uint32_t* targets[] = {&type, &position, &compFlags, &size};
        for (int i = 0; i < 4; ++i) {
            if (key.getDword(names[i], *targets[i]) != kRegSuccess) {
                writeError("%s: ERROR!!! Can't query %s value of %s. No new component created!\n",
                           fn("buildAndRegisterComponent").c_str(), names[i], name.c_str());
                complete = false;
            }
        }
        if (!complete) return;
        const uint16_t pos = static_cast<uint16_t>(position);
        if (type > kTypeProperty && isValueType(type - kTypeProperty)) {
            std::string format;
            if (!queryString(key, name, "formatString", format)) return;
            std::unique_ptr<CProperty> p =
                CProperty::create(type - kTypeProperty, name, size, compFlags, format.c_str());
            applyDictionaries(key, *p);
            const ListRef self(&target);
            CProperty* prop = p.get();
            CComponentWatch watch(prop);
            const uint16_t at = saveRegistration(target, std::move(p), pos);
            // The registration and each write notify: caller code may delete the list or the
            // property at any of them.
            if (!watch.alive()) return;
            applyValues(key, *prop);
            if (self.alive() && watch.alive() && storedDefault(key)) restoreEntryDefault(target, at, kWriteForced);
        } else if (type == kTypeList) {
            auto list = std::make_unique<CPropList>(name, size, compFlags);
            CPropList* sub = list.get();
            const ListRef made(sub);
            saveRegistration(target, std::move(list), pos);
            if (made.alive()) buildSubkeys(listKey, *sub);
        } else {
            writeError("%s: ERROR!!! Invalid type(%d) detected! Ignored.\n",
                       fn("buildAndRegisterComponent").c_str(), static_cast<int>(type));
        }
    }

    void buildSubkeys(const RegistryKey& key, CPropList& target) {
        const ListRef self(&target);
        // In batches: a level of any size is read with the same little memory.
        platform::RegLevel level;
        do {
            if (RegResult rc = key.readSubkeys(level, kKeysPerRead); rc != kRegSuccess) {
                checkRead(rc, "buildAndRegisterComponent", "the entries of " + target.name());
                return;
            }
            for (const platform::RegLevel::Subkey& s : level.subkeys) {
                if (lost(self, "buildAndRegisterComponent")) return;
                buildComponent(s.key, KeyValues(level.values.data() + s.firstValue, s.valueCount),
                               std::string(s.name), target);
            }
        } while (level.more);
    }

    void updateProperty(const RegistryKey& propertyKey, CPropList& target, uint16_t index) {
        const KeyValues key(propertyKey);
        checkRead(key.result(), "updateList", "the values of " + target.componentAt(index)->name());
        if (storedDefault(key) && target.derivedFrom()) {
            restoreEntryDefault(target, index, kWriteForced);
            return;
        }
        const ListRef self(&target);
        CProperty* p = nullptr;
        try {
            p = &propertyForWrite(target, index, kWriteForced);
        } catch (const EComponentIDInvalid&) {
            if (self.alive()) throw;
            return; // the copy on write notified, and caller code deleted the list
        }
        CComponentWatch watch(p);
        applyDictionaries(key, *p);
        if (watch.alive()) applyValues(key, *p);
    }

    void updateByStoredKeys(const RegistryKey& source, CPropList& target) {
        struct Stored {
            uint16_t position;
            std::string name;
        };
        std::vector<Stored> stored;
        std::vector<std::string> names;
        checkRead(source.enumSubkeys(names), "updateList", "the entries of " + target.name());
        for (const std::string& n : names) {
            RegistryKey sub;
            if (RegResult rc = source.openKey(n, sub); rc != kRegSuccess) {
                checkRead(rc, "updateList", n);
                writeError("%s: getSubkeysSortedByPosition: ERROR!!! Can't open key %s.\n",
                           fn("updateList").c_str(), n.c_str());
                continue;
            }
            uint32_t position = 0;
            if (RegResult rc = sub.getDword("position", position); rc != kRegSuccess) {
                checkRead(rc, "updateList", n);
                writeError("%s: getSubkeysSortedByPosition: ERROR!!! Can't query %s value of %s.\n",
                           fn("updateList").c_str(), "position", n.c_str());
                continue;
            }
            stored.push_back({static_cast<uint16_t>(position), n});
        }
        std::stable_sort(stored.begin(), stored.end(),
                         [](const Stored& a, const Stored& b) { return a.position < b.position; });
        const ListRef self(&target);
        for (const Stored& s : stored) {
            if (lost(self, "updateList")) return;
            RegistryKey sub;
            if (!openSubkey(source, s.name, sub, "updateList")) continue;
            const ComponentHandle found = target.findComponent(s.name);
            if (found == kNoHandle) {
                if (hasFlag(flags_, sfCreateMissing)) {
                    const KeyValues values(sub);
                    checkRead(values.result(), "updateList", s.name);
                    buildComponent(sub, values, s.name, target);
                }
                continue;
            }
            const uint16_t i = entryIndexOf(found);
            CComponent* c = target.componentAt(i);
            if (!c || c->isMethod()) continue;
            if (!passesFilters(c->shared().flags(), target.entryFlags(i), flags_)) continue;
            if (c->isList())
                updateByStoredKeys(sub, static_cast<CPropList&>(*c));
            else if (c->isProperty())
                updateProperty(sub, target, i);
        }
    }

    void updateByListEntries(const RegistryKey& source, CPropList& target) {
        uint32_t counted = 0;
        for (size_t i = 0; i < target.entryCount(); ++i) {
            const CComponent* c = target.componentAt(i);
            if (!c || c->isMethod()) continue;
            const uint32_t f = c->shared().flags();
            // Counted as the writer stores them, visible or not.
            if (!(f & cfReadAccess) || !StoreFilter(flags_).stores(f, 0)) continue;
            ++counted;
        }
        uint32_t stored = 0;
        checkRead(source.countSubkeys(stored), "updateListEx", "the entries of " + target.name());
        if (stored != counted)
            writeWarning("%s: WARNING!!! For list %s %d sub-entries are stored, but %d entries are in the list itself\n",
                         fn("updateListEx").c_str(), target.name().c_str(), static_cast<int>(stored),
                         static_cast<int>(counted));
        const ListRef self(&target);
        for (size_t i = 0; !lost(self, "updateListEx") && i < target.entryCount(); ++i) {
            CComponent* c = target.componentAt(i);
            if (!c || c->isMethod()) continue;
            RegistryKey sub;
            if (RegResult rc = source.openKey(c->name(), sub); rc != kRegSuccess) {
                checkRead(rc, "updateListEx", c->name());
                writeWarning("%s: WARNING!!! Component %s is not stored in this parameter set but is part of the list to update...\n",
                             fn("updateListEx").c_str(), c->name().c_str());
                continue;
            }
            if (!passesFilters(c->shared().flags(), target.entryFlags(i), flags_)) continue;
            if (c->shared().flags() & cfDisallowSerialize)
                writeWarning("%s(%s): Component %s does specify the 'cfDisallowSerialize' flag. This might be due to an old setting. Ignoring feature.\n",
                             fn("updateListEx").c_str(), target.name().c_str(), c->name().c_str());
            if (c->isList())
                updateByListEntries(sub, static_cast<CPropList&>(*c));
            else if (c->isProperty())
                updateProperty(sub, target, static_cast<uint16_t>(i));
        }
    }

    // buildPropFromRegType: a property for a raw value, or null for an unsupported type.
    std::unique_ptr<CProperty> propFromType(const platform::RegValueInfo& v) {
        uint32_t valueType;
        switch (v.type) {
        case RegType::Sz:
        case RegType::ExpandSz:
        case RegType::MultiSz:
            valueType = vtString;
            break;
        case RegType::Dword:
            valueType = vtInt;
            break;
        case RegType::Qword:
            valueType = vtInt64;
            break;
        default:
            writeWarning("%s(%s): WARNING!!! Unsupported type (%d) value in registry! Ignored!\n",
                         fn("buildPropFromRegType").c_str(), v.name.c_str(), static_cast<int>(v.type));
            return nullptr;
        }
        return CProperty::create(valueType, v.name, 1, cfReadAccess | cfWriteAccess, "");
    }

    void rawImport(const RegistryKey& source, CPropList& target) {
        const ListRef self(&target);
        std::vector<std::string> names;
        checkRead(source.enumSubkeys(names), "importListRaw", "the subkeys of " + target.name());
        for (const std::string& n : names) {
            RegistryKey sub;
            if (!openSubkey(source, n, sub, "importListRaw")) continue;
            if (lost(self, "importListRaw")) return;
            rawImportList(sub, n, target);
        }
        std::vector<platform::RegValueInfo> values;
        checkRead(source.enumValues(values), "importListRaw", "the values of " + target.name());
        const KeyValues kv(source);
        checkRead(kv.result(), "importListRaw", "the values of " + target.name());
        for (const platform::RegValueInfo& v : values) {
            if (lost(self, "importListRaw")) return;
            rawProperty(kv, v, target, "While processing property");
        }
    }

    void rawUpdate(const RegistryKey& source, CPropList& target) {
        const ListRef self(&target);
        std::vector<std::string> names;
        checkRead(source.enumSubkeys(names), "updateListRaw", "the subkeys of " + target.name());
        for (const std::string& n : names) {
            RegistryKey sub;
            if (!openSubkey(source, n, sub, "updateListRaw")) continue;
            if (lost(self, "updateListRaw")) return;
            const ComponentHandle found = target.findComponent(n);
            if (found != kNoHandle) {
                CComponent* c = target.componentAt(entryIndexOf(found));
                if (c && c->isList()) rawUpdate(sub, static_cast<CPropList&>(*c));
            } else if (hasFlag(flags_, sfCreateMissing)) {
                rawImportList(sub, n, target);
            }
        }
        std::vector<platform::RegValueInfo> values;
        if (RegResult rc = source.enumValues(values); rc != kRegSuccess) {
            writeError("%s: ERROR!!! Can't query value of %s(errorCode: %d).\n", fn("updateListRaw").c_str(),
                       target.name().c_str(), static_cast<int>(rc));
            checkRead(rc, "updateListRaw", "the values of " + target.name());
            return;
        }
        const KeyValues kv(source);
        checkRead(kv.result(), "updateListRaw", "the values of " + target.name());
        for (const platform::RegValueInfo& v : values) {
            if (lost(self, "updateListRaw")) return;
            if (v.name.size() > kNameBuffer) {
                writeError("%s: ERROR!!! Can't query value of %s(errorCode: %d).\n",
                           fn("updateListRaw").c_str(), target.name().c_str(), 234 /* ERROR_MORE_DATA */);
                continue;
            }
            const ComponentHandle found = target.findComponent(v.name);
            if (found != kNoHandle) {
                CComponent* c = target.componentAt(entryIndexOf(found));
                if (!c || !c->isProperty()) continue;
                const uint16_t i = entryIndexOf(found);
                if (RegResult rc = setPropVal(kv, v.name, &propertyForWrite(target, i, kWriteForced)); rc != kRegSuccess)
                    writeError("%s: ERROR!!! While processing existing property %s(result: %d).\n",
                               fn("updateListRaw").c_str(), v.name.c_str(), static_cast<int>(rc));
            } else if (hasFlag(flags_, sfCreateMissing)) {
                rawProperty(kv, v, target, "While processing property");
            }
        }
    }

private:
    // A subkey of source; false (logged) when it cannot be opened, and the read goes on without it.
    static bool openSubkey(const RegistryKey& source, const std::string& name, RegistryKey& sub,
                           const char* operation) {
        const RegResult rc = source.openKey(name, sub);
        if (rc == kRegSuccess) return true;
        checkRead(rc, operation, name);
        writeError("%s: ERROR!!! Can't open key %s.\n", fn(operation).c_str(), name.c_str());
        return false;
    }

    // A new list for the raw key source, appended to target, with everything below the key.
    void rawImportList(const RegistryKey& source, const std::string& name, CPropList& target) {
        auto list = std::make_unique<CPropList>(name, 0, cfReadAccess | cfWriteAccess);
        CPropList* created = list.get();
        const ListRef made(created);
        saveRegistration(target, std::move(list), kPosAppend);
        if (made.alive()) rawImport(source, *created);
    }

    void rawProperty(const KeyValues& source, const platform::RegValueInfo& v, CPropList& target, const char* what) {
        std::unique_ptr<CProperty> p = propFromType(v);
        if (!p) return;
        CProperty* prop = p.get();
        CComponentWatch watch(prop);
        saveRegistration(target, std::move(p), kPosAppend);
        if (!watch.alive()) return; // the registration notified, and caller code removed it
        if (RegResult rc = setPropVal(source, v.name, prop); rc != kRegSuccess)
            writeError("%s: ERROR!!! %s %s(result: %d).\n", fn("importListRaw").c_str(), what,
                       v.name.c_str(), static_cast<int>(rc));
    }

    // saveRegistration: registers c in target; a failure is logged and raised again, and c, still the
    // caller's, is deleted with it.
    template <class T>
    uint16_t saveRegistration(CPropList& target, std::unique_ptr<T>&& c, uint16_t position) {
        try {
            return static_cast<uint16_t>(target.registerComponent(std::move(c), position) & 0xFFFF);
        } catch (const Eqx& e) {
            writeWarning("%s: WARNING: Exception catched (%s/%d). Object deleted.\n",
                         fn("saveRegistration").c_str(), e.message().c_str(), e.code());
            throw;
        }
    }

    void assignText(CProperty& p, const char* text, int32_t index) { assignPropValChecked(p, text, index); }

    void reportInternal(const CProperty& p, const Eqx& e) { logValueRefused("qx::assignPropValChecked", p, e); }

    uint32_t flags_;
};

} // namespace

// ---- the requests ------------------------------------------------------------------------------

namespace {

// With the component-access lock held, a request that may be tried again waits this long for a
// store that another process or thread holds, then leaves the lock to wait (retryWhileBusy).
constexpr uint32_t kBriefWaitMs = 50;
// How long a request waits for the store in all, most of it without the lock.
constexpr uint32_t kStoreWaitMs = 60000;

// Thrown when the store was busy and the request may wait for it without the lock.
struct StoreBusy {};

using Mode = platform::RegistryTransaction::Mode;

// The request's transaction on the hive, started or failed with a log line.
class RequestTransaction {
public:
    RequestTransaction(const RegistryKey& hive, Mode mode, StoreWait* wait, const char* operation)
        : tx_(hive, mode, wait && wait->mayRetry ? kBriefWaitMs : platform::RegistryTransaction::kWaitAsConfigured) {
        const RegResult rc = tx_.result();
        if (rc == kRegSuccess) return;
        if (rc == platform::kRegBusy && wait && wait->mayRetry) throw StoreBusy{};
        writeError("%s: ERROR!!! Can't begin a transaction of the registry store (error code: %d).\n",
                   fn(operation).c_str(), static_cast<int>(rc));
        throw ECantAccessData(kSettingsRoot);
    }
    platform::RegistryTransaction& get() { return tx_; }

private:
    platform::RegistryTransaction tx_;
};

// The last name of a key path, as the store splits it; empty when it has none.
std::string_view lastKeyName(std::string_view path) {
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    const size_t cut = path.rfind('\\');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// An earlier export under settingKey brought up to date in place; false (with nothing decided)
// when the key is not one that a fresh export would keep as it is.
bool exportInPlace(const RegistryKey& root, const std::string& setting, bool isVolatile,
                   Exporter& out, const std::vector<Item>& items, const std::string& failurePath) {
    const std::string_view last = lastKeyName(setting);
    if (last.empty()) return false;
    RegistryKey settingKey;
    if (root.openKey(setting, settingKey, platform::RegAccess::All) != kRegSuccess) return false;
    std::string name;
    bool wasVolatile = false;
    if (settingKey.queryName(name, wasVolatile) != kRegSuccess || name != last ||
        wasVolatile != isVolatile)
        return false;
    std::unordered_set<std::string> names;
    std::string folded;
    if (!Exporter::syncable(items, names, folded)) return false;
    // A new setting key has no values of its own.
    std::vector<platform::RegValue> values;
    if (settingKey.readValues(values) != kRegSuccess) return false;
    for (const platform::RegValue& v : values) out.removeValue(settingKey, v.name);
    return out.syncItems(settingKey, items, 0, &failurePath);
}

// The requests of CRegistrySetting, each in one transaction of the store; wait says how a busy
// store is met.

void exportList(const std::string& setting, CPropList& list, uint32_t scope, uint32_t flags,
                StoreWait* wait) {
    refuseRootName(setting, 0, "exportList");
    const bool isVolatile = hasFlag(flags, sfVolatileKeys);
    Exporter out(flags, isVolatile, std::string(kSettingsRoot) + setting);
    out.setRoot(list);
    out.collect(list); // runs the read callbacks: before the store is touched
    const RegistryKey hive = hiveRoot(scope);
    // One transaction: a failure or a crash midway leaves the previous setting, never half a new one.
    RequestTransaction tx(hive, Mode::Write, wait, "exportList");
    // The wait for the store may have let other threads in.
    if (!out.rootAlive()) throw EComponentIDInvalid("the list was deleted while it was exported");
    RegistryKey root;
    if (RegResult rc = hive.createKey(kSettingsRoot, false, root); rc != kRegSuccess) {
        writeError("%s: ERROR!!! Couldn't create root key (%s)(WinApi code: %d).\n",
                   fn("exportList").c_str(), kSettingsRoot, static_cast<int>(rc));
        throw ECantAccessData(kSettingsRoot);
    }
    std::vector<Item> items;
    out.addTopItem(items, list);
    const std::string listPath = std::string(kSettingsRoot) + setting + list.name();
    // Writing only what changed gives the same keys and values as deleting the setting and
    // writing it again, which is done where it could not.
    if (!exportInPlace(root, setting, isVolatile, out, items, listPath)) {
        out.removeTree(root, setting);
        RegistryKey settingKey;
        if (root.createKey(setting, isVolatile, settingKey) != kRegSuccess)
            throw ECantAccessData(std::string(kSettingsRoot) + setting);
        out.storeItems(settingKey, items, &listPath);
    }
    if (!out.rootAlive()) {
        // Not committed: the stored setting stays as it was.
        writeWarning("%s: WARNING!!! The list was deleted while it was exported.\n", fn("exportList").c_str());
        throw EComponentIDInvalid("the list was deleted while it was exported");
    }
    if (RegResult rc = tx.get().commit(); rc != kRegSuccess) {
        writeError("%s: ERROR!!! Couldn't create root key (%s)(WinApi code: %d).\n",
                   fn("exportList").c_str(), kSettingsRoot, static_cast<int>(rc));
        throw ECantAccessData(std::string(kSettingsRoot) + setting);
    }
}

CPropList* importList(const std::string& setting, uint32_t scope, uint32_t flags, CPropList* parent,
                      uint16_t position, StoreWait* wait) {
    refuseRootName(setting, flags, "importList");
    const RegistryKey hive = hiveRoot(scope);
    RequestTransaction tx(hive, Mode::Read, wait, "importList");
    Location at;
    if (!pathAndName(hive, setting, flags, at)) throw ECantAccessData(at.path + "\\" + at.listName);
    RegistryKey key;
    if (RegResult rc = hive.openKey(at.path, key); rc != kRegSuccess) {
        checkRead(rc, "importList", at.path);
        throw ECantAccessData(at.path + "\\" + at.listName);
    }
    auto list = std::make_unique<CPropList>(at.listName, 0, cfReadAccess | cfWriteAccess);
    const ListRef made(list.get());
    auto lost = [&] {
        if (made.alive()) return false;
        list.release(); // deleted by caller code, with the parent it was registered in
        return true;
    };
    // The list stays this function's until it is complete: a failure deletes it, which also clears
    // its entry in parent.
    if (parent) parent->registerList(*list, position);
    if (lost()) throw EComponentIDInvalid("the imported list was deleted while it was read");
    // A failure deletes the half-built list (and clears its entry in parent): the caller gets no
    // handle to it.
    Reader in(flags);
    if (hasFlag(flags, sfRawRegistryPath)) {
        in.rawImport(key, *list);
    } else {
        RegistryKey listKey;
        if (RegResult rc = key.openKey(at.listName, listKey); rc != kRegSuccess) {
            checkRead(rc, "importList", at.path + "\\" + at.listName);
            throw ECantAccessData(at.path + "\\" + at.listName);
        }
        in.buildSubkeys(listKey, *list);
    }
    if (lost()) throw EComponentIDInvalid("the imported list was deleted while it was read");
    return list.release();
}

void updateList(const std::string& setting, CPropList& list, uint32_t scope, uint32_t flags,
                StoreWait* wait) {
    refuseRootName(setting, flags, "updateList");
    const RegistryKey hive = hiveRoot(scope);
    RequestTransaction tx(hive, Mode::Read, wait, "updateList");
    Location at;
    if (!pathAndName(hive, setting, flags, at) || at.listName.empty())
        throw ECantAccessData(at.path + "\\" + list.name());
    RegistryKey key;
    if (RegResult rc = hive.openKey(at.path, key); rc != kRegSuccess) {
        checkRead(rc, "updateList", at.path);
        throw ECantAccessData(at.path + "\\" + list.name());
    }
    Reader in(flags);
    if (hasFlag(flags, sfRawRegistryPath)) {
        const ListRef self(&list);
        in.rawUpdate(key, list);
        if (!self.alive()) throw EComponentIDInvalid("the list was deleted while the setting was read into it");
        return;
    }
    RegistryKey listKey;
    if (RegResult rc = key.openKey(list.name(), listKey); rc != kRegSuccess) {
        checkRead(rc, "updateList", at.path + "\\" + list.name());
        throw ECantAccessData(at.path + "\\" + list.name());
    }
    std::string descriptor;
    const KeyValues listValues(listKey);
    checkRead(listValues.result(), "updateList", at.path + "\\" + list.name());
    if (!in.queryString(listValues, list.name(), "contentDescriptor", descriptor))
        throw EIncompatibleComponents(strPrintf("No content descriptor detected for list '%s'", list.name().c_str()));
    if (descriptor != list.contentDescriptor())
        throw EIncompatibleComponents(strPrintf(
            "List '%s' defines a type descriptor of '%s' while the setting defines one of type '%s'",
            list.name().c_str(), list.contentDescriptor().c_str(), descriptor.c_str()));
    if (!passesFilters(list.shared().flags(), entryFlagsOf(list), flags)) return;
    const ListRef self(&list);
    if (hasFlag(flags, sfUpdateByListEntries))
        in.updateByListEntries(listKey, list);
    else
        in.updateByStoredKeys(listKey, list);
    if (!self.alive()) {
        writeWarning("%s: WARNING!!! The list was deleted while the setting was read into it.\n",
                     fn("updateList").c_str());
        throw EComponentIDInvalid("the list was deleted while the setting was read into it");
    }
}

void deleteSetting(const std::string& setting, uint32_t scope, StoreWait* wait) {
    refuseRootName(setting, 0, "deleteSetting");
    const RegistryKey hive = hiveRoot(scope);
    RequestTransaction tx(hive, Mode::Write, wait, "deleteSetting");
    RegistryKey root;
    if (RegResult rc = hive.openKey(kSettingsRoot, root, platform::RegAccess::All); rc != kRegSuccess) {
        writeWarning("%s: WARNING!!! Couldn't open root key (%s).\n", fn("deleteSetting").c_str(), kSettingsRoot);
        // Nothing stored is no failure; a store that cannot be changed is.
        if (storeFailed(rc)) throw ECantAccessData(kSettingsRoot);
        return;
    }
    RegResult rc = root.deleteTree(setting);
    if (rc == kRegSuccess) rc = tx.get().commit();
    if (storeFailed(rc)) {
        writeError("%s: ERROR!!! Can't delete setting %s%s (error code: %d).\n", fn("deleteSetting").c_str(),
                   kSettingsRoot, setting.c_str(), static_cast<int>(rc));
        throw ECantAccessData(std::string(kSettingsRoot) + setting);
    }
}

bool settingExists(const std::string& setting, uint32_t scope, StoreWait* wait) {
    refuseRootName(setting, 0, "exists");
    const RegistryKey hive = hiveRoot(scope);
    RequestTransaction tx(hive, Mode::Read, wait, "exists");
    RegistryKey key;
    const RegResult rc = hive.openKey(std::string(kSettingsRoot) + setting, key);
    if (storeFailed(rc))
        writeError("%s: ERROR!!! Can't read %s%s from the registry store (error code: %d).\n",
                   fn("exists").c_str(), kSettingsRoot, setting.c_str(), static_cast<int>(rc));
    return rc == kRegSuccess;
}

std::string storedDescriptor(const std::string& setting, uint32_t scope, uint32_t flags,
                             StoreWait* wait) {
    refuseRootName(setting, flags, "contentDescriptor");
    const RegistryKey hive = hiveRoot(scope);
    RequestTransaction tx(hive, Mode::Read, wait, "contentDescriptor");
    Location at;
    if (!pathAndName(hive, setting, flags, at)) throw ECantAccessData(at.path + "\\" + at.listName);
    RegistryKey key, listKey;
    RegResult rc = hive.openKey(at.path, key);
    if (rc == kRegSuccess) rc = key.openKey(at.listName, listKey);
    checkRead(rc, "contentDescriptor", at.path + "\\" + at.listName);
    if (rc != kRegSuccess) throw ECantAccessData(at.path + "\\" + at.listName);
    std::string descriptor;
    rc = listKey.getString("contentDescriptor", descriptor);
    checkRead(rc, "contentDescriptor", at.path + "\\" + at.listName);
    if (rc != kRegSuccess)
        throw EIncompatibleComponents(strPrintf("No content descriptor detected for list '%s'", at.listName.c_str()));
    if (descriptor.empty()) throw ECantAccessData(at.path + "\\" + at.listName);
    return descriptor;
}

// ---- what the exports call ----------------------------------------------------------------------

// Runs a request that may wait for the store without the component-access lock: only when this
// frame holds the lock alone (a caller holding it across calls keeps it while its call waits).
template <class Request>
bool withWait(StoreWait* wait, Request&& request) {
    if (!wait) {
        request(nullptr);
        return true;
    }
    wait->mayRetry = wait->timeLeft() && compLock().depth() == 1;
    try {
        request(wait);
    } catch (const StoreBusy&) {
        return false;
    }
    return true;
}

} // namespace

int64_t StoreWait::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StoreWait::timeLeft() const { return deadlineMs == 0 || nowMs() < deadlineMs; }

void CRegistrySetting::waitForStore(uint32_t scope, bool write, StoreWait& wait) {
    if (wait.deadlineMs == 0) wait.deadlineMs = StoreWait::nowMs() + kStoreWaitMs;
    // Until the store is free; the request then tries again (another may be quicker). In short
    // tries: each holds the hive for this process's other threads while it waits.
    constexpr uint32_t kTryMs = 100;
    while (StoreWait::nowMs() < wait.deadlineMs) {
        platform::RegistryTransaction probe(hiveRoot(scope), write ? Mode::Write : Mode::Read, kTryMs);
        if (probe.result() != platform::kRegBusy) return;
        probe.rollback();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool CRegistrySetting::doExport(const std::string& name, CPropList& list, uint32_t scope,
                                uint32_t flags, StoreWait* wait) {
    return withWait(wait, [&](StoreWait* w) { exportList(name, list, scope, flags, w); });
}

CPropList* CRegistrySetting::doImport(const std::string& name, uint32_t scope, uint32_t flags,
                                      CPropList* parentList, uint16_t position, StoreWait* wait) {
    CPropList* list = nullptr;
    withWait(wait, [&](StoreWait* w) {
        list = importList(name, scope, flags, parentList, position, w);
    });
    return list;
}

bool CRegistrySetting::doUpdate(const std::string& name, CPropList& list, uint32_t scope,
                                uint32_t flags, StoreWait* wait) {
    return withWait(wait, [&](StoreWait* w) { updateList(name, list, scope, flags, w); });
}

bool CRegistrySetting::doDelete(const std::string& name, uint32_t scope, uint32_t, StoreWait* wait) {
    return withWait(wait, [&](StoreWait* w) { deleteSetting(name, scope, w); });
}

bool CRegistrySetting::exists(const std::string& name, uint32_t scope, uint32_t, StoreWait* wait,
                              bool* busy) {
    bool found = false;
    const bool done = withWait(wait, [&](StoreWait* w) { found = settingExists(name, scope, w); });
    if (busy) *busy = !done;
    return found;
}

std::string CRegistrySetting::contentDescriptor(const std::string& name, uint32_t scope,
                                                uint32_t flags, StoreWait* wait, bool* busy) {
    std::string descriptor;
    const bool done = withWait(wait, [&](StoreWait* w) {
        descriptor = storedDescriptor(name, scope, flags, w);
    });
    if (busy) *busy = !done;
    return descriptor;
}

} // namespace qx

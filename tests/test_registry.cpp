// The registry store: names, order, types, subtrees, volatile keys, hive failures, transactions
// and several processes on one hive.
#include "TestSupport.h"

#include "platform/Platform.h"
#include "platform/Registry.h"

#if !defined(_WIN32)
#  include <sqlite3.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#if defined(_WIN32)
// On Windows the store is the system registry: hive files, boot identities and file rights are
// not its business.
#  define QXPROP_ONLY_WITH_HIVE_FILES(why) GTEST_SKIP() << "the system registry: " << why
#else
#  include <signal.h>
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
#  define QXPROP_ONLY_WITH_HIVE_FILES(why) (void)0
#endif

namespace {

using namespace qx::platform;
using namespace qxtest;

std::vector<std::string> valueNames(const RegistryKey& key) {
    std::vector<RegValueInfo> values;
    EXPECT_EQ(key.enumValues(values), kRegSuccess);
    std::vector<std::string> names;
    for (const RegValueInfo& v : values) names.push_back(v.name);
    return names;
}

// Values listed in write order, as the store promises; under Wine the registry lists them by name.
std::vector<std::string> inListOrder(std::vector<std::string> writeOrder) {
    if (!registryKeepsWriteOrder())
        std::sort(writeOrder.begin(), writeOrder.end(), [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
            });
        });
    return writeOrder;
}

std::vector<std::string> subkeys(const RegistryKey& key) {
    std::vector<std::string> names;
    EXPECT_EQ(key.enumSubkeys(names), kRegSuccess);
    return names;
}

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("registry");
        ASSERT_EQ(reopen(), kRegSuccess);
    }

    RegResult reopen(const std::string& bootId = "boot-A") {
        hive_.reset();
        RegistryHiveOptions options;
        options.bootId = bootId;
        options.busyTimeoutMs = 5000;
        return RegistryHive::open(path(), options, hive_);
    }
    std::string path() const { return dir_ + "/user.db"; }
    RegistryKey root() const { return hive_->root(); }
    RegistryKey create(const std::string& keyPath, bool isVolatile = false) {
        RegistryKey k;
        EXPECT_EQ(root().createKey(keyPath, isVolatile, k), kRegSuccess) << keyPath;
        return k;
    }
    bool exists(const std::string& keyPath) {
        RegistryKey k;
        return root().openKey(keyPath, k) == kRegSuccess;
    }
    // Reads the hive file beside the store: rows the store no longer reaches must be gone.
    int64_t rawCount(const char* sql) const {
#if defined(_WIN32)
        (void)sql;
        return -1;
#else
        sqlite3* db = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return n;
#endif
    }
    static bool hasHiveFile() {
#if defined(_WIN32)
        return false;
#else
        return true;
#endif
    }
    // The values stored in the whole hive, counted in each key's blob of values (entries of a
    // 12-byte header: name size, type, data size; the name, a zero byte, the data, a zero byte);
    // -1 when a blob does not parse.
    int64_t rawValueCount() const {
#if defined(_WIN32)
        return -1;
#else
        sqlite3* db = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT vals FROM keys", -1, &s, nullptr) == SQLITE_OK) {
                n = 0;
                while (n >= 0 && sqlite3_step(s) == SQLITE_ROW) {
                    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 0));
                    const size_t size = static_cast<size_t>(sqlite3_column_bytes(s, 0));
                    auto u32 = [p](size_t at) { return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t{p[at + 3]} << 24; };
                    for (size_t at = 0; n >= 0 && at < size; ++n) {
                        if (size - at < 12) { n = -1; break; }
                        const size_t entry = 12 + size_t{u32(at)} + u32(at + 8) + 2;
                        if (size - at < entry) { n = -1; break; }
                        at += entry;
                    }
                }
            }
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return n;
#endif
    }
    void expectNoOrphans() const {
#if defined(_WIN32)
        return; // the system registry keeps no rows of its own
#endif
        EXPECT_GE(rawValueCount(), 0) << "a key's values do not parse";
        EXPECT_EQ(rawCount("SELECT count(*) FROM keys WHERE id<>1 AND parent NOT IN "
                           "(SELECT id FROM keys)"),
                  0);
    }

    std::string dir_;
    std::shared_ptr<RegistryHive> hive_;
};

// ---- names and order ---------------------------------------------------------------------------

TEST_F(RegistryStore, NamesAreComparedIgnoringCaseAndKeepTheirFirstCase) {
    RegistryKey a, b;
    bool created = false;
    ASSERT_EQ(root().createKey("SOFTWARE\\Breldon\\Settings", false, a, &created), kRegSuccess);
    EXPECT_TRUE(created);
    ASSERT_EQ(root().createKey("software\\BRELDON\\settings", false, b, &created), kRegSuccess);
    EXPECT_FALSE(created);

    ASSERT_EQ(a.setDword("Position", 7), kRegSuccess);
    uint32_t v = 0;
    EXPECT_EQ(b.getDword("POSITION", v), kRegSuccess);
    EXPECT_EQ(v, 7u);
    ASSERT_EQ(a.setString("other", "x"), kRegSuccess);
    // Overwriting under another case keeps the name, its case and its place; the type may change.
    ASSERT_EQ(b.setString("position", "text now"), kRegSuccess);
    std::vector<RegValueInfo> values;
    ASSERT_EQ(a.enumValues(values), kRegSuccess);
    ASSERT_EQ(values.size(), 2u);
    const size_t at = registryKeepsWriteOrder() ? 0 : 1; // Wine: "other" < "Position"
    EXPECT_EQ(values[at].name, "Position");
    EXPECT_EQ(values[at].type, RegType::Sz);
    EXPECT_EQ(values[1 - at].name, "other");

    EXPECT_EQ(subkeys(root()), std::vector<std::string>{"SOFTWARE"});
    RegistryKey software;
    ASSERT_EQ(root().openKey("Software", software), kRegSuccess);
    EXPECT_EQ(subkeys(software), std::vector<std::string>{"Breldon"});
}

TEST_F(RegistryStore, SubkeysEnumerateInNameOrderIgnoringCase) {
    // Letters compare as capitals, so '[' and '_' sort after every letter.
    for (const char* name : {"b", "_x", "A", "[", "a1", "Z", "10", "C", "~"}) create(name);
    const std::vector<std::string> expected = {"10", "A", "a1", "b", "C", "Z", "[", "_x", "~"};
    EXPECT_EQ(subkeys(root()), expected);
    uint32_t count = 0;
    EXPECT_EQ(root().countSubkeys(count), kRegSuccess);
    EXPECT_EQ(count, expected.size());
    std::string name;
    EXPECT_EQ(root().subkeyName(0, name), kRegSuccess);
    EXPECT_EQ(name, "10");
    EXPECT_EQ(root().subkeyName(8, name), kRegSuccess);
    EXPECT_EQ(name, "~");
    EXPECT_EQ(root().subkeyName(9, name), kRegNoMoreItems);
}

TEST_F(RegistryStore, ValuesEnumerateInTheOrderTheyWereFirstWritten) {
    if (!registryKeepsWriteOrder()) GTEST_SKIP() << "Wine's registry lists values by name";
    RegistryKey k = create("order");
    ASSERT_EQ(k.setDword("c", 1), kRegSuccess);
    ASSERT_EQ(k.setDword("a", 2), kRegSuccess);
    ASSERT_EQ(k.setString("B", "3"), kRegSuccess);
    ASSERT_EQ(k.setDword("A", 4), kRegSuccess); // rewrite keeps the place
    ASSERT_EQ(k.deleteValue("C"), kRegSuccess);
    EXPECT_EQ(k.deleteValue("c"), kRegFileNotFound);
    ASSERT_EQ(k.setDword("c", 5), kRegSuccess); // a new value goes last
    EXPECT_EQ(valueNames(k), (std::vector<std::string>{"a", "B", "c"}));
    uint32_t v = 0;
    EXPECT_EQ(k.getDword("a", v), kRegSuccess);
    EXPECT_EQ(v, 4u);
}

// A level read with its values in batches gives what enumerating the subkeys and reading each
// key's values gives, however the values were written: one key after the other, interleaved
// across the keys, between values of keys elsewhere, rewritten, deleted and added later.
std::string dumpValues(const RegistryKey& key) {
    std::vector<RegValue> values;
    if (key.readValues(values) != kRegSuccess) return "<unreadable>";
    std::string out;
    for (const RegValue& v : values)
        out += v.name + ":" + std::to_string(static_cast<int>(v.type)) + ":" + v.data + ";";
    return out;
}

RegFault failSecondValue(void* seen, const char* operation, std::string_view) {
    if (std::string_view(operation) != "setValue") return {};
    return ++*static_cast<int*>(seen) == 2 ? RegFault{kRegDiskFull, false} : RegFault{};
}

TEST_F(RegistryStore, ValuesWrittenAtOnceAreWhatWritingEachInTurnGives) {
    const RegValueView given[] = {{"c", RegType::Sz, std::string_view("1\0", 2)},
                                  {"A", RegType::Dword, std::string_view("\2\0\0\0", 4)},
                                  {"C", RegType::Sz, std::string_view("3\0", 2)}};
    RegistryKey atOnce = create("once"), inTurn = create("turn");
    for (RegistryKey* k : {&atOnce, &inTurn}) {
        ASSERT_EQ(k->setDword("a", 9), kRegSuccess);
        ASSERT_EQ(k->setDword("b", 9), kRegSuccess);
    }
    ASSERT_EQ(atOnce.setValues(given, std::size(given)), kRegSuccess);
    ASSERT_EQ(inTurn.deleteValue("a"), kRegSuccess);
    ASSERT_EQ(inTurn.deleteValue("b"), kRegSuccess);
    for (const RegValueView& v : given) ASSERT_EQ(inTurn.setValue(v.name, v.type, v.data), kRegSuccess);
    EXPECT_EQ(dumpValues(atOnce), dumpValues(inTurn));
    if (qxtest::registryKeepsWriteOrder()) {
        EXPECT_EQ(valueNames(atOnce), (std::vector<std::string>{"c", "A"}));
    }

    // A new key gets them with it; an existing one has its values replaced and keeps its subkeys.
    RegistryKey made;
    bool created = false;
    ASSERT_EQ(root().createKeyWithValues("new\\key", false, given, 2, made, &created), kRegSuccess);
    EXPECT_TRUE(created);
    if (qxtest::registryKeepsWriteOrder()) {
        EXPECT_EQ(valueNames(made), (std::vector<std::string>{"c", "A"}));
    }
    create("once\\child");
    ASSERT_EQ(root().createKeyWithValues("ONCE", false, given + 1, 1, made, &created), kRegSuccess);
    EXPECT_FALSE(created);
    EXPECT_EQ(valueNames(made), std::vector<std::string>{"A"});
    EXPECT_EQ(subkeys(made), std::vector<std::string>{"child"});

    // Refused writes change nothing and say which value was refused.
    const std::string before = dumpValues(inTurn);
    const RegValueView badName[] = {given[0], {std::string_view("x\0y", 3), RegType::Sz, "\0"}};
    size_t failed = 0;
    EXPECT_EQ(inTurn.setValues(badName, 2, &failed), kRegInvalidParameter);
    EXPECT_EQ(failed, 1u);
    int seen = 0;
    setRegistryFaultHook(&failSecondValue, &seen);
    EXPECT_EQ(inTurn.setValues(given, 3, &failed), kRegDiskFull);
    EXPECT_EQ(failed, 1u);
    seen = 0;
    EXPECT_EQ(root().createKeyWithValues("refused", false, given, 3, made, nullptr, &failed), kRegDiskFull);
    EXPECT_EQ(failed, 1u);
    setRegistryFaultHook(nullptr);
    EXPECT_FALSE(exists("refused"));
    EXPECT_EQ(dumpValues(inTurn), before);
    RegistryKey reader;
    ASSERT_EQ(root().openKey("turn", reader), kRegSuccess);
    EXPECT_EQ(reader.setValues(given, 1, &failed), kRegAccessDenied);
    ASSERT_EQ(root().deleteTree("turn"), kRegSuccess);
    EXPECT_EQ(inTurn.setValues(given, 3, &failed), kRegKeyDeleted);
    EXPECT_EQ(failed, 3u);
    expectNoOrphans();
}

TEST_F(RegistryStore, ALevelReadWithItsValuesMatchesReadingKeyByKey) {
    using namespace std::string_literals;
    const std::string names[] = {"k3", "K1", "a", "Zed", "k2", "b_", "empty", "K0"};
    struct Scenario {
        const char* what;
        std::function<void(std::vector<RegistryKey>&, RegistryKey&)> write;
    } scenarios[] = {
        {"one key after the other",
         [](std::vector<RegistryKey>& keys, RegistryKey&) {
             for (size_t k = 0; k + 1 < keys.size(); ++k)
                 for (int v = 0; v < 5; ++v) keys[k].setString("v" + std::to_string(v), "x" + std::to_string(k));
         }},
        {"interleaved across the keys",
         [](std::vector<RegistryKey>& keys, RegistryKey&) {
             for (int v = 0; v < 4; ++v)
                 for (size_t k = 0; k + 1 < keys.size(); ++k) keys[k].setDword("n" + std::to_string(v), static_cast<uint32_t>(k * 10 + v));
         }},
        {"between values of other keys",
         [](std::vector<RegistryKey>& keys, RegistryKey& other) {
             for (size_t k = 0; k + 1 < keys.size(); ++k)
                 for (int v = 0; v < 3; ++v) {
                     keys[k].setBinary("B" + std::to_string(v), "\0bin\0"s + std::to_string(k));
                     other.setDword("o" + std::to_string(k * 3 + v), 1);
                 }
         }},
        {"far from each other",
         [](std::vector<RegistryKey>& keys, RegistryKey& other) {
             int far = 0;
             for (const char* name : {"z", "", "M", "a"})
                 for (size_t k = 0; k + 1 < keys.size(); ++k) {
                     keys[k].setString(name, std::string(name) + " of " + std::to_string(k));
                     for (int v = 0; v < 40; ++v) other.setDword("far" + std::to_string(far++), 2);
                 }
         }},
        {"rewritten, deleted and added later",
         [](std::vector<RegistryKey>& keys, RegistryKey&) {
             for (size_t k = 0; k + 1 < keys.size(); ++k)
                 for (int v = 0; v < 4; ++v) keys[k].setDword("w" + std::to_string(v), 1);
             for (size_t k = keys.size() - 1; k-- > 0;) {
                 keys[k].setString("W2", "rewritten keeps its place");
                 keys[k].deleteValue("w1");
                 keys[k].setMultiString("late", {"a", "b"});
                 keys[k].setDword("w1", 7); // back, now last
             }
         }},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.what);
        root().deleteTree("level"); // the previous scenario's
        RegistryKey parent = create("level\\parent");
        RegistryKey other = create("level\\other");
        std::vector<RegistryKey> keys;
        for (const std::string& n : names) keys.push_back(create("level\\parent\\" + n)); // the last stays empty
        sc.write(keys, other);

        std::vector<std::string> expectedNames;
        ASSERT_EQ(parent.enumSubkeys(expectedNames), kRegSuccess);
        for (size_t maxKeys : {size_t{1}, size_t{3}, size_t{100}}) {
            SCOPED_TRACE(maxKeys);
            RegistryTransaction tx(parent, RegistryTransaction::Mode::Read);
            RegLevel level;
            size_t seen = 0;
            do {
                ASSERT_EQ(parent.readSubkeys(level, maxKeys), kRegSuccess);
                ASSERT_LE(level.subkeys.size(), maxKeys);
                ASSERT_FALSE(level.subkeys.empty());
                for (const RegLevel::Subkey& sub : level.subkeys) {
                    ASSERT_LT(seen, expectedNames.size());
                    EXPECT_EQ(sub.name, expectedNames[seen]);
                    EXPECT_EQ(sub.key.access(), RegAccess::Read);
                    RegistryKey byName;
                    ASSERT_EQ(parent.openKey(expectedNames[seen], byName), kRegSuccess);
                    std::vector<RegValue> expected;
                    ASSERT_EQ(byName.readValues(expected), kRegSuccess);
                    ASSERT_EQ(sub.valueCount, expected.size()) << sub.name;
                    for (size_t i = 0; i < expected.size(); ++i) {
                        const RegLevel::Value& v = level.values[sub.firstValue + i];
                        EXPECT_EQ(v.name, expected[i].name) << sub.name;
                        EXPECT_EQ(v.type, expected[i].type) << sub.name << " " << v.name;
                        EXPECT_EQ(v.data, expected[i].data) << sub.name << " " << v.name;
                        EXPECT_EQ(v.data.data()[v.data.size()], '\0'); // readable as a C string
                    }
                    // The key it opened is that key.
                    std::vector<RegValue> again;
                    ASSERT_EQ(sub.key.readValues(again), kRegSuccess);
                    EXPECT_EQ(again.size(), expected.size());
                    ++seen;
                }
            } while (level.more);
            EXPECT_EQ(seen, expectedNames.size());
        }
    }
}

// What a writer needs to bring a level up to date: keys it may write, their volatility and
// whether they have subkeys, also when the level comes in batches.
TEST_F(RegistryStore, ALevelReadForWritingTellsVolatilityAndSubkeys) {
    create("lvl\\plain").setDword("v", 1);
    create("lvl\\Vol", true);
    create("lvl\\Vol\\child", true);
    create("lvl\\parent\\kid");
    create("lvl\\parent\\kid\\grandchild"); // not a subkey of lvl's children
    create("lvl\\z");
    struct Expected {
        const char* name;
        bool isVolatile, hasSubkeys;
    };
    const Expected expected[] = {{"parent", false, true}, {"plain", false, false}, {"Vol", true, true},
                                 {"z", false, false}};
    RegistryKey lvl = create("lvl");
    for (size_t maxKeys : {size_t{1}, size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(maxKeys);
        RegistryTransaction tx(lvl);
        RegLevel level;
        size_t seen = 0;
        do {
            ASSERT_EQ(lvl.readSubkeysForWrite(level, maxKeys), kRegSuccess);
            for (const RegLevel::Subkey& sub : level.subkeys) {
                ASSERT_LT(seen, std::size(expected));
                const Expected& e = expected[seen++];
                EXPECT_EQ(sub.name, e.name);
                EXPECT_EQ(sub.isVolatile, e.isVolatile) << e.name;
                EXPECT_EQ(sub.hasSubkeys, e.hasSubkeys) << e.name;
                EXPECT_EQ(sub.key.access(), RegAccess::All);
                EXPECT_EQ(sub.key.setDword("written", 1), kRegSuccess) << e.name;
            }
        } while (level.more);
        EXPECT_EQ(seen, std::size(expected));
    }
    // The plain read tells volatility too, and gives keys for reading only.
    RegLevel level;
    ASSERT_EQ(lvl.readSubkeys(level), kRegSuccess);
    ASSERT_EQ(level.subkeys.size(), std::size(expected));
    EXPECT_TRUE(level.subkeys[2].isVolatile);
    EXPECT_FALSE(level.subkeys[1].isVolatile);
    EXPECT_EQ(level.subkeys[1].key.setDword("written", 2), kRegAccessDenied);
    // A key opened for reading cannot hand out keys to write.
    RegistryKey readOnly;
    ASSERT_EQ(root().openKey("lvl", readOnly), kRegSuccess);
    EXPECT_EQ(readOnly.readSubkeysForWrite(level), kRegAccessDenied);
    EXPECT_TRUE(level.subkeys.empty());
    std::string name;
    bool isVolatile = true;
    ASSERT_EQ(readOnly.queryName(name, isVolatile), kRegSuccess);
    EXPECT_EQ(name, "lvl");
    EXPECT_FALSE(isVolatile);
    RegistryKey vol;
    ASSERT_EQ(root().openKey("LVL\\vol", vol), kRegSuccess);
    ASSERT_EQ(vol.queryName(name, isVolatile), kRegSuccess);
    EXPECT_EQ(name, "Vol"); // as first written
    EXPECT_TRUE(isVolatile);
}

// ---- types and sizes -------------------------------------------------------------------------------

TEST_F(RegistryStore, ValueTypesKeepTheirBytesAndSizesCountTheZeroBytes) {
    RegistryKey k = create("types");
    using namespace std::string_literals;
    struct Case {
        const char* name;
        RegResult (*write)(const RegistryKey&, const char*);
        RegType type;
        std::string bytes;
    } cases[] = {
        {"sz", [](const RegistryKey& key, const char* n) { return key.setString(n, "abc"); },
         RegType::Sz, "abc\0"s},
        {"emptySz", [](const RegistryKey& key, const char* n) { return key.setString(n, ""); },
         RegType::Sz, "\0"s},
        {"expand",
         [](const RegistryKey& key, const char* n) { return key.setExpandString(n, "%X%"); },
         RegType::ExpandSz, "%X%\0"s},
        {"multi",
         [](const RegistryKey& key, const char* n) { return key.setMultiString(n, {"x", "yz"}); },
         RegType::MultiSz, "x\0yz\0\0"s},
        {"emptyMulti",
         [](const RegistryKey& key, const char* n) { return key.setMultiString(n, {}); },
         RegType::MultiSz, "\0"s},
        {"dword", [](const RegistryKey& key, const char* n) { return key.setDword(n, 0x01020304u); },
         RegType::Dword, "\x04\x03\x02\x01"s},
        {"qword",
         [](const RegistryKey& key, const char* n) {
             return key.setQword(n, 0x0102030405060708ull);
         },
         RegType::Qword, "\x08\x07\x06\x05\x04\x03\x02\x01"s},
        {"binary",
         [](const RegistryKey& key, const char* n) { return key.setBinary(n, "\0\xff\0"s); },
         RegType::Binary, "\0\xff\0"s},
        {"emptyBinary", [](const RegistryKey& key, const char* n) { return key.setBinary(n, ""); },
         RegType::Binary, ""s},
        {"shortDword",
         [](const RegistryKey& key, const char* n) { return key.setValue(n, RegType::Dword, "abc"); },
         RegType::Dword, "abc"s},
    };
    for (const Case& c : cases) ASSERT_EQ(c.write(k, c.name), kRegSuccess) << c.name;

    std::vector<RegValueInfo> listed;
    ASSERT_EQ(k.enumValues(listed), kRegSuccess);
    ASSERT_EQ(listed.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        RegType type = RegType::None;
        uint32_t size = 0;
        std::string data;
        EXPECT_EQ(k.queryValueInfo(c.name, type, size), kRegSuccess) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(size, c.bytes.size()) << c.name;
        EXPECT_EQ(k.queryValue(c.name, type, data), kRegSuccess) << c.name;
        EXPECT_EQ(data, c.bytes) << c.name;
        // Listed in write order (under Wine by name: looked up there).
        size_t at = i;
        if (!registryKeepsWriteOrder())
            for (size_t j = 0; j < listed.size(); ++j)
                if (listed[j].name == c.name) at = j;
        EXPECT_EQ(listed[at].name, c.name);
        EXPECT_EQ(listed[at].type, c.type) << c.name;
        EXPECT_EQ(listed[at].size, c.bytes.size()) << c.name;
    }

    // Typed reads check the type and, for numbers, the size.
    uint32_t dw = 0;
    uint64_t qw = 0;
    std::string text;
    std::vector<std::string> strings;
    EXPECT_EQ(k.getDword("dword", dw), kRegSuccess);
    EXPECT_EQ(dw, 0x01020304u);
    EXPECT_EQ(k.getQword("qword", qw), kRegSuccess);
    EXPECT_EQ(qw, 0x0102030405060708ull);
    EXPECT_EQ(k.getString("sz", text), kRegSuccess);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(k.getMultiString("multi", strings), kRegSuccess);
    EXPECT_EQ(strings, (std::vector<std::string>{"x", "yz"}));
    EXPECT_EQ(k.getMultiString("emptyMulti", strings), kRegSuccess);
    EXPECT_TRUE(strings.empty());
    EXPECT_EQ(k.getDword("sz", dw), kRegUnsupportedType);
    EXPECT_EQ(k.getDword("qword", dw), kRegUnsupportedType);
    EXPECT_EQ(k.getDword("shortDword", dw), kRegInvalidData);
    EXPECT_EQ(k.getString("dword", text), kRegUnsupportedType);
    EXPECT_EQ(k.getMultiString("sz", strings), kRegUnsupportedType);
    EXPECT_EQ(k.getString("missing", text), kRegFileNotFound);
    RegType type = RegType::None;
    uint32_t size = 0;
    EXPECT_EQ(k.queryValueInfo("missing", type, size), kRegFileNotFound);
}

TEST_F(RegistryStore, LongStringsAndTheDefaultValue) {
    RegistryKey k = create("long");
    std::string big(600000, ' ');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(k.setString("data", big), kRegSuccess);
    ASSERT_EQ(k.setString("", "default value"), kRegSuccess);
    RegType type = RegType::None;
    uint32_t size = 0;
    EXPECT_EQ(k.queryValueInfo("DATA", type, size), kRegSuccess);
    EXPECT_EQ(size, 600001u);
    std::string back;
    EXPECT_EQ(k.getString("data", back), kRegSuccess);
    EXPECT_TRUE(back == big);

    EXPECT_EQ(valueNames(k), inListOrder({"data", ""}));
    EXPECT_EQ(k.getString("", back), kRegSuccess);
    EXPECT_EQ(back, "default value");
    std::vector<RegValue> all;
    ASSERT_EQ(k.readValues(all), kRegSuccess);
    ASSERT_EQ(all.size(), 2u);
    const size_t data = all[0].name == "data" ? 0 : 1;
    EXPECT_EQ(all[data].data.size(), 600001u);
    EXPECT_EQ(all[1 - data].data, std::string("default value", 14));
}

TEST(RegistryData, MultiStringsAndStringsNeverReadPastTheData) {
    using namespace std::string_literals;
    struct Case {
        std::string data;
        std::vector<std::string> strings;
    } cases[] = {
        {"a\0bc\0\0"s, {"a", "bc"}},
        {"a\0\0b\0\0"s, {"a", "", "b"}}, // empty strings keep their places
        {"a\0\0\0"s, {"a", ""}},
        {"\0\0\0"s, {"", ""}},
        {"ab"s, {"ab"}},        // no zero byte at all
        {"ab\0c"s, {"ab", "c"}},
        {""s, {}},
        {"\0"s, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeMultiString(c.data), c.strings);
    EXPECT_EQ(encodeMultiString({"a", "bc"}), "a\0bc\0\0"s);
    EXPECT_EQ(encodeMultiString({}), "\0"s);
    for (const std::vector<std::string>& strings :
         {std::vector<std::string>{"x", "", "z"}, {"", ""}, {"x", ""}, {"", "y"}, {}})
        EXPECT_EQ(decodeMultiString(encodeMultiString(strings)), strings);
    EXPECT_EQ(decodeString("ab\0cd"s), "ab");
    EXPECT_EQ(decodeString("ab"s), "ab");
}

TEST_F(RegistryStore, ExpandableStringsExpandTheEnvironment) {
    setEnv("QXPROP_T_REG", "/data");
    RegistryKey k = create("expand");
    ASSERT_EQ(k.setExpandString("path", "%QXPROP_T_REG%\\logs"), kRegSuccess);
    ASSERT_EQ(k.setString("plain", "%QXPROP_T_REG%"), kRegSuccess);
    std::string text;
    RegType type = RegType::None;
    EXPECT_EQ(k.getExpandedString("path", text), kRegSuccess);
    EXPECT_EQ(text, "/data\\logs");
    EXPECT_EQ(k.getString("path", text, &type), kRegSuccess);
    EXPECT_EQ(text, "%QXPROP_T_REG%\\logs");
    EXPECT_EQ(type, RegType::ExpandSz);
    EXPECT_EQ(k.getExpandedString("plain", text), kRegSuccess);
    EXPECT_EQ(text, "%QXPROP_T_REG%");
    setEnv("QXPROP_T_REG", nullptr);
}

// ---- keys ----------------------------------------------------------------------------------------

TEST_F(RegistryStore, DeleteTreeRemovesTheKeyWithEverythingBelowIt) {
    create("a\\b\\c").setDword("deep", 1);
    create("a\\b").setDword("mid", 1);
    create("a\\b2").setDword("beside", 1);
    create("ab").setDword("lookalike", 1);
    RegistryKey deep = create("a\\b\\c");
    ASSERT_EQ(root().setDword("top", 1), kRegSuccess);

    ASSERT_EQ(root().deleteTree("A\\B"), kRegSuccess);
    EXPECT_FALSE(exists("a\\b"));
    EXPECT_FALSE(exists("a\\b\\c"));
    EXPECT_TRUE(exists("a\\b2"));
    EXPECT_TRUE(exists("ab"));
    uint32_t v = 0;
    EXPECT_EQ(root().getDword("top", v), kRegSuccess);
    EXPECT_EQ(root().deleteTree("a\\b"), kRegFileNotFound);
    expectNoOrphans();
    if (hasHiveFile()) {
        EXPECT_EQ(rawValueCount(), 3); // beside, lookalike, top
    }

    // A key still open after its deletion takes no more writes.
    EXPECT_EQ(deep.setDword("late", 1), kRegKeyDeleted);
    RegistryKey below;
    EXPECT_EQ(deep.createKey("x", false, below), kRegKeyDeleted);
    RegKeyInfo info{};
    EXPECT_EQ(deep.queryInfo(info), kRegKeyDeleted);
    expectNoOrphans();

    // An empty path empties the key and keeps it.
    RegistryKey a = create("a");
    ASSERT_EQ(a.setDword("own", 1), kRegSuccess);
    ASSERT_EQ(a.deleteTree(""), kRegSuccess);
    ASSERT_EQ(a.queryInfo(info), kRegSuccess);
    EXPECT_EQ(info.subkeys, 0u);
    EXPECT_EQ(info.values, 0u);
    EXPECT_TRUE(exists("a"));
    expectNoOrphans();
}

TEST_F(RegistryStore, KeysOpenedForReadingChangeNothing) {
    create("k").setDword("v", 1);
    RegistryKey reader, writer, sub;
    ASSERT_EQ(root().openKey("k", reader), kRegSuccess);
    EXPECT_EQ(reader.access(), RegAccess::Read);
    EXPECT_EQ(reader.setDword("v", 2), kRegAccessDenied);
    EXPECT_EQ(reader.setString("w", "x"), kRegAccessDenied);
    EXPECT_EQ(reader.createKey("sub", false, sub), kRegAccessDenied);
    EXPECT_EQ(reader.deleteTree(""), kRegAccessDenied);
    EXPECT_EQ(reader.deleteValue("v"), kRegAccessDenied);
    uint32_t v = 0;
    EXPECT_EQ(reader.getDword("v", v), kRegSuccess);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(root().openKey("k", writer, RegAccess::All), kRegSuccess);
    EXPECT_EQ(writer.setDword("v", 2), kRegSuccess);

    RegistryKey closed;
    EXPECT_EQ(closed.setDword("v", 1), kRegInvalidHandle);
    EXPECT_EQ(closed.openKey("k", sub), kRegInvalidHandle);
    reader.close();
    EXPECT_EQ(reader.getDword("v", v), kRegInvalidHandle);
}

TEST_F(RegistryStore, PathsAndNamesAreChecked) {
    RegistryKey k;
    EXPECT_EQ(root().openKey("nope", k), kRegFileNotFound);
    create("x\\y");
    EXPECT_EQ(root().openKey("x\\nope", k), kRegFileNotFound);
    // Empty names between separators are skipped.
    EXPECT_EQ(root().openKey("\\x\\\\y\\", k), kRegSuccess);
    EXPECT_EQ(subkeys(k).size(), 0u);
    RegistryKey same;
    EXPECT_EQ(root().openKey("x\\y", same), kRegSuccess);
    ASSERT_EQ(create("x\\y").setDword("v", 3), kRegSuccess);
    uint32_t v = 0;
    EXPECT_EQ(k.getDword("v", v), kRegSuccess);

    EXPECT_EQ(root().createKey(std::string(255, 'n'), false, k), kRegSuccess);
    EXPECT_EQ(root().createKey(std::string(256, 'n'), false, k), kRegInvalidParameter);
    EXPECT_EQ(root().createKey(std::string("nul\0in", 6), false, k), kRegInvalidParameter);
    EXPECT_EQ(root().setDword(std::string("nul\0in", 6), 1), kRegInvalidParameter);
    EXPECT_EQ(root().setDword(std::string(kRegMaxValueName + 1, 'v'), 1), kRegInvalidParameter);
    EXPECT_EQ(root().setDword(std::string(kRegMaxValueName, 'v'), 1), kRegSuccess);
}

TEST_F(RegistryStore, HostileNamesStayNames) {
    const std::string hostile[] = {"..",
                                   "../../etc/passwd",
                                   "a/b",
                                   "'; DROP TABLE keys; --",
                                   "Robert'); DELETE FROM vals; --",
                                   "\"quoted\"",
                                   "%s%n%x",
                                   "?1",
                                   "$L",
                                   "\xff\xfe\x01",
                                   "*?<>|:",
                                   "CON"};
    for (const std::string& name : hostile) {
        RegistryKey k;
        ASSERT_EQ(root().createKey(name, false, k), kRegSuccess) << name;
        ASSERT_EQ(k.setString(name, name), kRegSuccess) << name;
    }
    EXPECT_EQ(subkeys(root()).size(), std::size(hostile));
    for (const std::string& name : hostile) {
        RegistryKey k;
        ASSERT_EQ(root().openKey(name, k), kRegSuccess) << name;
        std::string text;
        EXPECT_EQ(k.getString(name, text), kRegSuccess) << name;
        EXPECT_EQ(text, name);
        EXPECT_EQ(valueNames(k), std::vector<std::string>{name});
    }
    // ".." is a key of its own, not the way up.
    RegistryKey up;
    ASSERT_EQ(root().openKey("..", up), kRegSuccess);
    EXPECT_TRUE(subkeys(up).empty());
    // Only the hive's own files are in the folder, and its tables are intact.
    if (!hasHiveFile()) return; // no files: the system registry
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().rfind("user.db", 0), 0u) << entry.path();
    EXPECT_EQ(rawValueCount(), static_cast<int64_t>(std::size(hostile)));
}

#if !defined(_WIN32) // these read and write the hive file itself
TEST_F(RegistryStore, DamagedValuesOfAKeyAreReportedAndNeverReadPastTheirEnd) {
    struct Case {
        const char* what;
        std::string blob;
    };
    auto header = [](uint32_t name, uint32_t type, uint32_t data) {
        std::string h;
        for (uint32_t v : {name, type, data})
            for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
        return h;
    };
    const Case cases[] = {
        {"shorter than a header", std::string("\x01\x00", 2)},
        {"a name longer than the blob", header(100, 1, 0) + std::string("ab\0\0", 4)},
        {"sizes at their maximum", header(0xFFFFFFFFu, 1, 0xFFFFFFFFu) + std::string("a\0\0", 3)},
        {"no zero byte after the name", header(1, 4, 0) + std::string("ab\0", 3)},
        {"a good value, then a broken one", header(1, 4, 0) + std::string("a\0\0", 3) + header(1, 4, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryKey k = create("damaged");
        ASSERT_EQ(k.setDword("a", 1), kRegSuccess);
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
            sqlite3_stmt* s = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE keys SET vals=?1 WHERE name='damaged'", -1, &s, nullptr), SQLITE_OK);
            sqlite3_bind_blob(s, 1, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
            sqlite3_finalize(s);
            sqlite3_close(db);
        }
        RegType type;
        std::string data;
        std::vector<RegValue> values;
        std::vector<RegValueInfo> infos;
        RegKeyInfo info{};
        RegLevel level;
        EXPECT_EQ(k.queryValue("a", type, data), kRegBadDb);
        EXPECT_EQ(k.readValues(values), kRegBadDb);
        EXPECT_EQ(k.enumValues(infos), kRegBadDb);
        EXPECT_EQ(k.queryInfo(info), kRegBadDb);
        EXPECT_EQ(root().readSubkeys(level), kRegBadDb);
        EXPECT_TRUE(level.subkeys.empty());
        // Changes that would keep the damaged rest are refused; replacing every value repairs it.
        EXPECT_EQ(k.setDword("b", 2), kRegBadDb);
        EXPECT_EQ(k.deleteValue("a"), kRegBadDb);
        const RegValueView fresh[] = {{"c", RegType::Dword, std::string_view("\3\0\0\0", 4)}};
        ASSERT_EQ(k.setValues(fresh, 1), kRegSuccess);
        EXPECT_EQ(valueNames(k), std::vector<std::string>{"c"});
        ASSERT_EQ(root().deleteTree("damaged"), kRegSuccess);
    }
}

// ---- hives of the first layout -------------------------------------------------------------------

// A hive as the first layout of the store wrote it: the same statements, one row per value. The
// values of "Camera" were written zeta, Alpha, mid, empty name (ids in that order), and its
// subkeys b, A, C.
void writeFirstLayoutHive(const std::string& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE keys( id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
        " fold TEXT NOT NULL, name TEXT NOT NULL, boot TEXT);"
        "CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);"
        "CREATE INDEX keys_volatile ON keys(boot) WHERE boot IS NOT NULL;"
        "CREATE TABLE vals( id INTEGER PRIMARY KEY, key INTEGER NOT NULL, fold TEXT NOT NULL,"
        " name TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);"
        "INSERT INTO keys(id, parent, fold, name) VALUES(1, 0, '', '');"
        "PRAGMA application_id=1903710791; PRAGMA user_version=1;"
        "INSERT INTO keys(id, parent, fold, name, boot) VALUES"
        " (2, 1, 'SOFTWARE', 'Software', NULL), (3, 2, 'CAMERA', 'Camera', NULL),"
        " (4, 3, 'B', 'b', NULL), (5, 3, 'A', 'A', NULL), (6, 3, 'C', 'C', NULL),"
        " (7, 1, 'VOL', 'Vol', 'boot-A'), (8, 1, 'STALE', 'stale', 'boot-old'),"
        " (9, 8, 'BELOW', 'below', 'boot-old');"
        "INSERT INTO vals(id, key, fold, name, type, data) VALUES"
        " (10, 3, 'ZETA', 'zeta', 4, x'2a000000'),"
        " (11, 3, 'ALPHA', 'Alpha', 1, x'6869ff00'),"
        " (12, 3, 'MID', 'mid', 7, x'610000620000'),"
        " (13, 3, '', '', 3, x''),"
        " (14, 7, 'V', 'v', 4, x'01000000'),"
        " (15, 8, 'S', 's', 1, x'7300'),"
        " (16, 9, 'B', 'b', 1, x'6200'),"
        " (17, 4, 'POSITION', 'position', 4, x'07000000');";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(RegistryStore, AHiveOfTheFirstLayoutIsConvertedWhenOpened) {
    hive_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    writeFirstLayoutHive(path());
    for (int open = 0; open < 2; ++open) { // converted, then opened as it is
        SCOPED_TRACE(open == 0 ? "first open" : "second open");
        ASSERT_EQ(reopen("boot-A"), kRegSuccess);
        RegistryKey cam;
        ASSERT_EQ(root().openKey("SOFTWARE\\camera", cam), kRegSuccess);
        EXPECT_EQ(subkeys(cam), (std::vector<std::string>{"A", "b", "C"}));
        std::vector<RegValue> values;
        ASSERT_EQ(cam.readValues(values), kRegSuccess);
        ASSERT_EQ(values.size(), 4u);
        const RegValue expected[] = {{"zeta", RegType::Dword, std::string("\x2a\0\0\0", 4)},
                                     {"Alpha", RegType::Sz, std::string("hi\xff\0", 4)},
                                     {"mid", RegType::MultiSz, std::string("a\0\0b\0\0", 6)},
                                     {"", RegType::Binary, std::string()}};
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i].name, expected[i].name) << i;
            EXPECT_EQ(values[i].type, expected[i].type) << i;
            EXPECT_EQ(values[i].data, expected[i].data) << i;
        }
        std::string text;
        EXPECT_EQ(cam.getString("ALPHA", text), kRegSuccess);
        EXPECT_EQ(text, "hi\xff");
        uint32_t position = 0;
        EXPECT_EQ(create("software\\camera\\B").getDword("Position", position), kRegSuccess);
        EXPECT_EQ(position, 7u);
        // The volatile key of this boot stays volatile; the one of an earlier boot is gone.
        RegKeyInfo info{};
        RegistryKey vol;
        ASSERT_EQ(root().openKey("vol", vol), kRegSuccess);
        ASSERT_EQ(vol.queryInfo(info), kRegSuccess);
        EXPECT_TRUE(info.isVolatile);
        EXPECT_EQ(info.values, 1u);
        EXPECT_FALSE(exists("stale"));
        EXPECT_EQ(rawCount("SELECT count(*) FROM sqlite_schema WHERE name LIKE 'vals%'"), 0);
        EXPECT_EQ(rawCount("PRAGMA user_version"), 2);
        EXPECT_EQ(rawValueCount(), 6);
        expectNoOrphans();
        if (open == 0) {
            // Writes keep the rules: an overwrite keeps the place and the first name's case, a
            // new value comes last.
            ASSERT_EQ(cam.openKey("", cam, RegAccess::All), kRegSuccess);
            ASSERT_EQ(cam.setDword("ZETA", 42), kRegSuccess);
            ASSERT_EQ(cam.deleteValue("extra"), kRegFileNotFound);
        }
        EXPECT_EQ(valueNames(cam), (std::vector<std::string>{"zeta", "Alpha", "mid", ""}));
    }
}

// ---- volatile keys -----------------------------------------------------------------------------

#endif

TEST_F(RegistryStore, VolatileKeysAreGoneAfterAReboot) {
#if defined(_WIN32)
    const bool rebootable = false; // a boot of the system registry cannot be faked
#else
    const bool rebootable = true;
#endif
    create("persist").setString("keep", "me");
    RegistryKey vol = create("vol", true);
    ASSERT_EQ(vol.setDword("v", 1), kRegSuccess);
    create("vol\\child", true).setDword("c", 1);
    create("persist\\volatileChild", true).setDword("c", 1);
    RegistryKey k;
    EXPECT_EQ(root().createKey("vol\\plain", false, k), kRegChildMustBeVolatile);
    // Opening an existing key does not change it.
    bool created = true;
    ASSERT_EQ(root().createKey("VOL", false, k, &created), kRegSuccess);
    EXPECT_FALSE(created);
    RegKeyInfo info{};
    ASSERT_EQ(k.queryInfo(info), kRegSuccess);
    EXPECT_TRUE(info.isVolatile);
    ASSERT_EQ(create("persist").queryInfo(info), kRegSuccess);
    EXPECT_FALSE(info.isVolatile);

    if (!rebootable) {
        ASSERT_EQ(root().deleteTree("vol"), kRegSuccess);
        GTEST_SKIP() << "the system registry: volatile keys end with the system's boot only";
    }
    // The same boot keeps them.
    ASSERT_EQ(reopen("boot-A"), kRegSuccess);
    EXPECT_TRUE(exists("vol\\child"));

    ASSERT_EQ(reopen("boot-B"), kRegSuccess);
    EXPECT_FALSE(exists("vol"));
    EXPECT_FALSE(exists("vol\\child"));
    EXPECT_FALSE(exists("persist\\volatileChild"));
    ASSERT_TRUE(exists("persist"));
    std::string text;
    EXPECT_EQ(create("persist").getString("keep", text), kRegSuccess);
    EXPECT_EQ(text, "me");
    if (hasHiveFile()) {
        EXPECT_EQ(rawCount("SELECT count(*) FROM keys WHERE boot IS NOT NULL"), 0);
        EXPECT_EQ(rawValueCount(), 1);
    }
    expectNoOrphans();
    // A volatile key of the new boot can take the old name.
    EXPECT_EQ(root().createKey("vol\\child", true, k, &created), kRegSuccess);
    EXPECT_TRUE(created);
}

TEST_F(RegistryStore, HivesKnowTheRunningBoot) {
    QXPROP_ONLY_WITH_HIVE_FILES("no boot identity of its own");
    RegistryHiveOptions options;
    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::open(dir_ + "/system-boot.db", options, hive), kRegSuccess);
    std::string bootId = readFile("/proc/sys/kernel/random/boot_id");
    if (bootId.empty()) GTEST_SKIP() << "no boot id on this system";
    while (!bootId.empty() && bootId.back() == '\n') bootId.pop_back();
    EXPECT_EQ(hive->bootId(), bootId);
}

// ---- transactions ------------------------------------------------------------------------------

TEST_F(RegistryStore, TransactionsCommitWholeOrNotAtAll) {
    create("old").setString("v", "old");
    {
        RegistryTransaction tx(root());
        ASSERT_EQ(tx.result(), kRegSuccess);
        ASSERT_EQ(root().deleteTree("old"), kRegSuccess);
        create("new").setString("v", "new");
        create("old").setString("v", "replaced");
    } // not committed
    EXPECT_FALSE(exists("new"));
    std::string text;
    EXPECT_EQ(create("old").getString("v", text), kRegSuccess);
    EXPECT_EQ(text, "old");

    {
        RegistryTransaction outer(root());
        ASSERT_EQ(outer.result(), kRegSuccess);
        create("n\\keep");
        {
            RegistryTransaction inner(root());
            ASSERT_EQ(inner.result(), kRegSuccess);
            create("n\\dropped");
        }
        {
            RegistryTransaction inner(root());
            create("n\\inner");
            EXPECT_EQ(inner.commit(), kRegSuccess);
            EXPECT_EQ(inner.commit(), kRegInvalidHandle);
        }
        EXPECT_EQ(outer.commit(), kRegSuccess);
    }
    RegistryKey n;
    ASSERT_EQ(root().openKey("n", n), kRegSuccess);
    EXPECT_EQ(subkeys(n), (std::vector<std::string>{"inner", "keep"}));
    expectNoOrphans();
}

// Writes inside a transaction check their key once; whatever removes the key in the same
// transaction (a delete, an inner transaction or savepoint rolled back) makes the next write
// through the old handle fail instead of leaving values without a key.
TEST_F(RegistryStore, WritesNoticeAKeyRemovedEarlierInTheSameTransaction) {
    struct Case {
        const char* what;
        // Creates the key (written once), removes it; returns what writes to it then give.
        std::function<RegResult(RegistryKey&)> removeAfterWrite;
    } cases[] = {
        {"its tree deleted",
         [this](RegistryKey& k) {
             k = create("gone\\key");
             k.setDword("first", 1);
             root().deleteTree("gone");
             return kRegKeyDeleted;
         }},
        {"an inner transaction that made it rolled back",
         [this](RegistryKey& k) {
             RegistryTransaction inner(root());
             k = create("rolled\\key");
             k.setDword("first", 1);
             return kRegKeyDeleted; // inner ends without commit
         }},
        {"made several levels deep by a create that then failed",
         [this](RegistryKey& k) {
             k = create("kept");
             k.setDword("first", 1);
             RegistryKey bad;
             EXPECT_EQ(root().createKey("kept\\new\\" + std::string(300, 'x'), false, bad),
                       kRegInvalidParameter);
             return kRegSuccess; // nothing was undone: the key is still there
         }},
        {"emptied, not deleted",
         [this](RegistryKey& k) {
             k = create("emptied");
             k.setDword("first", 1);
             k.deleteTree("");
             return kRegSuccess;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryTransaction tx(root());
        ASSERT_EQ(tx.result(), kRegSuccess);
        RegistryKey k;
        const RegResult expected = c.removeAfterWrite(k);
        EXPECT_EQ(k.setDword("second", 2), expected);
        EXPECT_EQ(k.setString("third", "3"), expected);
        ASSERT_EQ(tx.commit(), kRegSuccess);
        expectNoOrphans();
    }
}

// Values written one by one in a transaction are the key's values for every read and nested
// transaction that follows, and for nobody else before the commit.
TEST_F(RegistryStore, ManyValuesWrittenInOneTransactionAreSeenAndUndoneAsAWhole) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system registry shows a transaction's writes to other handles before it commits";
#endif
    RegistryKey k = create("many");
    std::shared_ptr<RegistryHive> other;
    RegistryHiveOptions options;
    options.bootId = "boot-A";
    ASSERT_EQ(RegistryHive::open(path(), options, other), kRegSuccess);
    RegistryKey theirs;
    ASSERT_EQ(other->root().openKey("many", theirs), kRegSuccess);
    std::vector<std::string> expected;
    {
        RegistryTransaction tx(root());
        ASSERT_EQ(tx.result(), kRegSuccess);
        for (int i = 0; i < 200; ++i) {
            expected.push_back("v" + std::to_string(i));
            ASSERT_EQ(k.setString(expected.back(), std::string(i % 7, 'x')), kRegSuccess);
        }
        ASSERT_EQ(k.setString("V3", "longer than before"), kRegSuccess); // moves the ones after it
        ASSERT_EQ(k.deleteValue("v0"), kRegSuccess);
        expected.erase(expected.begin());
        std::string text;
        EXPECT_EQ(k.getString("v3", text), kRegSuccess);
        EXPECT_EQ(text, "longer than before");
        EXPECT_EQ(k.getString("V199", text), kRegSuccess);
        EXPECT_EQ(text, std::string(199 % 7, 'x'));
        EXPECT_EQ(k.getString("v0", text), kRegFileNotFound);
        RegLevel level;
        ASSERT_EQ(root().readSubkeys(level), kRegSuccess);
        ASSERT_EQ(level.subkeys.size(), 1u);
        EXPECT_EQ(level.subkeys[0].valueCount, expected.size());
        {
            RegistryTransaction inner(root());
            ASSERT_EQ(k.setString("v5", "inner"), kRegSuccess);
            ASSERT_EQ(k.setString("innerOnly", "x"), kRegSuccess);
            inner.rollback();
        }
        EXPECT_EQ(k.getString("v5", text), kRegSuccess);
        EXPECT_EQ(text, std::string(5, 'x'));
        EXPECT_EQ(k.getString("innerOnly", text), kRegFileNotFound);
        EXPECT_TRUE(valueNames(theirs).empty()); // not committed yet
        ASSERT_EQ(tx.commit(), kRegSuccess);
    }
    EXPECT_EQ(valueNames(theirs), expected);
    {
        RegistryTransaction tx(root());
        ASSERT_EQ(k.setString("v1", "gone with the rollback"), kRegSuccess);
        ASSERT_EQ(k.deleteValue("v2"), kRegSuccess);
    } // not committed
    std::string text;
    EXPECT_EQ(theirs.getString("v1", text), kRegSuccess);
    EXPECT_EQ(text, "x");
    EXPECT_EQ(valueNames(k), expected);
    expectNoOrphans();
}

TEST_F(RegistryStore, ReadTransactionsSeeOneStateWhileOthersWrite) {
    QXPROP_ONLY_WITH_HIVE_FILES("readers keep their state by holding writers off, and a writer on the "
                                "reader's own thread is not held off");
    create("s").setString("v", "before");
    std::shared_ptr<RegistryHive> other;
    RegistryHiveOptions options;
    options.bootId = "boot-A";
    ASSERT_EQ(RegistryHive::open(path(), options, other), kRegSuccess);
    RegistryKey mine, theirs;
    ASSERT_EQ(root().openKey("s", mine), kRegSuccess);
    ASSERT_EQ(other->root().createKey("s", false, theirs), kRegSuccess);
    std::string text;
    {
        RegistryTransaction tx(root(), RegistryTransaction::Mode::Read);
        ASSERT_EQ(tx.result(), kRegSuccess);
        EXPECT_EQ(mine.getString("v", text), kRegSuccess);
        EXPECT_EQ(text, "before");
        // A writer is not held up by the reader, and the reader keeps its state.
        ASSERT_EQ(theirs.setString("v", "after"), kRegSuccess);
        EXPECT_EQ(mine.getString("v", text), kRegSuccess);
        EXPECT_EQ(text, "before");
        EXPECT_EQ(tx.commit(), kRegSuccess);
    }
    EXPECT_EQ(mine.getString("v", text), kRegSuccess);
    EXPECT_EQ(text, "after");
}

TEST_F(RegistryStore, ThreadsOfOneProcessDoNotMixTheirTransactions) {
    RegistryKey k = create("threads");
    std::atomic<bool> inside{false};
    std::thread writer([&] {
        RegistryTransaction tx(root());
        ASSERT_EQ(tx.result(), kRegSuccess);
        ASSERT_EQ(k.setDword("t", 1), kRegSuccess);
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // not committed: everything of this transaction goes
    });
    while (!inside) std::this_thread::yield();
    // This write waits for the other thread's transaction and is not swallowed by its rollback.
    ASSERT_EQ(k.setDword("main", 2), kRegSuccess);
    writer.join();
    EXPECT_EQ(valueNames(k), std::vector<std::string>{"main"});
}

// ---- the process's hives -----------------------------------------------------------------------

class ProcessHives : public ::testing::Test {
protected:
    void TearDown() override {
        if (savedXdg_) setEnv("XDG_CONFIG_HOME", savedXdg_->c_str());
        else setEnv("XDG_CONFIG_HOME", nullptr);
        configureRegistry(nullptr);
    }
    void SetUp() override {
        if (const char* x = std::getenv("XDG_CONFIG_HOME")) savedXdg_ = x;
    }
    std::optional<std::string> savedXdg_;
};

TEST_F(ProcessHives, BothHivesLiveInTheConfiguredFolder) {
    QXPROP_ONLY_WITH_HIVE_FILES("no hive folder");
    EXPECT_EQ(hiveForScope(0), RegHive::LocalMachine);
    EXPECT_EQ(hiveForScope(1), RegHive::CurrentUser);
    EXPECT_EQ(hiveForScope(-1), RegHive::CurrentUser);

    const std::string dir = makeTempDir("hives") + "/made/on/demand";
    configureRegistry(dir.c_str());
    EXPECT_EQ(registryHivePath(RegHive::LocalMachine), dir + "/machine.db");
    EXPECT_EQ(registryHivePath(RegHive::CurrentUser), dir + "/user.db");
    RegistryKey machine, user;
    ASSERT_EQ(RegistryKey::root(RegHive::LocalMachine).createKey("SOFTWARE\\m", false, machine),
              kRegSuccess);
    ASSERT_EQ(RegistryKey::root(RegHive::CurrentUser).createKey("SOFTWARE\\u", false, user),
              kRegSuccess);
    EXPECT_EQ(machine.hive()->path(), dir + "/machine.db");
    EXPECT_EQ(user.hive()->path(), dir + "/user.db");
    RegistryKey software;
    ASSERT_EQ(machine.hive()->root().openKey("SOFTWARE", software), kRegSuccess);
    EXPECT_EQ(subkeys(software), std::vector<std::string>{"m"}); // the hives are apart
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // The environment setting picks the same folder.
    const char* saved = std::getenv("QXPROP_REGISTRY_DIR");
    const std::string savedDir = saved ? saved : "";
    setEnv("QXPROP_REGISTRY_DIR", dir.c_str());
    configureRegistry(nullptr);
    EXPECT_EQ(registryHivePath(RegHive::CurrentUser), dir + "/user.db");
    if (saved) setEnv("QXPROP_REGISTRY_DIR", savedDir.c_str());
    else setEnv("QXPROP_REGISTRY_DIR", nullptr);
}

TEST_F(ProcessHives, WithoutTheSettingTheyFollowThePlatformsPlaces) {
    QXPROP_ONLY_WITH_HIVE_FILES("no hive folder");
    setEnv("XDG_CONFIG_HOME", "/xdg/config");
    configureRegistry("");
    EXPECT_EQ(registryHivePath(RegHive::CurrentUser), "/xdg/config/qxPropHandling/user.db");
    EXPECT_EQ(registryHivePath(RegHive::LocalMachine), "/var/lib/qxPropHandling/machine.db");
    setEnv("XDG_CONFIG_HOME", "relative/is/ignored");
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(registryHivePath(RegHive::CurrentUser),
                  std::string(home) + "/.config/qxPropHandling/user.db");
    }
}

// ---- hives that cannot be opened or written -----------------------------------------------------

TEST_F(ProcessHives, AnUnopenableHiveGivesFailuresNotCrashes) {
    QXPROP_ONLY_WITH_HIVE_FILES("no hive file");
    const std::string base = makeTempDir("unopenable");
    const std::string file = base + "/a-file";
    std::ofstream(file) << "not a folder";
    LogCapture log;
    configureRegistry(file.c_str());
    RegistryKey k;
    EXPECT_EQ(RegistryKey::root(RegHive::CurrentUser).createKey("SOFTWARE", false, k), kRegCantOpen);
    EXPECT_EQ(RegistryKey::root(RegHive::CurrentUser).openKey("SOFTWARE", k), kRegCantOpen);
    EXPECT_FALSE(k.isOpen());
    EXPECT_EQ(RegistryKey::root(RegHive::LocalMachine).setDword("v", 1), kRegCantOpen);
    RegistryTransaction tx(RegistryKey::root(RegHive::CurrentUser));
    EXPECT_EQ(tx.result(), kRegCantOpen);
    EXPECT_EQ(tx.commit(), kRegCantOpen);
    // Said once per hive, not on every attempt.
    const std::string text = log.text();
    size_t count = 0;
    for (size_t at = text.find("Can't open registry hive"); at != std::string::npos;
         at = text.find("Can't open registry hive", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << text;
    EXPECT_NE(text.find(file + "/user.db"), std::string::npos) << text;
}

TEST(RegistryHiveFile, FilesThatAreNoHiveAreRefusedAndLeftAlone) {
    QXPROP_ONLY_WITH_HIVE_FILES("no hive file");
#if !defined(_WIN32)
    const std::string base = makeTempDir("nohive");
    RegistryHiveOptions options;
    std::shared_ptr<RegistryHive> hive;

    ASSERT_EQ(::mkdir((base + "/dir.db").c_str(), 0700), 0);
    EXPECT_NE(RegistryHive::open(base + "/dir.db", options, hive), kRegSuccess);
    EXPECT_FALSE(hive);

    std::ofstream(base + "/garbage.db") << std::string(4096, 'x');
    EXPECT_EQ(RegistryHive::open(base + "/garbage.db", options, hive), kRegBadDb);

    // Another program's database keeps its tables.
    const std::string foreign = base + "/foreign.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(RegistryHive::open(foreign, options, hive), kRegBadDb);
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT x FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    EXPECT_NE(RegistryHive::open(base + "/missing/folder/user.db", options, hive), kRegSuccess);
#endif
}

#if !defined(_WIN32)
// Runs checks as a user without rights on the files (as nobody when the tests run as root, where
// permissions would not stop anything); returns the child's exit status.
int runWithoutPrivileges(int (*checks)(const std::string&), const std::string& arg) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(checks(arg));
    }
    return waitChild(pid);
}

int readOnlyChecks(const std::string& dir) {
    int failed = 0;
    std::shared_ptr<RegistryHive> hive;
    RegistryHiveOptions options;
    if (RegistryHive::open(dir + "/user.db", options, hive) != kRegSuccess) return 1;
    if (!hive->readOnly()) failed |= 2;
    RegistryKey k, w;
    std::string text;
    if (hive->root().openKey("k", k) != kRegSuccess || k.getString("v", text) != kRegSuccess ||
        text != "stored")
        failed |= 4;
    if (hive->root().setDword("x", 1) != kRegAccessDenied) failed |= 8;
    if (hive->root().createKey("new", false, w) != kRegAccessDenied) failed |= 16;
    if (hive->root().openKey("k", w, RegAccess::All) != kRegAccessDenied) failed |= 32;
    if (hive->root().deleteTree("k") != kRegAccessDenied) failed |= 64;
    // Reading the stored keys, listed and as a level (exit codes have 8 bits: shares 4).
    std::vector<std::string> names;
    RegLevel level;
    if (hive->root().enumSubkeys(names) != kRegSuccess || names != std::vector<std::string>{"k"} ||
        hive->root().readSubkeys(level) != kRegSuccess || level.subkeys.size() != 1 ||
        level.subkeys[0].name != "k" || level.subkeys[0].valueCount != 1 ||
        level.values[0].data != std::string("stored", 7))
        failed |= 4;
    // A hive that does not exist in a folder we may not write cannot be made.
    std::shared_ptr<RegistryHive> none;
    if (RegistryHive::open(dir + "/machine.db", options, none) == kRegSuccess) failed |= 128;
    return failed;
}

#endif

TEST(RegistryHiveFile, AHiveWeMayOnlyReadIsReadOnly) {
    QXPROP_ONLY_WITH_HIVE_FILES("no hive file to take the rights of");
#if !defined(_WIN32)
    // A folder every user can reach, as the tests' own folder may be private.
    char tmpl[] = "/tmp/qxprop-registry-ro-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::shared_ptr<RegistryHive> hive;
        ASSERT_EQ(RegistryHive::open(dir + "/user.db", RegistryHiveOptions{}, hive), kRegSuccess);
        RegistryKey k;
        ASSERT_EQ(hive->root().createKey("k", false, k), kRegSuccess);
        ASSERT_EQ(k.setString("v", "stored"), kRegSuccess);
    } // closed: its log files are gone
    {
        // A volatile key of an earlier boot, which a reader that cannot drop it must not see.
        std::shared_ptr<RegistryHive> hive;
        RegistryHiveOptions earlier;
        earlier.bootId = "an-earlier-boot";
        ASSERT_EQ(RegistryHive::open(dir + "/user.db", earlier, hive), kRegSuccess);
        RegistryKey old;
        ASSERT_EQ(hive->root().createKey("old", true, old), kRegSuccess);
        ASSERT_EQ(old.setDword("v", 1), kRegSuccess);
    }
    ::chmod((dir + "/user.db").c_str(), 0444);
    ::chmod(dir.c_str(), 0555);
    EXPECT_EQ(runWithoutPrivileges(readOnlyChecks, dir), 0);
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir);
#endif
}

#if !defined(_WIN32)
int firstLayoutReadOnlyChecks(const std::string& dir) {
    std::shared_ptr<RegistryHive> hive;
    if (RegistryHive::open(dir + "/user.db", RegistryHiveOptions{}, hive) != kRegSuccess) return 1;
    int failed = hive->readOnly() ? 0 : 2;
    RegistryKey cam, sub;
    std::vector<RegValueInfo> values;
    std::vector<std::string> names;
    if (hive->root().openKey("software\\CAMERA", cam) != kRegSuccess || cam.enumValues(values) != kRegSuccess ||
        values.size() != 4 || values[0].name != "zeta" || values[1].name != "Alpha" ||
        values[2].name != "mid" || values[3].name != "" || cam.enumSubkeys(names) != kRegSuccess ||
        names != std::vector<std::string>{"A", "b", "C"})
        failed |= 4;
    // Both volatile keys are of other boots than the running one.
    if (hive->root().openKey("vol", sub) == kRegSuccess || hive->root().openKey("stale", sub) == kRegSuccess)
        failed |= 8;
    if (cam.setDword("x", 1) != kRegAccessDenied) failed |= 16;
    return failed;
}

TEST(RegistryHiveFile, AHiveOfTheFirstLayoutWeMayOnlyReadIsReadAsConverted) {
    char tmpl[] = "/tmp/qxprop-registry-ro-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    writeFirstLayoutHive(dir + "/user.db");
    ::chmod((dir + "/user.db").c_str(), 0444);
    ::chmod(dir.c_str(), 0555);
    EXPECT_EQ(runWithoutPrivileges(firstLayoutReadOnlyChecks, dir), 0);
    ::chmod(dir.c_str(), 0700);
    // The file itself is left as it was.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/user.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM vals", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 8);
    sqlite3_finalize(s);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
}
#endif

// ---- several processes ------------------------------------------------------------------------

TEST(RegistryProcesses, SeveralProcessesWriteOneHiveWithoutLosingWrites) {
    const std::string dir = makeTempDir("reg-shared");
    const std::string go = dir + "/go";
    constexpr int kProcesses = 3, kRounds = 150;
    std::vector<int> pids;
    for (int i = 0; i < kProcesses; ++i)
        pids.push_back(spawnHelper("helper_registry", {"hammer", dir, std::to_string(i),
                                                       std::to_string(kRounds), go}));
    std::ofstream(go) << "go";
    for (int pid : pids) EXPECT_EQ(waitChild(pid), 0);

    std::shared_ptr<RegistryHive> hive;
    ASSERT_EQ(RegistryHive::open(dir + "/user.db", RegistryHiveOptions{}, hive), kRegSuccess);
    RegistryKey shared;
    ASSERT_EQ(hive->root().openKey("Shared", shared), kRegSuccess);
    uint32_t counter = 0;
    EXPECT_EQ(shared.getDword("counter", counter), kRegSuccess);
    EXPECT_EQ(counter, static_cast<uint32_t>(kProcesses * kRounds));
    for (int i = 0; i < kProcesses; ++i) {
        RegistryKey mine;
        ASSERT_EQ(shared.openKey("p" + std::to_string(i), mine), kRegSuccess);
        uint32_t n = 0;
        EXPECT_EQ(mine.countSubkeys(n), kRegSuccess);
        EXPECT_EQ(n, static_cast<uint32_t>(kRounds));
        RegistryKey single;
        ASSERT_EQ(hive->root().openKey("Single\\p" + std::to_string(i), single), kRegSuccess);
        EXPECT_EQ(single.getDword("n", n), kRegSuccess);
        EXPECT_EQ(n, static_cast<uint32_t>(kRounds - 1));
    }
}

class KilledWriter : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("reg-kill");
        RegistryHiveOptions options;
        options.busyTimeoutMs = 5000; // a lock left behind would show as a failure, not a hang
        ASSERT_EQ(RegistryHive::open(dir_ + "/user.db", options, hive_), kRegSuccess);
    }
    void TearDown() override {
        if (pid_ > 0) {
            killChild(pid_, SIGKILL);
            waitChild(pid_);
        }
    }
    void killHelper() {
        killChild(pid_, SIGKILL);
        EXPECT_EQ(waitChild(pid_), -SIGKILL);
        pid_ = -1;
    }
    std::string dir_;
    std::shared_ptr<RegistryHive> hive_;
    int pid_ = -1;
};

TEST_F(KilledWriter, AProcessKilledInsideATransactionLeavesTheOldState) {
    RegistryKey list;
    {
        RegistryTransaction tx(hive_->root());
        ASSERT_EQ(hive_->root().createKey("Kill\\list", false, list), kRegSuccess);
        for (int i = 0; i < 50; ++i) list.setString("v" + std::to_string(i), "old");
        list.setString("oldOnly", "x");
        ASSERT_EQ(tx.commit(), kRegSuccess);
    }
    const std::string ready = dir_ + "/ready";
    pid_ = spawnHelper("helper_registry", {"hold-midway", dir_, ready});
    ASSERT_TRUE(waitForFile(ready));
    killHelper();

    for (int pass = 0; pass < 2; ++pass) { // this connection, then a fresh one
        ASSERT_EQ(hive_->root().openKey("Kill\\list", list), kRegSuccess);
        std::vector<RegValue> values;
        ASSERT_EQ(list.readValues(values), kRegSuccess);
        ASSERT_EQ(values.size(), 51u);
        std::vector<std::string> names, written;
        for (const RegValue& v : values) {
            names.push_back(v.name);
            if (v.name != "oldOnly") {
                EXPECT_EQ(decodeString(v.data), "old") << v.name;
            }
        }
        for (int i = 0; i < 50; ++i) written.push_back("v" + std::to_string(i));
        written.push_back("oldOnly");
        EXPECT_EQ(names, inListOrder(written));
        hive_.reset();
        ASSERT_EQ(RegistryHive::open(dir_ + "/user.db", RegistryHiveOptions{}, hive_), kRegSuccess);
    }
    // The dead process's lock went with it.
    RegistryTransaction tx(hive_->root());
    ASSERT_EQ(tx.result(), kRegSuccess);
    ASSERT_EQ(hive_->root().deleteTree("Kill"), kRegSuccess);
    EXPECT_EQ(tx.commit(), kRegSuccess);
}

TEST_F(KilledWriter, AnExporterKilledAtAnyMomentLeavesOneWholeGeneration) {
    std::mt19937 random(12345);
    for (int round = 0; round < 4; ++round) {
        const std::string ready = dir_ + "/ready" + std::to_string(round);
        pid_ = spawnHelper("helper_registry", {"export-loop", dir_, ready});
        ASSERT_TRUE(waitForFile(ready));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
        killHelper();

        RegistryKey list;
        ASSERT_EQ(hive_->root().openKey("Loop\\list", list), kRegSuccess);
        std::vector<RegValue> values;
        ASSERT_EQ(list.readValues(values), kRegSuccess);
        ASSERT_EQ(values.size(), 200u) << "round " << round;
        for (const RegValue& v : values) EXPECT_EQ(v.data, values[0].data) << v.name;
    }
}

} // namespace

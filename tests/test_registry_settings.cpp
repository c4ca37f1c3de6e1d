// Settings in the registry store: the key layout, reading back, updates, raw mode.
#include "TestSupport.h"

#include "core/Exceptions.h"
#include "platform/Registry.h"
#include "property/Property.h"
#include "setting/RegistrySetting.h"
#include "tree/PropListManager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qx::platform;
using qxtest::LogCapture;

constexpr const char* kRoot = "SOFTWARE\\BRELDON\\Settings\\";

class RegSettings : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        user().deleteTree("SOFTWARE");
        machine().deleteTree("SOFTWARE");
    }
    static RegistryKey user() { return RegistryKey::root(RegHive::CurrentUser); }
    static RegistryKey machine() { return RegistryKey::root(RegHive::LocalMachine); }
    static qx::CPropList& list(ComponentHandle h) { return *qx::listManager().getList(h); }

    ComponentHandle prop(ComponentHandle l, const char* name, unsigned type, size_t count = 1,
                         int flags = 3, const char* format = nullptr) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(l, name, type, count, flags, format, &h), 0) << name;
        return h;
    }
    static void setInts(ComponentHandle h, std::vector<int64_t> v, int index = 0) {
        ValArray a{vtInt, 0, v.size(), v.data()};
        ASSERT_EQ(qxPropSetVal(h, &a, index, 1, nullptr, 0, 1), 0);
    }
    static void setText(ComponentHandle h, const char* t, int index = 0) {
        ValArray a{vtString, 0, 1, &t};
        ASSERT_EQ(qxPropSetVal(h, &a, index, 1, nullptr, 0, 1), 0);
    }
    static std::string text(ComponentHandle h, int index = 0) {
        size_t size = 0;
        if (qxPropGetValAsStringEx(h, nullptr, nullptr, &size, index) != 0) return "<error>";
        std::string out(size, '\0');
        qxPropGetValAsStringEx(h, nullptr, out.data(), &size, index);
        out.resize(size - 1);
        return out;
    }
    static RegistryKey key(const std::string& path, RegHive hive = RegHive::CurrentUser) {
        RegistryKey k;
        EXPECT_EQ(RegistryKey::root(hive).openKey(path, k, RegAccess::All), kRegSuccess) << path;
        return k;
    }
    ComponentHandle find(ComponentHandle l, const char* name) {
        return list(l).findComponent(name);
    }
};

TEST_F(RegSettings, ExportWritesTheKeyLayout) {
    const ComponentHandle cam = create("Camera");
    ASSERT_TRUE(list(cam).setContentDescriptor("CameraSettings") || true);
    const ComponentHandle one = prop(cam, "Gain", vtInt, 1);
    setInts(one, {7});
    const ComponentHandle two = prop(cam, "Pair", vtInt, 2);
    setInts(two, {1, 2});
    ComponentHandle sub = 0;
    ASSERT_EQ(qxPropListCreate(&sub, "Sub", 0, 3), 0);
    ComponentHandle subEntry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(cam, sub, &subEntry), 0);
    prop(sub, "Inner", vtString);
    qx::CRegistrySetting::doExport("cam1", list(cam), 1, 0);

    RegistryKey camKey = key(std::string(kRoot) + "cam1\\Camera");
    uint32_t v = 99;
    EXPECT_EQ(camKey.getDword("position", v), kRegSuccess);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(camKey.getDword("type", v), kRegSuccess);
    EXPECT_EQ(v, 0x20000u);
    EXPECT_EQ(camKey.getDword("size", v), kRegSuccess);
    EXPECT_EQ(v, 3u);
    std::string s;
    EXPECT_EQ(camKey.getString("contentDescriptor", s), kRegSuccess);
    EXPECT_EQ(s, "CameraSettings");

    RegistryKey gain = key(std::string(kRoot) + "cam1\\Camera\\Gain");
    RegType type;
    std::string data;
    ASSERT_EQ(gain.queryValue("data", type, data), kRegSuccess);
    EXPECT_EQ(type, RegType::Sz); // one value: a REG_SZ
    EXPECT_EQ(std::string(decodeString(data)), "7");
    EXPECT_EQ(gain.getString("formatString", s), kRegSuccess);
    EXPECT_EQ(s, "%d");
    EXPECT_EQ(gain.getDword("position", v), kRegSuccess);
    EXPECT_EQ(v, 0u);
    RegistryKey pair = key(std::string(kRoot) + "cam1\\Camera\\Pair");
    std::vector<std::string> strings;
    ASSERT_EQ(pair.getMultiString("data", strings), kRegSuccess); // two values: a REG_MULTI_SZ
    EXPECT_EQ(strings, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(pair.getDword("position", v), kRegSuccess);
    EXPECT_EQ(v, 1u);
    key(std::string(kRoot) + "cam1\\Camera\\Sub\\Inner");
}

TEST_F(RegSettings, ExportReplacesTheOldSettingEvenWhenTheListIsFilteredOut) {
    const ComponentHandle cam = create("Camera");
    prop(cam, "Gain", vtInt);
    qx::CRegistrySetting::doExport("s", list(cam), 1, 0);
    const ComponentHandle ro = create("ReadOnly", 0, cfReadAccess);
    qx::CRegistrySetting::doExport("s", list(ro), 1, 0);
    RegistryKey k = key(std::string(kRoot) + "s");
    RegKeyInfo info{};
    ASSERT_EQ(k.queryInfo(info), kRegSuccess);
    EXPECT_EQ(info.subkeys, 0u); // the setting key stays, empty
    EXPECT_EQ(info.values, 0u);
    EXPECT_TRUE(qx::CRegistrySetting::exists("s", 1, 0));
    EXPECT_FALSE(qx::CRegistrySetting::exists("s", 0, 0)); // the machine hive has none
}

TEST_F(RegSettings, RoundTripOfValuesLimitsAndDictionaries) {
    const ComponentHandle cam = create("Camera");
    const ComponentHandle gain = prop(cam, "Gain", vtInt, 1, 3, "0x%x");
    setInts(gain, {0x20});
    setInts(gain, {10}, plMax); // lowers the stored value to 10
    ASSERT_EQ(qxPropRegisterTranslationEntry(prop(cam, "Mode", vtInt), "Off", 0, 0), 0);
    const ComponentHandle mode = find(cam, "Mode");
    ASSERT_EQ(qxPropRegisterTranslationEntry(mode, "On", 0x1f, 0), 0);
    setText(mode, "On");
    const ComponentHandle name = prop(cam, "Name", vtString, 3);
    setText(name, "a");
    setText(name, "with blank", 1);
    setText(name, "b", 2);
    const ComponentHandle ratio = prop(cam, "Ratio", vtDouble, 1, 3, "%.3f");
    double d = 1.25;
    ValArray da{vtDouble, 0, 1, &d};
    ASSERT_EQ(qxPropSetVal(ratio, &da, 0, 1, nullptr, 0, 0), 0);
    const unsigned flags = sfTranslationDicts | sfConstantsDicts;
    qx::CRegistrySetting::doExport("rt", list(cam), 1, flags);
    std::vector<std::string> storedKeys, storedValues;
    RegistryKey gainKey = key(std::string(kRoot) + "rt\\Camera\\Gain");
    ASSERT_EQ(gainKey.getMultiString("constantsDictKeys", storedKeys), kRegSuccess);
    ASSERT_EQ(gainKey.getMultiString("constantsDictValues", storedValues), kRegSuccess);
    EXPECT_EQ(storedKeys, std::vector<std::string>{"-1"});
    EXPECT_EQ(storedValues, std::vector<std::string>{"0xa"}); // in the property's format

    qx::CPropList* back = qx::CRegistrySetting::doImport("rt", 1, flags | sfCreateMissing, nullptr, 0xFFFF);
    const ComponentHandle b = back->ownHandle();
    lists_.push_back(b);
    EXPECT_EQ(back->name(), "Camera");
    EXPECT_EQ(text(find(b, "Gain")), "0xa"); // clipped to Max on export already, hex text read back
    uint64_t mx = 0;
    ValArray one{vtInt, 0, 1, &mx};
    ASSERT_EQ(qxPropGetVal(find(b, "Gain"), &one, plMax), 0);
    EXPECT_EQ(mx, 10u);
    EXPECT_EQ(text(find(b, "Mode")), "On");
    std::vector<uint64_t> names(2), values(2);
    ValArray n{vtString, 0, 2, names.data()}, vv{vtInt, 0, 2, values.data()};
    ASSERT_EQ(qxPropGetTranslationTable(find(b, "Mode"), &n, &vv), 0);
    EXPECT_EQ(values[1], 0x1fu);
    EXPECT_EQ(text(find(b, "Name"), 0), "a");
    EXPECT_EQ(text(find(b, "Name"), 1), "with blank");
    EXPECT_EQ(text(find(b, "Name"), 2), "b");
    EXPECT_EQ(text(find(b, "Ratio")), "1.250");
}

TEST_F(RegSettings, LongTextsAreSplitIntoPiecesAndJoinedBack) {
    const ComponentHandle cam = create("Camera");
    const ComponentHandle big = prop(cam, "Big", vtString);
    std::string longText(600000, 'x');
    longText[523262] = 'A';
    longText[523263] = 'B';
    setText(big, longText.c_str());
    qx::CRegistrySetting::doExport("long", list(cam), 1, 0);
    RegistryKey k = key(std::string(kRoot) + "long\\Camera\\Big");
    std::string piece;
    ASSERT_EQ(k.getString("data_0", piece), kRegSuccess);
    EXPECT_EQ(piece.size(), 523263u);
    EXPECT_EQ(piece.back(), 'A');
    ASSERT_EQ(k.getString("data_1", piece), kRegSuccess);
    EXPECT_EQ(piece.size(), 76737u);
    EXPECT_EQ(piece.front(), 'B');
    RegType t;
    uint32_t size;
    EXPECT_NE(k.queryValueInfo("data", t, size), kRegSuccess);
    qx::CPropList* back = qx::CRegistrySetting::doImport("long", 1, sfCreateMissing, nullptr, 0xFFFF);
    lists_.push_back(back->ownHandle());
    EXPECT_EQ(text(find(back->ownHandle(), "Big")), longText);
}

TEST_F(RegSettings, StoredValuesOfEveryRegistryTypeAreApplied) {
    LogCapture log(0x8000000Eu);
    const ComponentHandle cam = create("Camera");
    prop(cam, "Few", vtInt, 2, 3 | cfFixedSize);
    prop(cam, "Path", vtString);
    prop(cam, "Num", vtInt);
    prop(cam, "Wide", vtInt64);
    list(cam).setContentDescriptor("cd");
    qx::CRegistrySetting::doExport("types", list(cam), 1, 0);
    // Replace stored data by hand, as another tool could.
    const std::string base = std::string(kRoot) + "types\\Camera\\";
    key(base + "Few").setMultiString("data", {"5", "6", "7"});
    qxtest::setEnv("QXPROP_T_DIR", "/opt/cam");
    key(base + "Path").setExpandString("data", "%QXPROP_T_DIR%/cfg");
    key(base + "Num").setDword("data", 42);
    key(base + "Wide").setQword("data", 1ull << 40);
    log.clear();
    qx::CRegistrySetting::doUpdate("types", list(cam), 1, 0);
    EXPECT_EQ(text(find(cam, "Few"), 0), "5") << log.text();
    EXPECT_EQ(text(find(cam, "Few"), 1), "6");
    EXPECT_NE(log.text().find("WARNING!!! Too many values detected(3, max.: 2)! Will only process 2"),
              std::string::npos) << log.text();
    EXPECT_EQ(text(find(cam, "Path")), "/opt/cam/cfg");
    EXPECT_EQ(text(find(cam, "Num")), "42");
    EXPECT_EQ(text(find(cam, "Wide")), "1099511627776");
}

TEST_F(RegSettings, UpdatesCheckTheListNameAndContentDescriptor) {
    const ComponentHandle cam = create("Camera");
    prop(cam, "Gain", vtInt);
    qx::CRegistrySetting::doExport("u", list(cam), 1, 0);
    // No content descriptor stored: the update is refused.
    EXPECT_THROW(qx::CRegistrySetting::doUpdate("u", list(cam), 1, 0), qx::EIncompatibleComponents);
    const ComponentHandle other = create("Other");
    EXPECT_THROW(qx::CRegistrySetting::doUpdate("u", list(other), 1, 0), qx::ECantAccessData);
    list(cam).setContentDescriptor("cd");
    qx::CRegistrySetting::doExport("u", list(cam), 1, 0);
    setInts(find(cam, "Gain"), {3});
    list(cam).setContentDescriptor("changed");
    EXPECT_THROW(qx::CRegistrySetting::doUpdate("u", list(cam), 1, 0), qx::EIncompatibleComponents);
    list(cam).setContentDescriptor("cd");
    qx::CRegistrySetting::doUpdate("u", list(cam), 1, 0);
    EXPECT_EQ(text(find(cam, "Gain")), "0");
    EXPECT_EQ(qx::CRegistrySetting::contentDescriptor("u", 1, 0), "cd");
    EXPECT_THROW(qx::CRegistrySetting::doUpdate("missing", list(cam), 1, 0), qx::ECantAccessData);
}

TEST_F(RegSettings, ScopesAreSeparateHives) {
    const ComponentHandle cam = create("Camera");
    setInts(prop(cam, "Gain", vtInt), {1});
    qx::CRegistrySetting::doExport("scoped", list(cam), 0, 0);
    setInts(find(cam, "Gain"), {2});
    qx::CRegistrySetting::doExport("scoped", list(cam), 1, 0);
    qx::CPropList* m = qx::CRegistrySetting::doImport("scoped", 0, sfCreateMissing, nullptr, 0xFFFF);
    qx::CPropList* u = qx::CRegistrySetting::doImport("scoped", 7, sfCreateMissing, nullptr, 0xFFFF);
    lists_.push_back(m->ownHandle());
    lists_.push_back(u->ownHandle());
    EXPECT_EQ(text(find(m->ownHandle(), "Gain")), "1");
    EXPECT_EQ(text(find(u->ownHandle(), "Gain")), "2");
    EXPECT_TRUE(qx::CRegistrySetting::doDelete("scoped", 0, 0));
    EXPECT_FALSE(qx::CRegistrySetting::exists("scoped", 0, 0));
    EXPECT_TRUE(qx::CRegistrySetting::exists("scoped", 1, 0));
}

TEST_F(RegSettings, RawModeMapsKeysToListsAndValuesToProperties) {
    LogCapture log(0x8000000Eu);
    RegistryKey k;
    ASSERT_EQ(user().createKey("SOFTWARE\\Vendor\\Device", false, k), kRegSuccess);
    k.setString("Model", "X1");
    k.setDword("Count", 3);
    k.setBinary("Blob", std::string("\x01\x02", 2));
    RegistryKey sub;
    k.createKey("Optics", false, sub);
    sub.setQword("Focus", 12);
    qx::CPropList* raw = qx::CRegistrySetting::doImport("SOFTWARE\\Vendor\\Device", 1, sfRawRegistryPath,
                                                       nullptr, 0xFFFF);
    const ComponentHandle h = raw->ownHandle();
    lists_.push_back(h);
    EXPECT_EQ(raw->name(), "Device");
    EXPECT_EQ(text(find(h, "Model")), "X1");
    EXPECT_EQ(text(find(h, "Count")), "3");
    EXPECT_EQ(find(h, "Blob"), qx::kNoHandle);
    EXPECT_NE(log.text().find("qx::CSettingImpl::buildPropFromRegType(Blob): WARNING!!! Unsupported type (3) value in registry! Ignored!"),
              std::string::npos) << log.text();
    const ComponentHandle optics = find(h, "Optics");
    ASSERT_NE(optics, qx::kNoHandle);
    qx::CPropList& o = *static_cast<qx::CPropList*>(raw->componentAt(optics & 0xFFFF));
    EXPECT_EQ(text(o.findComponent("Focus")), "12");
    // A raw update writes existing properties and, with sfCreateMissing, adds new ones.
    k.setDword("Count", 9);
    k.setString("Added", "new");
    qx::CRegistrySetting::doUpdate("SOFTWARE\\Vendor\\Device", *raw, 1, sfRawRegistryPath);
    EXPECT_EQ(text(find(h, "Count")), "9");
    EXPECT_EQ(find(h, "Added"), qx::kNoHandle);
    qx::CRegistrySetting::doUpdate("SOFTWARE\\Vendor\\Device", *raw, 1, sfRawRegistryPath | sfCreateMissing);
    EXPECT_EQ(text(find(h, "Added")), "new");
}

TEST_F(RegSettings, ClippingAndMissingNamesOnImport) {
    LogCapture log(0x8000000Eu);
    const ComponentHandle cam = create("Camera");
    list(cam).setContentDescriptor("cd");
    setInts(prop(cam, "Gain", vtInt), {50});
    ASSERT_EQ(qxPropRegisterTranslationEntry(prop(cam, "Mode", vtInt), "Off", 0, 0), 0);
    qx::CRegistrySetting::doExport("clip", list(cam), 1, 0);
    setInts(find(cam, "Gain"), {10}, plMax);
    key(std::string(kRoot) + "clip\\Camera\\Mode").setString("data", "Unknown");
    log.clear();
    qx::CRegistrySetting::doUpdate("clip", list(cam), 1, 0);
    EXPECT_EQ(text(find(cam, "Gain")), "10");
    EXPECT_NE(log.text().find("qx::assignPropValChecked(Gain): WARNING! This property defines a max. value, that is smaller than the value stored in the setting. Clipping to maximum."),
              std::string::npos) << log.text();
    EXPECT_NE(log.text().find("qx::assignPropValChecked(Mode): WARNING! This property defines a translation dictionary, that doesn't contain the value specified. Using default."),
              std::string::npos) << log.text();
}

// Everything below a key as enumeration shows it: names, volatility, and each key's values with
// their types and bytes in enumeration order. Read with the plain key operations, one at a time.
std::string dumpTree(const RegistryKey& k, const std::string& indent = "") {
    std::string out;
    RegKeyInfo info{};
    if (k.queryInfo(info) != kRegSuccess) return indent + "<unreadable>\n";
    if (info.isVolatile) out += indent + "(volatile)\n";
    std::vector<RegValue> values;
    EXPECT_EQ(k.readValues(values), kRegSuccess);
    for (const RegValue& v : values) {
        out += indent + "." + v.name + " " + std::to_string(static_cast<int>(v.type)) + " ";
        for (unsigned char c : v.data) {
            if (c >= 0x20 && c < 0x7F && c != '\\') out += static_cast<char>(c);
            else out += "\\x" + std::to_string(c) + ";";
        }
        out += "\n";
    }
    std::vector<std::string> names;
    EXPECT_EQ(k.enumSubkeys(names), kRegSuccess);
    for (const std::string& n : names) {
        RegistryKey sub;
        EXPECT_EQ(k.openKey(n, sub), kRegSuccess) << n;
        out += indent + n + "\n" + dumpTree(sub, indent + "  ");
    }
    return out;
}

// A re-export over an earlier one gives exactly what an export into a fresh key gives.
TEST_F(RegSettings, AReExportEqualsAFreshExport) {
    // The list every case starts from: values of several layouts, a dictionary, a read-only
    // entry, nested lists.
    struct Base {
        ComponentHandle cam = 0, optics = 0, deep = 0;
    };
    using Change = std::function<void(RegSettings&, const Base&, const RegistryKey& stored)>;
    struct Case {
        const char* what;
        unsigned before, after; // export flags besides sfRegistry
        Change change;
    };
    const unsigned dicts = sfTranslationDicts | sfConstantsDicts | sfIncludeReadOnly;
    auto propAt = [&](ComponentHandle l, const char* name, unsigned type, uint16_t pos, size_t count = 1) {
        ComponentHandle h = pos;
        EXPECT_EQ(qxPropListRegisterProp(l, name, type, count, 3, nullptr, &h), 0) << name;
        return h;
    };
    auto subList = [&](ComponentHandle parent, const char* name, uint16_t pos = 0xFFFF) {
        ComponentHandle l = 0, entry = pos;
        EXPECT_EQ(qxPropListCreate(&l, name, 0, 3), 0);
        EXPECT_EQ(qxPropListRegisterList(parent, l, &entry), 0) << name;
        return l;
    };
    auto remove = [&](ComponentHandle l, const char* name) {
        const ComponentHandle h = find(l, name);
        ASSERT_NE(h, qx::kNoHandle) << name;
        ASSERT_EQ(qxPropListRemoveComp(h), 0) << name;
    };
    const std::vector<Case> cases = {
        {"the same list again", dicts, dicts, [](auto&, auto&, auto&) {}},
        {"one value changed", dicts, dicts, [&](auto&, const Base& b, auto&) { setInts(find(b.cam, "Gain"), {8}); }},
        {"a nested value changed", dicts, dicts, [&](auto&, const Base& b, auto&) { setInts(find(b.deep, "Zoom"), {-1}); }},
        {"properties added", dicts, dicts, [&](auto&, const Base& b, auto&) {
             setInts(propAt(b.cam, "Added", vtInt, 0xFFFF), {5});
             propAt(b.optics, "AlsoAdded", vtString, 0xFFFF);
         }},
        {"a property removed", dicts, dicts, [&](auto&, const Base& b, auto&) { remove(b.cam, "Pair"); }},
        {"a property renamed", dicts, dicts, [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Gain");
             setInts(propAt(b.cam, "Gain2", vtInt, 0), {7});
         }},
        {"a property renamed in letter case only", dicts, dicts, [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Gain");
             setInts(propAt(b.cam, "GAIN", vtInt, 0), {7});
         }},
        {"a property moved to another position", dicts, dicts, [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Name");
             setText(propAt(b.cam, "Name", vtString, 0xFFFF), "abc");
         }},
        {"a nested list removed", dicts, dicts, [&](auto&, const Base& b, auto&) { remove(b.cam, "Optics"); }},
        {"a value type changed", dicts, dicts, [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Gain");
             setText(propAt(b.cam, "Gain", vtString, 0), "seven");
         }},
        {"value counts changed: one and two values, a text split in pieces", dicts, dicts,
         [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Pair");
             setInts(propAt(b.cam, "Pair", vtInt, 1), {3});
             setText(find(b.cam, "Name"), std::string(600000, 'n').c_str());
         }},
        {"a list replaced by a property of its name", dicts, dicts, [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Optics");
             propAt(b.cam, "Optics", vtInt, 0xFFFF);
         }},
        {"a property replaced by a list of its name", dicts, dicts, [&](auto&, const Base& b, auto&) {
             remove(b.cam, "Gain");
             propAt(subList(b.cam, "Gain", 0), "Inner", vtInt, 0xFFFF);
         }},
        {"two names that differ in letter case only", dicts, dicts, [&](auto&, const Base& b, auto&) {
             setInts(propAt(b.cam, "gain", vtInt, 0xFFFF), {9});
         }},
        {"names the store reads as a key path", dicts, dicts, [&](auto&, const Base& b, auto&) {
             setInts(propAt(b.optics, "Deep\\Zoom", vtInt, 0xFFFF), {5});
             remove(b.cam, "Pair"); // before Name: the key of Name gets both, Name last
             setInts(propAt(b.cam, "Name\\", vtInt, 1), {6});
         }},
        {"dictionaries and read-only entries no longer stored", dicts, 0, [](auto&, auto&, auto&) {}},
        {"dictionaries stored again", 0, dicts, [](auto&, auto&, auto&) {}},
        {"volatile keys made persistent", dicts | sfVolatileKeys, dicts, [](auto&, auto&, auto&) {}},
        {"persistent keys made volatile", dicts, dicts | sfVolatileKeys, [&](auto&, const Base& b, auto&) {
             setInts(find(b.cam, "Gain"), {8});
         }},
        {"keys and values another tool added or reordered", dicts, dicts,
         [&](auto&, auto&, const RegistryKey& stored) {
             RegistryKey k;
             ASSERT_EQ(stored.createKey("Stray\\Deeper", false, k), kRegSuccess);
             stored.setDword("strayValue", 1);
             ASSERT_EQ(stored.openKey("Camera\\Gain", k, RegAccess::All), kRegSuccess);
             k.setString("strayValue", "x");
             RegistryKey under;
             ASSERT_EQ(k.createKey("UnderAProperty", false, under), kRegSuccess);
             ASSERT_EQ(stored.openKey("Camera\\Pair", k, RegAccess::All), kRegSuccess);
             k.deleteValue("position"); // written again, it comes last
             k.setDword("position", 1);
             ASSERT_EQ(stored.openKey("Camera\\Name", k, RegAccess::All), kRegSuccess);
             k.deleteValue("formatString");
             ASSERT_EQ(stored.openKey("Camera\\Optics", k, RegAccess::All), kRegSuccess);
             k.setDword("Position", 9); // the same name in other letters
             // A persistent export below a volatile key of the same name.
             ASSERT_EQ(stored.deleteTree("Camera\\Optics\\Deep"), kRegSuccess);
             ASSERT_EQ(stored.createKey("Camera\\Optics\\Deep", true, k), kRegSuccess);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Base b;
        b.cam = create("Camera");
        list(b.cam).setContentDescriptor("cd");
        setInts(prop(b.cam, "Gain", vtInt), {7});
        setInts(prop(b.cam, "Pair", vtInt, 2), {1, 2});
        setText(prop(b.cam, "Name", vtString), "abc");
        const ComponentHandle mode = prop(b.cam, "Mode", vtInt, 1, 3, "0x%x");
        ASSERT_EQ(qxPropRegisterTranslationEntry(mode, "Off", 0, 0), 0);
        ASSERT_EQ(qxPropRegisterTranslationEntry(mode, "On", 0x1f, 0), 0);
        setInts(mode, {10}, plMax);
        prop(b.cam, "ReadOnly", vtInt, 1, cfReadAccess);
        b.optics = subList(b.cam, "Optics");
        setInts(prop(b.optics, "Focus", vtInt), {3});
        b.deep = subList(b.optics, "Deep");
        setInts(prop(b.deep, "Zoom", vtInt), {4});

        const std::string stored = std::string(kRoot) + "group\\again";
        ASSERT_EQ(qxPropListExport(b.cam, "group\\again", sfRegistry | c.before, QXPROP_SCOPE_USER), 0);
        c.change(*this, b, key(stored));
        ASSERT_EQ(qxPropListExport(b.cam, "group\\again", sfRegistry | c.after, QXPROP_SCOPE_USER), 0);
        qxDeleteSetting("group\\fresh", sfRegistry, QXPROP_SCOPE_USER);
        ASSERT_EQ(qxPropListExport(b.cam, "group\\fresh", sfRegistry | c.after, QXPROP_SCOPE_USER), 0);
        const std::string fresh = dumpTree(key(std::string(kRoot) + "group\\fresh"));
        EXPECT_EQ(dumpTree(key(stored)), fresh);
        EXPECT_NE(fresh.find("Camera\n"), std::string::npos) << fresh;
        // The setting reads back as written.
        ComponentHandle back = 0;
        ASSERT_EQ(qxPropListImport(&back, "group\\again", sfRegistry | sfCreateMissing | sfTranslationDicts,
                                   QXPROP_SCOPE_USER), 0);
        EXPECT_EQ(text(find(back, "Name")), text(find(b.cam, "Name")));
        for (const ComponentHandle h : {back, b.cam}) {
            EXPECT_EQ(qxPropListDelete(h), 0);
            lists_.erase(std::remove(lists_.begin(), lists_.end(), h), lists_.end());
        }
    }
}

} // namespace

namespace {

class RegSettingProcesses : public qxtest::ListFixture {};

// The value all properties of an imported list share, or -1.
int64_t generationOf(ComponentHandle list, int props) {
    int64_t first = -2;
    for (int i = 0; i < props; ++i) {
        int64_t v = 0;
        ValArray a{vtInt, 0, 1, &v};
        if (qxPropGetVal((list & 0xFFFF0000u) | static_cast<unsigned>(i), &a, 0) != 0) return -1;
        v = static_cast<int32_t>(v);
        if (first == -2) first = v;
        if (v != first) return -1;
    }
    return first;
}

TEST_F(RegSettingProcesses, AnExportKilledMidwayLeavesTheOldOrTheNewSetting) {
    for (int round = 0; round < 4; ++round) {
        const std::string name = "killed" + std::to_string(round);
        const std::string ready = qxtest::makeTempDir("regkill") + "/ready";
        const int pid = qxtest::spawnHelper("helper_regsettings", {"export-loop", name, ready});
        ASSERT_TRUE(qxtest::waitForFile(ready));
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + round * 37000)); // somewhere inside an export
        qxtest::killChild(pid, SIGKILL);
        qxtest::waitChild(pid);
        ComponentHandle back = 0;
        ASSERT_EQ(qxPropListImport(&back, name.c_str(), sfRegistry, QXPROP_SCOPE_USER), 0);
        lists_.push_back(back);
        EXPECT_GE(generationOf(back, 200), 2) << "round " << round; // one whole generation
    }
}

TEST_F(RegSettingProcesses, TwoProcessesExportAndImportAtTheSameTime) {
    const int a = qxtest::spawnHelper("helper_regsettings", {"exchange", "peerA", "40"});
    const int b = qxtest::spawnHelper("helper_regsettings", {"exchange", "peerB", "40"});
    EXPECT_EQ(qxtest::waitChild(a), 0);
    EXPECT_EQ(qxtest::waitChild(b), 0);
}

} // namespace

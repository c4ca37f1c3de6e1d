// Values, limits and dictionary values stored with a property's own format read back as the
// same values, through import and update, from XML files and from the registry store.
#include "TestSupport.h"

#include "tree/PropList.h"
#include "tree/PropListManager.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

uint64_t bits(double d) {
    uint64_t s;
    std::memcpy(&s, &d, sizeof s);
    return s;
}
double asDouble(uint64_t s) {
    double d;
    std::memcpy(&d, &s, sizeof d);
    return d;
}
uint64_t i64(int64_t v) { return static_cast<uint64_t>(v); }

// One property: its type, its format, its values (8-byte slots), and for a bit-combination
// property its dictionary.
struct Entry {
    const char* name;
    int64_t value;
};
struct Case {
    unsigned type;
    const char* format;
    std::vector<uint64_t> values;
    std::vector<Entry> flags = {};
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

std::vector<uint64_t> ints(std::initializer_list<int64_t> v) {
    std::vector<uint64_t> out;
    for (int64_t x : v) out.push_back(i64(x));
    return out;
}
std::vector<uint64_t> doubles(std::initializer_list<double> v) {
    std::vector<uint64_t> out;
    for (double x : v) out.push_back(bits(x));
    return out;
}
std::vector<uint64_t> texts(std::initializer_list<const char*> v) {
    std::vector<uint64_t> out;
    for (const char* x : v) out.push_back(reinterpret_cast<uintptr_t>(x));
    return out;
}

std::vector<Case> cases() {
    const auto int32s = ints({-5, 0, 7, 16, 255, 2147483647, -2147483647 - 1});
    const auto int64s = ints({-5, 0, 16, 255, 100, kMax64, kMin64});
    // Values that the six significant digits of %e and %g show exactly.
    const auto short6 = doubles({0.0, -1.5, 0.001234, 1.234e-30, 6.02214e23, -2.5e-3, 1e300});
    std::vector<Case> c = {
        {1, "%d", int32s},        {1, "%i", int32s},         {1, "%x", int32s},
        {1, "%X", int32s},        {1, "%#x", int32s},        {1, "%08x", int32s},
        {1, "0x%x", int32s},      {1, "%o", int32s},         {1, "%#o", int32s},
        {1, "%u", int32s},        {1, "%05d", int32s},       {1, "%.3d", int32s},
        {1, "%+d", int32s},       {1, "% d", int32s},        {1, "[%-12d]", int32s},
        {1, "%d px", int32s},     {1, "%d dB", int32s},      {1, "Gain: %d", int32s},
        {1, "%d (0-100)", int32s}, {1, "%lld", int32s},      {1, "%lx", int32s},
        {1, "%d%%", int32s},      {1, "[%4X]", int32s},      {1, "%c", ints({0, 65, 32, 255})},
        {5, "%lld", int64s},      {5, "%lli", int64s},       {5, "%llx", int64s},
        {5, "%llX", int64s},      {5, "%#llx", int64s},      {5, "%llo", int64s},
        {5, "%llu", int64s},      {5, "%lld px", int64s},    {5, "%020lld", int64s},
        {5, "Gain: %lld", int64s}, {5, "%lld dB", int64s},   {5, "%+lld", int64s},
        {5, "%jd", int64s},       {5, "%ld (0-100)", int64s}, {5, "%.0lld", int64s},
        {2, "%e", short6},        {2, "%E", short6},         {2, "%g", short6},
        {2, "%G", short6},        {2, "%+.5e", short6},      {2, "%12.6g|", short6},
        {2, "%.17g", doubles({0.1, -1.0 / 3.0, 1e-310, 1.7976931348623157e308})},
        {2, "%a", doubles({0.1, -1.0 / 3.0, 1e-310})},
        {2, "%A", doubles({0.1, -1.0 / 3.0})},
        {2, "%f", doubles({0.0, -1.5, 0.001234, 1e300, kInf, -kInf, kNaN})},
        {2, "%e", doubles({kInf, -kInf, kNaN})},
        {2, "%.2f Hz", doubles({1.5, -0.25, 100.0})},
        {2, "Gain %.1f dB", doubles({1.5, -3.5, 1e-1 * 5})},
        {2, "%f%%", doubles({50.5, 0.0})},
        {2, "%8.3f", doubles({1.5, -2.25})},
        {2, "%Lg", short6},
        {3, "0x%x", {0, 0x1234, 0xdeadbeef}},
        {3, "%x", {0, 0x1234, 0xdeadbeef}},
        {3, "%X", {0, 0x1234, 0xdeadbeef}},
        {3, "%u", {0, 0x1234, 0xdeadbeef}},
        {3, "%p", {0, 0x1234, 0x7fff12345678}},
        {3, "%llx", {0, 0x7fff12345678, 0xffffffffffffffffull}},
        {3, "%#llX", {0, 0x7fff12345678}},
        {4, "[%s]", texts({"q", "", "[q]", "a b", "100%"})},
        {4, "%s%%", texts({"50", "%", ""})},
        {4, "%% %s %%", texts({"x", " "})},
        {4, "Name: %s", texts({"Name: x", "b"})},
        {4, "%5s|", texts({"ab", "", "abcde", "abcdefg"})},
        {4, "<%-6s>", texts({"ab", "abcdefgh", "a b"})},
        {4, "%.3s!", texts({"ab", "abc", ""})},
        {4, "%8.3s", texts({"a", "xyz"})},
        {4, "[%05s]", texts({"ab", "abcdef"})},
        // No flag set prints no name: the empty text.
        {1, "%d", ints({5, 0, 2, 0, 7}), {{"a", 1}, {"b", 2}, {"c", 4}}},
        {5, "%lld", ints({0, 3, 0}), {{"x", 1}, {"y", 2}}},
        {1, "%d", ints({0, 1}), {{"none", 0}, {"on", 1}}},
    };
    return c;
}

bool same(unsigned type, uint64_t a, uint64_t b) {
    if (type == 4)
        return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
    if (type == 1) return static_cast<int32_t>(a) == static_cast<int32_t>(b);
    if (type == 2) {
        const double x = asDouble(a), y = asDouble(b);
        return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    return a == b;
}

bool allFinite(const Case& c) {
    if (c.type != 2) return true;
    return std::all_of(c.values.begin(), c.values.end(), [](uint64_t s) { return std::isfinite(asDouble(s)); });
}

// Min and Max set and compared: numbers only, and not the bits a dictionary maintains.
bool hasRange(const Case& c) { return c.type != 3 && c.type != 4 && c.flags.empty() && allFinite(c); }

class ValueRoundTrip : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        dir_ = qxtest::makeTempDir("roundtrip");
    }
    static int setSlots(ComponentHandle h, unsigned type, std::vector<uint64_t> v, int index) {
        ValArray a{type, 0, v.size(), v.data()};
        return qxPropSetVal(h, &a, index, 1, nullptr, 0, 1);
    }
    static std::vector<uint64_t> slots(ComponentHandle h, unsigned type, size_t n, int index = 0) {
        std::vector<uint64_t> out(n, 0xA5A5A5A5A5A5A5A5ull);
        ValArray a{type, 0, n, out.data()};
        EXPECT_EQ(qxPropGetVal(h, &a, index), 0);
        return out;
    }
    static std::string text(ComponentHandle h, int index) {
        size_t size = 0;
        if (qxPropGetValAsStringEx(h, nullptr, nullptr, &size, index) != 0) return "<error>";
        std::string out(size, '\0');
        qxPropGetValAsStringEx(h, nullptr, out.data(), &size, index);
        out.resize(size - 1);
        return out;
    }
    // The list of every case: "p<i>" holds case i; values, and Min/Max where the type has them.
    // Without values only the structure (every value 0, no limits): the target of an update.
    ComponentHandle build(const std::vector<Case>& all, bool withValues) {
        const ComponentHandle l = create("Formats");
        // A registry update needs one; a top-level list has no entry to take it as a parameter.
        qx::listManager().getList(l)->setContentDescriptor("formats");
        for (size_t i = 0; i < all.size(); ++i) {
            const Case& c = all[i];
            ComponentHandle h = 0xFFFF;
            const std::string name = "p" + std::to_string(i);
            const unsigned flags = c.flags.empty() ? 3 : 3 | cfAllowValueCombinations;
            EXPECT_EQ(qxPropListRegisterProp(l, name.c_str(), c.type, c.values.size(), flags, c.format, &h), 0)
                << c.format;
            // The dictionary is structure; its first registration sets every value to its value.
            for (const Entry& e : c.flags) EXPECT_EQ(qxPropRegisterTranslationEntry(h, e.name, e.value, 0), 0);
            if (!withValues) continue;
            if (hasRange(c)) {
                auto less = [&](uint64_t a, uint64_t b) {
                    if (c.type == 2) return asDouble(a) < asDouble(b);
                    if (c.type == 1) return static_cast<int32_t>(a) < static_cast<int32_t>(b);
                    return static_cast<int64_t>(a) < static_cast<int64_t>(b);
                };
                const auto [mn, mx] = std::minmax_element(c.values.begin(), c.values.end(), less);
                EXPECT_EQ(setSlots(h, c.type, {*mx}, plMax), 0) << c.format;
                EXPECT_EQ(setSlots(h, c.type, {*mn}, plMin), 0) << c.format;
            }
            EXPECT_EQ(setSlots(h, c.type, c.values, 0), 0) << c.format;
        }
        return l;
    }
    // Every value and limit of list l equals the case's.
    void expectCases(ComponentHandle l, const std::vector<Case>& all, const char* how) {
        for (size_t i = 0; i < all.size(); ++i) {
            const Case& c = all[i];
            const std::string name = "p" + std::to_string(i);
            TypedValue in{}, out{};
            in.type = ptString;
            in.value.s = name.c_str();
            ASSERT_EQ(qxCompGetParam(l, cpFindComponent, &in, 1, &out, 1), 0) << name;
            const ComponentHandle h = static_cast<ComponentHandle>(out.value.u);
            const auto got = slots(h, c.type, c.values.size());
            for (size_t k = 0; k < c.values.size(); ++k)
                EXPECT_TRUE(same(c.type, got[k], c.values[k]))
                    << how << ": type " << c.type << " format '" << c.format << "' value " << k
                    << " reads '" << text(h, static_cast<int>(k)) << "'";
            if (!hasRange(c)) continue;
            for (int key : {plMin, plMax}) {
                const auto limit = slots(h, c.type, 1, key);
                const bool found = std::any_of(c.values.begin(), c.values.end(),
                                               [&](uint64_t v) { return same(c.type, v, limit[0]); });
                EXPECT_TRUE(found) << how << ": format '" << c.format << "' limit " << key;
            }
        }
    }
    std::string dir_;
};

TEST_F(ValueRoundTrip, EveryFormatReadsBackItsValuesThroughImportAndUpdate) {
    const std::vector<Case> every = cases();
    struct Kind {
        const char* what;
        unsigned flags;
    } kinds[] = {{"xml", 0}, {"registry", sfRegistry}};
    for (const Kind& k : kinds) {
        const std::vector<Case>& all = every;
        const std::string name = k.flags & sfRegistry ? "ValueRoundTrip" : dir_ + "/formats.xml";
        const unsigned flags = k.flags | sfConstantsDicts | sfTranslationDicts;
        const ComponentHandle src = build(all, true);
        ASSERT_EQ(qxPropListExport(src, name.c_str(), flags, 1), 0) << k.what;
        ASSERT_EQ(qxPropListDelete(src), 0);

        ComponentHandle imported = 0;
        ASSERT_EQ(qxPropListImport(&imported, name.c_str(), flags | sfCreateMissing, 1), 0) << k.what;
        expectCases(imported, all, (std::string(k.what) + " import").c_str());
        ASSERT_EQ(qxPropListDelete(imported), 0);

        const ComponentHandle target = build(all, false);
        ASSERT_EQ(qxPropListUpdate(target, name.c_str(), flags, 1), 0) << k.what;
        expectCases(target, all, (std::string(k.what) + " update").c_str());
        ASSERT_EQ(qxPropListDelete(target), 0);
    }
}

TEST_F(ValueRoundTrip, DictionaryValuesReadBackInTheirFormat) {
    struct Entry {
        const char* name;
        uint64_t value;
    };
    struct DictCase {
        unsigned type;
        const char* format;
        std::vector<Entry> entries;
    } dicts[] = {
        {1, "%x", {{"low", 16}, {"high", 255}, {"neg", i64(-5)}}},
        {5, "%lld px", {{"small", 100}, {"big", i64(kMax64)}}},
        {5, "%llX", {{"ten", 16}, {"ff", 255}}},
        {2, "%e", {{"milli", bits(1.234e-3)}, {"huge", bits(6.02214e23)}}},
    };
    for (unsigned storage : {0u, unsigned{sfRegistry}}) {
        const std::string name = storage ? "DictRoundTrip" : dir_ + "/dicts.xml";
        const ComponentHandle l = create("Dicts");
        std::vector<ComponentHandle> props;
        for (size_t i = 0; i < std::size(dicts); ++i) {
            ComponentHandle h = 0xFFFF;
            const std::string pn = "d" + std::to_string(i);
            ASSERT_EQ(qxPropListRegisterProp(l, pn.c_str(), dicts[i].type, 1, 3, dicts[i].format, &h), 0);
            for (const Entry& e : dicts[i].entries)
                ASSERT_EQ(qxPropRegisterTranslationEntry(h, e.name, static_cast<int64_t>(e.value), 0), 0);
            ASSERT_EQ(setSlots(h, dicts[i].type, {dicts[i].entries.back().value}, 0), 0);
        }
        const unsigned flags = storage | sfTranslationDicts;
        ASSERT_EQ(qxPropListExport(l, name.c_str(), flags, 1), 0);
        ComponentHandle back = 0;
        ASSERT_EQ(qxPropListImport(&back, name.c_str(), flags | sfCreateMissing, 1), 0);
        for (size_t i = 0; i < std::size(dicts); ++i) {
            const DictCase& d = dicts[i];
            const ComponentHandle h = (back & 0xFFFF0000u) | static_cast<ComponentHandle>(i);
            std::vector<uint64_t> names(d.entries.size()), values(d.entries.size());
            ValArray n{vtString, 0, names.size(), names.data()}, v{d.type, 0, values.size(), values.data()};
            ASSERT_EQ(qxPropGetTranslationTable(h, &n, &v), 0) << d.format << (storage ? " registry" : " xml");
            for (size_t k = 0; k < d.entries.size(); ++k) {
                EXPECT_STREQ(reinterpret_cast<const char*>(names[k]), d.entries[k].name);
                EXPECT_TRUE(same(d.type, values[k], d.entries[k].value))
                    << d.format << (storage ? " registry " : " xml ") << d.entries[k].name;
            }
            EXPECT_TRUE(same(d.type, slots(h, d.type, 1)[0], d.entries.back().value)) << d.format;
        }
        ASSERT_EQ(qxPropListDelete(back), 0);
        ASSERT_EQ(qxPropListDelete(l), 0);
    }
}

// Texts the library writes use '.' whatever locale the calling program chose, as its reads do.
TEST_F(ValueRoundTrip, TheCallersLocaleDoesNotEnterStoredTexts) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale here";
    const ComponentHandle l = create("Locale");
    ComponentHandle h = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(l, "Gain", vtDouble, 2, 3, "%.2f dB", &h), 0);
    ASSERT_EQ(setSlots(h, vtDouble, doubles({1.5, -1234.25}), 0), 0);
    const std::string shown = text(h, 1);
    const std::string file = dir_ + "/locale.xml";
    const int exported = qxPropListExport(l, file.c_str(), 0, 0);
    ComponentHandle back = 0;
    const int imported = qxPropListImport(&back, file.c_str(), sfCreateMissing, 0);
    std::vector<uint64_t> got;
    if (imported == 0) got = slots((back & 0xFFFF0000u) | (h & 0xFFFFu), vtDouble, 2);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(shown, "-1234.25 dB");
    ASSERT_EQ(exported, 0);
    ASSERT_EQ(imported, 0);
    EXPECT_EQ(got, doubles({1.5, -1234.25}));
    EXPECT_EQ(qxPropListDelete(back), 0);
}

} // namespace

// Stored limits replace the live property's, wherever they lie against them: each limit is
// checked against the setting's own, never refused against the ones it replaces.
TEST_F(ValueRoundTrip, StoredLimitsReplaceTheLiveOnesWhereverTheyLie) {
    struct Limits {
        int32_t min, max, def;
    };
    struct LimitCase {
        const char* what;
        Limits stored, live;
    } limitCases[] = {
        {"above", {20, 30, 25}, {0, 10, 5}},
        {"below", {2, 5, 3}, {10, 20, 15}},
        {"wider", {-100, 100, -50}, {0, 10, 5}},
        {"narrower", {4, 6, 5}, {0, 10, 1}},
        {"overlapping", {8, 40, 39}, {0, 10, 2}},
    };
    auto setLimits = [](ComponentHandle h, const Limits& v) {
        // Widest first, so that every fixture's own limits are accepted.
        EXPECT_EQ(setSlots(h, 1, {i64(-1000)}, plMin), 0);
        EXPECT_EQ(setSlots(h, 1, {i64(1000)}, plMax), 0);
        EXPECT_EQ(setSlots(h, 1, {i64(v.def)}, plDefault), 0);
        EXPECT_EQ(setSlots(h, 1, {i64(v.min)}, plMin), 0);
        EXPECT_EQ(setSlots(h, 1, {i64(v.max)}, plMax), 0);
        EXPECT_EQ(setSlots(h, 1, {i64(v.def)}, 0), 0);
    };
    for (unsigned storage : {0u, unsigned{sfRegistry}}) {
        for (const LimitCase& c : limitCases) {
            const std::string how = std::string(storage ? "registry " : "xml ") + c.what;
            const std::string name = storage ? std::string("LimitOrder") : dir_ + "/limits.xml";
            const unsigned flags = storage | sfConstantsDicts;
            ComponentHandle l = create("Limits");
            qx::listManager().getList(l)->setContentDescriptor("limits");
            ComponentHandle h = 0xFFFF;
            ASSERT_EQ(qxPropListRegisterProp(l, "gain", 1, 1, 3, "%d", &h), 0);
            setLimits(h, c.stored);
            ASSERT_EQ(qxPropListExport(l, name.c_str(), flags, 1), 0) << how;
            setLimits(h, c.live);
            ASSERT_EQ(qxPropListUpdate(l, name.c_str(), flags, 1), 0) << how;
            EXPECT_EQ(static_cast<int32_t>(slots(h, 1, 1, plMin)[0]), c.stored.min) << how;
            EXPECT_EQ(static_cast<int32_t>(slots(h, 1, 1, plMax)[0]), c.stored.max) << how;
            EXPECT_EQ(static_cast<int32_t>(slots(h, 1, 1, plDefault)[0]), c.stored.def) << how;
            EXPECT_EQ(static_cast<int32_t>(slots(h, 1, 1, 0)[0]), c.stored.def) << how;
            ASSERT_EQ(qxPropListDelete(l), 0);
        }
    }
}

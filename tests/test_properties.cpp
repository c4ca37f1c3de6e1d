// Property values, limits, step rounding and text forms through the C API.
#include "TestSupport.h"

#include "core/Exceptions.h"
#include "property/Property.h"
#include "tree/PropListManager.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

class Props : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        list_ = create("Setting", 0, 3);
    }

    ComponentHandle add(const char* name, unsigned type, size_t count = 1, int flags = 3,
                        const char* format = nullptr) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list_, name, type, count, flags, format, &h), 0) << name;
        return h;
    }

    static int setSlots(ComponentHandle h, unsigned type, std::vector<uint64_t> slots, int index = 0,
                        int64_t force = 0) {
        ValArray a{type, 0, slots.size(), slots.data()};
        return qxPropSetVal(h, &a, index, 1, nullptr, 0, force);
    }
    static int setInts(ComponentHandle h, std::vector<int32_t> v, int index = 0, int64_t force = 0) {
        std::vector<uint64_t> s;
        for (int32_t x : v) s.push_back(static_cast<uint64_t>(static_cast<int64_t>(x)));
        return setSlots(h, vtInt, s, index, force);
    }
    static int setDoubles(ComponentHandle h, std::vector<double> v, int index = 0) {
        std::vector<uint64_t> s(v.size());
        std::memcpy(s.data(), v.data(), v.size() * 8);
        return setSlots(h, vtDouble, s, index);
    }
    static int setTexts(ComponentHandle h, std::vector<const char*> t, int index = 0) {
        std::vector<uint64_t> s;
        for (const char* x : t) s.push_back(reinterpret_cast<uintptr_t>(x));
        return setSlots(h, vtString, s, index);
    }
    static std::vector<int32_t> ints(ComponentHandle h) {
        std::vector<uint64_t> s(count(h));
        ValArray a{vtInt, 0, s.size(), s.data()};
        EXPECT_EQ(qxPropGetVal(h, &a, 0), 0);
        std::vector<int32_t> out;
        for (uint64_t x : s) out.push_back(static_cast<int32_t>(x));
        return out;
    }
    static double dbl(ComponentHandle h, int index = 0) {
        double d = 0;
        ValArray a{vtDouble, 0, 1, &d};
        EXPECT_EQ(qxPropGetVal(h, &a, index), 0);
        return d;
    }
    static uint64_t count(ComponentHandle h) { return prop(h).valCount(); }
    static qx::CProperty& prop(ComponentHandle h) {
        auto& m = qx::listManager();
        return static_cast<qx::CProperty&>(*m.getComponent(m.getList(h), static_cast<uint16_t>(h)));
    }
    static std::string text(ComponentHandle h, int index = 0, const char* format = nullptr) {
        size_t size = 0;
        if (qxPropGetValAsStringEx(h, format, nullptr, &size, index) != 0) return "<error>";
        std::string out(size, '\0');
        EXPECT_EQ(qxPropGetValAsStringEx(h, format, out.data(), &size, index), 0);
        out.resize(size - 1);
        return out;
    }
    static std::string arrayText(ComponentHandle h, int first, int last, const char* sep = nullptr,
                                 const char* format = nullptr) {
        size_t size = 0;
        const int rc = qxPropGetValArrayAsStringEx(h, format, sep, nullptr, &size, first, last, 0);
        if (rc != 0) return "<" + std::to_string(rc) + ">";
        std::string out(size, '\0');
        EXPECT_EQ(qxPropGetValArrayAsStringEx(h, format, sep, out.data(), &size, first, last, 0), 0);
        out.resize(size - 1);
        return out;
    }
    void limits(ComponentHandle h, std::optional<int32_t> mn, std::optional<int32_t> mx,
                std::optional<int32_t> inc) {
        if (mn) {
            ASSERT_EQ(setInts(h, {*mn}, plMin), 0);
        }
        if (mx) {
            ASSERT_EQ(setInts(h, {*mx}, plMax), 0);
        }
        if (inc) {
            ASSERT_EQ(setInts(h, {*inc}, plInc), 0);
        }
    }
    void dlimits(ComponentHandle h, double mn, double mx, double inc) {
        ASSERT_EQ(setDoubles(h, {mn}, plMin), 0);
        ASSERT_EQ(setDoubles(h, {mx}, plMax), 0);
        ASSERT_EQ(setDoubles(h, {inc}, plInc), 0);
    }

    ComponentHandle list_ = 0;
};

TEST_F(Props, RegistrationMakesAPropertyWithItsDefaults) {
    const ComponentHandle h = add("Gain", vtInt, 0);
    EXPECT_EQ(h, (list_ & 0xFFFF0000u) | 0u);
    EXPECT_EQ(ints(h), std::vector<int32_t>{0}); // count 0 gives one value
    EXPECT_EQ(prop(h).formatString(), "%d");
    const ComponentHandle s = add("Name", vtString, 2);
    EXPECT_EQ(text(s, 1), "");
    EXPECT_EQ(prop(add("Ratio", vtDouble, 1, 3, "%.3f")).formatString(), "%.3f");
}

TEST_F(Props, RegistrationRefusesBadInputAndCreatesNothing) {
    LogCapture log;
    ComponentHandle h = 0xFFFF;
    struct Case {
        const char* name;
        unsigned type;
        int flags;
        const char* format;
        int rc;
    } cases[] = {
        {nullptr, vtInt, 3, nullptr, -2029},
        {"f1", vtInt, 3, "%n", -2029},
        {"f2", vtInt, 3, "%s", -2029},
        {"f3", vtDouble, 3, "%d", -2029},
        {"f4", vtInt, 3, "%d %d", -2029},
        {"c1", vtDouble, 3 | cfAllowValueCombinations, nullptr, -2016},
        {"t1", 0x10000, 3, nullptr, -2016},
    };
    for (const Case& c : cases) {
        h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list_, c.name, c.type, 1, c.flags, c.format, &h), c.rc)
            << (c.name ? c.name : "null");
    }
    EXPECT_EQ(qxPropListRegisterProp(list_, "x", vtInt, 1, 3, nullptr, nullptr), -2029);
    EXPECT_EQ(qxPropListRegisterProp(list_, "huge", vtInt, size_t{1} << 40, 3, nullptr, &h), -2029);
    EXPECT_EQ(qxPropListRegisterProp(0x7777FFFF, "x", vtInt, 1, 3, nullptr, &h), -2020);
    // Nothing was registered: the first real property still takes entry 0.
    EXPECT_EQ(add("ok", vtInt) & 0xFFFF, 0u);
    ComponentHandle again = 0xFFFF;
    EXPECT_EQ(qxPropListRegisterProp(list_, "ok", vtInt, 1, 3, nullptr, &again), -2024);
}

TEST_F(Props, ReadsCheckTypeAndBounds) {
    LogCapture log;
    const ComponentHandle h = add("Gain", vtInt, 1);
    uint64_t slots[2] = {};
    ValArray two{vtInt, 0, 2, slots};
    EXPECT_EQ(qxPropGetVal(h, &two, 0), PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    EXPECT_NE(log.text().find("EProperty: Val ID range (0 - 1) out of bounds for 'Gain'"),
              std::string::npos) << log.text();
    ValArray wrong{vtDouble, 0, 1, slots};
    EXPECT_EQ(qxPropGetVal(h, &wrong, 0), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
    ValArray limit{vtInt, 0, 1, slots};
    EXPECT_EQ(qxPropGetVal(h, &limit, plMax), PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    EXPECT_EQ(qxPropGetVal(h, nullptr, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    ValArray noSlots{vtInt, 0, 1, nullptr};
    EXPECT_EQ(qxPropGetVal(h, &noSlots, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    ValArray nothing{vtInt, 0, 0, nullptr}; // a read of no values needs no buffer
    EXPECT_EQ(qxPropGetVal(h, &nothing, 0), 0);
    EXPECT_EQ(qxPropGetVal(h, &nothing, 1), 0); // just past the values: an empty range
    EXPECT_EQ(qxPropGetVal(list_, &limit, 0), PROPHANDLING_COMPONENT_ID_INVALID); // list's own handle
    // Widening and narrowing between the integer types.
    const ComponentHandle big = add("Big", vtInt64);
    ASSERT_EQ(setSlots(big, vtInt64, {0x100000005ull}), 0);
    log.clear();
    ValArray narrow{vtInt, 0, 1, slots};
    EXPECT_EQ(qxPropGetVal(big, &narrow, 0), 0);
    EXPECT_EQ(slots[0], 0x100000005ull); // the slot is copied as it is
    EXPECT_NE(log.text().find("qx::CProperty::getVal: Reading Big(64 bit integer) into a 32 bit "
                              "storage location. This should be avoided as it might result in a "
                              "loss of data.\n"),
              std::string::npos) << log.text();
    ASSERT_EQ(setInts(h, {-7}), 0);
    ValArray wide{vtInt64, 0, 1, slots};
    EXPECT_EQ(qxPropGetVal(h, &wide, 0), 0);
    EXPECT_EQ(static_cast<int64_t>(slots[0]), -7); // type 1 slots are kept sign-extended
}

TEST_F(Props, WritesGrowTheArrayAndRespectFixedSize) {
    const ComponentHandle h = add("Vals", vtInt, 2);
    ASSERT_EQ(setInts(h, {1, 2}), 0);
    ASSERT_EQ(setInts(h, {4, 5}, 3), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{1, 2, 0, 4, 5}));

    const ComponentHandle f = add("Fixed", vtInt, 2, 3 | cfFixedSize);
    EXPECT_EQ(setInts(f, {7, 8, 9}), PROPHANDLING_NO_MODIFY_SIZE_RIGHTS);
    EXPECT_EQ(ints(f), (std::vector<int32_t>{0, 0})); // nothing stored
    EXPECT_EQ(setInts(f, {7, 8, 9}, 0, 1), 0);          // forced
    EXPECT_EQ(ints(f), (std::vector<int32_t>{7, 8, 9}));

    const ComponentHandle ro = add("ReadOnly", vtInt, 1, cfReadAccess);
    EXPECT_EQ(setInts(ro, {1}), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(setInts(ro, {1}, 0, 1), 0);
    EXPECT_EQ(qxPropRemoveVal(ro, 0, 0), PROPHANDLING_NO_WRITE_RIGHTS);

    uint64_t slot = 1;
    ValArray one{vtInt, 0, 1, &slot};
    EXPECT_EQ(qxPropSetVal(h, &one, 0, 3, nullptr, 0, 0), PROPHANDLING_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(qxPropSetVal(h, nullptr, 0, 1, nullptr, 0, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    EXPECT_EQ(setInts(h, {1}, 0x7FFFFFFF), PROPHANDLING_INVALID_INPUT_PARAMETER); // no 16 GB array
    EXPECT_EQ(count(h), 5u);
}

TEST_F(Props, EqualWritesDoNotNotifyUnlessForcedToUpdate) {
    const ComponentHandle h = add("Same", vtInt);
    ASSERT_EQ(setInts(h, {3}), 0);
    const uint32_t before = prop(h).changeCounter();
    ASSERT_EQ(setInts(h, {3}), 0);
    EXPECT_EQ(prop(h).changeCounter(), before);
    const ComponentHandle f = add("Forced", vtInt, 1, 3 | cfAlwaysForceUpdate);
    const uint32_t f0 = prop(f).changeCounter();
    ASSERT_EQ(setInts(f, {0}), 0);
    ASSERT_EQ(setInts(f, {0}), 0);
    EXPECT_EQ(prop(f).changeCounter(), f0 + 2);
}

// Single-value writes take a short path; what it counts must be what the general write counts:
// the property and every list above it once per change, nothing for an equal value.
TEST_F(Props, SingleValueWritesCountChangesUpTheListChain) {
    const ComponentHandle inner = create("Inner", 0, 3), middle = create("Middle", 0, 3);
    ComponentHandle entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(list_, middle, &entry), 0);
    entry = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterList(middle, inner, &entry), 0);
    ComponentHandle i = 0xFFFF, d = 0xFFFF;
    ASSERT_EQ(qxPropListRegisterProp(inner, "I", vtInt, 1, 3, nullptr, &i), 0);
    ASSERT_EQ(qxPropListRegisterProp(inner, "D", vtDouble, 1, 3, nullptr, &d), 0);
    auto& m = qx::listManager();
    const qx::CComponent* chain[] = {&prop(i), m.getList(inner), m.getList(middle), m.getList(list_)};
    auto counters = [&] {
        std::vector<uint32_t> c;
        for (const qx::CComponent* x : chain) c.push_back(x->changeCounter());
        return c;
    };
    struct Case {
        const char* what;
        ComponentHandle h;
        unsigned type;
        uint64_t slot;
        uint32_t added; // to every counter of the chain
    };
    double nan = std::nan(""), half = 0.5;
    uint64_t nanSlot, halfSlot;
    std::memcpy(&nanSlot, &nan, 8);
    std::memcpy(&halfSlot, &half, 8);
    const Case cases[] = {
        {"new int", i, vtInt, 5, 1},
        {"same int", i, vtInt, 5, 0},
        {"same int, other high bytes", i, vtInt, 0xABCD000000000005ull, 0},
        {"negative int", i, vtInt, 0xFFFFFFFFull, 1}, // stored sign-extended
        {"same negative int, sign-extended", i, vtInt, ~uint64_t{0}, 0},
        {"new double", d, vtDouble, halfSlot, 1},
        {"same double", d, vtDouble, halfSlot, 0},
        {"NaN", d, vtDouble, nanSlot, 1},
        {"NaN again: never equal", d, vtDouble, nanSlot, 1},
    };
    for (const Case& c : cases) {
        chain[0] = &prop(c.h);
        const std::vector<uint32_t> before = counters();
        uint64_t slot = c.slot;
        ValArray a{c.type, 0, 1, &slot};
        ASSERT_EQ(qxPropSetVal(c.h, &a, 0, 1, nullptr, 0, 0), 0) << c.what;
        const std::vector<uint32_t> after = counters();
        for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], before[k] + c.added) << c.what << " level " << k;
    }
    int64_t back = 0;
    ValArray wide{vtInt64, 0, 1, &back};
    ASSERT_EQ(qxPropGetVal(i, &wide, 0), 0);
    EXPECT_EQ(back, -1); // an int32 read into an int64 slot keeps its sign
}

TEST_F(Props, Int32RoundingToTheStepGrid) {
    LogCapture log(0x80000004u);
    const ComponentHandle h = add("Stepped", vtInt);
    limits(h, 0, 10, 3);
    struct Case {
        int32_t write;
        int rc;
        int32_t stored;
    } cases[] = {{4, 0, 6}, {8, 0, 9}, {10, 0, 10}, {11, 0, 9}, {13, -2017, 9}, {-1, 0, 3}, {9, 0, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(setInts(h, {c.write}), c.rc) << c.write;
        EXPECT_EQ(ints(h)[0], c.stored) << c.write;
    }
    EXPECT_NE(log.text().find("qx::CPropertySharedData::roundToStepSize(Stepped): WARNING!!! "
                              "Rounding 4 to 6(step width: 3).\n"),
              std::string::npos) << log.text();
    log.clear();
    ASSERT_EQ(setInts(h, {6}), 0); // on the grid: nothing to report
    EXPECT_EQ(log.text().find("Rounding"), std::string::npos);
}

TEST_F(Props, DoubleRoundingToTheStepGrid) {
    LogCapture log(0x80000004u);
    const ComponentHandle h = add("Ratio", vtDouble);
    dlimits(h, 0.0, 10.0, 3.0);
    for (auto [w, s] : {std::pair{4.0, 3.0}, {8.0, 10.0}, {11.0, 9.0}}) {
        EXPECT_EQ(setDoubles(h, {w}), 0);
        EXPECT_DOUBLE_EQ(dbl(h), s) << w;
    }
    const ComponentHandle free = add("Free", vtDouble);
    ASSERT_EQ(setDoubles(free, {0.5}, plInc), 0);
    log.clear();
    ASSERT_EQ(setDoubles(free, {7.5}), 0);
    EXPECT_DOUBLE_EQ(dbl(free), 7.5);
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(setDoubles(free, {2.0}, plInc), 0);
    ASSERT_EQ(setDoubles(free, {7.5}), 0);
    EXPECT_DOUBLE_EQ(dbl(free), 8.0);
    EXPECT_NE(log.text().find("Rounding 7.50000000 to 8.00000000(step width: 2.00000000).\n"),
              std::string::npos) << log.text();
}

TEST_F(Props, ExtremeValuesRoundWithoutOverflow) {
    using L = std::numeric_limits<int32_t>;
    const ComponentHandle h = add("Edge", vtInt);
    limits(h, L::min(), L::max(), 7);
    for (int32_t v : {L::min(), L::min() + 1, -1, 0, L::max() - 1, L::max()}) {
        EXPECT_EQ(setInts(h, {v}), 0) << v;
        const int32_t got = ints(h)[0];
        EXPECT_LE(std::abs(static_cast<int64_t>(got) - v), 7) << v;
    }
    const ComponentHandle b = add("Edge64", vtInt64);
    ASSERT_EQ(setSlots(b, vtInt64, {static_cast<uint64_t>(std::numeric_limits<int64_t>::max())}, plMax), 0);
    ASSERT_EQ(setSlots(b, vtInt64, {static_cast<uint64_t>(std::numeric_limits<int64_t>::min())}, plMin), 0);
    ASSERT_EQ(setSlots(b, vtInt64, {1000}, plInc), 0);
    for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})
        EXPECT_EQ(setSlots(b, vtInt64, {static_cast<uint64_t>(v)}), 0) << v;
}

TEST_F(Props, RangeChecksTestMaxBeforeMinAndStoreNothing) {
    LogCapture log;
    const ComponentHandle h = add("Range", vtInt, 3);
    limits(h, 0, 10, std::nullopt);
    ASSERT_EQ(setInts(h, {1, 2, 3}), 0);
    log.clear();
    EXPECT_EQ(setInts(h, {-1, 5, 11}), PROPHANDLING_PROP_VAL_TOO_LARGE);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_NE(log.text().find("EProperty: The assigned value at index 2(11) is higher than the max. "
                              "value(10) for property Range(-2017(PROPHANDLING_PROP_VAL_TOO_LARGE))"
                              ". Full feature path: 'Setting/Range'\n"),
              std::string::npos) << log.text();
    EXPECT_EQ(setInts(h, {-1}), PROPHANDLING_PROP_VAL_TOO_SMALL);
    const ComponentHandle d = add("Nan", vtDouble);
    dlimits(d, 0.0, 1.0, 0.25);
    EXPECT_EQ(setDoubles(d, {std::nan("")}), 0); // a NaN is neither above nor below
    EXPECT_TRUE(std::isnan(dbl(d)));
}

// A single value outside the range is refused on the short path without an exception; the code,
// the log line and the stored value must be those of the general path.
TEST_F(Props, SingleValueRefusalsMatchTheGeneralPath) {
    LogCapture log;
    const ComponentHandle h = add("Range", vtInt, 2);
    limits(h, 0, 10, std::nullopt);
    const ComponentHandle s = add("Stepped", vtInt64);
    ASSERT_EQ(setSlots(s, vtInt64, {100}, plMax), 0);
    ASSERT_EQ(setSlots(s, vtInt64, {0}, plMin), 0);
    ASSERT_EQ(setSlots(s, vtInt64, {7}, plInc), 0);
    const ComponentHandle d = add("Ratio", vtDouble);
    dlimits(d, 0.0, 1.0, 0.25);
    ASSERT_EQ(setInts(h, {4, 4}), 0);
    ASSERT_EQ(setSlots(s, vtInt64, {14}), 0);
    ASSERT_EQ(setDoubles(d, {0.5}), 0);
    struct Case {
        ComponentHandle h;
        unsigned type;
        uint64_t slot;
        int rc;
        const char* text; // after "EProperty: "
    };
    double above = 1.5;
    uint64_t aboveSlot;
    std::memcpy(&aboveSlot, &above, 8);
    const Case cases[] = {
        {h, vtInt, 11, PROPHANDLING_PROP_VAL_TOO_LARGE,
         "The assigned value at index 0(11) is higher than the max. value(10) for property Range"},
        {h, vtInt, static_cast<uint64_t>(-1), PROPHANDLING_PROP_VAL_TOO_SMALL,
         "The assigned value at index 0(-1) is smaller than the min. value(0) for property Range"},
        // On the step grid above Max: the rounding keeps it, the range check refuses it.
        {s, vtInt64, 105, PROPHANDLING_PROP_VAL_TOO_LARGE,
         "The assigned value at index 0(105) is higher than the max. value(100) for property Stepped"},
        {d, vtDouble, aboveSlot, PROPHANDLING_PROP_VAL_TOO_LARGE,
         "The assigned value at index 0(1.500000) is higher than the max. value(1.000000) for property Ratio"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(setSlots(c.h, c.type, {c.slot}), c.rc) << c.text;
        const std::string single = log.text();
        EXPECT_NE(single.find(std::string("EProperty: ") + c.text + "(" + std::to_string(c.rc)),
                  std::string::npos) << single;
        // The same refusal through the general path (two values, the second one refused).
        log.clear();
        const uint64_t good = c.h == h ? 4 : c.h == s ? 14 : prop(d).slots()[0];
        ASSERT_EQ(setSlots(c.h, c.type, {good, c.slot}), c.rc);
        const std::string general = log.text();
        EXPECT_EQ(single.substr(0, single.find("EProperty:")), general.substr(0, general.find("EProperty:")))
            << "the frame's prefix (export and line) differs";
        EXPECT_EQ(single.substr(single.find(" is ")), general.substr(general.find(" is ")))
            << "the text after the value (limit, code, feature path) differs";
    }
    EXPECT_EQ(ints(h), (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(static_cast<int64_t>(prop(s).slots()[0]), 14);
    EXPECT_DOUBLE_EQ(dbl(d), 0.5);
}

TEST_F(Props, LimitWritesAdjustStoredValues) {
    const ComponentHandle h = add("Adj", vtInt, 3);
    ASSERT_EQ(setInts(h, {-5, 4, 20}), 0);
    ASSERT_EQ(setInts(h, {0}, plMin), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{0, 4, 20}));
    ASSERT_EQ(setInts(h, {10}, plMax), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{0, 4, 10}));
    ASSERT_EQ(setInts(h, {3}, plInc), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{0, 6, 10}));
    EXPECT_EQ(setInts(h, {0}, plInc), PROPHANDLING_INVALID_PROP_VALUE);
    EXPECT_EQ(setInts(h, {-2}, plInc), 0); // negative steps are accepted
    EXPECT_EQ(setInts(h, {50}, plDefault), PROPHANDLING_PROP_VAL_TOO_LARGE); // a default must pass
    EXPECT_EQ(setInts(h, {4}, plDefault), 0);
    EXPECT_EQ(setInts(h, {1}, -17), 0); // other keys are kept without meaning
    uint64_t slot = 0;
    ValArray one{vtInt, 0, 1, &slot};
    ASSERT_EQ(qxPropGetVal(h, &one, -17), 0);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(qxPropRemoveVal(h, plMax, 0), 0);
    EXPECT_EQ(qxPropGetVal(h, &one, plMax), PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    EXPECT_EQ(qxPropRemoveVal(h, plMax, 0), 0); // absent: no change, no failure

    const ComponentHandle s = add("Str", vtString);
    EXPECT_EQ(setInts(s, {1}, plMax), PROPHANDLING_UNSUPPORTED_OPERATION);
    const ComponentHandle p = add("Ptr", vtPtr);
    EXPECT_EQ(setSlots(p, vtPtr, {1}, plDefault), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
    const ComponentHandle c = add("Bits", vtInt, 1, 3 | cfAllowValueCombinations);
    EXPECT_EQ(setInts(c, {7}, plMax), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(setTexts(h, {"3"}, plMax), PROPHANDLING_UNSUPPORTED_OPERATION);
}

TEST_F(Props, TextWritesAreParsed) {
    const ComponentHandle h = add("Parsed", vtInt, 1);
    ASSERT_EQ(setTexts(h, {"1 2 3"}), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(setTexts(h, {"1f"}), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(setTexts(h, {"ff"}), 0); // nothing read: the values stay
    ASSERT_EQ(setTexts(h, {"0x10", "7"}, 1), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{1, 16, 7}));
    EXPECT_EQ(setTexts(h, {nullptr}), PROPHANDLING_INVALID_INPUT_PARAMETER);

    const ComponentHandle hex = add("Hex", vtInt64, 1, 3, "0x%llx");
    ASSERT_EQ(setTexts(hex, {"-10"}), 0); // hexadecimal mode reads the digits in base 16
    uint64_t v = 0;
    ValArray one{vtInt64, 0, 1, &v};
    ASSERT_EQ(qxPropGetVal(hex, &one, 0), 0);
    EXPECT_EQ(static_cast<int64_t>(v), -16);
    const ComponentHandle dec = add("Dec", vtInt64);
    ASSERT_EQ(setTexts(dec, {"-10"}), 0);
    ASSERT_EQ(qxPropGetVal(dec, &one, 0), 0);
    EXPECT_EQ(static_cast<int64_t>(v), -10);
}

// Callers' texts: a text in the form the format prints is that one value; other texts are
// scanned (type 5 in hexadecimal when the format's conversion is); a double's exponent is its own.
TEST_F(Props, TextWritesFollowTheFormatsConversion) {
    auto slots = [](ComponentHandle h, unsigned type) {
        std::vector<uint64_t> s(count(h));
        ValArray a{type, 0, s.size(), s.data()};
        EXPECT_EQ(qxPropGetVal(h, &a, 0), 0);
        return s;
    };
    using S = std::vector<uint64_t>;
    struct Case {
        unsigned type;
        const char* format;
        const char* text;
        S values; // after writing the text at index 0 of a property holding {1}
    } cases[] = {
        {vtInt, "%x", "ff", {255}},
        {vtInt, "%x", "10 1f", {10, 1}}, // not the form of %x: scanned as always
        {vtInt, "%d", "ff", {1}},   // nothing read: the value stays
        {vtInt, "%d", "010", {8}},  // %d prints no leading zero: the scan reads octal
        {vtInt, "%05d", "00010", {10}},
        {vtPtr, "%X", "DEADBEEF", {0xDEADBEEF}},
        {vtInt64, "%lld px", "100 px", {100}},
        {vtInt64, "%lld px", "100 200", {100, 200}},
        {vtInt64, "%lld dB", "5 dB", {5}},
        {vtInt64, "%llx", "ff", {255}},
        {vtInt64, "%llx", "ff 10", {255, 16}},
        {vtInt64, "%lld px", "ff 10", {0, 10}}, // an "x" in the literal text is no hexadecimal
        {vtDouble, nullptr, "2.5e-3", {0x3F647AE147AE147Bull}},         // 0.0025
        {vtDouble, nullptr, "1.5E3 2", {0x4097700000000000ull, 0x4000000000000000ull}}, // 1500, 2
        {vtDouble, nullptr, ".5", {0x4014000000000000ull}}, // 5: a number starts at a digit
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "T" + std::to_string(n++);
        const ComponentHandle h = add(name.c_str(), c.type, 1, 3, c.format);
        uint64_t one = c.type == vtDouble ? 0x3FF0000000000000ull : 1;
        ASSERT_EQ(setSlots(h, c.type, {one}), 0);
        ASSERT_EQ(setTexts(h, {c.text}), 0) << c.text;
        EXPECT_EQ(slots(h, c.type), c.values) << (c.format ? c.format : "default") << " '" << c.text << "'";
    }
    // A string is the caller's text itself: the form of its format is not taken off (a stored
    // text's is).
    const ComponentHandle framed = add("Framed", vtString, 1, 3, "[%s]");
    ASSERT_EQ(setTexts(framed, {"[q]"}), 0);
    EXPECT_EQ(text(framed), "[[q]]");
}

TEST_F(Props, StringPropertiesStoreCopiesAndConvertOtherTypes) {
    const ComponentHandle s = add("Text", vtString, 1);
    std::string mutableText = "hello";
    ASSERT_EQ(setTexts(s, {mutableText.c_str()}), 0);
    mutableText[0] = 'j';
    EXPECT_EQ(text(s), "hello");
    ASSERT_EQ(setInts(s, {5}), 0);
    EXPECT_EQ(text(s), "5");
    ASSERT_EQ(setDoubles(s, {1.5}), 0);
    EXPECT_EQ(text(s), "1.500000");
    ASSERT_EQ(setTexts(s, {"a", "b"}, 2), 0);
    EXPECT_EQ(arrayText(s, 0, QXPROP_LAST_VALUE, ","), "1.500000,,a,b");
    // Writing a property's own text back onto itself is safe.
    uint64_t own = 0;
    ValArray get{vtString, 0, 1, &own};
    ASSERT_EQ(qxPropGetVal(s, &get, 3), 0);
    ASSERT_EQ(setSlots(s, vtString, {own}, 0), 0);
    EXPECT_EQ(text(s, 0), "b");
    EXPECT_EQ(setInts(add("Num", vtInt), {1}) , 0);
    EXPECT_EQ(setDoubles(add("Int", vtInt), {1.0}), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
}

TEST_F(Props, TextReadsWithFormats) {
    const ComponentHandle i = add("I", vtInt);
    ASSERT_EQ(setInts(i, {-5}), 0);
    EXPECT_EQ(text(i), "-5");
    EXPECT_EQ(text(i, 0, "0x%x"), "0xfffffffb");
    EXPECT_EQ(text(i, 0, ""), "-5"); // an empty format is the property's own
    const ComponentHandle d = add("D", vtDouble);
    ASSERT_EQ(setDoubles(d, {1.5}), 0);
    EXPECT_EQ(text(d), "1.500000");
    EXPECT_EQ(text(d, 0, "%.2f"), "1.50");
    const ComponentHandle p = add("P", vtPtr);
    ASSERT_EQ(setSlots(p, vtPtr, {0x12345678abcdull}), 0);
    EXPECT_EQ(text(p), "0x5678abcd");
    // Hostile formats are refused before printf sees them.
    size_t size = 64;
    char buf[64];
    for (const char* f : {"%s", "%n", "%d%d", "%*d", "%1$d", "%f"})
        EXPECT_EQ(qxPropGetValAsStringEx(i, f, buf, &size, 0), PROPHANDLING_INVALID_INPUT_PARAMETER) << f;
    EXPECT_EQ(qxPropGetValAsStringEx(i, nullptr, buf, &size, 1), PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
}

TEST_F(Props, BufferProtocol) {
    const ComponentHandle i = add("I", vtInt);
    ASSERT_EQ(setInts(i, {12345}), 0);
    size_t size = 0;
    EXPECT_EQ(qxPropGetValAsStringEx(i, nullptr, nullptr, &size, 0), 0);
    EXPECT_EQ(size, 6u);
    char buf[8] = "xxxxxxx";
    size = 5;
    EXPECT_EQ(qxPropGetValAsStringEx(i, nullptr, buf, &size, 0), PROPHANDLING_INPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(buf, "xxxxxxx"); // untouched
    EXPECT_EQ(qxPropGetValAsStringEx(i, nullptr, buf, &size, 0), 0);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(qxPropGetValAsString(i, nullptr, buf, 5, 0), PROPHANDLING_INPUT_BUFFER_TOO_SMALL);
    EXPECT_EQ(qxPropGetValAsString(i, nullptr, buf, 6, 0), 0);
    EXPECT_EQ(qxPropGetValAsStringEx(i, nullptr, buf, nullptr, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
    size = 0;
    EXPECT_EQ(qxPropGetValAsStringEx(0x7000FFFF, nullptr, buf, nullptr, 0), PROPHANDLING_LIST_ID_INVALID);
}

TEST_F(Props, ArrayTextsCoverLimitsAndValues) {
    const ComponentHandle h = add("Arr", vtInt, 3);
    ASSERT_EQ(setInts(h, {1, 2, 3}), 0);
    EXPECT_EQ(arrayText(h, 0, QXPROP_LAST_VALUE), "1 2 3");
    EXPECT_EQ(arrayText(h, 0, 2, ";"), "1;2;3");
    EXPECT_EQ(arrayText(h, 0, 2, ""), "123");
    EXPECT_EQ(arrayText(h, 0, 2, ",", ""), ",,"); // an empty format prints empty values
    EXPECT_EQ(arrayText(h, 0, 3), "<-2014>");
    EXPECT_EQ(arrayText(h, 2, 1), "<-2029>");
    EXPECT_EQ(arrayText(h, -1, -1), "<-2014>"); // no limits yet
    limits(h, 0, 100, std::nullopt);
    EXPECT_EQ(arrayText(h, -2, 1, ","), "0,100,1,2");
    EXPECT_EQ(arrayText(h, -1, -1), "100");
    EXPECT_EQ(arrayText(h, -3, 0), "<-2014>"); // no Inc
    EXPECT_EQ(arrayText(h, -6, 0), "<-2014>");
}

TEST_F(Props, ByteLimitOfAStringPropertyReadsAsItsNumber) {
    const ComponentHandle s = add("Blob", vtString, 2, 3 | cfContainsBinaryData);
    ASSERT_EQ(setSlots(s, vtString, {4096}, plMaxBinaryBufferSize), 0);
    EXPECT_EQ(text(s, plMaxBinaryBufferSize), "4096");
    EXPECT_EQ(text(s, plMaxBinaryBufferSize, "%s"), "4096");
    EXPECT_EQ(arrayText(s, plMaxBinaryBufferSize, plMaxBinaryBufferSize), "4096");
    EXPECT_EQ(arrayText(s, plMaxBinaryBufferSize, 1), "<-2014>"); // the other keys are missing
}

TEST_F(Props, CombinationArraysKeepAPlaceForValuesWithoutNames) {
    const ComponentHandle h = add("Bits", vtInt, 3, 3 | cfAllowValueCombinations);
    for (const auto& [name, value] : {std::pair{"a", 1}, {"b", 2}, {"c", 4}})
        ASSERT_EQ(qxPropRegisterTranslationEntry(h, name, value, 0), 0);
    struct Case {
        std::vector<int32_t> values;
        const char* format;
        const char* text;
    } cases[] = {
        {{5, 0, 2}, nullptr, "a|c;;b"},
        {{0, 5, 2}, nullptr, ";a|c;b"},
        {{5, 2, 0}, nullptr, "a|c;b;"},
        {{0, 0, 0}, nullptr, ";;"},
        {{5, 0, 2}, "%s+", "a+c;;b"},
        {{7, 0, 0}, "<%s>", "<a><b><c;;"}, // the format's last character goes, as before
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setInts(h, c.values), 0);
        EXPECT_EQ(arrayText(h, 0, QXPROP_LAST_VALUE, ";", c.format), c.text);
    }
}

TEST_F(Props, ValidateReportsWithoutStoring) {
    LogCapture log;
    const ComponentHandle h = add("V", vtInt);
    limits(h, 0, 10, std::nullopt);
    uint64_t slot = 50;
    ValArray a{vtInt, 0, 1, &slot};
    EXPECT_EQ(qxPropValidateVal(h, &a), PROPHANDLING_PROP_VAL_TOO_LARGE);
    EXPECT_NE(log.text().find("qxPropValidateVal("), std::string::npos);
    slot = 5;
    EXPECT_EQ(qxPropValidateVal(h, &a), 0);
    EXPECT_EQ(ints(h)[0], 0);
    ValArray d{vtDouble, 0, 1, &slot};
    EXPECT_EQ(qxPropValidateVal(h, &d), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
    EXPECT_EQ(qxPropValidateVal(h, nullptr), PROPHANDLING_INVALID_INPUT_PARAMETER);
}

TEST_F(Props, RemovingValues) {
    LogCapture log(0x80000004u);
    const ComponentHandle h = add("R", vtInt, 3);
    ASSERT_EQ(setInts(h, {1, 2, 3}), 0);
    EXPECT_EQ(qxPropRemoveVal(h, 0, 0), 0);
    EXPECT_EQ(ints(h), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(qxPropRemoveVal(h, 1, 0), 0);
    EXPECT_EQ(ints(h), std::vector<int32_t>{2});
    EXPECT_EQ(qxPropRemoveVal(h, 5, 0), PROPHANDLING_PROP_VAL_ID_OUT_OF_BOUNDS);
    log.clear();
    const uint32_t before = prop(h).changeCounter();
    EXPECT_EQ(qxPropRemoveVal(h, 0, 0), 0); // the last value stays
    EXPECT_EQ(ints(h), std::vector<int32_t>{2});
    EXPECT_GT(prop(h).changeCounter(), before);
    EXPECT_NE(log.text().find("qx::CProperty::resizeValArray(R): newSize == 0. Set to 1\n"),
              std::string::npos) << log.text();
    const ComponentHandle f = add("F", vtInt, 2, 3 | cfFixedSize);
    EXPECT_EQ(qxPropRemoveVal(f, 0, 0), PROPHANDLING_NO_MODIFY_SIZE_RIGHTS);
    EXPECT_EQ(qxPropRemoveVal(f, 0, 1), 0);
    const ComponentHandle s = add("S", vtString, 3);
    ASSERT_EQ(setTexts(s, {"a", "b", "c"}), 0);
    EXPECT_EQ(qxPropRemoveVal(s, 1, 0), 0);
    EXPECT_EQ(arrayText(s, 0, QXPROP_LAST_VALUE, ","), "a,c");
}

// A single value is kept in place of the array's address: every change between one value and
// several keeps the values that stay, for plain and for text values.
TEST_F(Props, GoingBetweenOneValueAndSeveralKeepsTheValues) {
    const ComponentHandle i = add("I", vtInt);
    ASSERT_EQ(setInts(i, {7}), 0);
    ASSERT_EQ(setInts(i, {8, 9}, 1), 0); // 1 -> 3
    EXPECT_EQ(ints(i), (std::vector<int32_t>{7, 8, 9}));
    ASSERT_EQ(qxPropRemoveVal(i, 0, 0), 0);
    ASSERT_EQ(qxPropRemoveVal(i, 0, 0), 0); // 3 -> 1
    EXPECT_EQ(ints(i), std::vector<int32_t>{9});
    ASSERT_EQ(setInts(i, {4}, 1), 0); // 1 -> 2
    EXPECT_EQ(ints(i), (std::vector<int32_t>{9, 4}));

    const ComponentHandle t = add("T", vtString);
    ASSERT_EQ(setTexts(t, {"a"}), 0);
    ASSERT_EQ(setTexts(t, {"b", "c"}, 1), 0);
    EXPECT_EQ(arrayText(t, 0, QXPROP_LAST_VALUE, ","), "a,b,c");
    ASSERT_EQ(qxPropRemoveVal(t, 2, 0), 0);
    ASSERT_EQ(qxPropRemoveVal(t, 0, 0), 0);
    EXPECT_EQ(arrayText(t, 0, QXPROP_LAST_VALUE, ","), "b");
    ASSERT_EQ(setTexts(t, {"d"}, 1), 0);
    EXPECT_EQ(arrayText(t, 0, QXPROP_LAST_VALUE, ","), "b,d");
}

TEST_F(Props, ClonesCopyValuesAndShareOrCopyTheSharedData) {
    const ComponentHandle h = add("Src", vtString, 2);
    ASSERT_EQ(setTexts(h, {"a", "b"}), 0);
    qx::CProperty& src = prop(h);
    auto shared = src.clone(nullptr, "Shared", true);
    auto own = src.clone(nullptr, nullptr, false);
    auto& s = static_cast<qx::CProperty&>(*shared);
    auto& o = static_cast<qx::CProperty&>(*own);
    EXPECT_EQ(s.name(), "Shared");
    EXPECT_EQ(o.name(), "Src");
    EXPECT_EQ(&s.shared(), &src.shared());
    EXPECT_NE(&o.shared(), &src.shared());
    EXPECT_EQ(o.shared().client(), &o); // the copy may change its own shared data
    EXPECT_EQ(s.getValArrayAsString(nullptr, ",", 0, 1, 0), "a,b");
    ASSERT_EQ(setTexts(h, {"changed"}), 0);
    EXPECT_EQ(o.getValAsString(nullptr, 0), "a"); // values are copies
    // Only the client may change limits: a sharing copy may not.
    uint64_t limit = 8;
    const ValArray one{vtString, 0, 1, &limit};
    EXPECT_THROW(s.setVal(qx::kWriteNormal, one, plMaxBinaryBufferSize), qx::ENoWriteRights);
    EXPECT_NO_THROW(o.setVal(qx::kWriteNormal, one, plMaxBinaryBufferSize));
}

TEST_F(Props, AssignFromCopiesOnlyWhatDiffers) {
    const ComponentHandle a = add("A", vtInt, 1);
    const ComponentHandle b = add("B", vtInt, 3);
    ASSERT_EQ(setInts(b, {1, 2, 3}), 0);
    EXPECT_EQ(prop(a).assignFrom(prop(b)), 0);
    EXPECT_EQ(ints(a), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(prop(a).assignFrom(prop(b)), 1); // equal now
    ASSERT_EQ(setInts(a, {9, 9, 9, 9}), 0);
    EXPECT_EQ(prop(a).assignFrom(prop(b)), 0);
    EXPECT_EQ(ints(a), (std::vector<int32_t>{1, 2, 3, 9})); // a larger count stays
}

TEST_F(Props, AlwaysClonedPropertiesRestoreTheirClippedDefault) {
    const ComponentHandle h = add("Clone", vtInt, 2, 3 | cfAlwaysForceClone);
    EXPECT_TRUE(prop(h).isDefault()); // no Default limit: the count decides
    ASSERT_EQ(setInts(h, {4}, plDefault), 0);
    ASSERT_EQ(setInts(h, {1, 2, 3}), 0);
    EXPECT_FALSE(prop(h).isDefault());
    prop(h).restoreDefaultVals();
    EXPECT_EQ(ints(h), (std::vector<int32_t>{4, 4}));
    EXPECT_TRUE(prop(h).isDefault());
    ASSERT_EQ(setInts(h, {3}, plMax), 0); // Default 4 now lies above Max
    ASSERT_EQ(setInts(h, {0, 0}), 0);
    prop(h).restoreDefaultVals();
    EXPECT_EQ(ints(h), (std::vector<int32_t>{3, 3}));
    EXPECT_THROW(prop(add("Plain", vtInt)).restoreDefaultVals(), qx::EUnsupportedOperation);
}

TEST_F(Props, UnknownValueTypesStoreButNeverCompareEqual) {
    LogCapture log;
    const ComponentHandle h = add("Odd", 7);
    EXPECT_EQ(prop(h).formatString(), "");
    EXPECT_EQ(setSlots(h, 7, {5}), 0);
    const uint32_t before = prop(h).changeCounter();
    log.clear();
    EXPECT_EQ(setSlots(h, 7, {5}), 0);
    EXPECT_GT(prop(h).changeCounter(), before); // stored again
    EXPECT_EQ(log.text(), "qx::CProperty::valCmp(Odd): ERROR!!! Invalid data type: 7!\n");
    EXPECT_EQ(text(h), "");
    EXPECT_EQ(setSlots(h, 7, {1}, plMax), PROPHANDLING_INVALID_PROP_VALUE_TYPE); // no limits
}

} // namespace

namespace {

// A text that holds no number writes nothing and keeps the value (the parsed buffer is empty;
// the sanitizer build catches a copy from it).
TEST_F(Props, TextsWithoutNumbersWriteNothing) {
    for (const unsigned type : {unsigned{vtInt}, unsigned{vtDouble}, unsigned{vtInt64}}) {
        const ComponentHandle h = add(("P" + std::to_string(type)).c_str(), type);
        ASSERT_EQ(setTexts(h, {"5"}), 0);
        for (const char* text : {"", " ", ","}) {
            EXPECT_EQ(setTexts(h, {text}), 0) << type << " '" << text << "'";
            char buf[32];
            size_t size = sizeof buf;
            ASSERT_EQ(qxPropGetValAsStringEx(h, nullptr, buf, &size, 0), 0);
            EXPECT_EQ(std::atof(buf), 5.0) << type << " '" << text << "'";
        }
    }
}

} // namespace

// Translation dictionaries: names for values, membership on writes, names in texts.
#include "TestSupport.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using qxtest::LogCapture;

class Dict : public qxtest::ListFixture {
protected:
    void SetUp() override {
        ListFixture::SetUp();
        list_ = create("Enums", 0, 3);
    }
    ComponentHandle add(const char* name, unsigned type = vtInt, size_t count = 1, int flags = 3) {
        ComponentHandle h = 0xFFFF;
        EXPECT_EQ(qxPropListRegisterProp(list_, name, type, count, flags, nullptr, &h), 0);
        return h;
    }
    static int reg(ComponentHandle h, const char* name, int64_t v) {
        return qxPropRegisterTranslationEntry(h, name, v, 0);
    }
    static int setInt(ComponentHandle h, int32_t v, int index = 0) {
        uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(v));
        ValArray a{vtInt, 0, 1, &s};
        return qxPropSetVal(h, &a, index, 1, nullptr, 0, 0);
    }
    static int setText(ComponentHandle h, const char* t, int index = 0) {
        uint64_t s = reinterpret_cast<uintptr_t>(t);
        ValArray a{vtString, 0, 1, &s};
        return qxPropSetVal(h, &a, index, 1, nullptr, 0, 0);
    }
    static std::vector<int32_t> ints(ComponentHandle h, size_t n) {
        std::vector<uint64_t> s(n);
        ValArray a{vtInt, 0, n, s.data()};
        EXPECT_EQ(qxPropGetVal(h, &a, 0), 0);
        return std::vector<int32_t>(s.begin(), s.end());
    }
    static std::string text(ComponentHandle h, int index = 0) {
        char buf[256];
        size_t size = sizeof buf;
        const int rc = qxPropGetValAsStringEx(h, nullptr, buf, &size, index);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    }
    static std::string arrayText(ComponentHandle h, const char* sep = ",", int mode = 0) {
        char buf[256];
        size_t size = sizeof buf;
        const int rc = qxPropGetValArrayAsStringEx(h, nullptr, sep, buf, &size, 0, QXPROP_LAST_VALUE, mode);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    }
    ComponentHandle list_ = 0;
};

TEST_F(Dict, FirstRegistrationSetsEveryValueAndWritesMustBeMembers) {
    const ComponentHandle h = add("Mode", vtInt, 2);
    ASSERT_EQ(setInt(h, 5, 0), 0);
    ASSERT_EQ(setInt(h, 7, 1), 0);
    ASSERT_EQ(reg(h, "off", 0), 0);
    ASSERT_EQ(reg(h, "on", 1), 0);
    EXPECT_EQ(ints(h, 2), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(setInt(h, 2), PROPHANDLING_INVALID_PROP_VALUE);
    EXPECT_EQ(setText(h, "on"), 0);
    EXPECT_EQ(ints(h, 2), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(text(h), "on");
    EXPECT_EQ(arrayText(h), "on,off");
    EXPECT_EQ(arrayText(h, ",", 1), "1,0"); // mode bit 0x1: numbers
    EXPECT_EQ(setText(h, "maybe"), PROPHANDLING_INVALID_PROP_VALUE);
    // Growth fills with the first entry's value.
    ASSERT_EQ(setInt(h, 1, 3), 0);
    EXPECT_EQ(ints(h, 4), (std::vector<int32_t>{1, 0, 0, 1}));
}

TEST_F(Dict, ReRegistrationChangesEntriesInPlace) {
    const ComponentHandle h = add("Mode");
    ASSERT_EQ(reg(h, "off", 0), 0);
    ASSERT_EQ(reg(h, "on", 1), 0);
    ASSERT_EQ(reg(h, "off", 3), 0); // new value, same place
    ASSERT_EQ(reg(h, "enabled", 1), 0); // an existing value gets the new name, same place
    std::vector<uint64_t> names(2), values(2);
    ValArray n{vtString, 0, 2, names.data()}, v{vtInt, 0, 2, values.data()};
    ASSERT_EQ(qxPropGetTranslationTable(h, &n, &v), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(names[0]), "off");
    EXPECT_STREQ(reinterpret_cast<const char*>(names[1]), "enabled");
    EXPECT_EQ(values[0], 3u);
    EXPECT_EQ(values[1], 1u);
    ValArray small{vtString, 0, 1, names.data()};
    EXPECT_EQ(qxPropGetTranslationTable(h, &small, &v), PROPHANDLING_SIZE_MISMATCH);
    EXPECT_EQ(qxPropGetTranslationTable(h, nullptr, &v), PROPHANDLING_INVALID_INPUT_PARAMETER);
}

TEST_F(Dict, CombinationsOfBits) {
    const ComponentHandle h = add("Bits", vtInt, 1, 3 | cfAllowValueCombinations);
    ASSERT_EQ(reg(h, "a", 1), 0);
    ASSERT_EQ(reg(h, "b", 2), 0);
    ASSERT_EQ(reg(h, "c", 4), 0);
    uint64_t mx = 0;
    ValArray one{vtInt, 0, 1, &mx};
    ASSERT_EQ(qxPropGetVal(h, &one, plMax), 0);
    EXPECT_EQ(static_cast<int32_t>(mx), 7);
    for (const char* t : {"a|c", "a c", "\"a\"\"c\"", " a||c "}) {
        ASSERT_EQ(setInt(h, 0), 0);
        EXPECT_EQ(setText(h, t), 0) << t;
        EXPECT_EQ(ints(h, 1)[0], 5) << t;
    }
    EXPECT_EQ(text(h), "a c");
    EXPECT_EQ(arrayText(h), "a|c");
    EXPECT_EQ(setInt(h, 8), PROPHANDLING_INVALID_PROP_VALUE);
    EXPECT_EQ(setText(h, "a|d"), PROPHANDLING_INVALID_PROP_VALUE);
    EXPECT_EQ(setText(h, "||"), PROPHANDLING_INVALID_PROP_VALUE);
    EXPECT_EQ(setText(h, ""), PROPHANDLING_INVALID_PROP_VALUE); // a stored empty text reads 0
    EXPECT_EQ(setInt(h, 7, plMax), PROPHANDLING_NO_WRITE_RIGHTS);
    ASSERT_EQ(setInt(h, 0), 0);
    EXPECT_EQ(text(h), ""); // no entry has the value 0
    // Without Max the current entries' bits are the allowed ones.
    ASSERT_EQ(qxPropRemoveVal(h, plMax, 0), 0);
    EXPECT_EQ(setInt(h, 6), 0);
    EXPECT_EQ(setInt(h, 8), PROPHANDLING_INVALID_PROP_VALUE);
}

TEST_F(Dict, EmptyDictionaryRefusesEveryWrite) {
    const ComponentHandle h = add("Mode");
    ASSERT_EQ(reg(h, "x", 4), 0);
    ASSERT_EQ(qxPropRemoveTranslationEntry(h, "x", 0), 0);
    EXPECT_EQ(qxPropRemoveTranslationEntry(h, "x", 0), 0); // nothing to remove is fine
    EXPECT_EQ(setInt(h, 4), PROPHANDLING_INVALID_PROP_VALUE);
    ValArray none{vtString, 0, 0, nullptr}, noVals{vtInt, 0, 0, nullptr};
    EXPECT_EQ(qxPropGetTranslationTable(h, &none, &noVals), 0);
    ASSERT_EQ(qxPropRemoveTranslationTable(h, 0), 0);
    EXPECT_EQ(setInt(h, 9), 0); // no dictionary at all any more
    EXPECT_EQ(qxPropRemoveTranslationTable(h, 0), 0);
    EXPECT_EQ(qxPropRemoveTranslationEntry(h, nullptr, 0), PROPHANDLING_INVALID_INPUT_PARAMETER);
}

TEST_F(Dict, EntriesMustPassTheLimits) {
    const ComponentHandle h = add("Ranged");
    ASSERT_EQ(setInt(h, 10, plMax), 0);
    EXPECT_EQ(reg(h, "big", 11), PROPHANDLING_PROP_VAL_TOO_LARGE);
    EXPECT_EQ(reg(h, "ok", 10), 0);
    std::vector<uint64_t> names(1), values(1);
    ValArray n{vtString, 0, 1, names.data()}, v{vtInt, 0, 1, values.data()};
    EXPECT_EQ(qxPropGetTranslationTable(h, &n, &v), 0); // "big" was not added
    EXPECT_STREQ(reinterpret_cast<const char*>(names[0]), "ok");
}

TEST_F(Dict, StringPropertiesTakeNoDictionary) {
    const ComponentHandle s = add("Text", vtString);
    EXPECT_EQ(reg(s, "a", 1), PROPHANDLING_INVALID_PROP_VALUE_TYPE);
    EXPECT_EQ(reg(s, nullptr, 1), PROPHANDLING_INVALID_INPUT_PARAMETER);
    const ComponentHandle ro = add("ReadOnly", vtInt, 1, cfReadAccess);
    EXPECT_EQ(reg(ro, "a", 1), PROPHANDLING_NO_WRITE_RIGHTS);
    EXPECT_EQ(qxPropRegisterTranslationEntry(ro, "a", 1, 1), 0);
}

TEST_F(Dict, ValidationAnswersWithoutALogLine) {
    LogCapture log;
    const ComponentHandle h = add("Mode");
    ASSERT_EQ(reg(h, "on", 1), 0);
    uint64_t v = 2;
    ValArray a{vtInt, 0, 1, &v};
    log.clear();
    EXPECT_EQ(qxPropValidateVal(h, &a), PROPHANDLING_INVALID_PROP_VALUE);
    const char* t = "on";
    uint64_t ts = reinterpret_cast<uintptr_t>(t);
    ValArray text{vtString, 0, 1, &ts};
    EXPECT_EQ(qxPropValidateVal(h, &text), 0);
    t = "on off";
    ts = reinterpret_cast<uintptr_t>(t);
    EXPECT_EQ(qxPropValidateVal(h, &text), PROPHANDLING_INVALID_PROP_VALUE); // no splitting here
    EXPECT_EQ(log.text(), "");
}

TEST_F(Dict, DoubleValuesAreBitPatterns) {
    const ComponentHandle d = add("Gain", vtDouble);
    double half = 0.5;
    int64_t bits;
    std::memcpy(&bits, &half, 8);
    ASSERT_EQ(reg(d, "half", bits), 0);
    EXPECT_EQ(text(d), "half");
    EXPECT_EQ(setText(d, "half"), 0);
}

} // namespace
